# SPDX-License-Identifier: MIT
"""trelk: static Huffman squish files, encoded and decoded by libtrelk.

    import trelk
    squish = trelk.encode(b"hello, hello, hello")
    assert trelk.decode(squish) == b"hello, hello, hello"
    with trelk.open("notes.sq", "wb") as f:
        f.write(b"any bytes")

encode and decode take any object with the buffer protocol (bytes,
bytearray, memoryview, a contiguous numpy array, an mmap) and read it in
place; the GIL is released while the library works, so threads of one
process encode and decode at once. A failure raises a subclass of
trelk.Error (HeaderError, DamagedError, NoMemoryError, FileError,
EncodeError, OutputTooSmallError), which carries kind, value and offset.
"""

from . import _trelk
from ._errors import (DamagedError, EncodeError, Error, ErrorKind, FileError, HeaderError,
                      NoMemoryError, OutputTooSmallError, _from_library)
from ._file import TrelkFile, open

_trelk._set_error_factory(_from_library)

__version__ = _trelk.VERSION

__all__ = [
    "encode", "decode", "decode_into", "DecodeStream", "open", "TrelkFile", "PieceEncoder",
    "Error", "ErrorKind", "HeaderError", "DamagedError", "NoMemoryError", "FileError", "EncodeError",
    "OutputTooSmallError",
]


def encode(data, threads=0):
    """The squish file of `data`'s bytes, as `trelk ok e` writes it.

    threads: 0 every processor, 1 one thread; every count gives the same
    bytes.
    """
    return _trelk.encode(data, threads)


def decode(data, decoder="fast", threads=0):
    """The bytes the squish file `data` decodes to.

    decoder: "fast", "threaded" or "portable" (the same bytes from each);
    threads: for the fast decoder, 0 every processor. Raises HeaderError,
    DamagedError (offset: the chunk's offset in `data`) or NoMemoryError.
    """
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


#: A squish file that arrives in pieces: decode(piece, last=False) takes any
#: number of bytes and returns the bytes of every chunk they complete;
#: last=True says the stream ends with this piece. It ends with the errors
#: decode gives for all the bytes at once (a stream cut inside a chunk raises
#: DamagedError at that chunk's offset); done is True once it has ended
#: whole; reset(decoder, threads) starts another. Memory stays the same
#: whatever the stream's length.
DecodeStream = _trelk.DecodeStream


#: Encoding in two passes from pieces: count(piece) for every piece,
#: header(), pack(piece) for the same pieces in the same order, finish().
#: The bytes header, pack and finish return, end to end, are
#: encode(b"".join(pieces)); one pass cannot do it, since the code comes
#: from the counts of the whole source.
PieceEncoder = _trelk.PieceEncoder
