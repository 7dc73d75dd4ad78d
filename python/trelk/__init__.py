# SPDX-License-Identifier: MIT
"""trelk: static Huffman squish files, encoded and decoded by libtrelk.

    import trelk
    squish = trelk.encode(b"hello, hello, hello")
    assert trelk.decode(squish) == b"hello, hello, hello"
    with trelk.open("notes.sq", "wb") as f:
        f.write(b"any bytes")
    with trelk.open("notes.sq", "rt", encoding="utf-8") as f:
        for line in f: ...

encode and decode (also named compress and decompress, as in zlib, gzip,
bz2 and lzma) take any object with the buffer protocol (bytes, bytearray,
memoryview, a contiguous numpy array, an mmap) and read it in place; the
GIL is released while the library works, so threads of one process encode
and decode at once. trelk.open gives a squish file as a file object, as
gzip.open does. A failure raises a subclass of trelk.Error, an OSError
(HeaderError, DamagedError and its TruncatedError, also an EOFError,
NoMemoryError, also a MemoryError, FileError, EncodeError,
OutputTooSmallError), which carries kind, value, offset and os_error. A
wrong argument raises TypeError or ValueError naming it, at the call.

A squish file stores no length and no checksum: a file cut at a chunk's end
reads as the bytes before the cut, and a changed byte can decode to other
bytes with no error. Keep a digest beside the file where that matters.

With fsspec, importing trelk registers the compression "trelk" for files
ending in .sq (at once, or when fsspec is imported later):
fsspec.open(path, compression="trelk") or compression="infer", and the
tools built on it (dask.bag.read_text). A process that has not imported
trelk does not know it: fsspec finds compressions only by registration.
"""

import importlib.util as _importlib_util
import sys as _sys
import threading as _threading

from . import _trelk
from ._errors import (DamagedError, EncodeError, Error, ErrorKind, FileError, HeaderError,
                      NoMemoryError, OutputTooSmallError, TruncatedError, _from_library)
from ._file import TrelkFile, open

_trelk._set_error_factory(_from_library)

#: The library's version, "MAJOR.MINOR.PATCH".
__version__ = _trelk.VERSION

__all__ = [
    "encode", "decode", "compress", "decompress", "decode_into", "DecodeStream", "open", "TrelkFile",
    "PieceEncoder", "Error", "ErrorKind", "HeaderError", "DamagedError", "TruncatedError", "NoMemoryError",
    "FileError", "EncodeError", "OutputTooSmallError", "__version__",
]


def encode(data, threads=0):
    """The squish file of `data`'s bytes, as `trelk ok e` writes it.

    data: any object with the buffer protocol, read in place.
    threads: 0 every processor, 1 one thread; every count gives the same
    bytes. Raises NoMemoryError when memory runs out.
    """
    return _trelk.encode(data, threads)


def decode(data, decoder="fast", threads=0):
    """The bytes the squish file `data` decodes to.

    decoder: "fast", "threaded" or "portable" (the same bytes from each);
    threads: for the fast decoder, 0 every processor. Raises HeaderError,
    DamagedError (TruncatedError with offset: the chunk's offset in `data`)
    or NoMemoryError.
    """
    return _trelk.decode(data, decoder, threads)


def compress(data, threads=0):
    """encode(data, threads), by the name zlib, gzip, bz2 and lzma give it."""
    return _trelk.encode(data, threads)


def decompress(data, decoder="fast", threads=0):
    """decode(data, decoder, threads), by the name zlib, gzip, bz2 and lzma
    give it."""
    return _trelk.decode(data, decoder, threads)


def decode_into(data, out, decoder="fast", threads=0):
    """Decodes the squish file `data` into `out`, a writable buffer the
    caller sized (bytearray, memoryview, numpy array, mmap), in place; the
    number of bytes written.

    When the next chunk does not fit, raises OutputTooSmallError, whose value
    is the bytes written (the chunks before it are in `out`). Otherwise
    raises as decode does.
    """
    return _trelk.decode_into(data, out, decoder, threads)


class DecodeStream:
    """A squish file that arrives in pieces (a socket, a pipe, an HTTP body),
    decoded as its chunks become whole.

    decode(piece, last=False) takes any number of bytes and returns the
    bytes of every chunk they complete; last=True says the stream ends with
    this piece. The stream ends with the errors decode gives for all the
    bytes at once (a stream cut inside a chunk raises TruncatedError at that
    chunk's offset). Memory stays the same whatever the stream's length. One
    object may be shared by threads: the calls take turns.
    """

    def __init__(self, decoder="fast", threads=0):
        """decoder and threads as for trelk.decode."""
        self._stream = _trelk.DecodeStream(decoder, threads)
        self._lock = _threading.Lock()

    def decode(self, piece, last=False):
        """The decoded bytes of every chunk `piece` completes; last=True ends
        the stream with it. Bytes given after the end raise ValueError."""
        with self._lock:
            return self._stream.decode(piece, last)

    def reset(self, decoder="fast", threads=0):
        """Starts another stream, keeping the memory."""
        with self._lock:
            self._stream.reset(decoder, threads)

    @property
    def done(self):
        """True once the stream has ended whole (a call with last=True took
        its last byte) and every decoded byte was returned."""
        return self._stream.done


class PieceEncoder:
    """Encoding in two passes from pieces: count(piece) for every piece,
    header(), pack(piece) for the same pieces in the same order, finish().

    The bytes header, pack and finish return, end to end, are
    encode(b"".join(pieces)); one pass cannot do it, since the code comes
    from the counts of the whole source. A call out of that order, or a
    packing pass of another length than the count, raises FileError
    (SOURCE_CHANGED); reset() then starts again. One object may be shared by
    threads: the calls take turns.
    """

    def __init__(self, threads=0):
        """threads as for trelk.encode, for pieces of several MiB."""
        self._encoder = _trelk.PieceEncoder(threads)
        self._lock = _threading.Lock()

    def count(self, piece):
        """The first pass: adds the piece's byte counts."""
        with self._lock:
            self._encoder.count(piece)

    def header(self):
        """Ends the count: the header's bytes."""
        with self._lock:
            return self._encoder.header()

    def pack(self, piece):
        """The second pass: the chunks of every block the pieces so far
        complete (the last partial block waits for the next piece)."""
        with self._lock:
            return self._encoder.pack(piece)

    def finish(self):
        """The last block's chunks; readies the object for another source."""
        with self._lock:
            return self._encoder.finish()

    def reset(self):
        """Forgets the source begun."""
        with self._lock:
            self._encoder.reset()


def _fsspec_open(infile, mode="rb", **kwargs):
    """fsspec's compression callback: the squish file over fsspec's file."""
    return TrelkFile(infile, mode, **kwargs)


def _register_in(compression):
    if "trelk" not in compression.compr:
        compression.register_compression("trelk", _fsspec_open, "sq")


class _FsspecHook:
    """Registers trelk with fsspec once fsspec.compression is imported, so
    that importing trelk costs nothing where fsspec is not used (importing
    fsspec takes about 75 ms)."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "fsspec.compression":
            return None
        _sys.meta_path.remove(cls)  # once
        found = _importlib_util.find_spec(name)
        if found is not None and found.loader is not None and hasattr(found.loader, "exec_module"):
            exec_module = found.loader.exec_module

            def exec_and_register(module):
                exec_module(module)
                _register_in(module)

            found.loader.exec_module = exec_and_register
        return found


def _register_with_fsspec():
    """fsspec (when it is used) opens squish files: compression="trelk", and
    "infer" for names ending in .sq."""
    module = _sys.modules.get("fsspec.compression")
    if module is not None:
        _register_in(module)
    elif _FsspecHook not in _sys.meta_path:
        _sys.meta_path.insert(0, _FsspecHook)


_register_with_fsspec()
