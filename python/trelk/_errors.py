# SPDX-License-Identifier: MIT
"""trelk.Error and its families, made from the library's errors."""

import enum

from . import _trelk

#: The library's error kinds, with the numbers of trelk.h and trelk_c.h.
ErrorKind = enum.IntEnum("ErrorKind", _trelk.ERROR_KINDS)
ErrorKind.__doc__ = """The library's error kinds, with the numbers of trelk.h and trelk_c.h
(trelk.Error.kind). DAMAGED: a chunk runs past the bytes the file holds;
DECODED_TOO_BIG: a chunk decodes to more than a block; HEADER_READ: the
header is not a usable code; the NoMemoryError kinds name what the memory
was for; the FileError kinds name the file step that failed."""


class Error(OSError):
    """A failure of the library; an OSError, as gzip's BadGzipFile is.

    kind: the ErrorKind (an int when this module does not know it);
    value: the one fact the kind names (the damaged chunk's offset, a size,
    an action byte), else 0; offset: the offset in the squish bytes of a
    damaged chunk, else None; os_error: the errno of a system call that
    failed, else 0 (also errno, as OSError gives it, or None).
    """

    def __init__(self, kind, value=0, os_error=0, text=None):
        try:
            kind = ErrorKind(kind)
        except ValueError:
            pass
        self.kind = kind
        self.value = value
        self.offset = value if kind == ErrorKind.DAMAGED else None
        self.os_error = os_error
        self._text = text
        message = text or getattr(kind, "name", str(kind))
        if value or self.offset is not None:
            message += f" ({_VALUE_NAMES.get(kind, 'value')} {value})"
        super().__init__(message)
        self.errno = os_error or None

    def __reduce__(self):
        # Through pickle (multiprocessing) as made, not from args.
        return (_from_library, (int(self.kind), self.value, self.os_error, self._text))


# What the value of a kind is, for the message.
_VALUE_NAMES = {
    ErrorKind.DAMAGED: "chunk at offset",
    ErrorKind.HEADER_READ: "header line",
    ErrorKind.DECODED_TOO_BIG: "bytes",
    ErrorKind.UNKNOWN_ACTION: "action byte",
    ErrorKind.CHUNK_TOO_BIG: "bytes",
    ErrorKind.SOURCE_CHANGED: "bytes",
    ErrorKind.OUTPUT_TOO_SMALL: "bytes written",
}


class HeaderError(Error):
    """The bytes do not start with a usable squish header: not a squish file."""


class DamagedError(Error):
    """The squish bytes are damaged: a chunk decodes to more than a block
    (DECODED_TOO_BIG) or to an action no table holds (UNKNOWN_ACTION), or
    runs past the end of the bytes (TruncatedError)."""


class TruncatedError(DamagedError, EOFError):
    """A chunk runs past the end of the bytes (DAMAGED): the file is cut, or
    damaged so that it reads as cut. Also an EOFError, as a cut gzip, bz2 or
    lzma file raises. offset: the chunk's offset in the squish bytes."""


class NoMemoryError(Error, MemoryError):
    """The library could not get the memory it needed; also a MemoryError."""


class FileError(Error):
    """A file could not be opened, read or written, or changed while encoded."""

    def __init__(self, kind, value=0, os_error=0, text=None):
        Error.__init__(self, kind, value, os_error, text)
        # OSError's own view: errno and its text, when a system call failed.
        self.strerror = str(self.args[0]) if os_error else None


class EncodeError(Error):
    """The encoder met a limit it should never meet (a chunk too long)."""


class OutputTooSmallError(Error):
    """decode_into: the next chunk does not fit the buffer; value is the
    bytes written, the chunks that fit."""


_FAMILIES = {
    HeaderError: ("HEADER_READ", "TABLE_FULL"),
    TruncatedError: ("DAMAGED",),
    DamagedError: ("DECODED_TOO_BIG", "UNKNOWN_ACTION"),
    NoMemoryError: ("TREE_BUILD", "FIT_MEMORY", "ENCODE_BUFFERS", "TABLE_MEMORY", "WORK_BUFFER"),
    FileError: ("SOURCE_OPEN", "SOURCE_READ", "SOURCE_NOT_REGULAR", "HEADER_WRITE", "SOURCE_REOPEN",
                "SOURCE_REREAD", "SOURCE_CHANGED", "SQUISH_WRITE", "SQUISH_CREATE", "SPOOL_WRITE",
                "SAME_FILE", "SQUISH_OPEN", "DEST_CREATE", "SQUISH_READ", "DEST_WRITE"),
    EncodeError: ("CHUNK_TOO_BIG",),
    OutputTooSmallError: ("OUTPUT_TOO_SMALL",),
}
_FAMILY_OF = {ErrorKind[name]: family for family, names in _FAMILIES.items() for name in names}


def _from_library(kind, value, os_error, text):
    """The exception of one library error (called by the extension)."""
    family = _FAMILY_OF.get(kind, Error)
    return family(kind, value, os_error, text)
