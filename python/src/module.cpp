// SPDX-License-Identifier: MIT
// trelk._trelk: the library's stable header (trelk.h) for Python. Buffers
// come in through the buffer protocol and are read in place; the GIL is
// released while the library works; a failure becomes the trelk.Error
// subclass of its family, made by the factory trelk/__init__.py registers.
// The file object, the error classes and the rest of the module's face are
// Python, in the trelk package.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <new>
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
};

// Makes the exception for an Error: set by trelk/__init__.py at import.
py::object g_errorFactory;

// Raises the trelk.Error of `e`.
[[noreturn]] void Raise(trelk::Error e) {
  if (!g_errorFactory) throw std::runtime_error(trelk::ErrorText(e));
  py::object error = g_errorFactory(static_cast<int>(e.kind), e.value, e.osError, trelk::ErrorText(e));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Any object with the buffer protocol (bytes, bytearray, memoryview, a
// contiguous numpy array, an mmap), seen as bytes in place for as long as
// this lives. An object that cannot give its bytes in one piece raises
// BufferError.
class InBuffer {
public:
  explicit InBuffer(const py::handle& object) {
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
  explicit OutBuffer(const py::handle& object) {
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

// A result this long is copied into its bytes object on several threads:
// the copy's time is mostly the first touch of the new object's pages, which
// threads share out (650 MB: 0.33 s on one thread, 0.10 s on four to eight,
// on a loaded machine). Eight are as fast as more.
constexpr size_t kParallelCopyBytes = size_t{64} << 20;
constexpr size_t kCopyPartBytes = size_t{16} << 20;
constexpr unsigned kCopyThreadsMax = 8;

// Copies n bytes on up to `threads` threads (0: as many as make sense).
void Copy(uint8_t* to, const uint8_t* from, size_t n, unsigned threads) {
  if (n < kParallelCopyBytes || threads == 1) {
    if (n > 0) std::memcpy(to, from, n);
    return;
  }
  const unsigned most = threads == 0 ? kCopyThreadsMax : std::min(threads, kCopyThreadsMax);
  const auto count = static_cast<unsigned>(std::min<size_t>(most, n / kCopyPartBytes));
  const size_t part = (n + count - 1) / count;
  std::vector<std::thread> helpers;
  helpers.reserve(count); // so that only a thread's start can fail below, with none left unjoined
  try {
    for (unsigned k = 1; k < count; ++k)
      helpers.emplace_back([=] { std::memcpy(to + k * part, from + k * part, std::min(part, n - k * part)); });
  } catch (const std::system_error&) {
    // No more threads: the calling thread copies what is left.
  }
  const size_t started = (helpers.size() + 1) * part;
  std::memcpy(to, from, part);
  if (started < n) std::memcpy(to + started, from + started, n - started);
  for (std::thread& t : helpers) t.join();
}

// A bytes object holding `bytes`; the copy runs without the GIL. When the
// library gains a decode into caller memory, decode's result is made in
// place instead and this copy goes.
py::bytes ToBytes(const std::vector<uint8_t>& bytes, unsigned threads) {
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes.size()));
  if (!object) throw py::error_already_set();
  {
    py::gil_scoped_release unlocked;
    Copy(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object)), bytes.data(), bytes.size(), threads);
  }
  return py::reinterpret_steal<py::bytes>(object);
}

trelk::DecoderKind DecoderNamed(const std::string& name) {
  if (name == "fast") return trelk::DecoderKind::kFast;
  if (name == "threaded") return trelk::DecoderKind::kThreaded;
  if (name == "portable") return trelk::DecoderKind::kPortable;
  throw py::value_error("decoder must be \"fast\", \"threaded\" or \"portable\", not \"" + name + "\"");
}

py::bytes Encode(const py::object& data, unsigned threads) {
  const InBuffer in(data);
  std::vector<uint8_t> squish;
  trelk::Error e;
  {
    py::gil_scoped_release unlocked;
    e = trelk::Encode(in.Bytes(), squish, {.threads = threads});
  }
  if (e) Raise(e);
  return ToBytes(squish, threads);
}

// Decodes `data` into `out` without the GIL; raises the error.
void DecodeToVector(const py::object& data, const std::string& decoder, unsigned threads, std::vector<uint8_t>& out) {
  const trelk::DecodeOptions options{.decoder = DecoderNamed(decoder), .threads = threads};
  const InBuffer in(data);
  trelk::Error e;
  {
    py::gil_scoped_release unlocked;
    // Room for what most squish files decode to, taken before the decode so
    // that it is not copied as it grows (650 MB: 1.3 s without, 0.7 s with,
    // on one thread); a bigger result grows it as usual.
    try {
      out.reserve(in.Bytes().size() * 2);
    } catch (const std::bad_alloc&) {
    }
    e = trelk::Decode(in.Bytes(), out, options);
  }
  if (e) Raise(e);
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

// A new bytes object of `n` bytes, not yet written; nullptr (the Python
// error cleared) when there is no memory for it.
PyObject* NewBytes(size_t n) {
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!object) PyErr_Clear();
  return object;
}

// trelk.decode: the library decodes straight into the bytes object's
// storage, sized beforehand: no copy after the decode. When the first guess
// is too small, the decode runs again into room that always suffices.
py::bytes Decode(const py::object& data, const std::string& decoder, unsigned threads) {
  const trelk::DecodeOptions options{.decoder = DecoderNamed(decoder), .threads = threads};
  const InBuffer in(data);
  const size_t squish = in.Bytes().size();
  const size_t perByte[] = {kFirstGuessPerSquishByte, kMostPerSquishByte};
  for (const size_t per : perByte) {
    // Room a bytes object cannot have (a 32-bit process) goes to the vector.
    constexpr auto kMostBytes = static_cast<size_t>(PY_SSIZE_T_MAX);
    if (squish > (kMostBytes - kGuessSlackBytes) / per) break;
    const size_t room = squish * per + kGuessSlackBytes;
    PyObject* object = NewBytes(room);
    if (!object) break;
    size_t written = 0;
    trelk::Error e;
    {
      py::gil_scoped_release unlocked;
      e = trelk::Decode(in.Bytes(), {reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object)), room}, written, options);
    }
    if (e.kind == trelk::ErrorKind::kOutputTooSmall) {
      Py_DECREF(object);
      continue;
    }
    if (e) {
      Py_DECREF(object);
      Raise(e);
    }
    if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(written)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(object);
  }
  // No memory for the room beforehand (or a format whose bound is not this
  // one): the decode into a vector, which grows as it goes.
  std::vector<uint8_t> out;
  DecodeToVector(data, decoder, threads, out);
  return ToBytes(out, threads);
}

// trelk.decode_into: the library's decode into the caller's memory, the
// buffer written in place; the bytes written. The failure's value (for
// OUTPUT_TOO_SMALL, the bytes written) says how far it got.
size_t DecodeInto(const py::object& data, const py::object& out, const std::string& decoder, unsigned threads) {
  const trelk::DecodeOptions options{.decoder = DecoderNamed(decoder), .threads = threads};
  const InBuffer in(data);
  const OutBuffer room(out);
  size_t written = 0;
  trelk::Error e;
  {
    py::gil_scoped_release unlocked;
    e = trelk::Decode(in.Bytes(), room.Bytes(), written, options);
  }
  if (e) Raise(e);
  return written;
}

// trelk.DecodeStream: trelk::DecodeStream, each call's decoded bytes as
// bytes, which the library writes in place: room for what the piece most
// likely completes, grown when the library fills it.
class DecodeStream {
public:
  DecodeStream(const std::string& decoder, unsigned threads) { Reset(decoder, threads); }

  py::bytes Decode(const py::object& piece, bool last) {
    const InBuffer in(piece);
    if (busy_) throw py::value_error("DecodeStream is in use by another thread");
    busy_ = true;
    struct Idle {
      bool& busy;
      ~Idle() { busy = false; }
    } idle{busy_};
    // The stream may hold back up to a window's bytes from earlier pieces,
    // which this call may complete: the slack covers a few chunks of them.
    size_t room = in.Bytes().size() * 2 + kStreamSlackBytes;
    PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(room));
    if (!object) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(object);
    trelk::StreamBuffers buffers{.in = in.Bytes(), .read = 0, .out = {}, .written = 0};
    for (;;) {
      buffers.out = {reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(object)), room};
      trelk::Error e;
      {
        py::gil_scoped_release unlocked;
        e = stream_.Decode(buffers, last);
      }
      if (e) Raise(e);
      // Room left over means the call handed out all it had.
      if (buffers.read == buffers.in.size() && buffers.written < room) break;
      room *= 2;
      owner.release();
      if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(room)) != 0) throw py::error_already_set();
      owner = py::reinterpret_steal<py::object>(object);
    }
    owner.release();
    if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(buffers.written)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(object);
  }
  void Reset(const std::string& decoder, unsigned threads) {
    if (busy_) throw py::value_error("DecodeStream is in use by another thread");
    stream_.Reset({.decoder = DecoderNamed(decoder), .threads = threads});
  }
  bool Done() const { return stream_.Done(); }

private:
  static constexpr size_t kStreamSlackBytes = size_t{1} << 17;

  trelk::DecodeStream stream_;
  bool busy_ = false;
};

// trelk.PieceEncoder: trelk::PieceEncoder, each call's output as bytes.
class PieceEncoder {
public:
  explicit PieceEncoder(unsigned threads) : encoder_({.threads = threads}), threads_(threads) {}

  void Count(const py::object& piece) {
    const InBuffer in(piece);
    Run([&] { return encoder_.Count(in.Bytes()); });
  }
  py::bytes Header() {
    return Run([&] { return encoder_.Header(out_); });
  }
  py::bytes Pack(const py::object& piece) {
    const InBuffer in(piece);
    return Run([&] { return encoder_.Pack(in.Bytes(), out_); });
  }
  py::bytes Finish() {
    return Run([&] { return encoder_.Finish(out_); });
  }
  void Reset() { encoder_.Reset(); }

private:
  // The object may be used from several Python threads: the GIL it holds
  // until the library works keeps them apart, and `busy_` while it works.
  template <typename Call>
  py::bytes Run(Call&& call) {
    if (busy_) throw py::value_error("PieceEncoder is in use by another thread");
    busy_ = true;
    out_.clear();
    trelk::Error e;
    {
      py::gil_scoped_release unlocked;
      e = call();
    }
    busy_ = false;
    if (e) Raise(e);
    return ToBytes(out_, threads_);
  }

  trelk::PieceEncoder encoder_;
  unsigned threads_;
  std::vector<uint8_t> out_;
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

  m.def("encode", &Encode, py::arg("data"), py::arg("threads") = 0u);
  m.def("decode", &Decode, py::arg("data"), py::arg("decoder") = "fast", py::arg("threads") = 0u);

  m.def("decode_into", &DecodeInto, py::arg("data"), py::arg("out"), py::arg("decoder") = "fast",
        py::arg("threads") = 0u);

  py::class_<DecodeStream>(m, "DecodeStream")
      .def(py::init<const std::string&, unsigned>(), py::arg("decoder") = "fast", py::arg("threads") = 0u)
      .def("decode", &DecodeStream::Decode, py::arg("piece"), py::arg("last") = false)
      .def("reset", &DecodeStream::Reset, py::arg("decoder") = "fast", py::arg("threads") = 0u)
      .def_property_readonly("done", &DecodeStream::Done);

  py::class_<PieceEncoder>(m, "PieceEncoder")
      .def(py::init<unsigned>(), py::arg("threads") = 0u)
      .def("count", &PieceEncoder::Count, py::arg("piece"))
      .def("header", &PieceEncoder::Header)
      .def("pack", &PieceEncoder::Pack, py::arg("piece"))
      .def("finish", &PieceEncoder::Finish)
      .def("reset", &PieceEncoder::Reset);
}
