# SPDX-License-Identifier: MIT
"""trelk.open beside gzip.open: the same checks on both, and the same
answers (reading, lines, seeking, modes, writing through links, hard links,
FIFOs and devices, errors), and one object shared by threads, which
gzip's is not safe for. Where the answers
differ the format forces it, and the test says so: no "ab", and a file cut
at a chunk's end reads as what it holds (no stored length)."""

import gzip
import io
import os
import stat
import threading

import pytest

import trelk

FORMATS = {
    "gzip": (gzip.open, gzip.decompress),
    "trelk": (trelk.open, trelk.decode),
}


def lines_of(n, draw=0):
    return b"".join(b"line %d of %d, drawn %d: %s\n" % (i, n, draw, b"x" * (i % 97)) for i in range(n))


DATA = lines_of(20000) + b"no line end at the end"


@pytest.fixture(params=FORMATS)
def fmt(request):
    return request.param


def made(fmt, path, data=DATA):
    opener, _ = FORMATS[fmt]
    with opener(path, "wb") as f:
        f.write(data)
    return path


def test_reading_gives_what_gzip_gives(fmt, tmp_path):
    opener, _ = FORMATS[fmt]
    path = made(fmt, tmp_path / "f")
    with opener(path) as f:
        assert f.read() == DATA and f.read() == b""
    with opener(path) as f:
        assert f.read(None) == DATA
    with opener(path) as f:
        assert f.read(5) == DATA[:5] and f.read1(3) == DATA[5:8]
        assert f.peek(1)[:1] == DATA[8:9] and f.tell() == 8
        b = bytearray(100)
        assert f.readinto(b) == 100 and b == DATA[8:108]
        assert f.readline() == DATA[108:DATA.index(b"\n", 108) + 1]
        assert f.readline(4) == DATA[f.tell() - 4:f.tell()]
    with opener(path) as f:
        assert list(f) == DATA.splitlines(keepends=True)
    with opener(path) as f:
        assert f.readlines() == DATA.splitlines(keepends=True)
    with opener(path) as f:
        assert isinstance(f, io.BufferedIOBase) and f.readable() and not f.writable() and f.seekable()
        assert f.fileno() == f.fileno() >= 0
    with open(path, "rb") as raw:
        raw.seek(0)
        with opener(raw) as f:
            assert f.fileno() == raw.fileno() and f.read() == DATA
        assert not raw.closed, "a file object given is left open"


def test_seeking_gives_what_gzip_gives(fmt, tmp_path):
    opener, _ = FORMATS[fmt]
    path = made(fmt, tmp_path / "f")
    with opener(path) as f:
        assert f.seek(1000) == 1000 and f.read(10) == DATA[1000:1010]
        assert f.seek(-10, io.SEEK_CUR) == 1000 and f.read(10) == DATA[1000:1010]
        assert f.seek(-7, io.SEEK_END) == len(DATA) - 7 and f.read() == DATA[-7:]
        assert f.seek(3) == 3 and f.read(4) == DATA[3:7], "back from the end"
        assert f.seek(0, io.SEEK_END) == len(DATA) and f.tell() == len(DATA)
        assert f.seek(len(DATA) + 50) == len(DATA) and f.read() == b"", "past the end stops at the end"
    # A squish file that starts inside a file object starts there.
    with open(tmp_path / "inside", "wb") as out:
        out.write(b"prefix")
        out.write((tmp_path / "f").read_bytes())
    with open(tmp_path / "inside", "rb") as raw:
        raw.seek(6)
        with opener(raw) as f:
            assert f.read(9) == DATA[:9] and f.seek(2) == 2 and f.read(3) == DATA[2:5]


def test_modes_as_gzip_has_them(fmt, tmp_path):
    opener, decompress = FORMATS[fmt]
    text = "ünïcode line\r\nsecond line\n"
    with opener(tmp_path / "t", "wt", encoding="utf-8", newline="") as f:
        f.write(text)
    with opener(tmp_path / "t", "rt", encoding="utf-8", newline="") as f:
        assert f.read() == text
    with opener(tmp_path / "t", "rt", encoding="utf-8") as f:
        assert f.readlines() == ["ünïcode line\n", "second line\n"]
    with opener(tmp_path / "t", "rt", encoding="ascii", errors="replace") as f:
        assert f.readline().startswith("\ufffd")
    with pytest.raises(ValueError):
        opener(tmp_path / "t", "rb", encoding="utf-8")
    with opener(tmp_path / "x", "xb") as f:
        f.write(b"exclusive")
    assert decompress((tmp_path / "x").read_bytes()) == b"exclusive"
    with pytest.raises(FileExistsError):
        opener(tmp_path / "x", "xb")
    if fmt == "gzip":
        with opener(tmp_path / "x", "ab") as f:
            f.write(b" and more")
        assert decompress((tmp_path / "x").read_bytes()) == b"exclusive and more"
    else:
        # The header states the code of every chunk and comes first.
        with pytest.raises(ValueError, match="'ab' is not supported"):
            opener(tmp_path / "x", "ab")


def test_writing_through_links_and_into_special_files(fmt, tmp_path):
    opener, decompress = FORMATS[fmt]
    target = tmp_path / "target"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    link = tmp_path / "link"
    link.symlink_to(target.name)
    with opener(link, "wb") as f:
        f.write(b"through the link")
    assert link.is_symlink() and decompress(target.read_bytes()) == b"through the link"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600, "the mode is kept"

    second = tmp_path / "second"
    os.link(target, second)
    with opener(second, "wb") as f:
        f.write(b"every name")
    assert decompress(target.read_bytes()) == b"every name", "a hard link is written in place"
    assert os.path.samefile(target, second)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    with opener(fifo, "wb") as f:
        f.write(DATA)
    reader.join(30)
    assert stat.S_ISFIFO(fifo.stat().st_mode) and decompress(got[0]) == DATA

    null = tmp_path / "null"
    try:
        os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no permission to make a private device node")
    with opener(null, "wb") as f:
        f.write(DATA)
    assert stat.S_ISCHR(null.stat().st_mode)
    assert sorted(os.listdir(tmp_path)) == ["fifo", "link", "null", "second", "target"], "nothing left beside"


def test_errors_are_the_ones_gzip_users_catch(fmt, tmp_path):
    opener, _ = FORMATS[fmt]
    path = made(fmt, tmp_path / "f")
    whole = path.read_bytes()
    with pytest.raises(FileNotFoundError) as missing:
        opener(tmp_path / "no" / "such", "wb")
    assert missing.value.filename == str(tmp_path / "no" / "such"), "the user's path"
    with pytest.raises(FileNotFoundError) as missing:
        opener(tmp_path / "no such")
    assert missing.value.filename == str(tmp_path / "no such")
    (tmp_path / "plain").write_bytes(b"not compressed at all\n")
    with pytest.raises(OSError):
        opener(tmp_path / "plain").read()
    cut = tmp_path / "cut"
    cut.write_bytes(whole[:len(whole) // 2])
    with pytest.raises(EOFError):
        opener(cut).read()
    with opener(path) as f:
        pass
    with pytest.raises(ValueError):
        f.read()
    # gzip says EBADF, trelk io.UnsupportedOperation: both OSError.
    with opener(path) as f, pytest.raises(OSError):
        f.write(b"x")
    with opener(tmp_path / "w", "wb") as f, pytest.raises(OSError):
        f.read()


def test_a_file_cut_at_a_chunk_end_reads_as_what_it_holds(tmp_path):
    # No stored length or checksum: where gzip says EOFError, the squish
    # file's chunks before the cut are all there is to read.
    block = 16384
    data = lines_of(3000)[:3 * block]
    squish = trelk.encode(data)
    header = squish.index(b"\n", squish.index(b"  256 (")) + 1
    ends = [n for n in range(header + 1, len(squish)) if trelk._trelk is not None and _decodes(squish[:n])]
    assert ends, "some cut falls at a chunk's end"
    assert trelk.open(io.BytesIO(squish[:ends[0]])).read() == data[:len(trelk.decode(squish[:ends[0]]))]
    with pytest.raises(EOFError):
        gzip.decompress(gzip.compress(data)[:-9])


def _decodes(squish):
    try:
        trelk.decode(squish)
        return True
    except trelk.Error:
        return False


def test_one_object_shared_by_threads(tmp_path):
    # trelk's alone: gzip's file object is not safe to share (here its
    # readline split lines between threads, and a shared read() raised
    # BadGzipFile, a run in a few); trelk's reader and writer hold a lock.
    fmt = "trelk"
    opener, decompress = FORMATS[fmt]
    path = made(fmt, tmp_path / "f")
    for shared_read in ("readline", "read", "iteration"):
        got = []
        with opener(path) as f:
            def reader():
                mine = []
                if shared_read == "iteration":
                    mine.extend(f)
                while shared_read != "iteration":
                    piece = f.readline() if shared_read == "readline" else f.read(4099)
                    if not piece:
                        break
                    mine.append(piece)
                got.append(mine)

            threads = [threading.Thread(target=reader) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        pieces = [p for mine in got for p in mine]
        assert len(got) == 4 and sum(map(len, pieces)) == len(DATA), shared_read
        if shared_read != "read":
            assert sorted(pieces) == sorted(DATA.splitlines(keepends=True)), "every line whole, once"

    records = [b"thread %d record %d\n" % (t, i) for t in range(4) for i in range(3000)]
    with opener(tmp_path / "w", "wb") as f:
        def writer(t):
            for i in range(3000):
                f.write(b"thread %d record %d\n" % (t, i))

        threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    assert sorted(decompress((tmp_path / "w").read_bytes()).splitlines(keepends=True)) == sorted(records)
