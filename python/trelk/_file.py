# SPDX-License-Identifier: MIT
"""trelk.open: squish files as file objects, as gzip.open gives them."""

import builtins
import io
import os
import secrets
import tempfile

from . import _trelk

# The spooled source is packed back in pieces this long: long enough that
# the encoder's threads each get a share (it cuts 2 MiB pieces), short
# enough that memory stays small beside the file.
_PACK_PIECE_BYTES = 32 << 20


def open(filename, mode="rb", *, decoder="fast", threads=0):
    """A squish file as a binary file object (io.BufferedIOBase).

    filename: a path, or a binary file object to read from or write to.
    mode "rb" ("r"): read the decoded bytes: read, readinto, readline,
    iteration by lines, seek forward (a seek back decodes again from the
    start) and tell count decoded bytes.
    mode "wb" ("w"): the bytes written are encoded into the squish file,
    which appears, whole, only when the object is closed (close, or the end
    of a `with` block without an exception); until then they are kept in a
    temporary file in the same folder. An exception out of the `with` block
    leaves no file, and an existing one untouched.
    decoder, threads: as trelk.decode and trelk.encode.
    """
    return TrelkFile(filename, mode, decoder=decoder, threads=threads)


# The squish file is read and decoded in pieces this long: memory stays
# bounded by a piece's bytes and what they decode to, whatever the file's
# length.
_READ_PIECE_BYTES = 1 << 20


def _decoded_pieces(fileobj, decoder, threads):
    """The decoded bytes of the squish file read from `fileobj`, in pieces.

    A piece is any object with the buffer protocol and bytes' find: here the
    bytes each read's squish bytes complete, from a trelk.DecodeStream. A
    read that completes no chunk yields nothing; the end of the file ends the
    stream, and a file cut inside a chunk raises as trelk.decode does.
    """
    stream = _trelk.DecodeStream(decoder, threads)
    piece = bytearray(_READ_PIECE_BYTES)
    view = memoryview(piece)
    readinto = getattr(fileobj, "readinto", None)
    while True:
        if readinto is not None:
            n = readinto(piece)
            data = view[:n] if n else b""
        else:
            data = fileobj.read(_READ_PIECE_BYTES)
            n = len(data)
        decoded = stream.decode(data, last=not n)
        if decoded:
            yield decoded
        if not n:
            return


def _is_path(filename):
    return isinstance(filename, (str, bytes, os.PathLike))


class TrelkFile(io.BufferedIOBase):
    """The file object trelk.open returns."""

    def __init__(self, filename, mode="rb", *, decoder="fast", threads=0):
        # Every attribute close and __del__ look at, first: __init__ may fail.
        self._writing = False
        self._owned = None  # the file this object opened, closed with it
        self._spool = None
        self._out_name = None
        self._buf = b""
        self._view = memoryview(b"")
        if mode in ("r", "rb"):
            self._writing = False
        elif mode in ("w", "wb"):
            self._writing = True
        else:
            raise ValueError(f"invalid mode: {mode!r} (trelk.open takes 'rb' or 'wb')")
        self.mode = "wb" if self._writing else "rb"
        self._decoder = decoder
        self._threads = threads
        self._pos = 0
        self.name = os.fspath(filename) if _is_path(filename) else getattr(filename, "name", "")
        if self._writing:
            self._open_for_writing(filename)
        else:
            if _is_path(filename):
                self._owned = self._fileobj = builtins.open(filename, "rb")
            elif hasattr(filename, "read"):
                self._fileobj = filename
            else:
                raise TypeError("filename must be a path or a file object")
            self._start = self._fileobj.tell() if self._fileobj.seekable() else None
            self._restart()

    # ---- reading ----

    def _restart(self):
        self._pieces = _decoded_pieces(self._fileobj, self._decoder, self._threads)
        self._buf = b""
        self._view = memoryview(b"")
        self._off = 0
        self._pos = 0
        self._eof = False

    def _have(self):
        """True when the current piece has bytes left, after taking the next
        piece if need be; False at the end of the decoded bytes."""
        while self._off >= len(self._buf):
            if self._eof:
                return False
            self._buf = b""
            self._view = memoryview(b"")
            self._off = 0
            piece = next(self._pieces, None)
            if piece is None:
                self._eof = True
                return False
            self._buf = piece
            self._view = memoryview(piece).cast("B")
        return True

    def _take(self, size):
        """Up to `size` bytes of the current piece (the piece itself when it
        is taken whole from its start)."""
        end = min(len(self._buf), self._off + size)
        if self._off == 0 and end == len(self._buf) and type(self._buf) is bytes:
            part = self._buf
        else:
            part = self._view[self._off:end].tobytes()
        self._off = end
        self._pos += len(part)
        return part

    def _check_readable(self):
        self._checkClosed()
        if self._writing:
            raise io.UnsupportedOperation("read on a trelk file opened for writing")

    def read(self, size=-1):
        self._check_readable()
        whole = size is None or size < 0
        parts = []
        left = size
        while (whole or left > 0) and self._have():
            part = self._take(len(self._buf) if whole else left)
            parts.append(part)
            left -= len(part)
        return b"".join(parts)

    def read1(self, size=-1):
        self._check_readable()
        if not self._have():
            return b""
        return self._take(len(self._buf) if size is None or size < 0 else size)

    def readinto(self, b):
        self._check_readable()
        out = memoryview(b).cast("B")
        done = 0
        while done < len(out) and self._have():
            n = min(len(out) - done, len(self._buf) - self._off)
            out[done:done + n] = self._view[self._off:self._off + n]
            self._off += n
            self._pos += n
            done += n
        return done

    def readinto1(self, b):
        return self.readinto(b)

    def peek(self, size=0):
        self._check_readable()
        if not self._have():
            return b""
        # At least `size` bytes where there are as many, as gzip's peek.
        end = self._off + max(size, io.DEFAULT_BUFFER_SIZE)
        return self._view[self._off:end].tobytes()

    def readline(self, size=-1):
        self._check_readable()
        whole = size is None or size < 0
        parts = []
        left = size
        while (whole or left > 0) and self._have():
            end = self._buf.find(b"\n", self._off)
            n = len(self._buf) - self._off if end < 0 else end + 1 - self._off
            part = self._take(n if whole else min(n, left))
            parts.append(part)
            left -= len(part)
            if end >= 0 and self._off == end + 1:
                break
        return b"".join(parts)

    def seekable(self):
        return not self._writing and self._start is not None

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_readable()
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            raise io.UnsupportedOperation("a squish file has no stored length: seek from the end is not supported")
        elif whence != io.SEEK_SET:
            raise ValueError(f"invalid whence: {whence}")
        if offset < 0:
            raise ValueError(f"negative seek position {offset}")
        if offset < self._pos:
            if self._start is None:
                raise io.UnsupportedOperation("cannot seek back in a squish stream that cannot seek")
            self._fileobj.seek(self._start)
            self._restart()
        while self._pos < offset and self._have():
            self._take(offset - self._pos)
        return self._pos

    def tell(self):
        self._checkClosed()
        return self._pos

    def readable(self):
        self._checkClosed()
        return not self._writing

    def writable(self):
        self._checkClosed()
        return self._writing

    # ---- writing ----

    def _open_for_writing(self, filename):
        self._encoder = _trelk.PieceEncoder(self._threads)
        if _is_path(filename):
            path = os.fsdecode(filename)
            folder, base = os.path.split(os.path.abspath(path))
            self._final_name = path
            # The squish file is made beside its name and renamed when
            # whole; created as open() creates, so the umask applies.
            while True:
                name = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.tmp")
                try:
                    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                    break
                except FileExistsError:
                    continue
            self._out_name = name
            self._owned = self._fileobj = builtins.open(fd, "wb")
        elif hasattr(filename, "write"):
            folder = None
            self._fileobj = filename
        else:
            raise TypeError("filename must be a path or a file object")
        try:
            self._spool = tempfile.TemporaryFile(dir=folder)
        except BaseException:
            self._abort()
            raise

    def write(self, b):
        self._checkClosed()
        if not self._writing:
            raise io.UnsupportedOperation("write on a trelk file opened for reading")
        data = memoryview(b).cast("B")
        self._encoder.count(data)
        self._spool.write(data)
        self._pos += len(data)
        return len(data)

    def _commit(self):
        """Packs the spooled bytes after the header and, for a path, puts the
        whole squish file in its place."""
        out = self._fileobj
        self._spool.flush()
        self._spool.seek(0)
        out.write(self._encoder.header())
        piece = bytearray(min(_PACK_PIECE_BYTES, max(self._pos, 1)))
        view = memoryview(piece)
        while True:
            n = self._spool.readinto(piece)
            if not n:
                break
            out.write(self._encoder.pack(view[:n]))
        out.write(self._encoder.finish())
        out.flush()
        if self._out_name is not None:
            os.fsync(out.fileno())
            out.close()
            os.replace(self._out_name, self._final_name)
            self._out_name = None

    def _abort(self):
        """Drops what was written: no squish file is left."""
        for f in (self._spool, self._owned):
            if f is not None:
                try:
                    f.close()
                except OSError:
                    pass
        self._spool = self._owned = None
        if self._out_name is not None:
            try:
                os.unlink(self._out_name)
            except OSError:
                pass
            self._out_name = None

    # ---- closing ----

    def close(self):
        if self.closed:
            return
        try:
            if self._writing:
                try:
                    self._commit()
                finally:
                    self._abort()  # the spool, and the partial file if the commit failed
            elif self._owned is not None:
                self._owned.close()
        finally:
            self._buf = b""
            self._view = memoryview(b"")
            super().close()

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and self._writing and not self.closed:
            self._abort()
            super().close()
            return False
        return super().__exit__(exc_type, exc, tb)

    def __del__(self):
        # A writer nobody closed (an exception unwound past it) leaves no
        # file: only a close says the bytes are all there.
        if getattr(self, "_writing", False) and not self.closed:
            self._abort()
            io.BufferedIOBase.close(self)
        try:
            super().__del__()
        except AttributeError:
            pass
