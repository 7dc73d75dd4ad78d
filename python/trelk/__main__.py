# SPDX-License-Identifier: MIT
"""python -m trelk [-d] [FILE]: encodes FILE (or standard input) into a
squish file on standard output; -d decodes one. Status 0 on success, 1 on
an error (said on standard error)."""

import argparse
import shutil
import sys

import trelk


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m trelk",
                                     description="Encodes FILE (standard input without one) into a squish file "
                                                 "on standard output; -d decodes a squish file.")
    parser.add_argument("-d", "--decode", action="store_true", help="decode instead of encode")
    parser.add_argument("file", nargs="?", help="the file to read (default: standard input)")
    args = parser.parse_args(argv)
    out = sys.stdout.buffer
    try:
        source = open(args.file, "rb") if args.file else sys.stdin.buffer
        with source:
            if args.decode:
                with trelk.open(source, "rb") as f:
                    shutil.copyfileobj(f, out, 1 << 20)
            else:
                with trelk.open(out, "wb") as f:
                    shutil.copyfileobj(source, f, 1 << 20)
        out.flush()
    except (OSError, ValueError) as e:
        print(f"python -m trelk: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
