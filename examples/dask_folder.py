#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Encodes and decodes a folder of files across the workers of a
dask.distributed cluster, one file a task, checks that every file comes
back byte for byte and reports the rates; then reads the squish files'
lines with dask.bag.read_text, which opens them through fsspec (trelk
registers itself with fsspec for names ending in .sq).

trelk makes one file as fast as one machine writes it; a user with many
files and many machines lets the engine they already run hand the files
out, and each worker calls trelk on its own files. The folders must be
where every worker sees them (a shared file system) when the cluster spans
machines.

    dask_folder.py FOLDER [--out DIR] [--workers N | --scheduler ADDRESS] [--threads T]

Without --scheduler it starts a LocalCluster of N worker processes on this
machine, its scheduler, workers and dashboard listening on 127.0.0.1 only. The squish files go to DIR (FOLDER's tree, each name with ".sq"
added); without --out to a temporary folder, removed at the end. Exits 0
when every file came back, 1 when one did not.
"""

import argparse
import hashlib
import importlib
import os
import shutil
import sys
import tempfile
import time


def encode_file(source, squish, threads):
    """On a worker: one file to its squish file; its size, the squish
    file's size and the file's digest."""
    import trelk

    with open(source, "rb") as f:
        data = f.read()
    os.makedirs(os.path.dirname(squish), exist_ok=True)
    with trelk.open(squish, "wb", threads=threads) as out:
        out.write(data)
    return len(data), os.path.getsize(squish), hashlib.sha256(data).hexdigest()


def decode_file(squish, threads):
    """On a worker: the decoded size and digest of one squish file."""
    import trelk

    with open(squish, "rb") as f:
        data = trelk.decode(f.read(), threads=threads)
    return len(data), hashlib.sha256(data).hexdigest()


def files_of(folder):
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield path


def rate(nbytes, seconds):
    return f"{nbytes / 1e6:.1f} MB in {seconds:.2f} s, {nbytes / 1e6 / max(seconds, 1e-9):.1f} MB/s"


def run(client, folder, out, threads):
    sources = list(files_of(folder))
    squishes = [os.path.join(out, os.path.relpath(s, folder)) + ".sq" for s in sources]
    workers = len(client.scheduler_info()["workers"])

    start = time.perf_counter()
    encoded = client.gather(client.map(encode_file, sources, squishes, threads=threads, pure=False))
    encode_seconds = time.perf_counter() - start
    total = sum(size for size, _, _ in encoded)
    squished = sum(size for _, size, _ in encoded)
    print(f"encoded {len(sources)} files on {workers} workers: {rate(total, encode_seconds)}"
          f" ({squished / max(total, 1):.3f} of the size)")

    start = time.perf_counter()
    decoded = client.gather(client.map(decode_file, squishes, threads=threads, pure=False))
    decode_seconds = time.perf_counter() - start
    print(f"decoded {len(squishes)} files on {workers} workers: {rate(total, decode_seconds)}")

    # Every worker imports trelk, which registers it with fsspec: the tasks
    # of read_text open the .sq files through fsspec's "infer".
    client.run(importlib.import_module, "trelk")
    import dask.bag

    start = time.perf_counter()
    # Every byte one character, lines cut at b"\n" alone, nothing translated.
    lines = dask.bag.read_text(squishes, encoding="latin-1", linedelimiter="\n")
    counted, characters = dask.compute(lines.count(), lines.map(len).sum())
    read_seconds = time.perf_counter() - start
    print(f"read_text: {counted} lines, {characters} characters from {len(squishes)} squish files"
          f" in {read_seconds:.2f} s")

    wrong = [s for s, (size, _, digest), back in zip(sources, encoded, decoded) if (size, digest) != tuple(back)]
    if characters != total:
        wrong.append(f"read_text gave {characters} characters of {total}")
    for path in wrong:
        print(f"came back different: {path}", file=sys.stderr)
    if not wrong:
        print(f"all {len(sources)} files came back byte for byte")
    return 0 if not wrong else 1


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--out", help="where the squish files go (default: a temporary folder)")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="LocalCluster worker processes")
    parser.add_argument("--scheduler", help="the address of a running cluster's scheduler")
    parser.add_argument("--threads", type=int, default=1,
                        help="trelk threads a file (default 1: the cluster runs files side by side)")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    out = args.out or tempfile.mkdtemp(prefix="trelk-dask-")
    try:
        if args.scheduler:
            with Client(args.scheduler) as client:
                return run(client, args.folder, out, args.threads)
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
            return run(client, args.folder, out, args.threads)
    finally:
        if not args.out:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
