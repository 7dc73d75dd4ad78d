// SPDX-License-Identifier: MIT
// trelk._trelk: the library's stable header (trelk.h) for Python. Buffers
// come in through the buffer protocol and are read in place; the GIL is
// released while the library works; a failure becomes the trelk.Error
// subclass of its family, made by the factory trelk/__init__.py registers.
//
// Every argument arrives as a plain object and is checked here, so that a
// wrong one is named in one short line (pybind11's own message repeats the
// arguments, a whole buffer included). Every entry point catches bad_alloc
// once (Entry) and raises NoMemoryError; nothing inside catches it.
//
// Besides the library's calls, two cores for trelk.open: Reader, the stream
// decode of a file object with its lines, reads and seeks in C++ under a
// lock, and Writer, which counts and spools what is written and encodes it
// from the spool at close.
// The file object, the error classes and the rest of the module's face are
// Python, in the trelk package.
#include <pybind11/pybind11.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "trelk/trelk.h"

namespace py = pybind11;

namespace {

// The names Python gives the kinds, with the numbers of trelk.h (and of
// trelk_c.h).
constexpr std::pair<trelk::ErrorKind, const char*> kErrorKinds[] = {
    {trelk::ErrorKind::kNone, "NONE"},
    {trelk::ErrorKind::kSourceOpen, "SOURCE_OPEN"},
    {trelk::ErrorKind::kSourceRead, "SOURCE_READ"},
    {trelk::ErrorKind::kSourceNotRegular, "SOURCE_NOT_REGULAR"},
    {trelk::ErrorKind::kTreeBuild, "TREE_BUILD"},
    {trelk::ErrorKind::kFitMemory, "FIT_MEMORY"},
    {trelk::ErrorKind::kHeaderWrite, "HEADER_WRITE"},
    {trelk::ErrorKind::kSourceReopen, "SOURCE_REOPEN"},
    {trelk::ErrorKind::kSourceReread, "SOURCE_REREAD"},
    {trelk::ErrorKind::kSourceChanged, "SOURCE_CHANGED"},
    {trelk::ErrorKind::kEncodeBuffers, "ENCODE_BUFFERS"},
    {trelk::ErrorKind::kChunkTooBig, "CHUNK_TOO_BIG"},
    {trelk::ErrorKind::kSquishWrite, "SQUISH_WRITE"},
    {trelk::ErrorKind::kSquishCreate, "SQUISH_CREATE"},
    {trelk::ErrorKind::kSpoolWrite, "SPOOL_WRITE"},
    {trelk::ErrorKind::kSameFile, "SAME_FILE"},
    {trelk::ErrorKind::kSquishOpen, "SQUISH_OPEN"},
    {trelk::ErrorKind::kHeaderRead, "HEADER_READ"},
    {trelk::ErrorKind::kTableMemory, "TABLE_MEMORY"},
    {trelk::ErrorKind::kTableFull, "TABLE_FULL"},
    {trelk::ErrorKind::kDestCreate, "DEST_CREATE"},
    {trelk::ErrorKind::kWorkBuffer, "WORK_BUFFER"},
    {trelk::ErrorKind::kSquishRead, "SQUISH_READ"},
    {trelk::ErrorKind::kDamaged, "DAMAGED"},
    {trelk::ErrorKind::kDestWrite, "DEST_WRITE"},
    {trelk::ErrorKind::kDecodedTooBig, "DECODED_TOO_BIG"},
    {trelk::ErrorKind::kUnknownAction, "UNKNOWN_ACTION"},
    {trelk::ErrorKind::kOutputTooSmall, "OUTPUT_TOO_SMALL"},
    {trelk::ErrorKind::kInvalidArgument, "INVALID_ARGUMENT"},
};

// Makes the exception for an Error: set by trelk/__init__.py at import.
py::object g_errorFactory;

// Raises the trelk.Error of `e`, with `text` for its message.
[[noreturn]] void Raise(trelk::Error e, const char* text) {
  if (!g_errorFactory) throw std::runtime_error(text);
  py::object error = g_errorFactory(static_cast<int>(e.kind), e.value, e.osError, text);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void Raise(trelk::Error e) { Raise(e, trelk::ErrorText(e)); }

// Runs one entry point's body: memory that runs out anywhere in it becomes
// NoMemoryError (the kind of a work buffer, errno ENOMEM).
template <typename Body>
decltype(auto) Entry(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    Raise({trelk::ErrorKind::kWorkBuffer, 0, ENOMEM}, "no memory for the module's buffers");
  }
}

// Raises `type` with `text`.
[[noreturn]] void Fail(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

// The name of an object's type, for a message: never long.
std::string TypeOf(const py::handle& object) {
  std::string name = Py_TYPE(object.ptr())->tp_name;
  if (name.size() > 60) name.resize(60);
  return "'" + name + "'";
}

// threads: an int from 0 (every processor) up; the library takes at most
// as many as it has room for.
unsigned ThreadsArg(const py::handle& object) {
  if (!PyLong_Check(object.ptr()) || PyBool_Check(object.ptr()))
    Fail(PyExc_TypeError, "threads must be an int (0: every processor), not " + TypeOf(object));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
  if (overflow < 0 || (!overflow && n < 0))
    Fail(PyExc_ValueError, "threads must be 0 (every processor) or more, not " + (overflow ? std::string("a huge negative number") : std::to_string(n)));
  if (overflow > 0 || n > UINT_MAX) Fail(PyExc_ValueError, "threads must be at most " + std::to_string(UINT_MAX));
  return static_cast<unsigned>(n);
}

// decoder: "fast", "threaded" or "portable".
trelk::DecoderKind DecoderArg(const py::handle& object) {
  constexpr const char* kExpected = "decoder must be \"fast\", \"threaded\" or \"portable\"";
  if (!PyUnicode_Check(object.ptr())) Fail(PyExc_TypeError, std::string(kExpected) + ", not " + TypeOf(object));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
  if (!text) throw py::error_already_set();
  const std::string name(text, static_cast<size_t>(size));
  if (name == "fast") return trelk::DecoderKind::kFast;
  if (name == "threaded") return trelk::DecoderKind::kThreaded;
  if (name == "portable") return trelk::DecoderKind::kPortable;
  Fail(PyExc_ValueError, std::string(kExpected) + ", not \"" + (name.size() > 40 ? name.substr(0, 40) + "..." : name) + "\"");
}

// Any object with the buffer protocol (bytes, bytearray, memoryview, a
// contiguous numpy array, an mmap), seen as bytes in place for as long as
// this lives. An object without it raises TypeError naming the argument;
// one that cannot give its bytes in one piece raises BufferError.
class InBuffer {
public:
  InBuffer(const py::handle& object, const char* name) {
    if (!PyObject_CheckBuffer(object.ptr()))
      Fail(PyExc_TypeError, std::string(name) + " must be a bytes-like object, not " + TypeOf(object));
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~InBuffer() { PyBuffer_Release(&view_); }
  InBuffer(const InBuffer&) = delete;
  InBuffer& operator=(const InBuffer&) = delete;

  std::span<const uint8_t> Bytes() const {
    if (view_.len == 0) return {};
    return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
  }

private:
  Py_buffer view_;
};

// A writable object with the buffer protocol (bytearray, a writable
// memoryview, numpy array or mmap), written in place for as long as this
// lives; one that is read-only or not in one piece raises BufferError.
class OutBuffer {
public:
  OutBuffer(const py::handle& object, const char* name) {
    if (!PyObject_CheckBuffer(object.ptr()))
      Fail(PyExc_TypeError, std::string(name) + " must be a writable bytes-like object, not " + TypeOf(object));
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
      throw py::error_already_set();
  }
  ~OutBuffer() { PyBuffer_Release(&view_); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  std::span<uint8_t> Bytes() const {
    if (view_.len == 0) return {};
    return {static_cast<uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
  }

private:
  Py_buffer view_;
};

// A new bytes object of `n` bytes, not yet written.
py::bytes NewBytes(size_t n) {
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!object) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(object);
}

uint8_t* BytesOf(const py::bytes& object) { return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object.ptr())); }

// Shrinks or grows a bytes object this module made and no one else holds.
void Resize(py::bytes& object, size_t n) {
  PyObject* p = object.release().ptr();
  if (_PyBytes_Resize(&p, static_cast<Py_ssize_t>(n)) != 0) throw py::error_already_set();
  object = py::reinterpret_steal<py::bytes>(p);
}

// The bytes a library call appended to a vector, as a bytes object.
py::bytes ToBytes(const std::vector<uint8_t>& bytes) {
  py::bytes object = NewBytes(bytes.size());
  if (!bytes.empty()) std::memcpy(BytesOf(object), bytes.data(), bytes.size());
  return object;
}

// trelk.encode's first room, for a source of n bytes: more than ordinary
// data takes (text about half its size, random bytes a little more than
// their size). The room is only reserved, not touched, and the bytes object
// is shrunk to the squish file. A source that takes more is encoded again
// into exactly the room the first pass found it needs.
size_t FirstEncodeRoom(size_t n) {
  constexpr size_t kSlack = size_t{1} << 16; // the header, and the end codes of small sources
  const size_t room = n + n / 8 + kSlack;
  return room < n ? SIZE_MAX : room;
}

// trelk.encode: the library encodes straight into the bytes object's
// storage; nothing is copied after the encode.
py::bytes Encode(const py::object& data, const py::object& threadsArg) {
  return Entry([&] {
    const trelk::EncodeOptions options{.threads = ThreadsArg(threadsArg)};
    const InBuffer in(data, "data");
    size_t room = FirstEncodeRoom(in.Bytes().size());
    for (int pass = 0; pass < 2; ++pass) {
      if (room > static_cast<size_t>(PY_SSIZE_T_MAX)) Raise({trelk::ErrorKind::kEncodeBuffers, 0, ENOMEM});
      py::bytes object = NewBytes(room);
      size_t written = 0;
      trelk::Error e;
      {
        py::gil_scoped_release unlocked;
        e = trelk::Encode(in.Bytes(), {BytesOf(object), room}, written, options);
      }
      if (e.kind == trelk::ErrorKind::kOutputTooSmall && pass == 0) {
        room = static_cast<size_t>(e.value); // the squish file's size, found by the pass
        continue;
      }
      if (e) Raise(e);
      Resize(object, written);
      return object;
    }
    Raise({trelk::ErrorKind::kOutputTooSmall}); // not reached: the second room is the file's size
  });
}

// trelk.decode's first guess at the decoded length, in squish bytes: more
// than most files decode to (text near 1.6), so that one decode mostly
// suffices. The room is only reserved, not touched: the pages a shorter
// result does not reach cost nothing, and the bytes object is shrunk to the
// result.
constexpr size_t kFirstGuessPerSquishByte = 4;
// Every code is at least one bit long, so no squish file decodes to more
// than 8 bytes for each of its bytes; this room always suffices.
constexpr size_t kMostPerSquishByte = 8;
constexpr size_t kGuessSlackBytes = size_t{1} << 16;

// The bytes `squish` decodes to, as a new bytes object: the library
// decodes straight into its storage, sized beforehand, so nothing is copied
// after the decode. When the first guess is too small, the decode runs again
// into room that always suffices. When there is no memory for so much room
// beforehand, the decode goes into a vector that grows as it goes, and is
// copied. `squish` stays valid without the GIL (the caller holds its buffer).
py::bytes DecodeToBytes(std::span<const uint8_t> squish, const trelk::DecodeOptions& options) {
  constexpr auto kMostBytes = static_cast<size_t>(PY_SSIZE_T_MAX);
  for (const size_t per : {kFirstGuessPerSquishByte, kMostPerSquishByte}) {
    if (squish.size() > (kMostBytes - kGuessSlackBytes) / per) break;
    const size_t room = squish.size() * per + kGuessSlackBytes;
    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room));
    if (!made) {
      if (!PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
      PyErr_Clear(); // the vector below needs only what the result holds
      break;
    }
    py::bytes object = py::reinterpret_steal<py::bytes>(made);
    size_t written = 0;
    trelk::Error e;
    {
      py::gil_scoped_release unlocked;
      e = trelk::Decode(squish, {BytesOf(object), room}, written, options);
    }
    if (e.kind == trelk::ErrorKind::kOutputTooSmall) continue;
    if (e) Raise(e);
    Resize(object, written);
    return object;
  }
  std::vector<uint8_t> out;
  trelk::Error e;
  {
    py::gil_scoped_release unlocked;
    e = trelk::Decode(squish, out, options);
  }
  if (e) Raise(e);
  return ToBytes(out);
}

// trelk.decode.
py::bytes Decode(const py::object& data, const py::object& decoderArg, const py::object& threadsArg) {
  return Entry([&] {
    const trelk::DecodeOptions options{.decoder = DecoderArg(decoderArg), .threads = ThreadsArg(threadsArg)};
    const InBuffer in(data, "data");
    return DecodeToBytes(in.Bytes(), options);
  });
}

// trelk.decode_into: the library's decode into the caller's memory, the
// buffer written in place; the bytes written. The failure's value (for
// OUTPUT_TOO_SMALL, the bytes written) says how far it got.
size_t DecodeInto(const py::object& data, const py::object& out, const py::object& decoderArg,
                  const py::object& threadsArg) {
  return Entry([&] {
    const trelk::DecodeOptions options{.decoder = DecoderArg(decoderArg), .threads = ThreadsArg(threadsArg)};
    const InBuffer in(data, "data");
    const OutBuffer room(out, "out");
    size_t written = 0;
    trelk::Error e;
    {
      py::gil_scoped_release unlocked;
      e = trelk::Decode(in.Bytes(), room.Bytes(), written, options);
    }
    if (e) Raise(e);
    return written;
  });
}

// Checks decoder and threads as every call does, for trelk.open, which
// uses them later.
void CheckOptions(const py::object& decoderArg, const py::object& threadsArg) {
  DecoderArg(decoderArg);
  ThreadsArg(threadsArg);
}

// Keeps one object from two threads at once. The Python classes hold a lock
// around every call, so this only stops a caller that bypasses them.
class Busy {
public:
  Busy(bool& busy, const char* what) : busy_(busy) {
    if (busy_) Fail(PyExc_RuntimeError, std::string(what) + " is in use by another thread");
    busy_ = true;
  }
  ~Busy() { busy_ = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

private:
  bool& busy_;
};

// trelk.DecodeStream: trelk::DecodeStream, each call's decoded bytes as
// bytes, which the library writes in place: room for what the piece most
// likely completes, grown while the library fills it.
class DecodeStream {
public:
  DecodeStream(const py::object& decoder, const py::object& threads) { Reset(decoder, threads); }

  py::bytes Decode(const py::object& piece, const py::object& lastArg) {
    return Entry([&] {
      const bool last = PyObject_IsTrue(lastArg.ptr()) == 1;
      const InBuffer in(piece, "piece");
      const Busy busy(busy_, "DecodeStream");
      if (ended_ && !in.Bytes().empty())
        Fail(PyExc_ValueError, "the stream has ended: reset() starts another");
      // The stream may hold back up to a window's bytes from earlier pieces,
      // which this call may complete: the slack covers a few chunks of them.
      size_t room = in.Bytes().size() * 2 + kStreamSlackBytes;
      py::bytes object = NewBytes(room);
      trelk::StreamBuffers buffers{.in = in.Bytes(), .read = 0, .out = {}, .written = 0};
      for (;;) {
        buffers.out = {BytesOf(object), room};
        trelk::Error e;
        {
          py::gil_scoped_release unlocked;
          e = stream_.Decode(buffers, last);
        }
        if (e) Raise(e);
        // Room left over means the call handed out all it had.
        if (buffers.written < room) break;
        room *= 2;
        Resize(object, room);
      }
      // Bytes the stream did not take lie past its end code.
      if (buffers.read < buffers.in.size()) Fail(PyExc_ValueError, "the stream has ended: reset() starts another");
      ended_ = ended_ || last;
      Resize(object, buffers.written);
      return object;
    });
  }
  void Reset(const py::object& decoder, const py::object& threads) {
    Entry([&] {
      const trelk::DecodeOptions options{.decoder = DecoderArg(decoder), .threads = ThreadsArg(threads)};
      const Busy busy(busy_, "DecodeStream");
      stream_.Reset(options);
      ended_ = false;
    });
  }
  bool Done() const { return stream_.Done(); }

private:
  static constexpr size_t kStreamSlackBytes = size_t{1} << 17;

  trelk::DecodeStream stream_;
  bool ended_ = false; // a call with `last` took its last byte
  bool busy_ = false;
};

// trelk.PieceEncoder: trelk::PieceEncoder, each call's output as bytes.
class PieceEncoder {
public:
  explicit PieceEncoder(const py::object& threads) : encoder_({.threads = ThreadsArg(threads)}) {}

  void Count(const py::object& piece) {
    Entry([&] {
      const InBuffer in(piece, "piece");
      Run([&] { return encoder_.Count(in.Bytes()); });
    });
  }
  py::bytes Header() {
    return Entry([&] { return Run([&] { return encoder_.Header(out_); }); });
  }
  py::bytes Pack(const py::object& piece) {
    return Entry([&] {
      const InBuffer in(piece, "piece");
      return Run([&] { return encoder_.Pack(in.Bytes(), out_); });
    });
  }
  py::bytes Finish() {
    return Entry([&] { return Run([&] { return encoder_.Finish(out_); }); });
  }
  void Reset() {
    const Busy busy(busy_, "PieceEncoder");
    encoder_.Reset();
  }

private:
  template <typename Call>
  py::bytes Run(Call&& call) {
    const Busy busy(busy_, "PieceEncoder");
    out_.clear();
    trelk::Error e;
    {
      py::gil_scoped_release unlocked;
      e = call();
    }
    if (e) Raise(e);
    return ToBytes(out_);
  }

  trelk::PieceEncoder encoder_;
  std::vector<uint8_t> out_;
  bool busy_ = false;
};

// Raises OSError for the errno `error` (its subclass: FileNotFoundError and
// the like), which trelk.open names with the user's path.
[[noreturn]] void RaiseErrno(int error) {
  errno = error;
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

// Writes all of `bytes` to the descriptor `fd`; the errno of a failure, else 0.
int WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return 0;
}

// Memory that is not cleared: the pages a short file never reaches are
// never touched.
using Storage = std::unique_ptr<uint8_t[]>;
Storage NewStorage(size_t n) { return Storage(new uint8_t[n]); }

// Holds a reader's mutex: one Python thread at a time in the reader, and a
// thread that finds it busy waits with the GIL let go (the one inside may be
// decoding without it, or reading the file with it).
class Hold {
public:
  explicit Hold(std::mutex& mutex) : mutex_(mutex) {
    if (!mutex_.try_lock()) {
      py::gil_scoped_release unlocked;
      mutex_.lock();
    }
  }
  ~Hold() { mutex_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

private:
  std::mutex& mutex_;
};

// Raises io.UnsupportedOperation.
[[noreturn]] void Unsupported(const char* text) {
  const py::object type = py::module_::import("io").attr("UnsupportedOperation");
  PyErr_SetString(type.ptr(), text);
  throw py::error_already_set();
}

// trelk.open's reader: the squish bytes of a file object, read in pieces
// through its readinto (or read), decoded by a DecodeStream into a buffer of
// decoded bytes that readline, iteration, peek and short reads are served
// from; a long read or readinto is decoded straight into the caller's
// memory, and read() of a regular file that nothing was read from yet
// reads the whole file (pread, into memory of its own) and decodes it at
// once into the result (as trelk.decode does, the workers writing in
// place). Only a read of the file that returns no bytes ends it: a short
// read (a pipe, a socket, an unbuffered file) is only a short read. Every
// call holds the reader's mutex, so one reader shared by threads hands each
// byte out once, each line whole.
class Reader {
  // Runs a call's body holding the mutex, on an open reader.
  template <typename Body>
  decltype(auto) Locked(Body&& body) {
    return Entry([&]() -> decltype(auto) {
      const Hold hold(mutex_);
      if (closed_) Fail(PyExc_ValueError, "I/O operation on closed trelk file");
      return body();
    });
  }

public:
  // start: the offset of the squish file's first byte in `file`, or None
  // when the file cannot seek.
  Reader(const py::object& file, const py::object& decoder, const py::object& threads, const py::object& start)
      : options_{.decoder = DecoderArg(decoder), .threads = ThreadsArg(threads)}, file_(file) {
    if (py::hasattr(file, "readinto"))
      readinto_ = file.attr("readinto");
    else
      read_ = file.attr("read");
    if (!start.is_none()) start_ = start.cast<uint64_t>();
    stream_.Reset(options_);
  }

  py::bytes Read(Py_ssize_t n) {
    return Locked([&] { return n < 0 ? ReadAll() : ReadSome(static_cast<size_t>(n)); });
  }

  // At most one decode: what is buffered, else what one decode gives.
  py::bytes Read1(Py_ssize_t n) {
    return Locked([&] {
      if (Buffered() == 0) Refill();
      const size_t take = n < 0 ? Buffered() : std::min(Buffered(), static_cast<size_t>(n));
      return TakeBytes(take);
    });
  }

  size_t ReadInto(const py::object& b, bool one) {
    return Locked([&] {
      const OutBuffer out(b, "b");
      const std::span<uint8_t> room = out.Bytes();
      size_t got = Take(room);
      while (got < room.size() && !(one && got > 0)) {
        const size_t n = Fill(room.subspan(got));
        if (n == 0) break;
        got += n;
        if (one) break;
      }
      return got;
    });
  }

  py::bytes Peek() {
    return Locked([&] {
      if (Buffered() == 0) Refill();
      return py::bytes(reinterpret_cast<const char*>(buf_.get() + bufPos_), Buffered());
    });
  }

  py::bytes ReadLine(Py_ssize_t limit) {
    return Locked([&] { return Line(limit); });
  }

  // The next line for iteration; nullptr at the end (no exception set), or
  // with the exception set.
  PyObject* Next() {
    try {
      py::bytes line = ReadLine(-1);
      if (PyBytes_GET_SIZE(line.ptr()) == 0) return nullptr;
      return line.release().ptr();
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      return nullptr;
    }
  }

  // Moves to a decoded offset, as a file object's seek: from the end, the
  // first time, it decodes to the end to learn the length; back, it decodes
  // again from the start.
  uint64_t Seek(int64_t offset, int whence) {
    return Locked([&] {
      int64_t target = 0;
      if (whence == 0) {
        target = offset;
      } else if (whence == 1) {
        target = static_cast<int64_t>(Tell()) + offset;
      } else if (whence == 2) {
        if (!size_) Skip(UINT64_MAX);
        target = static_cast<int64_t>(*size_) + offset;
      } else {
        Fail(PyExc_ValueError, "invalid whence (" + std::to_string(whence) + ", should be 0, 1 or 2)");
      }
      const uint64_t to = target < 0 ? 0 : static_cast<uint64_t>(target); // before the start is the start
      if (to < Tell()) {
        if (!start_) Unsupported("the squish file cannot seek: no seek back");
        file_.attr("seek")(*start_);
        Restart();
      }
      Skip(to - Tell());
      return Tell();
    });
  }

  uint64_t Position() {
    return Locked([&] { return Tell(); });
  }

  bool Seekable() const { return start_.has_value(); }

  void Close() {
    const Hold hold(mutex_);
    closed_ = true;
    buf_.reset();
    in_.reset();
    scratch_.reset();
    bufPos_ = bufEnd_ = inPos_ = inEnd_ = 0;
  }

private:
  // The squish file is read in pieces this long: long enough that each read
  // feeds every decode thread (256 KiB a piece), short enough to stay small
  // beside what it decodes to.
  static constexpr size_t kReadPieceBytes = size_t{4} << 20;
  // Decoded bytes are buffered this many at a time for lines and short
  // reads; a read of as many or more goes straight to the caller's memory.
  static constexpr size_t kBufferBytes = size_t{1} << 20;
  static constexpr size_t kScratchBytes = size_t{1} << 20;
  // A read(n) takes room as it fills, not all n bytes at once.
  static constexpr size_t kFirstReadRoom = size_t{64} << 20;
  // read()'s first room, per squish byte left: as trelk.decode's guess.
  static constexpr size_t kAllGuessPerSquishByte = kFirstGuessPerSquishByte;
  static constexpr size_t kAllSlackBytes = size_t{1} << 20;
  // read() of a whole regular file preads it in pieces this long, a thread
  // for each part of at least kWholeReadPartBytes.
  static constexpr size_t kWholeReadPieceBytes = size_t{8} << 20;
  static constexpr size_t kWholeReadPartBytes = size_t{16} << 20;
  static constexpr unsigned kWholeReadMostThreads = 16;

  size_t Buffered() const { return bufEnd_ - bufPos_; }
  uint64_t Tell() const { return decoded_ - Buffered(); }

  // Copies buffered bytes into `out`: the number copied.
  size_t Take(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), Buffered());
    if (n) std::memcpy(out.data(), buf_.get() + bufPos_, n);
    bufPos_ += n;
    return n;
  }

  py::bytes TakeBytes(size_t n) {
    py::bytes out(reinterpret_cast<const char*>(buf_.get() + bufPos_), n);
    bufPos_ += n;
    return out;
  }

  // Decodes the next bytes into an empty buffer: false at the end.
  bool Refill() {
    if (!buf_) buf_ = NewStorage(kBufferBytes);
    bufPos_ = bufEnd_ = 0;
    bufEnd_ = Fill({buf_.get(), kBufferBytes});
    return bufEnd_ > 0;
  }

  // Decodes into `out` past the buffer (which the caller has emptied): the
  // bytes written, 0 at the end.
  size_t Fill(std::span<uint8_t> out) {
    const size_t n = Into(out);
    decoded_ += n;
    if (n == 0 && !out.empty()) size_ = decoded_;
    return n;
  }

  // Drops up to `n` decoded bytes (fewer only at the end).
  void Skip(uint64_t n) {
    const size_t buffered = static_cast<size_t>(std::min<uint64_t>(n, Buffered()));
    bufPos_ += buffered;
    n -= buffered;
    if (n > 0 && !scratch_) scratch_ = NewStorage(kScratchBytes);
    while (n > 0) {
      const size_t got = Fill({scratch_.get(), static_cast<size_t>(std::min<uint64_t>(n, kScratchBytes))});
      if (got == 0) break;
      n -= got;
    }
  }

  py::bytes Line(Py_ssize_t limit) {
    const size_t most = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
    // Most lines lie whole in the buffer.
    {
      const size_t span = std::min(Buffered(), most);
      const uint8_t* start = buf_ ? buf_.get() + bufPos_ : nullptr;
      if (span > 0)
        if (const void* end = std::memchr(start, '\n', span))
          return TakeBytes(static_cast<size_t>(static_cast<const uint8_t*>(end) - start) + 1);
      if (span == most) return TakeBytes(span);
    }
    std::vector<uint8_t> line;
    for (;;) {
      const size_t span = std::min(Buffered(), most - line.size());
      const uint8_t* start = buf_ ? buf_.get() + bufPos_ : nullptr;
      const void* end = span > 0 ? std::memchr(start, '\n', span) : nullptr;
      const size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - start) + 1 : span;
      if (n) line.insert(line.end(), start, start + n);
      bufPos_ += n;
      if (end || line.size() == most || !Refill()) break;
    }
    return ToBytes(line);
  }

  py::bytes ReadSome(size_t n) {
    size_t room = std::min(n, kFirstReadRoom);
    py::bytes out = NewBytes(room);
    size_t got = Take({BytesOf(out), room});
    while (got < n) {
      if (got == room) {
        room = std::min(n, room * 2);
        Resize(out, room);
      }
      size_t k = 0;
      if (room - got >= kBufferBytes) {
        k = Fill({BytesOf(out) + got, room - got});
      } else if (Refill()) {
        k = Take({BytesOf(out) + got, room - got});
      }
      if (k == 0) break;
      got += k;
    }
    Resize(out, got);
    return out;
  }

  // The descriptor of the file when it is a regular file, else -1.
  int RegularFile(uint64_t& size) const {
    if (!py::hasattr(file_, "fileno")) return -1;
    int fd = -1;
    try {
      fd = file_.attr("fileno")().cast<int>();
    } catch (py::error_already_set&) {
      return -1; // io.BytesIO and the like: no descriptor
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    size = static_cast<uint64_t>(info.st_size);
    return fd;
  }

  py::bytes ReadAll() {
    uint64_t size = 0;
    const int fd = RegularFile(size);
    if (fd >= 0 && start_ && decoded_ == 0 && taken_ == 0 && inEnd_ == 0 && !fileEnded_)
      if (std::optional<py::bytes> all = DecodeRead(fd, *start_)) {
        file_.attr("seek")(0, 2); // at the end, as a read to the end leaves it
        return std::move(*all);
      }
    uint64_t hint = 0;
    if (fd >= 0) {
      const auto at = file_.attr("tell")().cast<uint64_t>();
      hint = size > at ? size - at : 0;
    }
    return StreamAll(hint);
  }

  // Memory of its own for a whole squish file, in huge pages where the
  // system gives them: far fewer faults as it is filled, far fewer pages
  // to give back.
  class Anonymous {
  public:
    explicit Anonymous(size_t n) : size_((std::max<size_t>(n, 1) + kHugePage - 1) / kHugePage * kHugePage) {
      void* map = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) return;
      map_ = static_cast<uint8_t*>(map);
      ::madvise(map_, size_, MADV_HUGEPAGE); // a hint: without it, small pages
    }
    ~Anonymous() {
      if (map_) ::munmap(map_, size_);
    }
    Anonymous(const Anonymous&) = delete;
    Anonymous& operator=(const Anonymous&) = delete;
    uint8_t* get() const { return map_; }

  private:
    static constexpr size_t kHugePage = size_t{2} << 20;
    size_t size_;
    uint8_t* map_ = nullptr;
  };

  // The processors this process may run on (its affinity mask where the
  // system tells it), as the library counts them for threads = 0.
  static unsigned ProcessorsToRunOn() {
#ifdef CPU_COUNT
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
  }

  // The whole squish file behind `fd` from `start`, read into memory the
  // reader owns and decoded at once; nothing when there is no memory for it
  // or the file cannot be read (the stream reads it then, and meets the
  // failure itself). The file is read with pread, never mapped: a file that
  // another process shrinks meanwhile reads short and fails to decode as a
  // damaged squish file, where a mapping would end the process with a
  // signal. Threads read a part each: one thread alone, faulting in every
  // page of new memory, takes half as long as the decode.
  std::optional<py::bytes> DecodeRead(int fd, uint64_t start) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (start > size || size - start > SIZE_MAX) return std::nullopt;
    const auto want = static_cast<size_t>(size - start);
    const Anonymous squish(want);
    if (!squish.get()) return std::nullopt;
    const unsigned threads = options_.threads ? options_.threads : ProcessorsToRunOn();
    const size_t parts = std::clamp<size_t>(want / kWholeReadPartBytes, 1, std::min(threads, kWholeReadMostThreads));
    const size_t partBytes = want / parts;
    struct Part {
      size_t from, to, got = 0;
      int error = 0;
    };
    std::vector<Part> part;
    part.reserve(parts);
    for (size_t i = 0; i < parts; ++i) part.push_back({i * partBytes, i + 1 == parts ? want : (i + 1) * partBytes});
    const auto readPart = [&](Part& p) {
      while (p.from + p.got < p.to) {
        const size_t ask = std::min(p.to - p.from - p.got, kWholeReadPieceBytes);
        const size_t at = p.from + p.got;
        const ssize_t n = ::pread(fd, squish.get() + at, ask, static_cast<off_t>(start + at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) p.error = errno;
        if (n <= 0) break; // 0: the file shrank since fstat
        p.got += static_cast<size_t>(n);
      }
    };
    std::vector<std::thread> readers;
    readers.reserve(parts); // room beforehand: nothing throws once a thread runs
    {
      py::gil_scoped_release unlocked;
      for (size_t i = 1; i < parts; ++i) {
        try {
          readers.emplace_back(readPart, std::ref(part[i]));
        } catch (const std::exception&) {
          readPart(part[i]); // no thread to be had (or no memory to start one): this one reads the part
        }
      }
      readPart(part[0]);
      for (std::thread& reader : readers) reader.join();
    }
    // What the file held: the parts up to the first that read short.
    size_t got = 0;
    for (const Part& p : part) {
      if (p.error) return std::nullopt;
      got = p.from + p.got;
      if (p.from + p.got < p.to) break;
    }
    py::bytes all = DecodeToBytes({squish.get(), got}, options_);
    whole_ = true;
    decoded_ = static_cast<uint64_t>(PyBytes_GET_SIZE(all.ptr()));
    size_ = decoded_;
    return all;
  }

  // The buffered bytes and the rest of the stream, in one bytes object.
  py::bytes StreamAll(uint64_t hint) {
    constexpr auto kMostBytes = static_cast<size_t>(PY_SSIZE_T_MAX);
    size_t room = hint > (kMostBytes - kAllSlackBytes) / kAllGuessPerSquishByte - Buffered()
                      ? kMostBytes / 2
                      : static_cast<size_t>(hint) * kAllGuessPerSquishByte + kAllSlackBytes + Buffered();
    py::bytes object = NewBytes(room);
    size_t written = Take({BytesOf(object), room});
    for (;;) {
      if (written == room) {
        if (room > kMostBytes / 2) Fail(PyExc_OverflowError, "the decoded bytes do not fit one bytes object");
        room *= 2;
        Resize(object, room); // a realloc: the pages move, they are not copied
      }
      const size_t n = Fill({BytesOf(object) + written, room - written});
      if (n == 0) break;
      written += n;
    }
    Resize(object, written);
    return object;
  }

  // Starts again, for a file put back to the squish file's first byte.
  void Restart() {
    stream_.Reset(options_);
    inPos_ = inEnd_ = bufPos_ = bufEnd_ = 0;
    taken_ = decoded_ = 0;
    fileEnded_ = whole_ = false;
    failed_ = {};
  }

  size_t Into(std::span<uint8_t> out) {
    if (out.empty() || whole_) return 0;
    if (failed_) Raise(failed_);
    for (;;) {
      if (inPos_ < inEnd_ || fileEnded_) {
        trelk::StreamBuffers buffers{.in = {in_.get() + inPos_, inEnd_ - inPos_}, .read = 0, .out = out, .written = 0};
        trelk::Error e;
        {
          py::gil_scoped_release unlocked;
          e = stream_.Decode(buffers, fileEnded_);
        }
        inPos_ += buffers.read;
        taken_ += buffers.read;
        // The bytes before a failure are handed out first; the failure comes
        // with the next call.
        if (e && buffers.written == 0) Raise(e);
        if (e) failed_ = e;
        if (buffers.written > 0) return buffers.written;
        if (fileEnded_) return 0;
        // Bytes the stream did not take lie after its end code.
        if (inPos_ < inEnd_) Raise({trelk::ErrorKind::kDamaged, taken_}, "bytes after the end of the squish data");
      }
      Fill();
    }
  }

  // Reads the next piece of the squish file.
  void Fill() {
    if (!in_) in_ = NewStorage(kReadPieceBytes);
    inPos_ = inEnd_ = 0;
    size_t n = 0;
    if (readinto_) {
      py::object view = py::reinterpret_steal<py::object>(
          PyMemoryView_FromMemory(reinterpret_cast<char*>(in_.get()), kReadPieceBytes, PyBUF_WRITE));
      if (!view) throw py::error_already_set();
      py::object got = readinto_(view);
      view.attr("release")();
      if (got.is_none()) Fail(PyExc_BlockingIOError, "the squish file has no bytes to read now (non-blocking)");
      n = got.cast<size_t>();
      if (n > kReadPieceBytes) Fail(PyExc_ValueError, "the squish file's readinto returned more bytes than asked");
    } else {
      const py::object got = read_(kReadPieceBytes);
      if (got.is_none()) Fail(PyExc_BlockingIOError, "the squish file has no bytes to read now (non-blocking)");
      const InBuffer bytes(got, "read()'s result");
      n = std::min(bytes.Bytes().size(), kReadPieceBytes);
      if (n) std::memcpy(in_.get(), bytes.Bytes().data(), n);
    }
    if (n == 0) fileEnded_ = true;
    inEnd_ = n;
  }

  trelk::DecodeOptions options_;
  py::object file_;
  py::object readinto_;
  py::object read_;
  trelk::DecodeStream stream_;
  Storage in_;      // the piece of the squish file read last: in_[inPos_, inEnd_) not yet taken
  size_t inPos_ = 0;
  size_t inEnd_ = 0;
  uint64_t taken_ = 0; // squish bytes the stream took
  bool fileEnded_ = false;
  trelk::Error failed_; // a failure met after bytes the call handed out
  bool whole_ = false; // the whole file was decoded at once: the reader is at its end
  Storage buf_; // decoded bytes: buf_[bufPos_, bufEnd_) not yet handed out
  size_t bufPos_ = 0;
  size_t bufEnd_ = 0;
  uint64_t decoded_ = 0; // bytes decoded, the buffered ones counted
  std::optional<uint64_t> size_; // the decoded length, once the end was met
  std::optional<uint64_t> start_;
  Storage scratch_;
  bool closed_ = false;
  std::mutex mutex_;
};

// The iterator of a reader's lines (iter(trelk.open(...))): a plain type
// whose next slot reads the line in C++, as io.BufferedReader's does, with
// no Python call between lines.
struct LinesObject {
  PyObject_HEAD
  PyObject* owner; // the Reader's Python object, kept alive
  Reader* reader;
};

PyObject* LinesNext(PyObject* self) { return reinterpret_cast<LinesObject*>(self)->reader->Next(); }

void LinesDealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<LinesObject*>(self)->owner);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kLinesSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(LinesNext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(LinesDealloc)},
    {0, nullptr},
};
PyType_Spec kLinesSpec = {"trelk._trelk.Lines", sizeof(LinesObject), 0, Py_TPFLAGS_DEFAULT, kLinesSlots};
PyObject* g_linesType = nullptr;

py::object Lines(const py::object& reader) {
  auto* object = PyObject_New(LinesObject, reinterpret_cast<PyTypeObject*>(g_linesType));
  if (!object) throw py::error_already_set();
  object->reader = reader.cast<Reader*>();
  object->owner = reader.inc_ref().ptr();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(object));
}



// One helper thread that runs jobs in the order given, one at a time, while
// the caller goes on: the spool's writes while the next piece is filled and
// counted, the squish file's writes while the next piece is packed. A job
// returns an errno (0 for success); the first failure is kept and every later
// job skipped. Where no thread can be started, jobs run on the caller.
class Background {
public:
  Background() = default;
  ~Background() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs `job` after the ones before it; waits while one is still queued.
  // Call without the GIL.
  void Submit(std::function<int()> job) {
    if (!thread_.joinable() && !noThread_) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        noThread_ = true;
      }
    }
    std::unique_lock<std::mutex> hold(lock_);
    if (noThread_) {
      if (!error_) error_ = job();
      return;
    }
    done_.wait(hold, [&] { return !job_; });
    job_ = std::move(job);
    wake_.notify_all();
  }

  // Waits until every job given has run; the first failure's errno, else 0.
  // Call without the GIL.
  int Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return !job_ && !running_; });
    return error_;
  }

private:
  void Loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return job_ || stop_; });
      if (!job_) return;
      std::function<int()> job = std::move(job_);
      job_ = nullptr;
      running_ = true;
      const bool skip = error_ != 0;
      hold.unlock();
      const int error = skip ? 0 : job();
      hold.lock();
      running_ = false;
      if (!error_) error_ = error;
      done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_; // the thread: a job, or the end
  std::condition_variable done_; // the caller: the slot is free, or the job ran
  std::function<int()> job_;
  bool running_ = false;
  bool stop_ = false;
  bool noThread_ = false;
  int error_ = 0;
  std::thread thread_;
};

// trelk.open's writing core: every byte written is counted and copied to
// the spool (a file the caller made, in TMPDIR), in pieces long enough that
// the count's threads share them; the close reads the spool back (mapped
// where it can be) and packs it after the header, so that it costs only the
// encoding pass. Two pieces take turns: the helper thread writes one to the
// spool while the caller fills and counts the other; at the close it writes
// one piece's chunks to the squish file while the next is packed.
class Writer {
public:
  Writer(const py::object& threads, int spool) : encoder_({.threads = ThreadsArg(threads)}), spool_(spool) {}

  ~Writer() {
    py::gil_scoped_release unlocked; // the helper may be in a write
    (void)helper_.Wait();
  }

  size_t Write(const py::object& data) {
    return Entry([&] {
      const InBuffer in(data, "data");
      const Busy busy(busy_, "the trelk writer");
      CheckHealthy();
      std::span<const uint8_t> bytes = in.Bytes();
      const size_t n = bytes.size();
      while (!bytes.empty()) {
        Storage& piece = pieces_[filling_];
        if (!piece) piece = NewStorage(kPieceBytes);
        const size_t k = std::min(bytes.size(), kPieceBytes - held_);
        std::memcpy(piece.get() + held_, bytes.data(), k);
        held_ += k;
        bytes = bytes.subspan(k);
        if (held_ == kPieceBytes) TakeHeld();
      }
      return n;
    });
  }

  // Writes the squish file to `out`: a descriptor (an int) or a callable
  // that takes bytes (a file object's write).
  void Finish(const py::object& out) {
    Entry([&] {
      const Busy busy(busy_, "the trelk writer");
      CheckHealthy();
      broken_ = true; // until the whole file is out
      TakeHeld();
      int spoolError = 0;
      {
        py::gil_scoped_release unlocked;
        spoolError = helper_.Wait();
      }
      if (spoolError) Raise({trelk::ErrorKind::kSpoolWrite, 0, spoolError});
      const bool toFd = PyLong_Check(out.ptr());
      const int fd = toFd ? out.cast<int>() : -1;
      unsigned turn = 0;
      Call(turn, [&](std::vector<uint8_t>& squish) { return encoder_.Header(squish); });
      Emit(out, fd, turn);
      const Spool spool(spool_, spooled_);
      for (uint64_t at = 0; at < spooled_;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(spooled_ - at, kPieceBytes));
        turn ^= 1;
        const uint8_t* bytes = spool.At(at);
        if (!bytes) {
          Storage& piece = pieces_[turn];
          if (!piece) piece = NewStorage(kPieceBytes);
          int error = 0;
          {
            py::gil_scoped_release unlocked;
            error = ReadAt(spool_, piece.get(), n, at);
          }
          if (error) Raise({trelk::ErrorKind::kSpoolWrite, 0, error}, "the spooled bytes cannot be read back");
          bytes = piece.get();
        }
        Call(turn, [&](std::vector<uint8_t>& squish) { return encoder_.Pack({bytes, n}, squish); });
        Emit(out, fd, turn);
        at += n;
      }
      turn ^= 1;
      Call(turn, [&](std::vector<uint8_t>& squish) { return encoder_.Finish(squish); });
      Emit(out, fd, turn);
      int error = 0;
      {
        py::gil_scoped_release unlocked;
        error = helper_.Wait();
      }
      if (error) RaiseErrno(error);
      broken_ = false;
      spooled_ = 0;
    });
  }

  uint64_t Spooled() const { return spooled_ + held_; }

private:
  // The count takes the bytes in pieces this long (its threads cut 2 MiB
  // shares); as long the spool's reads at the close.
  static constexpr size_t kPieceBytes = size_t{32} << 20;

  // The spool mapped for reading, or nothing where it cannot be.
  class Spool {
  public:
    Spool(int fd, uint64_t size) : size_(static_cast<size_t>(size)) {
      if (size == 0 || size > SIZE_MAX) return;
      void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) map_ = static_cast<const uint8_t*>(map);
    }
    ~Spool() {
      if (map_) ::munmap(const_cast<uint8_t*>(map_), size_);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    const uint8_t* At(uint64_t at) const { return map_ ? map_ + at : nullptr; }

  private:
    const uint8_t* map_ = nullptr;
    size_t size_;
  };

  void CheckHealthy() const {
    if (broken_) Fail(PyExc_ValueError, "an earlier write or close of this trelk writer failed");
  }

  static int ReadAt(int fd, uint8_t* to, size_t n, uint64_t at) {
    while (n > 0) {
      const ssize_t got = ::pread(fd, to, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return EIO; // the spool is shorter than what went into it
      to += got;
      n -= static_cast<size_t>(got);
      at += static_cast<uint64_t>(got);
    }
    return 0;
  }

  // Counts the piece being filled and hands it to the helper for the spool,
  // once the helper has written the other piece, which is filled next.
  void TakeHeld() {
    if (held_ == 0) return;
    const std::span<const uint8_t> bytes(pieces_[filling_].get(), held_);
    trelk::Error e;
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      e = encoder_.Count(bytes);
      error = helper_.Wait();
      if (!e && !error) {
        const int spool = spool_;
        helper_.Submit([spool, bytes] { return WriteAll(spool, bytes); });
      }
    }
    spooled_ += held_;
    held_ = 0;
    filling_ ^= 1;
    if (e || error) broken_ = true;
    if (e) Raise(e);
    if (error) Raise({trelk::ErrorKind::kSpoolWrite, 0, error});
  }

  // Runs one library call that appends to the turn's output, without the
  // GIL, once the helper is done with what that output held; the helper may
  // still be writing the other turn's.
  template <typename Step>
  void Call(unsigned turn, Step&& step) {
    std::vector<uint8_t>& squish = out_[turn];
    trelk::Error e;
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      if (writing_ == static_cast<int>(turn)) {
        error = helper_.Wait();
        writing_ = -1;
      }
      squish.clear();
      if (!error) e = step(squish);
    }
    if (error) RaiseErrno(error);
    if (e) Raise(e);
  }

  // Hands the turn's output to `out`: to the helper for a descriptor, once
  // it has written the other turn's, else to the callable.
  void Emit(const py::object& out, int fd, unsigned turn) {
    const std::span<const uint8_t> bytes(out_[turn]);
    if (bytes.empty()) return;
    if (fd < 0) {
      out(ToBytes(out_[turn]));
      return;
    }
    int error = 0;
    {
      py::gil_scoped_release unlocked;
      error = helper_.Wait();
      if (!error) helper_.Submit([fd, bytes] { return WriteAll(fd, bytes); });
    }
    if (error) RaiseErrno(error);
    writing_ = static_cast<int>(turn);
  }

  trelk::PieceEncoder encoder_;
  int spool_;
  Background helper_;
  Storage pieces_[2]; // pieces_[filling_][0, held_): written, not yet counted
  unsigned filling_ = 0;
  size_t held_ = 0;
  uint64_t spooled_ = 0;
  std::vector<uint8_t> out_[2];
  int writing_ = -1; // the turn whose output the helper may be writing
  bool broken_ = false;
  bool busy_ = false;
};

} // namespace

PYBIND11_MODULE(_trelk, m) {
  m.doc() = "The trelk library's calls; use the trelk package, which wraps them.";
  m.attr("VERSION") = trelk::Version();

  py::list kinds;
  for (const auto& [kind, name] : kErrorKinds) kinds.append(py::make_tuple(name, static_cast<int>(kind)));
  m.attr("ERROR_KINDS") = kinds;
  m.def("_set_error_factory", [](py::object factory) { g_errorFactory = std::move(factory); });
  // The factory is a Python object: dropped before the interpreter ends.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { g_errorFactory = py::object(); }));

  m.def("encode", &Encode, py::arg("data"), py::arg("threads"));
  m.def("decode", &Decode, py::arg("data"), py::arg("decoder"), py::arg("threads"));
  m.def("decode_into", &DecodeInto, py::arg("data"), py::arg("out"), py::arg("decoder"), py::arg("threads"));
  m.def("check_options", &CheckOptions, py::arg("decoder"), py::arg("threads"));

  py::class_<DecodeStream>(m, "DecodeStream")
      .def(py::init<const py::object&, const py::object&>(), py::arg("decoder"), py::arg("threads"))
      .def("decode", &DecodeStream::Decode, py::arg("piece"), py::arg("last"))
      .def("reset", &DecodeStream::Reset, py::arg("decoder"), py::arg("threads"))
      .def_property_readonly("done", &DecodeStream::Done);

  py::class_<PieceEncoder>(m, "PieceEncoder")
      .def(py::init<const py::object&>(), py::arg("threads"))
      .def("count", &PieceEncoder::Count, py::arg("piece"))
      .def("header", &PieceEncoder::Header)
      .def("pack", &PieceEncoder::Pack, py::arg("piece"))
      .def("finish", &PieceEncoder::Finish)
      .def("reset", &PieceEncoder::Reset);

  py::class_<Reader>(m, "Reader")
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&>(), py::arg("file"),
           py::arg("decoder"), py::arg("threads"), py::arg("start"))
      .def("read", &Reader::Read, py::arg("n"))
      .def("read1", &Reader::Read1, py::arg("n"))
      .def("readinto", &Reader::ReadInto, py::arg("b"), py::arg("one"))
      .def("peek", &Reader::Peek)
      .def("readline", &Reader::ReadLine, py::arg("limit"))
      .def("seek", &Reader::Seek, py::arg("offset"), py::arg("whence"))
      .def("tell", &Reader::Position)
      .def("seekable", &Reader::Seekable)
      .def("close", &Reader::Close);
  g_linesType = PyType_FromSpec(&kLinesSpec);
  if (!g_linesType) throw py::error_already_set();
  m.add_object("Lines", g_linesType);
  m.def("lines", &Lines, py::arg("reader"));

  py::class_<Writer>(m, "Writer")
      .def(py::init<const py::object&, int>(), py::arg("threads"), py::arg("spool"))
      .def("write", &Writer::Write, py::arg("data"))
      .def("finish", &Writer::Finish, py::arg("out"))
      .def_property_readonly("spooled", &Writer::Spooled);
}
