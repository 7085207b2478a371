"""gen.py - makes the benchmark's archives from a seed: text-like and binary-like data cut
from seeded pools, written by Python's zipfile. Sized archives go to a seekable file (sizes
in the local headers, flag bit 3 clear); streamed ones go through a stream that cannot seek
(flag bit 3 set, sizes 0 in the local header, a data descriptor after the data).

The method workloads hold one set of files under each compression method: zipfile writes
bzip2 and LZMA, a small writer here writes zstd (each member through the zstd command) and
xz (Python's lzma), and 7-Zip writes Deflate64.

Timing, checking and reporting are bench.py's. Each archive is cached under the output
directory by workload, seed, size and generator version, and is written under a temporary
name and renamed, so an interrupted run never leaves a half archive in the cache.
"""

import argparse
import lzma
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib
from concurrent.futures import ProcessPoolExecutor

# Bump when the data or the archive layout changes: the cache key carries it.
GEN_VERSION = 2

KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30

# Data is cut from pools in slices of this range. The pools are far larger than deflate's
# 32 KiB window, so a slice's bytes are fresh to the compressor and the ratio stays that of
# the data itself, while a gigabyte costs only the copying.
POOL_SIZE = 8 * MIB
SLICE_MIN = 4 * KIB
SLICE_MAX = 64 * KIB

FIXED_TIME = (2024, 3, 1, 12, 0, 0)
FILE_MODE = 0o100644 << 16
DIR_MODE = (0o040755 << 16) | 0x10


# ---- pools -------------------------------------------------------------------------------

def _vocabulary(rng, n=4000):
    syllables = ["ka", "to", "ri", "en", "sa", "lo", "mi", "de", "an", "ur", "ble", "str",
                 "ion", "ex", "pre", "qu", "ing", "ch", "th", "er", "or", "al", "co", "ve"]
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))))
    words = sorted(words)
    rng.shuffle(words)
    # Zipf-like frequencies, as in real text and logs.
    cum, total = [], 0.0
    for rank in range(n):
        total += 1.0 / (rank + 1) ** 1.1
        cum.append(total)
    return words, cum


def _text_segment(rng, words, cum, style, size, clock):
    out, length = [], 0
    levels = ["INFO"] * 8 + ["DEBUG"] * 4 + ["WARN", "ERROR"]
    while length < size:
        if style == "log":
            clock[0] += rng.randint(1, 900)
            ms = clock[0]
            line = "2024-03-%02dT%02d:%02d:%02d.%03dZ %s [%s-%d] %s id=%08x took=%dms\n" % (
                1 + ms // 86400000 % 28, ms // 3600000 % 24, ms // 60000 % 60, ms // 1000 % 60,
                ms % 1000, rng.choice(levels), rng.choice(words[:40]), rng.randint(1, 16),
                " ".join(rng.choices(words, cum_weights=cum, k=rng.randint(3, 12))),
                rng.getrandbits(32), rng.randint(0, 5000))
        elif style == "prose":
            sentence = rng.choices(words, cum_weights=cum, k=rng.randint(6, 22))
            line = sentence[0].capitalize() + " " + " ".join(sentence[1:]) + ".\n"
            if rng.random() < 0.15:
                line += "\n"
        elif style == "code":
            depth = rng.randint(0, 4)
            ident = "_".join(rng.choices(words, cum_weights=cum, k=rng.randint(1, 3)))
            args = ", ".join(rng.choices(words, cum_weights=cum, k=rng.randint(0, 4)))
            kind = rng.random()
            if kind < 0.3:
                line = "%sif (%s != %d) {\n" % ("    " * depth, ident, rng.randint(0, 255))
            elif kind < 0.6:
                line = "%s%s = %s(%s);\n" % ("    " * depth, ident, rng.choice(words[:200]), args)
            elif kind < 0.75:
                line = "%s}\n" % ("    " * depth)
            else:
                line = "%s// %s\n" % ("    " * depth,
                                      " ".join(rng.choices(words, cum_weights=cum, k=8)))
        else:  # csv
            line = "%d,%s,%.3f,%d,%s\n" % (rng.randint(1, 10 ** 6), rng.choice(words[:500]),
                                            rng.gauss(100, 30), rng.randint(0, 99),
                                            rng.choice(["yes", "no", ""]))
        out.append(line)
        length += len(line)
    return "".join(out).encode()


def text_pool(seed):
    rng = random.Random(f"{seed}:text")
    words, cum = _vocabulary(rng)
    clock = [0]
    parts, length = [], 0
    while length < POOL_SIZE:
        style = rng.choices(["log", "prose", "code", "csv"], weights=[4, 3, 3, 1])[0]
        seg = _text_segment(rng, words, cum, style, rng.randint(4 * KIB, 48 * KIB), clock)
        parts.append(seg)
        length += len(seg)
    return b"".join(parts)[:POOL_SIZE], words


def _records(rng, size):
    # Fixed-size telemetry records: a counter, a clock with small steps, a random walk of
    # three axes, a few flag values, a float reading and an id out of a small set.
    rec = struct.Struct("<IIhhhHf8s")
    ids = [rng.randbytes(8) for _ in range(32)]
    seq, t, x, y, z, v = rng.getrandbits(20), rng.getrandbits(30), 0, 0, 0, 20.0
    out = bytearray()
    while len(out) < size:
        seq += 1
        t += rng.randint(1, 40)
        x = max(-32768, min(32767, x + rng.randint(-60, 60)))
        y = max(-32768, min(32767, y + rng.randint(-60, 60)))
        z = max(-32768, min(32767, z + rng.randint(-5, 5)))
        v += rng.gauss(0, 0.05)
        out += rec.pack(seq, t, x, y, z, rng.choice((0, 0, 0, 1, 4, 0x8001)), v,
                        rng.choice(ids))
    return bytes(out[:size])


def _floats(rng, size):
    v, vals = 0.0, []
    for _ in range(size // 8):
        v += rng.gauss(0, 1)
        vals.append(round(v, 3))
    return struct.pack("<%dd" % len(vals), *vals)


def _sparse(rng, size):
    out = bytearray(size)
    for _ in range(size // 40):
        at = rng.randrange(0, size - 4) & ~3
        out[at:at + 4] = struct.pack("<I", rng.getrandbits(rng.choice((8, 16, 32))))
    return bytes(out)


def binary_pool(seed):
    rng = random.Random(f"{seed}:binary")
    parts, length = [], 0
    while length < POOL_SIZE:
        kind = rng.choices(["records", "floats", "entropy", "sparse"], weights=[4, 2, 2.5, 1.5])[0]
        size = rng.randint(8 * KIB, 96 * KIB)
        seg = {"records": _records, "floats": _floats, "sparse": _sparse,
               "entropy": lambda r, n: r.randbytes(n)}[kind](rng, size)
        parts.append(seg)
        length += len(seg)
    return b"".join(parts)[:POOL_SIZE]


class Pools:
    def __init__(self, seed):
        self.text, self.words = text_pool(seed)
        self.binary = binary_pool(seed)

    def stream(self, rng, n, text_share):
        """Yields n bytes in slices, each from the text pool with probability text_share,
        else from the binary pool."""
        left = n
        while left > 0:
            pool = self.text if rng.random() < text_share else self.binary
            length = min(left, rng.randint(SLICE_MIN, SLICE_MAX))
            at = rng.randrange(0, len(pool) - length)
            yield memoryview(pool)[at:at + length]
            left -= length

    def bytes(self, rng, n, text_share):
        return b"".join(self.stream(rng, n, text_share))


# ---- writers -----------------------------------------------------------------------------

class Unseekable:
    """A file that only writes: zipfile then sets flag bit 3 and writes data descriptors."""

    def __init__(self, f):
        self._f = f

    def write(self, b):
        return self._f.write(b)

    def flush(self):
        self._f.flush()


def _file_info(name):
    zi = zipfile.ZipInfo(name, FIXED_TIME)
    zi.external_attr = FILE_MODE
    zi.create_system = 3
    return zi


def _dir_info(name):
    zi = zipfile.ZipInfo(name.rstrip("/") + "/", FIXED_TIME)
    zi.external_attr = DIR_MODE
    zi.create_system = 3
    return zi


def _write_big(zf, name, chunks, size, method):
    zi = _file_info(name)
    zi.compress_type = method
    zi.file_size = size  # known up front: no ZIP64 field for an entry under 2 GiB
    if method == zipfile.ZIP_DEFLATED:
        zi._compresslevel = 6
    with zf.open(zi, "w") as out:
        for chunk in chunks:
            out.write(chunk)


def _open_zip(f, streamed):
    return zipfile.ZipFile(Unseekable(f) if streamed else f, "w",
                           compression=zipfile.ZIP_DEFLATED, compresslevel=6)


# ---- workloads ---------------------------------------------------------------------------

def build_big(path, seed, size, method, streamed, zeros=False):
    rng = random.Random(f"{seed}:big:{method}:{zeros}")
    with open(path, "wb") as f, _open_zip(f, streamed) as zf:
        if zeros:
            block = bytes(MIB)
            chunks = (block[:min(MIB, size - at)] for at in range(0, size, MIB))
        else:
            pools = Pools(seed)
            chunks = pools.stream(rng, size, text_share=0.6)
        _write_big(zf, "bulk/data.bin" if not zeros else "bulk/zeros.img", chunks, size, method)


def _tree(rng, words, n_dirs):
    """A directory tree of about n_dirs distinct directories, three levels deep."""
    dirs, seen = [], set()

    def add(d):
        if d not in seen:
            seen.add(d)
            dirs.append(d)

    t = 0
    while len(dirs) < n_dirs:
        top = "%s_%d" % (rng.choice(words[:300]), t)
        t += 1
        add(top)
        for s in range(rng.randint(4, 12)):
            mid = "%s/%s%d" % (top, rng.choice(words[:800]), s)
            add(mid)
            for u in range(rng.randint(0, 5)):
                add("%s/%s_%d" % (mid, rng.choice(words), u))
            if len(dirs) >= n_dirs:
                break
    return dirs


TEXT_EXT = [".txt", ".c", ".h", ".json", ".md", ".log", ".csv", ".py", ".xml"]
BIN_EXT = [".bin", ".dat", ".o", ".db", ".idx"]


def build_many(path, seed, n_files, streamed, lo=512, hi=8 * KIB, tag="many"):
    """n_files deflated files of lo to hi bytes (log-uniform, 0.5 to 8 KiB unless told) in a
    few hundred directories."""
    rng = random.Random(f"{seed}:{tag}")
    pools = Pools(seed)
    dirs = _tree(rng, pools.words, n_dirs=max(20, min(400, n_files // 50)))
    with open(path, "wb") as f, _open_zip(f, streamed) as zf:
        placed = {d: [] for d in dirs}
        for i in range(n_files):
            placed[rng.choice(dirs)].append(i)
        for d in dirs:
            zf.writestr(_dir_info(d), b"")
            for i in placed[d]:
                size = int(math.exp(rng.uniform(math.log(lo), math.log(hi))))
                text = rng.random() < 0.75
                ext = rng.choice(TEXT_EXT if text else BIN_EXT)
                name = "%s/%s%d%s" % (d, rng.choice(pools.words), i, ext)
                data = pools.bytes(rng, size, text_share=1.0 if text else 0.0)
                zf.writestr(_file_info(name), data, compress_type=zipfile.ZIP_DEFLATED,
                            compresslevel=6)


def build_mixed(path, seed, n_files, max_size, streamed=False):
    """n_files of 1 KiB to max_size (log-uniform): high-entropy media stored, the rest
    mostly deflated, some text stored as an archiver told not to compress would."""
    rng = random.Random(f"{seed}:mixed")
    pools = Pools(seed)
    dirs = ["assets", "assets/img", "assets/video", "docs", "docs/manual", "data",
            "data/raw", "data/tables", "logs", "build/obj"]
    with open(path, "wb") as f, _open_zip(f, streamed) as zf:
        for d in dirs:
            zf.writestr(_dir_info(d), b"")
        for i in range(n_files):
            size = int(math.exp(rng.uniform(math.log(KIB), math.log(max_size))))
            kind = rng.choices(["media", "text", "binary", "text-stored"],
                               weights=[3, 3.5, 2.5, 1])[0]
            if kind == "media":
                d, ext, method = rng.choice(dirs[:3]), rng.choice([".jpg", ".mp4", ".gz"]), 0
                chunks = (rng.randbytes(min(MIB, size - at)) for at in range(0, size, MIB))
            else:
                text = kind != "binary"
                d = rng.choice(dirs[3:])
                ext = rng.choice(TEXT_EXT if text else BIN_EXT)
                method = zipfile.ZIP_STORED if kind == "text-stored" else zipfile.ZIP_DEFLATED
                chunks = pools.stream(rng, size, text_share=1.0 if text else 0.1)
            name = "%s/%s%d%s" % (d, rng.choice(pools.words), i, ext)
            _write_big(zf, name, chunks, size, method)


# ---- one set of files under each compression method -------------------------------------

METHOD_NAMES = {9: "Deflate64", 12: "bzip2", 14: "LZMA", 93: "zstd", 95: "xz"}
# The version needed to extract that RawZip's entries carry: 6.3, as for LZMA and later.
VERSION_NEEDED = 63
SEVEN_ZIP = ("7zz", "7z")


def method_files(seed, total, n_files):
    """The files of every method workload, as [(name, data)]: n_files of log-uniform sizes
    (the largest about 16 times the smallest) adding up to total bytes, each of the text and
    binary slice mix, in three directories. The same for every method."""
    rng = random.Random(f"{seed}:methods")
    pools = Pools(seed)
    weights = [math.exp(rng.uniform(0, math.log(16))) for _ in range(n_files)]
    sizes = [int(w * total / sum(weights)) for w in weights]
    sizes[-1] += total - sum(sizes)
    dirs = ["text", "data", "data/raw"]
    files = []
    for i, size in enumerate(sizes):
        name = "%s/%s%02d%s" % (rng.choice(dirs), rng.choice(pools.words), i,
                                rng.choice(TEXT_EXT + BIN_EXT))
        files.append((name, pools.bytes(rng, size, text_share=0.6)))
    return files


def _dos_time(t):
    y, mo, d, h, mi, s = t
    return h << 11 | mi << 5 | s // 2, (y - 1980) << 9 | mo << 5 | d


class RawZip:
    """A ZIP writer for methods zipfile does not write: each member's data is compressed
    beforehand, so the local header carries its CRC-32 and both sizes (flag bit 3 clear);
    then the central directory and the end record. No ZIP64: members stay under 4 GiB."""

    def __init__(self, f):
        self._f = f
        self._central = []

    def add(self, name, data, method, packed):
        raw = name.encode()
        crc = zlib.crc32(data)
        tm, dt = _dos_time(FIXED_TIME)
        offset = self._f.tell()
        self._f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, VERSION_NEEDED, 0, method, tm, dt,
                                  crc, len(packed), len(data), len(raw), 0) + raw)
        self._f.write(packed)
        self._central.append(struct.pack(
            "<IHHHHHHIIIHHHHHII", 0x02014B50, 3 << 8 | VERSION_NEEDED, VERSION_NEEDED, 0,
            method, tm, dt, crc, len(packed), len(data), len(raw), 0, 0, 0, 0, FILE_MODE,
            offset) + raw)

    def close(self):
        start = self._f.tell()
        for record in self._central:
            self._f.write(record)
        n = len(self._central)
        self._f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, self._f.tell() - start,
                                  start, 0))


def _zstd(data, scratch):
    # The zstd command on a file, as a user would run it: level 3, the content size in the
    # frame header, one frame.
    with open(scratch, "wb") as f:
        f.write(data)
    try:
        return subprocess.run(["zstd", "-q", "-3", "-c", "--no-progress", scratch],
                              check=True, capture_output=True).stdout
    finally:
        os.remove(scratch)


def _seven_zip():
    path = next((shutil.which(c) for c in SEVEN_ZIP if shutil.which(c)), None)
    if not path:
        raise RuntimeError("Deflate64 workload: 7-Zip (7zz or 7z) is not installed")
    return path


def _deflate64(path, files):
    """7-Zip writes the Deflate64 archive from the files laid out in a scratch directory,
    with the fixed modification time, in the set's order."""
    stamp = time.mktime(FIXED_TIME + (0, 0, -1))
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(path))) as tmp:
        for name, data in files:
            full = os.path.join(tmp, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            os.utime(full, (stamp, stamp))
        subprocess.run([_seven_zip(), "a", "-tzip", "-mm=Deflate64", "-mmt=4", "-bd", "-bso0",
                        "-bsp0", "out.zip"] + [n for n, _ in files], cwd=tmp, check=True)
        os.replace(os.path.join(tmp, "out.zip"), path)


def build_method(path, seed, method, total, n_files):
    files = method_files(seed, total, n_files)
    if method == 9:
        _deflate64(path, files)
    elif method in (12, 14):
        ztype = zipfile.ZIP_BZIP2 if method == 12 else zipfile.ZIP_LZMA
        with zipfile.ZipFile(path, "w") as zf:  # bzip2 level 9; LZMA preset 6, end marker
            for name, data in files:
                zi = _file_info(name)
                zi.compress_type = ztype
                zf.writestr(zi, data)
    else:
        with open(path, "wb") as f:
            out = RawZip(f)
            for name, data in files:
                if method == 93:
                    packed = _zstd(data, path + ".member")
                else:  # one .xz stream per member, preset 6, CRC-64 check
                    packed = lzma.compress(data, format=lzma.FORMAT_XZ, preset=6)
                out.add(name, data, method, packed)
            out.close()


def method_workloads(quick):
    total, n = (16 * MIB, 20) if quick else (128 * MIB, 20)
    return [("M%d" % m, "%s (method %d): %d files, %d MiB" % (METHOD_NAMES[m], m, n, total // MIB),
             "%dM-%df" % (total // MIB, n), build_method, (m, total, n))
            for m in sorted(METHOD_NAMES)]


def workload_method(name):
    """The compression method of a method workload ("M93" -> 93); None for the others."""
    return int(name[1:]) if name.startswith("M") else None


def workloads(quick):
    """The workloads as (name, description, cache tag, builder, args after path and seed)."""
    big, zeros, n_many = (24 * MIB, 16 * MIB, 2000) if quick else (GIB, 256 * MIB, 20000)
    n_medium = 100 if quick else 2000
    n_mixed, max_mixed = (40, 4 * MIB) if quick else (200, 50 * MIB)
    d, s = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
    mib = big // MIB
    return [
        ("W1", "one deflated entry, %d MiB (level 6)" % mib, "%dM" % mib,
         build_big, (big, d, False)),
        ("W1s", "W1 streamed (bit 3, data descriptor)", "%dM" % mib, build_big, (big, d, True)),
        ("W2", "%d deflated files, 0.5-8 KiB" % n_many, "%df" % n_many,
         build_many, (n_many, False)),
        ("W2s", "W2 streamed (bit 3, data descriptors)", "%df" % n_many,
         build_many, (n_many, True)),
        ("W3", "one stored entry, %d MiB" % mib, "%dM" % mib, build_big, (big, s, False)),
        ("W4", "%d MiB of zeros, deflated" % (zeros // MIB), "%dM" % (zeros // MIB),
         build_big, (zeros, d, False, True)),
        ("W5", "%d files, stored and deflated, 1 KiB-%d MiB" % (n_mixed, max_mixed // MIB),
         "%df-%dM" % (n_mixed, max_mixed // MIB), build_mixed, (n_mixed, max_mixed)),
        ("W6", "%d deflated files, 0.5-2 MiB" % n_medium, "%df" % n_medium,
         build_many, (n_medium, False, 512 * KIB, 2 * MIB, "medium")),
    ] + method_workloads(quick)


def archive_path(out_dir, name, tag, seed):
    return os.path.join(out_dir, "%s-seed%d-%s-g%d.zip" % (name, seed, tag, GEN_VERSION))


def _build_one(job):
    path, builder, seed, args = job
    tmp = path + ".part"
    builder(tmp, seed, *args)
    os.replace(tmp, path)
    return path


def ensure(out_dir, seed, quick, only=None, log=sys.stderr):
    """Builds the missing archives in parallel; returns {name: (path, description)}."""
    os.makedirs(out_dir, exist_ok=True)
    result, jobs = {}, []
    for name, desc, tag, builder, args in workloads(quick):
        if only and name not in only:
            continue
        path = archive_path(out_dir, name, tag, seed)
        result[name] = (path, desc)
        if not os.path.exists(path):
            jobs.append((path, builder, seed, args))
    if jobs:
        print("generating %d archive(s): %s" % (len(jobs), ", ".join(
            os.path.basename(j[0]) for j in jobs)), file=log, flush=True)
        with ProcessPoolExecutor(max_workers=min(len(jobs), os.cpu_count() or 1, 8)) as ex:
            for path in ex.map(_build_one, jobs):
                print("  made %s (%.1f MiB)" % (os.path.basename(path),
                                               os.path.getsize(path) / MIB), file=log, flush=True)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="", help="comma-separated workload names")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "out", "archives"))
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else None
    for name, (path, desc) in ensure(a.out, a.seed, a.quick, only).items():
        print(name, path, desc)


if __name__ == "__main__":
    main()
