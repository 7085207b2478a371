#!/usr/bin/env python3
"""What `zipsieve r` recovers from damage inside a large deflated entry.

A 32 MiB text file (man pages and documents of this machine, decompressed) is deflated by
Python's zipfile; copies of the archive are damaged inside the entry's deflate data, and
`zipsieve r` extracts each, from the file and through a pipe. For each damage the script
prints the share of the file's bytes that came out equal to the original at the same offset,
and the share that is knowable at all: the bytes before the damage, and every byte after the
first block boundary after a damage (up to the next damage) that does not depend on the lost
32 KiB window, found by decoding from that boundary twice with two different stand-in
windows (zlib's own inflate, started at the boundary's bit) and taking the bytes that agree,
each at its true offset in the file. "Of the knowable" is the share of those offsets whose
byte came out right; zipsieve may recover more than that (the rest of a damaged block after
the damage, copies resolved once a segment has its place), which the recovered column shows.

    bench/resync.py [--zipsieve PATH] [--out DIR]

Everything it makes goes below DIR (default bench/out/resync).
"""
import argparse
import ctypes
import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
import time
import zipfile
import zlib

SIZE = 32 << 20
DAMAGES = [
    ("4 KiB zeroed at 60 %", [(0.60, 4096, "zero")]),
    ("64 bytes overwritten at 40 %", [(0.40, 64, "random")]),
    ("4 KiB zeroed at 30 % and at 70 %", [(0.30, 4096, "zero"), (0.70, 4096, "zero")]),
    ("64 bytes overwritten at 30 % and at 70 %", [(0.30, 64, "random"), (0.70, 64, "random")]),
    ("512 bytes zeroed at 30 % and at 70 %", [(0.30, 512, "zero"), (0.70, 512, "zero")]),
]


def corpus(path):
    """Real text from this machine: man pages and documents, decompressed, to SIZE bytes."""
    if os.path.exists(path) and os.path.getsize(path) == SIZE:
        return open(path, "rb").read()
    out = bytearray()
    for root in ["/usr/share/man/man1", "/usr/share/man/man3", "/usr/share/man/man5", "/usr/share/man/man8",
                 "/usr/share/doc"]:
        for dirpath, dirnames, filenames in sorted(os.walk(root)):
            dirnames.sort()
            for f in sorted(filenames):
                p = os.path.join(dirpath, f)
                if os.path.islink(p):
                    continue
                try:
                    b = gzip.open(p).read() if f.endswith(".gz") else open(p, "rb").read()
                except (OSError, EOFError, zlib.error):
                    continue
                if b"\0" in b[:1000]:
                    continue
                out += b
                if len(out) >= SIZE:
                    break
            if len(out) >= SIZE:
                break
        if len(out) >= SIZE:
            break
    data = bytes(out[:SIZE])
    open(path, "wb").write(data)
    return data


def entry_data(archive):
    """Offset and length of the first entry's data."""
    n, e = struct.unpack("<HH", archive[26:30])
    (csize,) = struct.unpack("<I", archive[18:22])
    return 30 + n + e, csize


class ZStream(ctypes.Structure):
    _fields_ = [("next_in", ctypes.c_void_p), ("avail_in", ctypes.c_uint), ("total_in", ctypes.c_ulong),
                ("next_out", ctypes.c_void_p), ("avail_out", ctypes.c_uint), ("total_out", ctypes.c_ulong),
                ("msg", ctypes.c_char_p), ("state", ctypes.c_void_p), ("zalloc", ctypes.c_void_p),
                ("zfree", ctypes.c_void_p), ("opaque", ctypes.c_void_p), ("data_type", ctypes.c_int),
                ("adler", ctypes.c_ulong), ("reserved", ctypes.c_ulong)]


def block_ends(raw, out_size):
    """(bit, output offset) of every block boundary of a raw deflate stream, by zlib's Z_BLOCK."""
    libz = ctypes.CDLL("libz.so.1")
    libz.zlibVersion.restype = ctypes.c_char_p
    z = ZStream()
    if libz.inflateInit2_(ctypes.byref(z), -15, libz.zlibVersion(), ctypes.sizeof(z)) != 0:
        raise RuntimeError("inflateInit2")
    src = ctypes.create_string_buffer(raw, len(raw))
    dst = ctypes.create_string_buffer(out_size + 1)
    z.next_in = ctypes.addressof(src)
    z.avail_in = len(raw)
    z.next_out = ctypes.addressof(dst)
    z.avail_out = out_size + 1
    ends = []
    while True:
        r = libz.inflate(ctypes.byref(z), 5)  # Z_BLOCK
        if r not in (0, 1):
            raise RuntimeError("inflate %d" % r)
        if z.data_type & 128 and not z.data_type & 64:
            ends.append((z.total_in * 8 - (z.data_type & 7), z.total_out))
        if r == 1:
            break
    libz.inflateEnd(ctypes.byref(z))
    return ends


def decode_from(raw, bit, window):
    """The output of the stream from the block header at `bit`, with a stand-in window."""
    shifted = (int.from_bytes(raw, "little") >> bit).to_bytes(len(raw) - bit // 8, "little")
    d = zlib.decompressobj(-15, zdict=window)
    return d.decompress(shifted)


def output_before(raw, n):
    d = zlib.decompressobj(-15)
    return len(d.decompress(raw[:n]))


def knowable(raw, data, damages):
    """The offsets of the file whose bytes can be known after these damages (spans of the
    deflate data), as a bytearray of 0 and 1; and, for each damage, the range of offsets
    from the block boundary after it to the next damage's or the end."""
    ends = block_ends(raw, len(data))
    mask = bytearray(len(data))
    before = output_before(raw, damages[0][0])
    mask[:before] = b"\1" * before
    parts = []
    for i, (start, end) in enumerate(damages):
        after = [(b, o) for b, o in ends if b >= end * 8]
        if not after:
            continue
        bit, out = after[0]
        limit = damages[i + 1][0] * 8 if i + 1 < len(damages) else len(raw) * 8
        stop = max([o for b, o in ends if b <= limit] + [out])
        a = decode_from(raw, bit, b"\0" * 32768)
        b = decode_from(raw, bit, b"\xff" * 32768)
        span = stop - out if i + 1 < len(damages) else len(data) - out
        # The bytes that agree, at their true offsets: the block boundary's output offset on.
        mask[out:out + span] = bytes(x == y for x, y in zip(a[:span], b[:span]))
        parts.append((out, out + span))
    return mask, parts


def right_where(got, want, mask, lo=0, hi=None):
    """How many of the offsets that mask marks, in [lo, hi), hold the wanted byte."""
    hi = len(want) if hi is None else hi
    right = 0
    step = 1 << 16
    for at in range(lo, hi, step):
        end = min(at + step, hi)
        g, w, m = got[at:end], want[at:end], mask[at:end]
        if g == w:
            right += m.count(1)
        else:
            right += sum(1 for x, y, k in zip(g, w, m) if k and x == y)
    return right


def same_at_offsets(got, want):
    n = min(len(got), len(want))
    # Byte by byte, in pieces: equal pieces are counted at once.
    same = 0
    step = 1 << 16
    for at in range(0, n, step):
        g, w = got[at:at + step], want[at:at + step]
        if g == w:
            same += len(g)
        else:
            same += sum(1 for x, y in zip(g, w) if x == y)
    return same


def run(zipsieve, archive, workdir, pipe):
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    t = time.perf_counter()
    if pipe:
        with open(archive, "rb") as f:
            p = subprocess.run([zipsieve, "r", "/dev/stdin"], cwd=workdir, stdin=f, capture_output=True, text=True)
    else:
        p = subprocess.run([zipsieve, "r", os.path.abspath(archive)], cwd=workdir, capture_output=True, text=True)
    return time.perf_counter() - t, p.returncode, p.stderr


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--zipsieve", default=os.path.join(here, "..", "build", "zipsieve"))
    ap.add_argument("--out", default=os.path.join(here, "out", "resync"))
    ap.add_argument("--rounds", type=int, default=3, help="timed runs of each case (the median is shown)")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    data = corpus(os.path.join(a.out, "text.bin"))
    sound = os.path.join(a.out, "text.zip")
    if not os.path.exists(sound):
        with zipfile.ZipFile(sound, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("text.txt", data)
    archive = open(sound, "rb").read()
    start, csize = entry_data(archive)
    raw = archive[start:start + csize]
    print("%d bytes of text, %d bytes of deflate data" % (len(data), csize))

    work = os.path.join(a.out, "x")
    base = sorted(run(a.zipsieve, sound, work, False)[0] for _ in range(a.rounds))[a.rounds // 2]
    print("sound archive: zipsieve r %.2f s" % base)
    print()
    print("| damage | recovered (file) | recovered (pipe) | knowable | of the knowable (file) | (pipe) |"
          " after each damage (file) | time (file) | line |")
    print("|---|---:|---:|---:|---:|---:|---|---:|---|")
    for name, places in DAMAGES:
        bad = bytearray(archive)
        spans = []
        for frac, length, kind in places:
            at = int(csize * frac)
            fill = bytes(length) if kind == "zero" else bytes(random.Random(at).randrange(256) for _ in range(length))
            bad[start + at:start + at + length] = fill
            spans.append((at, at + length))
        path = os.path.join(a.out, "copy.zip")
        open(path, "wb").write(bad)
        mask, parts = knowable(raw, data, spans)
        k = mask.count(1)
        shares = []
        ofknown = []
        each = ""
        times = []
        line = ""
        for pipe in (False, True):
            for _ in range(a.rounds if not pipe else 1):
                t, status, err = run(a.zipsieve, path, work, pipe)
                times.append(t) if not pipe else None
            got = open(os.path.join(work, "text.txt"), "rb").read()
            got = got[:len(data)] + bytes(max(0, len(data) - len(got)))
            shares.append(100.0 * same_at_offsets(got, data) / len(data))
            ofknown.append(100.0 * right_where(got, data, mask) / k)
            if not pipe:
                # Of the knowable bytes after each damage (up to the next), those that came out.
                each = ", ".join("%.1f %%" % (100.0 * right_where(got, data, mask, lo, hi) / max(1, mask[lo:hi].count(1)))
                                 for lo, hi in parts)
            line = next((l for l in err.splitlines() if "Damaged entry" in l), "")
        t = sorted(times)[len(times) // 2]
        print("| %s | %.1f %% | %.1f %% | %.1f %% | %.1f %% | %.1f %% | %s | %.2f s | `%s` |" %
              (name, shares[0], shares[1], 100.0 * k / len(data), ofknown[0], ofknown[1], each, t,
               line.split("]", 1)[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
