# SPDX-License-Identifier: MIT
"""examples/dask_folder.py on a LocalCluster of several worker processes
on 127.0.0.1: every file comes back, the squish files are trelk.encode's,
dask.bag.read_text reads their lines through fsspec, the rates are
reported."""

import os
import random
import re
import subprocess
import sys

import pytest

import trelk

pytest.importorskip("distributed", reason="dask.distributed is missing (Debian: python3-distributed)")


def test_a_folder_round_trips_across_worker_processes(tmp_path):
    folder = tmp_path / "files"
    (folder / "sub").mkdir(parents=True)
    rng = random.Random(5)
    files = {
        "empty": b"",
        "words.txt": b" ".join(rng.choice([b"alpha", b"beta", b"gamma\n"]) for _ in range(200000)),
        "noise.bin": rng.randbytes(300000),
        "sub/one.txt": b"x",
        "sub/blocks": bytes(range(256)) * 256,
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    out = tmp_path / "out"
    example = os.path.join(os.environ["TRELK_SOURCE_DIR"], "examples", "dask_folder.py")
    run = subprocess.run([sys.executable, example, str(folder), "--out", str(out), "--workers", "3"],
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(r"encoded 5 files on 3 workers: .* MB/s", run.stdout)
    assert re.search(r"decoded 5 files on 3 workers: .* MB/s", run.stdout)
    assert "all 5 files came back byte for byte" in run.stdout
    lines = sum(data.count(b"\n") + (not data.endswith(b"\n")) for data in files.values() if data)
    total = sum(map(len, files.values()))
    assert f"read_text: {lines} lines, {total} characters from 5 squish files" in run.stdout
    for name, data in files.items():
        assert (out / (name + ".sq")).read_bytes() == trelk.encode(data)
