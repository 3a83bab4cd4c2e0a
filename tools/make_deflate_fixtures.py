#!/usr/bin/env python3
"""Writes zlib and raw DEFLATE streams made by python3's zlib module, for the decoder's tests.

Usage: make_deflate_fixtures.py <folder>

<folder>/streams.bin holds records of (name, original bytes, zlib stream); <folder>/mutants.bin
holds damaged raw DEFLATE streams with zlib's verdict on each. Every number is a little-endian
u32; see the readers in tests/core/inflate_test.cpp.
"""
import os
import random
import struct
import sys
import zlib


def text_sample(rng, size):
    words = ("archive drive sector chunk image manifest the of and a to in is that for it on "
             "with as was at by this be from or have an which were but not are they all been "
             "recovery checksum seek table frame zstd deflate block bitmap region").split()
    out = []
    total = 0
    while total < size:
        w = rng.choice(words)
        out.append(w)
        total += len(w) + 1
        if rng.random() < 0.08:
            out.append("\n")
    return " ".join(out).encode()[:size]


def mixed_sample(rng, size):
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(6)
        n = rng.randrange(1, 4096)
        if kind == 0:
            out += bytes(n)
        elif kind == 1:
            out += rng.randbytes(n)
        elif kind == 2:
            period = rng.randrange(2, 8)  # short periods: overlapping copies
            pattern = rng.randbytes(period)
            out += (pattern * (n // period + 1))[:n]
        elif kind == 3:
            out += bytes([rng.randrange(256)]) * n
        elif kind == 4 and len(out) > 40000:
            start = rng.randrange(len(out) - 32768, len(out) - 258)  # far matches
            out += out[start:start + min(n, 258)]
        else:
            out += text_sample(rng, n)
    return bytes(out[:size])


def samples(rng):
    return {
        "empty": b"",
        "one": b"x",
        "zeros": bytes(70000),
        "text": text_sample(rng, 200000),
        "random": rng.randbytes(100000),
        "mixed": mixed_sample(rng, 300000),
        "large": mixed_sample(rng, 700000),
    }


def compress(data, level=6, wbits=15, strategy=zlib.Z_DEFAULT_STRATEGY, flush_every=0,
             mem_level=8, flush_mode=zlib.Z_SYNC_FLUSH):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, mem_level, strategy)
    if not flush_every:
        return c.compress(data) + c.flush()
    out = bytearray()
    for i in range(0, len(data), flush_every):
        out += c.compress(data[i:i + flush_every]) + c.flush(flush_mode)
    return bytes(out + c.flush())


def put(f, b):
    f.write(struct.pack("<I", len(b)))
    f.write(b)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20240501)
    data = samples(rng)
    streams = []
    for name, d in data.items():
        for level in range(10):
            streams.append((f"{name}-level{level}", d, compress(d, level)))
        if len(d) > 1000:
            streams.append((f"{name}-fixed", d, compress(d, strategy=zlib.Z_FIXED)))
            streams.append((f"{name}-huffman", d, compress(d, strategy=zlib.Z_HUFFMAN_ONLY)))
            streams.append((f"{name}-rle", d, compress(d, strategy=zlib.Z_RLE)))
            streams.append((f"{name}-filtered", d, compress(d, strategy=zlib.Z_FILTERED)))
            streams.append((f"{name}-window9", d, compress(d, 9, wbits=9)))
            streams.append((f"{name}-syncflush", d, compress(d, 6, flush_every=7001)))
            streams.append((f"{name}-fullflush", d, compress(d, 1, flush_every=30000,
                                                              flush_mode=zlib.Z_FULL_FLUSH)))
            streams.append((f"{name}-memlevel1", d, compress(d, 9, mem_level=1)))
    with open(os.path.join(folder, "streams.bin"), "wb") as f:
        for name, d, z in streams:
            assert zlib.decompress(z) == d
            put(f, name.encode())
            put(f, d)
            put(f, z)

    # Damaged raw streams: zlib's verdict is the oracle for which of them decode, and to what.
    bases = []
    for level in (0, 1, 6, 9):
        for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FIXED, zlib.Z_HUFFMAN_ONLY):
            d = mixed_sample(rng, rng.randrange(50, 3000))
            bases.append(compress(d, level, wbits=-15, strategy=strategy))
    with open(os.path.join(folder, "mutants.bin"), "wb") as f:
        for i in range(4000):
            m = bytearray(rng.choice(bases))
            action = rng.randrange(4)
            if action == 0 and m:
                for _ in range(rng.randrange(1, 4)):
                    pos = rng.randrange(len(m) * 8)
                    m[pos // 8] ^= 1 << (pos % 8)
            elif action == 1 and m:
                m = m[:rng.randrange(len(m))]
            elif action == 2 and m:
                pos = rng.randrange(len(m))
                m[pos] = rng.randrange(256)
            else:
                pos = rng.randrange(min(len(m), 40) + 1)  # the block headers
                m[pos:pos + 1] = bytes([rng.randrange(256)])
            d = zlib.decompressobj(-15)
            try:
                out = d.decompress(bytes(m), 8 << 20)
                verdict = 1 if d.eof else 2  # 1 decoded to the end, 2 input ended
                consumed = len(m) - len(d.unused_data)
            except zlib.error:
                verdict, out, consumed = 0, b"", 0
            if verdict == 2 and d.unconsumed_tail:
                continue  # bigger than the output limit: no verdict
            put(f, bytes(m))
            f.write(struct.pack("<II", verdict, consumed))
            put(f, out)


if __name__ == "__main__":
    main()
