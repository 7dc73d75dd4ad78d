# SPDX-License-Identifier: MIT
"""Faults users met, each pinned: short argument errors raised at the call,
read(None), a stream fed after its end, short and unbuffered reads, a file
truncated while it is read, every DamagedError kind through every reading
path, the exception families, and memory that runs out inside the module."""

import io
import os
import pickle
import random
import subprocess
import sys
import threading

import pytest

import trelk

BLOCK = 16384


def source_text(n, draw=1):
    rng = random.Random(draw)
    words = [b"alpha", b"beta", b"gamma", b"delta\n", b"epsilon", b" "]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words)
    return bytes(out[:n])


# ---- arguments ----

BIG = b"x" * (20 << 20)


@pytest.mark.parametrize("call, error, words", [
    (lambda: trelk.decode(BIG, threads=-1), ValueError, "threads"),
    (lambda: trelk.decode(BIG, threads=2 ** 70), ValueError, "threads"),
    (lambda: trelk.encode(BIG, threads="2"), TypeError, "threads"),
    (lambda: trelk.encode(BIG, threads=True), TypeError, "threads"),
    (lambda: trelk.decode(BIG, decoder=2), TypeError, "decoder"),
    (lambda: trelk.decode(BIG, decoder="x" * 10000), ValueError, "decoder"),
    (lambda: trelk.decode_into(BIG, BIG), BufferError, ""),
    (lambda: trelk.decode_into(BIG, 5), TypeError, "out"),
    (lambda: trelk.decode([1] * 100000), TypeError, "data"),
    (lambda: trelk.decode(BIG, bogus=1), TypeError, "bogus"),
    (lambda: trelk.DecodeStream(threads=-1), ValueError, "threads"),
    (lambda: trelk.DecodeStream().decode(12), TypeError, "piece"),
    (lambda: trelk.PieceEncoder(threads=1.5), TypeError, "threads"),
    (lambda: trelk.PieceEncoder().count("text"), TypeError, "piece"),
    (lambda: trelk.open(io.BytesIO(BIG), decoder="quick"), ValueError, "decoder"),
    (lambda: trelk.open(io.BytesIO(), "wb", threads=-2), ValueError, "threads"),
    (lambda: trelk.open(io.BytesIO(BIG), "rb", encoding="utf-8"), ValueError, "encoding"),
    (lambda: trelk.open(io.BytesIO(BIG), "ab"), ValueError, "'ab' is not supported"),
    (lambda: trelk.open(io.BytesIO(BIG), "r+b"), ValueError, "invalid mode"),
    (lambda: trelk.open(12.5), TypeError, "filename"),
])
def test_a_wrong_argument_is_named_in_one_short_line_at_the_call(call, error, words):
    with pytest.raises(error) as raised:
        call()
    message = str(raised.value)
    assert words in message and len(message) < 200 and "\n" not in message, message


def test_read_and_readline_take_none_as_the_standard_readers_do():
    data = source_text(3 * BLOCK)
    for size in (None, -1):
        with trelk.open(io.BytesIO(trelk.encode(data))) as f:
            assert f.readline(size) == data[:data.index(b"\n") + 1]
            assert f.read(size) == data[data.index(b"\n") + 1:]
            assert f.read1(size) == b"" and f.read(size) == b""


def test_a_stream_fed_after_its_end_says_so():
    for threads in (1, 3):
        stream = trelk.DecodeStream(threads=threads)
        assert stream.decode(trelk.encode(b"whole"), last=True) == b"whole" and stream.done
        with pytest.raises(ValueError, match="ended"):
            stream.decode(b"more")
        assert stream.decode(b"", last=True) == b""
        stream.reset(threads=threads)
        assert stream.decode(trelk.encode(b"again"), last=True) == b"again"


# ---- short reads ----

class Trickle(io.RawIOBase):
    """A raw file that gives at most `most` bytes a read (and None, as a
    non-blocking file does, never)."""

    def __init__(self, data, most):
        self._data, self._at, self._most = data, 0, most

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self._most, len(self._data) - self._at)
        b[:n] = self._data[self._at:self._at + n]
        self._at += n
        return n


class ReadOnly:
    """A file object with read alone, giving short reads."""

    def __init__(self, data, most):
        self._data, self._at, self._most = data, 0, most

    def read(self, n=-1):
        part = self._data[self._at:self._at + min(n, self._most)]
        self._at += len(part)
        return part


def test_short_reads_are_not_the_end_of_the_file():
    data = source_text(40 * BLOCK + 5, 2)
    squish = trelk.encode(data)
    for make in (lambda: Trickle(squish, 7), lambda: Trickle(squish, 70001), lambda: ReadOnly(squish, 999)):
        with trelk.open(make()) as f:
            assert f.read() == data
        with trelk.open(make()) as f:
            assert b"".join(f) == data
        with trelk.open(make()) as f:
            assert f.read(12345) == data[:12345] and f.read(10) == data[12345:12355]


def test_an_unbuffered_pipe_read_whole_though_it_arrives_in_pieces():
    data = source_text(30 * BLOCK, 3)
    squish = trelk.encode(data)
    r, w = os.pipe()

    def feed():
        try:
            with os.fdopen(w, "wb", buffering=0) as out:
                for at in range(0, len(squish), 3000):
                    out.write(squish[at:at + 3000])
        except BrokenPipeError:
            pass  # the reader stopped early: the test fails on its side

    feeder = threading.Thread(target=feed)
    feeder.start()
    pipe = os.fdopen(r, "rb", buffering=0)
    try:
        with trelk.open(pipe) as f:
            assert not f.seekable()
            assert f.read() == data
    finally:
        pipe.close()
        feeder.join()


# ---- a squish file that shrinks while it is read ----

# Another process truncating the file during read(): the read gives bytes the
# file held or a trelk.Error, and the process lives on. The cut comes after
# delays spread over the time one read takes, so some land inside the read.
SHRINKING = """
import os, sys, threading, time
import trelk
path = sys.argv[1]
data = bytes(range(256)) * (32 << 12)  # every byte alike often: 8-bit codes, a squish file as long
squish = trelk.encode(data)
def put():
    with open(path, "wb") as f:
        f.write(squish)
put()
took = []
for _ in range(2):
    start = time.perf_counter()
    with trelk.open(path) as f:
        assert f.read() == data
    took.append(time.perf_counter() - start)
outcomes = set()
for step in range(16):
    put()
    cut = threading.Timer(min(took) * step / 12, os.truncate, (path, len(squish) // 4))
    with trelk.open(path) as f:
        cut.start()
        try:
            got = f.read()
            assert data.startswith(got), "the bytes read are the file's"
            outcomes.add("data")
        except trelk.Error:
            outcomes.add("error")
    cut.join()
print(" ".join(sorted(outcomes)))
"""


def test_a_file_truncated_during_read_raises_or_reads_never_kills(tmp_path):
    for run in range(3):
        child = subprocess.run([sys.executable, "-c", SHRINKING, str(tmp_path / "shrinks.sq")],
                               capture_output=True, text=True, timeout=120)
        assert child.returncode == 0, f"run {run}: status {child.returncode} {child.stderr[-2000:]}"
        assert set(child.stdout.split()) <= {"data", "error"} and child.stdout.strip(), child.stdout


# ---- damaged files: every kind, every reading path ----

def header_codes(squish):
    """The header's bytes and each symbol's code as a bit string."""
    lines = squish.split(b"\n")
    count = int(lines[0])
    codes = {}
    for line in lines[1:count + 1]:
        symbol, rest = line.split(b"(")
        length, hexes = rest.split(b"):")
        bits = "".join(f"{int(h, 16):08b}" for h in hexes.split())
        codes[int(symbol)] = bits[:int(length)]
    header = b"\n".join(lines[:count + 1]) + b"\n"
    return header, codes


def one_chunk_of(symbols, squish):
    """A squish file of `squish`'s header and one chunk coding `symbols`."""
    header, codes = header_codes(squish)
    bits = "".join(codes[s] for s in symbols) + codes[256]
    bits += "0" * (-len(bits) % 8)
    return header + int(bits, 2).to_bytes(len(bits) // 8, "big")


def damaged_files():
    data = source_text(3 * BLOCK + 100, 4)
    squish = trelk.encode(data)
    header, _ = header_codes(squish)
    big = random.Random(5).randbytes(BLOCK + 1)
    return [
        # name, squish bytes, family, kind, value, decoded bytes before the failure
        ("cut inside the last chunk", squish[:-1], trelk.TruncatedError, trelk.ErrorKind.DAMAGED, None,
         data[:3 * BLOCK]),
        ("header and a byte", squish[:len(header) + 1], trelk.TruncatedError, trelk.ErrorKind.DAMAGED,
         len(header), b""),
        ("bytes after the end", squish + b"\x01\x02", trelk.TruncatedError, trelk.ErrorKind.DAMAGED, None, None),
        ("a chunk of 16385 symbols", one_chunk_of(big, trelk.encode(big)), trelk.DamagedError,
         trelk.ErrorKind.DECODED_TOO_BIG, BLOCK + 1, None),
        ("not a squish file", b"hello\n", trelk.HeaderError, trelk.ErrorKind.HEADER_READ, 1, b""),
    ]


def read_whole(squish):
    return trelk.open(io.BytesIO(squish)).read()


def read_lines(squish):
    return b"".join(trelk.open(io.BytesIO(squish)))


def read_file(squish, tmp_path):
    path = tmp_path / "damaged.sq"
    path.write_bytes(squish)
    with trelk.open(path) as f:
        return f.read()


def read_stream(squish):
    stream = trelk.DecodeStream(threads=3)
    return b"".join(stream.decode(squish[at:at + 5000], last=at + 5000 >= len(squish))
                    for at in range(0, max(len(squish), 1), 5000))


@pytest.mark.parametrize("name, squish, family, kind, value, before", damaged_files(),
                         ids=[case[0] for case in damaged_files()])
def test_every_damaged_kind_raises_its_family_on_every_path(name, squish, family, kind, value, before, tmp_path):
    paths = [("decode", trelk.decode), ("portable", lambda s: trelk.decode(s, decoder="portable")),
             ("stream", read_stream), ("open read", read_whole), ("open lines", read_lines),
             ("open a regular file", lambda s: read_file(s, tmp_path))]
    for path, read in paths:
        with pytest.raises(family) as raised:
            read(squish)
        e = raised.value
        assert e.kind == kind and isinstance(e, trelk.Error) and isinstance(e, OSError), path
        if value is not None:
            assert e.value == value, path
        assert isinstance(e, EOFError) == (kind == trelk.ErrorKind.DAMAGED), path
        assert e.offset == (e.value if kind == trelk.ErrorKind.DAMAGED else None), path
    if before is not None:
        got = bytearray()
        with trelk.open(io.BytesIO(squish)) as f, pytest.raises(family):
            while True:
                piece = f.read1(1000)
                if not piece:
                    break
                got += piece
        assert bytes(got) == before, "the chunks before the damaged one come first"


def test_each_kind_has_its_family():
    families = {"DAMAGED": trelk.TruncatedError, "DECODED_TOO_BIG": trelk.DamagedError,
                "UNKNOWN_ACTION": trelk.DamagedError, "HEADER_READ": trelk.HeaderError,
                "TABLE_FULL": trelk.HeaderError, "WORK_BUFFER": trelk.NoMemoryError,
                "SPOOL_WRITE": trelk.FileError, "OUTPUT_TOO_SMALL": trelk.OutputTooSmallError,
                "CHUNK_TOO_BIG": trelk.EncodeError}
    for name, family in families.items():
        e = trelk._errors._from_library(int(trelk.ErrorKind[name]), 7, 0, "text")
        assert type(e) is family and isinstance(e, trelk.Error), name
        again = pickle.loads(pickle.dumps(e))
        assert type(again) is family and again.kind == e.kind and str(again) == str(e), name
    assert issubclass(trelk.DamagedError, trelk.Error) and issubclass(trelk.TruncatedError, trelk.DamagedError)
    assert issubclass(trelk.NoMemoryError, MemoryError) and issubclass(trelk.Error, OSError)
    e = trelk._errors._from_library(int(trelk.ErrorKind.SPOOL_WRITE), 0, 28, "no room")
    assert e.errno == 28 and e.os_error == 28


def test_memory_that_runs_out_in_the_module_is_no_memory_error(tmp_path):
    # Under a small address space the writer's first piece cannot be had.
    program = ("import resource, trelk\n"
               "trelk.encode(b'warm up')\n"
               "soft, hard = resource.getrlimit(resource.RLIMIT_AS)\n"
               "import os\n"
               "used = int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE')\n"
               "resource.setrlimit(resource.RLIMIT_AS, (used + (16 << 20), hard))\n"
               "f = trelk.open(__import__('io').BytesIO(), 'wb')\n"
               "try:\n"
               "    f.write(b'x')\n"
               "except trelk.NoMemoryError as e:\n"
               "    print('NoMemoryError', e.kind.name, e.os_error)\n")
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60,
                         cwd=tmp_path)
    assert run.stdout == "NoMemoryError WORK_BUFFER 12\n", run.stdout + run.stderr
