# SPDX-License-Identifier: MIT
"""Properties over generated inputs: any bytes come back, cut into any
pieces they encode alike, and damaged squish bytes either decode or raise
trelk.Error, never crash the process (a crash ends the whole test run)."""

import pytest

hypothesis = pytest.importorskip("hypothesis", reason="hypothesis is missing (Debian: python3-hypothesis)")
from hypothesis import given, settings, strategies as st  # noqa: E402

import trelk  # noqa: E402

BLOCK = 16384

# Short inputs, inputs of a few bytes values (long codes) and inputs across
# the 16 KiB block boundaries.
sources = st.one_of(
    st.binary(max_size=300),
    st.binary(min_size=BLOCK - 3, max_size=BLOCK + 3),
    st.lists(st.sampled_from([b"a", b"bb", b"\0", b"\xff" * 7]), max_size=9000).map(b"".join),
)


@settings(max_examples=150, deadline=None)
@given(sources)
def test_any_bytes_round_trip(source):
    squish = trelk.encode(source)
    for decoder in ("fast", "threaded", "portable"):
        assert trelk.decode(squish, decoder=decoder) == source


@settings(max_examples=60, deadline=None)
@given(sources, st.lists(st.integers(min_value=0, max_value=3 * BLOCK), max_size=8))
def test_any_cut_encodes_as_the_whole(source, cuts):
    bounds = sorted({min(c, len(source)) for c in cuts} | {0, len(source)})
    pieces = [source[a:b] for a, b in zip(bounds, bounds[1:])] or [b""]
    encoder = trelk.PieceEncoder()
    for piece in pieces:
        encoder.count(piece)
    out = [encoder.header()] + [encoder.pack(piece) for piece in pieces] + [encoder.finish()]
    assert b"".join(out) == trelk.encode(source)


@st.composite
def damaged(draw):
    squish = bytearray(trelk.encode(draw(sources)))
    for _ in range(draw(st.integers(min_value=1, max_value=4))):
        where = draw(st.integers(min_value=0, max_value=len(squish)))
        how = draw(st.sampled_from(["flip", "cut", "insert", "delete"]))
        if how == "flip" and where < len(squish):
            squish[where] ^= 1 << draw(st.integers(min_value=0, max_value=7))
        elif how == "cut":
            del squish[where:]
        elif how == "insert":
            squish[where:where] = draw(st.binary(min_size=1, max_size=40))
        elif how == "delete":
            del squish[where:where + draw(st.integers(min_value=1, max_value=40))]
    return bytes(squish)


@settings(max_examples=300, deadline=None)
@given(st.one_of(damaged(), st.binary(max_size=2000)))
def test_damaged_squish_decodes_or_raises_trelk_error(squish):
    for decoder in ("fast", "threaded", "portable"):
        try:
            back = trelk.decode(squish, decoder=decoder, threads=2)
        except trelk.Error as e:
            assert isinstance(e.kind, trelk.ErrorKind)
            if e.kind == trelk.ErrorKind.DAMAGED:
                assert 0 < e.offset <= len(squish)
        else:
            assert isinstance(back, bytes)
