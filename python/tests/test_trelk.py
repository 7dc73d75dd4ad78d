# SPDX-License-Identifier: MIT
"""The Python module: round trips through every call and buffer type, the
errors and their families, the GIL left while the library works, and
trelk.open as a file object that gzip.open's users know."""

import gc
import io
import mmap
import os
import random
import re
import subprocess
import sys
import threading

import pytest

import trelk

BLOCK = 16384


def text(n, draw=1):
    words = [b"squish", b"trelk", b"huffman", b"the", b"a", b"of", b"\n", b"code", b"chunk"]
    rng = random.Random(draw)
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])


SOURCES = {
    "empty": b"",
    "one byte": b"x",
    "one block": text(BLOCK),
    "blocks and a byte": text(3 * BLOCK + 1, 2),
    "random bytes": random.Random(3).randbytes(2 * BLOCK + 77),
    "one byte value": b"\0" * (BLOCK + 5),
    # Decodes to near 8 times its squish bytes: past decode's first guess.
    "one byte value, long": b"\0" * (64 * BLOCK + 3),
}


@pytest.mark.parametrize("name", SOURCES)
def test_round_trip_with_every_decoder_and_thread_count(name):
    source = SOURCES[name]
    squish = trelk.encode(source)
    assert isinstance(squish, bytes)
    assert trelk.encode(source, threads=1) == squish
    for decoder in ("fast", "threaded", "portable"):
        for threads in (0, 1, 3):
            back = trelk.decode(squish, decoder=decoder, threads=threads)
            assert isinstance(back, bytes) and back == source


def test_long_results_come_back_whole(tmp_path):
    # Past the length whose result is copied out on several threads, and
    # not a multiple of the parts; trelk.open reads it in many pieces.
    source = text(1 << 20) * 70 + b"the end"
    squish = trelk.encode(source, threads=3)
    assert squish == trelk.encode(source, threads=1)
    for threads in (0, 3):
        assert trelk.decode(squish, threads=threads) == source
    path = tmp_path / "long.sq"
    path.write_bytes(squish)
    for threads in (1, 3):
        with trelk.open(path, threads=threads) as f:
            parts = []
            while part := f.read(1 << 20):
                parts.append(part)
            assert b"".join(parts) == source


def test_any_buffer_is_read_in_place():
    numpy = pytest.importorskip("numpy")
    source = text(100000)
    squish = trelk.encode(source)
    array = numpy.arange(50000, dtype=numpy.int32)
    with mmap.mmap(-1, len(squish)) as mapped:
        mapped[:] = squish
        assert trelk.decode(mapped) == source
    for data in (bytearray(squish), memoryview(squish), numpy.frombuffer(squish, dtype=numpy.uint8)):
        assert trelk.decode(data) == source
    assert trelk.decode(trelk.encode(array)) == array.tobytes()
    assert trelk.decode(trelk.encode(memoryview(source)[10:20])) == source[10:20]
    # Bytes not in one piece are refused, never copied behind the caller's back.
    with pytest.raises((BufferError, ValueError)):
        trelk.encode(array[::2])
    with pytest.raises(BufferError):
        trelk.decode(memoryview(squish)[::2])
    with pytest.raises(TypeError):
        trelk.encode("text is not bytes")


def damaged_cases():
    source = text(3 * BLOCK)
    squish = trelk.encode(source)
    lines = squish.split(b"\n")
    header = sum(len(line) + 1 for line in lines[:258])
    return source, squish, header, [
        # name, bytes, family, kind, value
        ("empty", b"", trelk.HeaderError, trelk.ErrorKind.HEADER_READ, 1),
        ("not a squish file", b"hello\n", trelk.HeaderError, trelk.ErrorKind.HEADER_READ, 1),
        ("entry 3 cut", b"\n".join(lines[:3]) + b"\n  9", trelk.HeaderError, trelk.ErrorKind.HEADER_READ, 4),
        ("last chunk cut", squish[:-1], trelk.DamagedError, trelk.ErrorKind.DAMAGED, None),
        ("header alone, a byte more", squish[:header + 1], trelk.DamagedError, trelk.ErrorKind.DAMAGED, header),
    ]


def test_errors_carry_kind_value_and_offset():
    source, squish, header, cases = damaged_cases()
    for name, data, family, kind, value in cases:
        with pytest.raises(family) as caught:
            trelk.decode(data)
        e = caught.value
        assert isinstance(e, trelk.Error), name
        assert e.kind == kind, name
        if value is not None:
            assert e.value == value, name
        if kind == trelk.ErrorKind.DAMAGED:
            assert e.offset == e.value and header <= e.offset < len(data), name
            assert f"offset {e.offset}" in str(e)
        else:
            assert e.offset is None
    # The families are the ones Python programs already catch, too.
    assert issubclass(trelk.NoMemoryError, MemoryError) and issubclass(trelk.FileError, OSError)
    with pytest.raises(ValueError):
        trelk.decode(squish, decoder="quick")


def test_the_gil_is_left_while_the_library_works():
    squish = trelk.encode(text(8 << 20))
    started = threading.Event()

    def work():
        started.set()
        for _ in range(4):
            trelk.decode(squish, threads=1)

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    steps = 0
    while worker.is_alive():
        steps += 1
    worker.join()
    # Holding the GIL, the decodes would leave this thread a few steps at
    # most, between them.
    assert steps > 10000


def test_threads_each_decode_at_once():
    sources = [text(300000, draw) for draw in range(6)]
    squishes = [trelk.encode(s) for s in sources]
    results = [None] * len(sources)

    def work(i):
        results[i] = trelk.decode(squishes[i], threads=2)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(sources))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == sources


@pytest.mark.parametrize("draw", [1, 2])
def test_piece_encoder_gives_encode_of_the_whole(draw):
    source = text(5 * BLOCK + 3, draw) + random.Random(draw).randbytes(BLOCK)
    rng = random.Random(draw)
    cut, at = [], 0
    while at < len(source):
        n = rng.choice([1, 2, BLOCK - 1, BLOCK, BLOCK + 1, rng.randrange(40000)])
        cut.append(source[at:at + n])
        at += n
    encoder = trelk.PieceEncoder()
    for piece in cut:
        encoder.count(piece)
    out = [encoder.header()] + [encoder.pack(memoryview(piece)) for piece in cut] + [encoder.finish()]
    assert b"".join(out) == trelk.encode(source)
    with pytest.raises(trelk.FileError) as caught:
        encoder.pack(b"x")  # packing before a header
    assert caught.value.kind == trelk.ErrorKind.SOURCE_CHANGED


# ---- trelk.open ----

def test_open_writes_what_encode_makes_and_reads_it_back(tmp_path):
    source = text(5 * BLOCK + 99)
    path = tmp_path / "data.sq"
    with trelk.open(path, "wb") as f:
        assert isinstance(f, io.BufferedIOBase) and f.writable() and not f.readable()
        for at in range(0, len(source), 1000):
            assert f.write(memoryview(source)[at:at + 1000]) == len(source[at:at + 1000])
        assert f.tell() == len(source)
        assert not path.exists(), "the squish file appears only when closed"
    assert path.read_bytes() == trelk.encode(source)
    assert sorted(os.listdir(tmp_path)) == ["data.sq"], "no temporary file is left"

    with trelk.open(path, "rb") as f:
        assert isinstance(f, io.BufferedIOBase) and f.readable() and f.seekable()
        assert f.read(10) == source[:10]
        buffer = bytearray(BLOCK)
        assert f.readinto(buffer) == BLOCK and buffer == source[10:10 + BLOCK]
        assert f.seek(30000) == 30000 and f.tell() == 30000
        assert f.read(5) == source[30000:30005]
        assert f.seek(100, io.SEEK_CUR) == 30105
        assert f.read() == source[30105:]
        assert f.read() == b"" and f.read(10) == b""
        assert f.seek(4) == 4 and f.read(3) == source[4:7], "a seek back decodes again"
        assert f.seek(-5, io.SEEK_END) == len(source) - 5 and f.read() == source[-5:]
        assert f.seek(7) == 7 and f.read(2) == source[7:9], "a seek back after the end"
    with trelk.open(str(path)) as f:
        assert list(f) == source.splitlines(keepends=True)
    with trelk.open(path) as f, io.TextIOWrapper(f, encoding="ascii") as lines:
        assert lines.readline() == source.decode().splitlines(keepends=True)[0]
    with trelk.open(path) as f:
        assert f.read1(7) == source[:7] and f.peek()[:3] == source[7:10]
        assert f.readline(3) == source[7:10]


def test_read_of_a_whole_file_on_one_thread_and_many_gives_the_source(tmp_path):
    # Long enough to be read in several parts, the last one longer; the
    # squish bytes start after other bytes of the file.
    source = bytes(range(256)) * (200 << 10) + text(3 * BLOCK + 5)
    prefix = b"other bytes before the squish file\n" * 100
    path = tmp_path / "inside.bin"
    path.write_bytes(prefix + trelk.encode(source))
    for threads in (1, 2, 3, 0):
        with open(path, "rb") as raw:
            raw.seek(len(prefix))
            with trelk.open(raw, threads=threads) as f:
                assert f.read() == source, threads
            assert raw.tell() == os.path.getsize(path), "left at the end"


def test_open_on_file_objects_and_empty_files(tmp_path):
    out = io.BytesIO()
    with trelk.open(out, "wb") as f:
        f.write(b"abc" * 10000)
        out_closed = out.closed
    assert not out_closed and out.getvalue() == trelk.encode(b"abc" * 10000)
    with trelk.open(io.BytesIO(out.getvalue())) as f:
        assert f.read() == b"abc" * 10000
    empty = tmp_path / "empty.sq"
    with trelk.open(empty, "wb"):
        pass
    assert empty.read_bytes() == trelk.encode(b"")
    with trelk.open(empty) as f:
        assert f.read() == b"" and list(f) == []


def test_a_writer_left_by_an_exception_leaves_the_old_file_and_a_forgotten_one_writes_whole(tmp_path):
    kept = tmp_path / "kept.sq"
    kept.write_bytes(b"the old file")
    for mode, wrap in (("wb", lambda f: f), ("wt", lambda f: f)):
        with pytest.raises(RuntimeError):
            with trelk.open(kept, mode, **({"encoding": "ascii"} if "t" in mode else {})) as f:
                f.write(b"new bytes" if "b" in mode else "new text")
                raise RuntimeError("the program failed half way")
        assert kept.read_bytes() == b"the old file", mode

    def forgotten():
        f = trelk.open(tmp_path / "forgotten.sq", "wb")
        f.write(b"never closed")

    forgotten()
    gc.collect()
    assert (tmp_path / "forgotten.sq").read_bytes() == trelk.encode(b"never closed"), "collected: written whole"
    assert sorted(os.listdir(tmp_path)) == ["forgotten.sq", "kept.sq"], "no temporary file is left"


def test_a_writer_left_open_at_exit_writes_its_whole_file(tmp_path):
    program = ("import trelk, sys\n"
               "f = trelk.open(sys.argv[1], 'wb')\n"
               "f.write(b'left open ' * 100000)\n"
               "g = trelk.open(sys.argv[2], 'wt', encoding='ascii')\n"
               "g.write('text left open\\n')\n")
    run = subprocess.run([sys.executable, "-c", program, str(tmp_path / "a.sq"), str(tmp_path / "b.sq")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert (tmp_path / "a.sq").read_bytes() == trelk.encode(b"left open " * 100000)
    assert trelk.decode((tmp_path / "b.sq").read_bytes()) == b"text left open\n"
    assert sorted(os.listdir(tmp_path)) == ["a.sq", "b.sq"]


def test_open_raises_the_decode_error_at_the_first_read(tmp_path):
    source, squish, header, _ = damaged_cases()
    path = tmp_path / "cut.sq"
    path.write_bytes(squish[:-1])
    with trelk.open(path) as f:
        with pytest.raises(trelk.DamagedError) as caught:
            f.read()
    assert caught.value.offset >= header
    with trelk.open(path, "wb") as f:
        with pytest.raises(io.UnsupportedOperation):
            f.read()
    with trelk.open(path) as f:
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"x")
    with pytest.raises(ValueError):
        f.read()  # closed


def test_the_readme_example_runs_as_written(tmp_path):
    readme = open(os.path.join(os.environ["TRELK_SOURCE_DIR"], "README.md"), encoding="utf-8").read()
    section = readme[readme.index("\n## Python\n"):]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert len(example.strip().splitlines()) == 5
    run = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "[b'line one\\n', b'line two\\n']\n"


def test_decode_into_a_buffer_the_caller_sized():
    source = text(5 * BLOCK + 11, 8)
    squish = trelk.encode(source)
    for threads in (1, 3):
        out = bytearray(len(source) + 7)
        assert trelk.decode_into(squish, out, threads=threads) == len(source)
        assert out[:len(source)] == source
        view = memoryview(bytearray(len(source)))
        assert trelk.decode_into(memoryview(squish), view, decoder="portable") == len(source)
        assert view.tobytes() == source
    small = bytearray(2 * BLOCK + 5)
    with pytest.raises(trelk.OutputTooSmallError) as raised:
        trelk.decode_into(squish, small)
    assert raised.value.kind == trelk.ErrorKind.OUTPUT_TOO_SMALL and raised.value.value == 2 * BLOCK
    assert small[:2 * BLOCK] == source[:2 * BLOCK]
    with pytest.raises(BufferError):
        trelk.decode_into(squish, b"read only")
    with pytest.raises(trelk.DamagedError):
        trelk.decode_into(squish[:-1], bytearray(len(source)))


@pytest.mark.parametrize("threads", [1, 3])
def test_decode_stream_in_pieces_gives_what_decode_gives(threads):
    source = text(40 * BLOCK + 3, 9)
    squish = trelk.encode(source)
    stream = trelk.DecodeStream(threads=threads)
    rng = random.Random(threads)
    for data in (squish, squish[:-100]):
        stream.reset(threads=threads)
        got = bytearray()
        at = 0
        error = None
        while at < len(data):
            n = rng.choice([1, 7, 1000, 70000])
            try:
                got += stream.decode(data[at:at + n], last=at + n >= len(data))
            except trelk.Error as e:
                error = e
                break
            at += n
        if data is squish:
            assert error is None and stream.done and bytes(got) == source
        else:
            with pytest.raises(trelk.DamagedError) as whole:
                trelk.decode(data)
            assert isinstance(error, trelk.DamagedError) and error.offset == whole.value.offset
            assert not stream.done
            assert source.startswith(bytes(got))


# ---- the package's face ----

def test_fsspec_opens_squish_files_whichever_is_imported_first(tmp_path):
    pytest.importorskip("fsspec", reason="fsspec is missing (Debian: python3-fsspec)")
    program = ("import sys\n"
               "{imports}\n"
               "path = sys.argv[1]\n"
               "with fsspec.open(path, 'wb', compression='trelk') as f:\n"
               "    f.write(b'one\\ntwo\\n')\n"
               "assert open(path, 'rb').read() == trelk.encode(b'one\\ntwo\\n')\n"
               "with fsspec.open(path, 'rt', compression='infer', encoding='ascii') as f:\n"
               "    print(f.read().split())\n")
    for imports in ("import trelk, fsspec", "import fsspec, trelk"):
        run = subprocess.run([sys.executable, "-c", program.format(imports=imports), str(tmp_path / "a.sq")],
                             capture_output=True, text=True, timeout=60)
        assert run.stdout == "['one', 'two']\n", imports + run.stderr


def test_python_m_trelk_encodes_and_decodes_standard_input(tmp_path):
    source = text(3 * BLOCK + 5, 11)
    (tmp_path / "in").write_bytes(source)
    run = subprocess.run([sys.executable, "-m", "trelk", str(tmp_path / "in")], capture_output=True, timeout=60)
    assert run.returncode == 0 and run.stdout == trelk.encode(source) and run.stderr == b""
    back = subprocess.run([sys.executable, "-m", "trelk", "-d"], input=run.stdout, capture_output=True, timeout=60)
    assert back.returncode == 0 and back.stdout == source
    bad = subprocess.run([sys.executable, "-m", "trelk", "-d"], input=b"not squish", capture_output=True, timeout=60)
    assert bad.returncode == 1 and bad.stdout == b"" and b"python -m trelk: " in bad.stderr


def test_every_public_name_has_a_docstring_a_signature_and_a_stub():
    import inspect
    assert re.fullmatch(r"\d+\.\d+\.\d+", trelk.__version__)
    assert trelk.compress(b"abc") == trelk.encode(b"abc") and trelk.decompress(trelk.compress(b"abc")) == b"abc"
    for name in trelk.__all__:
        item = getattr(trelk, name)
        if name == "__version__":
            continue
        assert inspect.getdoc(item), name
        if inspect.isclass(item) and not issubclass(item, BaseException) and name != "ErrorKind":
            inspect.signature(item)
            for method, member in vars(item).items():
                if not method.startswith("_") and callable(member):
                    assert inspect.getdoc(member), f"{name}.{method}"
        elif inspect.isfunction(item):
            inspect.signature(item)
    folder = os.path.dirname(trelk.__file__)
    assert os.path.exists(os.path.join(folder, "py.typed"))
    stub = open(os.path.join(folder, "__init__.pyi"), encoding="utf-8").read()
    for name in trelk.__all__:
        if name != "__version__":
            assert re.search(rf"^(def|class) {name}\b", stub, re.M), name


def test_the_writer_gives_encode_of_one_thread_however_the_writes_are_cut(tmp_path):
    # Past two of the writer's 32 MiB pieces, so that the spool and the
    # squish file are each written by its helper thread while the next piece
    # is counted or packed; writes of every size, down to nothing.
    rng = random.Random(12)
    source = text(70 << 20, 12)
    expected = trelk.encode(source, threads=1)
    for threads in (1, 0):
        path = tmp_path / f"w{threads}.sq"
        view = memoryview(source)
        at = 0
        with trelk.open(path, "wb", threads=threads) as f:
            while at < len(source):
                n = rng.choice([0, 1, 4095, 1 << 20, 40 << 20])
                assert f.write(view[at:at + n]) == len(view[at:at + n])
                at += n
        assert path.read_bytes() == expected, threads
        out = io.BytesIO()
        with trelk.open(out, "wb", threads=threads) as f:
            f.write(view[:BLOCK * 3 + 7])
        assert out.getvalue() == trelk.encode(source[:BLOCK * 3 + 7], threads=1)
