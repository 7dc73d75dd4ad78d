# SPDX-License-Identifier: MIT
"""trelk.open: squish files as file objects, as gzip.open gives them."""

import atexit
import builtins
import io
import os
import secrets
import stat
import tempfile
import threading
import weakref

from . import _trelk

def open(filename, mode="rb", *, decoder="fast", threads=0, encoding=None, errors=None, newline=None):
    """A squish file as a file object, as gzip.open gives a gzip file.

    filename: a path (str, bytes or os.PathLike), or a file object to read
    from or write to (left open at close).
    mode: "rb" ("r") reads, "wb" ("w") writes, "xb" ("x") writes a file
    that must not exist; "rt", "wt" and "xt" give text through
    io.TextIOWrapper with encoding, errors and newline. "ab" is refused: a
    squish file's header states the code of every chunk and comes first, so
    bytes cannot be added after its end.
    decoder, threads: as trelk.decode and trelk.encode, checked here.

    Reading: a TrelkFile (io.BufferedIOBase): read, read1, readinto,
    readline, readlines, iteration, peek, seek (from the start, the current
    position or the end; back, or from the end the first time, it decodes
    again from the start) and tell count decoded bytes. The file stores no
    length and no checksum: an empty file, or one cut at a chunk's end, reads
    as the bytes it holds; a cut inside a chunk raises TruncatedError (an
    EOFError) at the read that meets it.

    Writing: the bytes written are counted and spooled to TMPDIR as they
    come; close encodes them (the header, made from the counts, comes
    first). A new or regular file appears whole only at close, under its
    name, through symbolic links, with an existing file's mode and owner;
    an exception out of the `with` block leaves no file, or the old one as
    it was. A FIFO, a character device or a file with other hard links is
    written in place at close. A writer that is collected, or left open at
    exit, writes its whole file, as gzip's does. flush() writes nothing,
    and a file object given gets every squish byte at close: the header,
    which comes first, cannot be made before the last byte.

    Threads: reads and writes hold the object's lock, so one object shared
    by threads hands each byte out once, each line whole, and takes each
    write whole.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
        binary = TrelkFile(filename, mode.replace("t", ""), decoder=decoder, threads=threads)
        try:
            text = _TextFile(binary, io.text_encoding(encoding), errors, newline)
        except BaseException:
            binary._abort() if binary._writing else binary.close()
            raise
        if binary._writing:
            # At exit the text is flushed first, then the squish file written.
            _open_writers.discard(binary)
            _open_writers.add(text)
        return text
    for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None:
            raise ValueError(f"argument '{name}' not supported in binary mode")
    return TrelkFile(filename, mode, decoder=decoder, threads=threads)


class _TextFile(io.TextIOWrapper):
    """io.TextIOWrapper whose `with` block, left by an exception, leaves no
    squish file (as the binary writer's)."""

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and isinstance(self.buffer, TrelkFile) and self.buffer._writing:
            self.buffer._abort()
            return False
        return super().__exit__(exc_type, exc, tb)


def _is_path(filename):
    return isinstance(filename, (str, bytes, os.PathLike))


def _named(error, path):
    """`error` (an OSError of the system) naming the user's path."""
    if type(error).__module__ != "builtins" or error.errno is None:
        return error
    return type(error)(error.errno, error.strerror, os.fsdecode(path))


class _Target:
    """Where a writer's squish file goes, for a path: a new or regular file
    is made under a temporary name beside it and renamed over it when whole
    (through symbolic links, keeping its mode and owner); a FIFO, a device or
    a file with other hard links is opened now and written in place."""

    def __init__(self, path, exclusive):
        self.path = path
        self.temp = None  # the temporary name, while it exists
        self.created = False  # made by "x": removed when the writer fails
        self.fd = None
        self.info = None
        self.in_place_file = False
        try:
            if exclusive:
                self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                self.created = True
                return
            self.real = os.path.realpath(path)
            try:
                self.info = os.stat(self.real)
            except FileNotFoundError:
                pass
            if self.info is not None and (not stat.S_ISREG(self.info.st_mode) or self.info.st_nlink > 1):
                self.fd = os.open(self.real, os.O_WRONLY | os.O_CLOEXEC)
                self.in_place_file = stat.S_ISREG(self.info.st_mode)
                return
            folder, base = os.path.split(self.real)
            while True:
                name = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.tmp")
                try:
                    self.fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                    self.temp = name
                    break
                except FileExistsError:
                    continue
        except OSError as e:
            raise _named(e, path) from None

    def begin(self):
        """Readies the descriptor for the squish bytes."""
        if self.in_place_file:
            os.ftruncate(self.fd, 0)

    def commit(self):
        """Puts the whole squish file in its place."""
        try:
            if self.temp is not None:
                if self.info is not None:
                    os.fchmod(self.fd, stat.S_IMODE(self.info.st_mode))
                    try:
                        os.fchown(self.fd, self.info.st_uid, self.info.st_gid)
                    except OSError:
                        pass  # the owner stays ours where we may not give it away
                os.fsync(self.fd)
            fd, self.fd = self.fd, None
            os.close(fd)
            if self.temp is not None:
                os.replace(self.temp, self.real)
                self.temp = None
            self.created = False
        except OSError as e:
            raise _named(e, self.path) from None

    def abort(self):
        """Leaves no new file (and a replaced one as it was)."""
        if self.fd is not None:
            try:
                os.close(self.fd)
            except OSError:
                pass
            self.fd = None
        for name in (self.temp, self.path if self.created else None):
            if name is not None:
                try:
                    os.unlink(name)
                except OSError:
                    pass
        self.temp = None
        self.created = False


# Writers not yet closed: each writes its file at exit.
_open_writers = weakref.WeakSet()


@atexit.register
def _close_open_writers():
    for writer in list(_open_writers):
        try:
            writer.close()
        except Exception:  # noqa: BLE001 -- at exit there is no one to tell
            pass


class TrelkFile(io.BufferedIOBase):
    """The binary file object trelk.open returns; see trelk.open.

    Reading and writing each hold a lock, so one object shared by threads
    hands each byte out once (each line whole) and takes each write whole. name is the path given (or the file object's name),
    mode "rb" or "wb".
    """

    def __init__(self, filename, mode="rb", *, decoder="fast", threads=0):
        # Every attribute close and __del__ look at, first: __init__ may fail.
        self._writing = False
        self._owned = None  # the file this object opened, closed with it
        self._reader = None
        self._target = None
        self._spool = None
        self._writer = None
        self._out = None
        self._lock = threading.Lock()
        _trelk.check_options(decoder, threads)
        if not isinstance(mode, str):
            raise TypeError(f"mode must be a str, not {type(mode).__name__!r}")
        if mode in ("a", "ab"):
            raise ValueError("mode 'ab' is not supported: a squish file's header states the code of every chunk "
                             "and comes first, so bytes cannot be added after its end")
        if mode not in ("r", "rb", "w", "wb", "x", "xb"):
            raise ValueError(f"invalid mode: {mode[:20]!r} (trelk.open takes 'rb', 'wb', 'xb' or their text forms)")
        self._writing = mode[0] in "wx"
        self.mode = "wb" if self._writing else "rb"
        if _is_path(filename):
            self.name = os.fspath(filename)
        elif hasattr(filename, "write" if self._writing else "read"):
            self.name = getattr(filename, "name", "")
        else:
            raise TypeError("filename must be a path (str, bytes or os.PathLike) or a file object, "
                            f"not {type(filename).__name__[:40]!r}")
        if self._writing:
            self._open_for_writing(filename, exclusive=mode[0] == "x", threads=threads)
        else:
            if _is_path(filename):
                self._owned = self._fileobj = builtins.open(filename, "rb")
            else:
                self._fileobj = filename
            try:
                start = self._fileobj.tell() if self._fileobj.seekable() else None
            except (OSError, AttributeError):
                start = None  # a file object with read alone
            self._reader = _trelk.Reader(self._fileobj, decoder, threads, start)

    # ---- reading ----

    def _core(self):
        if self.closed:
            raise ValueError("I/O operation on closed trelk file")
        if self._writing:
            raise io.UnsupportedOperation("read on a trelk file opened for writing")
        return self._reader

    def read(self, size=-1):
        """Up to `size` decoded bytes; all that are left for -1 or None."""
        return self._core().read(-1 if size is None else size)

    def read1(self, size=-1):
        """Up to `size` decoded bytes, with at most one decode."""
        return self._core().read1(-1 if size is None else size)

    def readinto(self, b):
        """Decodes into the writable buffer `b` until it is full or the
        bytes end; the bytes written."""
        return self._core().readinto(b, False)

    def readinto1(self, b):
        """readinto with at most one decode."""
        return self._core().readinto(b, True)

    def peek(self, size=0):
        """Decoded bytes ahead of the position (at least one, unless at the
        end), without moving it."""
        return self._core().peek()

    def readline(self, size=-1):
        """The next line with its b"\\n" (at most `size` bytes; -1 or None
        the whole line); b"" at the end."""
        return self._core().readline(-1 if size is None else size)

    def __iter__(self):
        # The lines come from the reader's own iterator, read in C++.
        return _trelk.lines(self._core())

    def __next__(self):
        line = self._core().readline(-1)
        if not line:
            raise StopIteration
        return line

    def seekable(self):
        """True when reading a file object that can seek."""
        if self.closed:
            raise ValueError("I/O operation on closed trelk file")
        return not self._writing and self._reader.seekable()

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to a decoded offset; from the end, the first time, it
        decodes to the end to learn the length. Back, it decodes again from
        the start."""
        return self._core().seek(offset, whence)

    def tell(self):
        """The decoded bytes read (or written) so far."""
        if self.closed:
            raise ValueError("I/O operation on closed trelk file")
        if self._writing:
            return self._writer.spooled
        return self._reader.tell()

    def readable(self):
        if self.closed:
            raise ValueError("I/O operation on closed trelk file")
        return not self._writing

    def writable(self):
        if self.closed:
            raise ValueError("I/O operation on closed trelk file")
        return self._writing

    def fileno(self):
        """The descriptor of the underlying file (the squish file)."""
        if self._writing and self._target is not None:
            return self._target.fd
        return (self._owned or self._fileobj).fileno()

    # ---- writing ----

    def _open_for_writing(self, filename, exclusive, threads):
        try:
            if _is_path(filename):
                self._target = _Target(filename, exclusive)
            else:
                self._fileobj = filename
            self._spool = tempfile.TemporaryFile()
            self._writer = _trelk.Writer(threads, self._spool.fileno())
        except BaseException:
            self._abort()
            raise
        _open_writers.add(self)

    def write(self, b):
        """Takes the bytes of `b` (any bytes-like object); their number."""
        if self.closed:
            raise ValueError("I/O operation on closed trelk file")
        if not self._writing:
            raise io.UnsupportedOperation("write on a trelk file opened for reading")
        with self._lock:
            return self._writer.write(b)

    def flush(self):
        """Nothing to do: the squish file is written at close."""
        if self.closed:
            raise ValueError("I/O operation on closed trelk file")

    def _commit(self):
        """Encodes the spooled bytes into the squish file and puts it in place."""
        if self._target is not None:
            self._target.begin()
            try:
                self._writer.finish(self._target.fd)
            except OSError as e:
                raise _named(e, self._target.path) from None
            self._target.commit()
        else:
            self._writer.finish(self._fileobj.write)
            if hasattr(self._fileobj, "flush"):
                self._fileobj.flush()

    def _abort(self):
        """Drops what was written: no squish file is left (an old one stays)."""
        _open_writers.discard(self)
        if self._target is not None:
            self._target.abort()
        if self._spool is not None:
            try:
                self._spool.close()
            except OSError:
                pass
            self._spool = None
        self._writer = None
        io.BufferedIOBase.close(self)

    # ---- closing ----

    def close(self):
        """Reading: closes the file it opened. Writing: writes the whole
        squish file."""
        if self.closed:
            return
        if self._writing:
            with self._lock:
                if self.closed:
                    return
                if self._writer is None:
                    self._abort()
                    return
                try:
                    self._commit()
                finally:
                    self._abort()  # the spool, and the partial file if the commit failed
            return
        try:
            if self._reader is not None:
                self._reader.close()
            if self._owned is not None:
                self._owned.close()
        finally:
            super().close()

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and self._writing and not self.closed:
            self._abort()
            return False
        return super().__exit__(exc_type, exc, tb)

    def __repr__(self):
        return f"<trelk.TrelkFile name={self.name!r} mode={self.mode!r}>"
