#!/usr/bin/env python3
"""recovery.py - how many files each extractor gets back byte-exact from damaged copies of
real archives, one damage at a time, and how many damaged files it leaves unnamed.

The archives are taken from this machine (jars, wheels, documents between 4 KiB and 4 MiB that
Python's zipfile reads whole, deflated or stored, with plain relative ASCII names) and a few
are made here with Info-ZIP's zip writing to a pipe and with the jar tool, which both put a
data descriptor behind every deflated entry (flag bit 3). Each archive is copied, damaged
once (cut at 50 % and at 90 % of its size, cut where the central directory starts, 64 bytes
overwritten with random bytes, 4 KiB zeroed; the last two at 40 % of the entries' data region
and at a seeded random place in it) and given to every tool in a directory of its own.

A file is recovered when it stands under its name with exactly the original bytes. A file
that is not is named when the tool's messages name it: for zipsieve a "Damaged entry",
"CRC-32 error" or "lost" line ending in [NAME]; for the peers any line that is not a progress
line and holds the name. Unnamed counts the files present with other bytes and not named and,
for zipsieve, which names every damaged entry it can know of, also the files absent and not
named whose local header and name survive (after a cut the entries past it, and their
central records, are gone). The physical limit counts the files whose local header,
data and data descriptor are untouched by the damage.

    bench/recovery.py [--zipsieve PATH] [--also LABEL=PATH ...] [--work DIR] [--max N]
                      [--jobs N] [--seed N] [--timeout S] [--results FILE] [--no-install]
"""

import argparse
import collections
import datetime
import hashlib
import json
import multiprocessing
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)

MIN_SIZE, MAX_SIZE = 4 << 10, 4 << 20
# Where the archives are looked for: the whole root filesystem, less what is volatile or the
# project's own (its test fixtures are made to be odd).
FIND_SKIP = ("/proc", "/sys", "/tmp", "/work", "/var/tmp", "/run")
FIND_NAMES = ("*.jar", "*.whl", "*.zip", "*.docx", "*.odt", "*.ott", "*.xlsx", "*.epub")

# (key, label, cut or overwrite). The overwrite kinds run at each of POSITIONS.
DAMAGES = [
    ("none", "none (the sound archive)"),
    ("cut50", "cut at 50 %"),
    ("cut90", "cut at 90 %"),
    ("cutcd", "cut where the central directory starts"),
    ("rand64", "64 bytes overwritten"),
    ("zero4k", "4 KiB zeroed"),
]
OVERWRITE = {"rand64": 64, "zero4k": 4096}
POSITIONS = ("40%", "random")
# Rows over the archives with data descriptors alone (the same runs, counted apart).
DD_ROWS = ("rand64", "zero4k")

SECTION = "recovery"
CACHE_VERSION = 2
MSG_NAMED = re.compile(r"Damaged entry|CRC-32 error|lost")
PROGRESS = re.compile(r"^\s*(inflating|extracting|creating|linking|testing|Archive):"
                      r"|^- |^Extracting archive:|^Path = |^Type = |^Physical Size = ")


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# ---- tools ----

def peer_tools():
    """The peers found on this machine: {key: (label, argv with {a} for the archive and {o}
    for the output directory, whether the archive comes through a pipe)}."""
    sz = shutil.which("7zz") or shutil.which("7z")
    tools = {}
    if sz:
        tools["7z"] = ("7-Zip", [sz, "x", "-y", "-o{o}", "{a}"], False)
    if shutil.which("bsdtar"):
        tools["bsdtar"] = ("bsdtar (file)", ["bsdtar", "-xf", "{a}", "-C", "{o}"], False)
        tools["bsdtar_pipe"] = ("bsdtar (pipe)", ["bsdtar", "-xf", "-", "-C", "{o}"], True)
    if shutil.which("unzip"):
        tools["unzip"] = ("unzip", ["unzip", "-o", "-q", "{a}", "-d", "{o}"], False)
    return tools


def install_missing():
    want = {"7zz": "7zip", "bsdtar": "libarchive-tools", "unzip": "unzip", "zip": "zip"}
    missing = [pkg for exe, pkg in want.items()
               if not shutil.which(exe) and not (exe == "7zz" and shutil.which("7z"))]
    if missing and os.geteuid() == 0:
        log("installing", " ".join(missing))
        subprocess.run(["apt-get", "install", "-y", "-q"] + missing, check=False,
                       stdout=subprocess.DEVNULL)


# ---- archives ----

def sha(data):
    return hashlib.sha256(data).hexdigest()


def raw_name(info):
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def escape_name(raw):
    """A name as zipsieve's messages print it: bytes below 0x20, 0x7f and bytes that are not
    part of valid UTF-8 as \\xNN."""
    out, i = [], 0
    while i < len(raw):
        b = raw[i]
        if b < 0x80:
            out.append("\\x%02x" % b if b < 0x20 or b == 0x7F else chr(b))
            i += 1
            continue
        n = 2 if 0xC2 <= b <= 0xDF else 3 if 0xE0 <= b <= 0xEF else 4 if 0xF0 <= b <= 0xF4 else 0
        try:
            out.append(raw[i:i + n].decode("utf-8") if n else raw[i:i + 1].decode("ascii"))
            i += n
        except UnicodeDecodeError:
            out.append("\\x%02x" % b)
            i += 1
    return "".join(out)


def plain_name(name):
    return (name and all(0x20 < ord(c) < 0x7F for c in name) and not name.startswith("/")
            and "\\" not in name and ".." not in name.split("/") and "//" not in name
            and ":" not in name)


def inspect(path):
    """The archive's entries as the sound original holds them, or None when it is not one
    this benchmark takes (see the module's text)."""
    try:
        with open(path, "rb") as f:
            blob = f.read()
        z = zipfile.ZipFile(path)
        infos = z.infolist()
        if not infos or z.testzip() is not None:
            return None
        eocd = blob.rfind(b"PK\x05\x06")
        if eocd < 0:
            return None
        cd_size, cd_offset = struct.unpack("<II", blob[eocd + 12:eocd + 20])
        if cd_offset + cd_size != eocd or infos[0].header_offset != 0:
            return None
        names, files, dd = set(), [], False
        for i in infos:
            if i.compress_type not in (0, 8) or i.flag_bits & 1 or not plain_name(i.filename):
                return None
            if i.filename in names or (i.external_attr >> 16) & 0o170000 == 0o120000:
                return None
            names.add(i.filename)
            if i.filename.endswith("/"):
                continue
            off = i.header_offset
            if blob[off:off + 4] != b"PK\x03\x04":
                return None
            nlen, xlen = struct.unpack("<HH", blob[off + 26:off + 30])
            end = off + 30 + nlen + xlen + i.compress_size
            if i.flag_bits & 8:
                dd = True
                end += 16 if blob[end:end + 4] == b"PK\x07\x08" else 12
            data = z.read(i)
            files.append({"name": i.filename, "esc": escape_name(raw_name(i)), "start": off,
                          "name_end": off + 30 + nlen, "end": end, "size": len(data), "sha": sha(data)})
        # A file and a directory of the same name, or a file inside a file, cannot both come out.
        plain = {f["name"] for f in files}
        for f in files:
            parts = f["name"].split("/")
            if f["name"] + "/" in names or any("/".join(parts[:k]) in plain
                                               for k in range(1, len(parts))):
                return None
        if len(files) < 2:
            return None
        return {"cd": cd_offset, "size": len(blob), "dd": dd, "files": files, "sha": sha(blob)}
    except Exception:  # noqa: BLE001 - anything zipfile cannot read is not taken
        return None


def find_candidates():
    cmd = ["find", "/", "-xdev"]
    for p in FIND_SKIP:
        cmd += ["-path", p, "-prune", "-o"]
    cmd += ["-type", "f", "("]
    for k, n in enumerate(FIND_NAMES):
        cmd += (["-o"] if k else []) + ["-name", n]
    cmd += [")", "-size", "+%dk" % (MIN_SIZE >> 10), "-size", "-%dk" % (MAX_SIZE >> 10), "-print"]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return sorted(p for p in r.stdout.split("\n") if p and not re.search(r"/tests?/", p))


def make_sources():
    """Directories of this machine to zip here: the standard library's packages of the
    system's Python, between 40 KiB and 3 MiB."""
    out = []
    for lib in sorted(d for d in os.listdir("/usr/lib") if re.fullmatch(r"python3\.\d+", d)):
        base = os.path.join("/usr/lib", lib)
        for d in sorted(os.listdir(base)):
            p = os.path.join(base, d)
            if not os.path.isdir(p) or os.path.islink(p) or d in ("test", "site-packages",
                                                                  "dist-packages"):
                continue
            size = 0
            for root, _, fs in os.walk(p):
                size += sum(os.path.getsize(os.path.join(root, f)) for f in fs
                            if os.path.isfile(os.path.join(root, f)))
            if 40 << 10 <= size <= 3 << 20:
                out.append(p)
    return out


def make_archives(work, count, rng):
    """Archives with data descriptors written here: Info-ZIP's zip to a pipe and the jar tool
    (ZipOutputStream) each put one behind every deflated entry."""
    made = []
    srcs = make_sources()
    rng.shuffle(srcs)
    jar = shutil.which("jar")
    for k, src in enumerate(srcs):
        if len(made) >= count:
            break
        tool = "jar" if jar and k % 2 else "zip"
        dest = os.path.join(work, "made", "%s-%s.%s" % (tool, os.path.basename(src), tool))
        if not os.path.exists(dest):
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            tmp = dest + ".part"
            if tool == "zip":
                ok = subprocess.run("cd '%s' && zip -q -r - . | cat > '%s'" % (src, tmp),
                                    shell=True, stderr=subprocess.DEVNULL).returncode == 0
            else:
                ok = subprocess.run([jar, "cf", tmp, "-C", src, "."],
                                    stderr=subprocess.DEVNULL).returncode == 0
            if not ok:
                continue
            os.replace(tmp, dest)
        made.append(dest)
    return made


def gather(work, limit, seed):
    """The archives of the run, cached in WORK/archives.json (delete it to choose again)."""
    cache = os.path.join(work, "archives.json")
    if os.path.exists(cache):
        with open(cache) as f:
            kept = json.load(f)
        kept = kept if isinstance(kept, dict) else {}
        arcs = kept.get("archives", [])
        if (kept.get("version") == CACHE_VERSION and kept.get("max") == limit
                and kept.get("seed") == seed and all(os.path.exists(a["copy"]) for a in arcs)):
            return arcs
    rng = random.Random(seed)
    os.makedirs(os.path.join(work, "archives"), exist_ok=True)
    made = make_archives(work, max(2, limit // 6), rng)
    found = find_candidates()
    rng.shuffle(found)
    # By source: the first three components of the path, so that no one package fills the set.
    groups = collections.OrderedDict()
    for p in found:
        groups.setdefault("/".join(p.split("/")[:4]), []).append(p)
    arcs, seen = [], set()

    def take(path, origin, info=None):
        info = info or inspect(path)
        if not info or info["sha"] in seen:
            return None
        seen.add(info["sha"])
        copy = os.path.join(work, "archives", "%02d-%s" % (len(arcs), os.path.basename(path)))
        shutil.copyfile(path, copy)
        info.update(source=path, copy=copy, origin=origin)
        arcs.append(info)
        return info

    for p in made:
        take(p, "made")
    want = {True: max(0, limit // 2 - len(arcs)), False: limit - limit // 2}
    # Round robin over the sources, each archive going to its kind while that has room.
    queues = [list(v) for v in groups.values()]
    while any(queues) and (want[True] > 0 or want[False] > 0):
        for q in queues:
            while q:
                p = q.pop()
                info = inspect(p)
                if info and want[info["dd"]] > 0 and info["sha"] not in seen:
                    take(p, "found", info)
                    want[info["dd"]] -= 1
                    break
    with open(cache, "w") as f:
        json.dump({"version": CACHE_VERSION, "max": limit, "seed": seed, "archives": arcs}, f)
    return arcs


# ---- damage ----

def damage_plan(arcs):
    """Every run: (archive index, damage key, position label)."""
    runs = []
    for i, _ in enumerate(arcs):
        for key, _ in DAMAGES:
            for pos in (POSITIONS if key in OVERWRITE else ("",)):
                runs.append((i, key, pos))
    return runs


def damaged_copy(blob, arc, key, pos, seed):
    """The damaged copy: (its bytes, where it was cut or None, the range overwritten)."""
    if key == "none":
        return blob, None, (0, 0)
    if key.startswith("cut"):
        at = {"cut50": len(blob) // 2, "cut90": len(blob) * 9 // 10, "cutcd": arc["cd"]}[key]
        return blob[:at], at, (0, 0)
    n = min(OVERWRITE[key], arc["cd"])
    rng = random.Random("%d:%s:%s:%s" % (seed, arc["sha"], key, pos))
    at = int(0.4 * (arc["cd"] - n)) if pos == "40%" else rng.randrange(arc["cd"] - n + 1)
    fill = bytes(rng.getrandbits(8) for _ in range(n)) if key == "rand64" else bytes(n)
    return blob[:at] + fill + blob[at + n:], None, (at, n)


def intact_files(orig, data, cut, span, arc):
    """The files whose local header, data and descriptor are untouched: before the cut, or
    clear of the bytes the overwrite changed (zeros over zeros change nothing)."""
    if cut is not None:
        return {f["name"] for f in arc["files"] if f["end"] <= cut}
    at, n = span
    diff = [k for k in range(at, at + n) if orig[k] != data[k]]
    lo, hi = (diff[0], diff[-1] + 1) if diff else (len(orig), len(orig))
    return {f["name"] for f in arc["files"] if f["end"] <= lo or f["start"] >= hi}


# ---- one run ----

def run_tool(argv, cwd, stdin_data, timeout):
    try:
        r = subprocess.run(argv, cwd=cwd, input=stdin_data,
                           stdin=None if stdin_data is not None else subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                           start_new_session=True)
        return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace"), False
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"") + (e.stderr or b"")
        return None, out.decode("utf-8", "replace"), True


def file_state(out, f):
    p = os.path.join(out, f["name"])
    try:
        if not os.path.isfile(p) or os.path.islink(p):
            return "absent"
        if os.path.getsize(p) != f["size"]:
            return "wrong"
        with open(p, "rb") as h:
            return "exact" if sha(h.read()) == f["sha"] else "wrong"
    except OSError:
        return "absent"


def score(arc, out, text, zipsieve, cut):
    # Some peers name a file by its path in the output directory.
    text = text.replace(out + os.sep, "")
    lines = [l for l in text.split("\n") if l.strip() and not PROGRESS.search(l)]
    if zipsieve:
        tails = {l for l in lines if MSG_NAMED.search(l) and l.endswith("]")}
    res = {"exact": 0, "unnamed": 0, "wrong": 0, "absent": 0, "named": 0, "lost": [],
           "unnamed_absent": 0, "stray": 0}
    if zipsieve:
        # Damage lines that name no entry of the archive: a name read from damaged bytes.
        known = ["[" + f["esc"] + "]" for f in arc["files"]]
        res["stray"] = sum(not any(l.endswith(k) for k in known) for l in tails
                           if "Damaged entry" in l)
    for f in arc["files"]:
        st = file_state(out, f)
        if st == "exact":
            res["exact"] += 1
            continue
        res[st] += 1
        if zipsieve:
            named = any(l.endswith("[" + f["esc"] + "]") for l in tails)
        else:
            pat = re.compile(r"(?:^|[\s'\"`:\[(])" + re.escape(f["name"]) + r"(?=$|[\s'\"`:\]),])")
            named = any(pat.search(l) for l in lines)
        res["named"] += named
        # After a cut, zipsieve can know of a file only when its local header and name survive.
        knowable = cut is None or f["name_end"] <= cut
        if not named and (st == "wrong" or (zipsieve and knowable)):
            res["unnamed"] += 1
            res["unnamed_absent"] += st == "absent"
        res["lost"].append([f["name"], st, bool(named)])
    return res


def one_run(job):
    arc, key, pos, seed, zs, peers, timeout = job
    with open(arc["copy"], "rb") as f:
        orig = f.read()
    data, cut, span = damaged_copy(orig, arc, key, pos, seed)
    intact = intact_files(orig, data, cut, span, arc)
    tmp = tempfile.mkdtemp(prefix="run-", dir=os.environ.get("RECBENCH_TMP"))
    try:
        copy = os.path.join(tmp, "copy.zip")
        with open(copy, "wb") as f:
            f.write(data)
        tools = []
        for label, path in zs:
            tools.append(("zs:%s:file" % label, [path, "-q", "r", copy, "out"], None, True))
            tools.append(("zs:%s:pipe" % label, [path, "-q", "r", "/dev/stdin", "out"], data, True))
        for k, (_, argv, pipe) in peers.items():
            argv = [a.replace("{a}", copy).replace("{o}", os.path.join(tmp, "out")) for a in argv]
            tools.append((k, argv, data if pipe else None, False))
        result = {"arc": arc["copy"], "key": key, "pos": pos, "files": len(arc["files"]),
                  "dd": arc["dd"], "limit": len(intact), "tools": {}}
        for k, argv, stdin_data, is_zs in tools:
            out = os.path.join(tmp, "out")
            os.makedirs(out)
            rc, text, timed_out = run_tool(argv, tmp, stdin_data, timeout)
            r = score(arc, out, text, is_zs, cut)
            r.update(rc=rc, timeout=timed_out,
                     beyond=sorted(n for n, st, _ in r["lost"] if n in intact))
            r["text"] = text[-2000:] if r["unnamed"] or timed_out else ""
            result["tools"][k] = r
            shutil.rmtree(out, ignore_errors=True)
        return result
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# ---- tables ----

def pct(n, d):
    return "%.2f %%" % (100.0 * n / d) if d else "—"


def table(results, zs, peers, arcs):
    cols = []
    for label, _ in zs:
        suffix = "" if len(zs) == 1 else " " + label
        cols += [("zs:%s:file" % label, "zipsieve r (file)" + suffix),
                 ("zs:%s:pipe" % label, "r (pipe)" + suffix)]
    cols += [(k, peers[k][0]) for k in ("7z", "bsdtar", "bsdtar_pipe", "unzip") if k in peers]
    rows = [(key, label, lambda r, key=key: r["key"] == key) for key, label in DAMAGES]
    rows += [(key + "dd", dict(DAMAGES)[key] + ", archives with data descriptors",
              lambda r, key=key: r["key"] == key and r["dd"]) for key in DD_ROWS]
    head = ["damage", "archives", "runs", "files", "physical limit"] + [c[1] for c in cols]
    L = ["| " + " | ".join(head) + " |", "|---|" + "---:|" * (len(head) - 1)]
    total = collections.Counter()
    for key, label, pick in rows:
        sel = [r for r in results if pick(r)]
        if not sel:
            continue
        files = sum(r["files"] for r in sel)
        limit = sum(r["limit"] for r in sel)
        cells = [label, str(len({r["arc"] for r in sel})), str(len(sel)), str(files),
                 pct(limit, files)]
        for k, _ in cols:
            ex = sum(r["tools"][k]["exact"] for r in sel)
            un = sum(r["tools"][k]["unnamed"] for r in sel)
            cells.append("%s (%d)" % (pct(ex, files), un))
            if not key.endswith("dd") and key != "none":
                total[k, "exact"] += ex
                total[k, "unnamed"] += un
        if not key.endswith("dd") and key != "none":
            total["files"] += files
            total["limit"] += limit
            total["runs"] += len(sel)
        L.append("| " + " | ".join(cells) + " |")
    cells = ["**all damage above**", str(len(arcs)), str(total["runs"]), str(total["files"]),
             pct(total["limit"], total["files"])]
    cells += ["%s (%d)" % (pct(total[k, "exact"], total["files"]), total[k, "unnamed"])
              for k, _ in cols]
    L.append("| " + " | ".join(cells) + " |")
    return L, cols


def notes(results, cols):
    """Timeouts, and the files inside the physical limit that a tool did not get back."""
    L = []
    for k, label in cols:
        to = sum(r["tools"][k]["timeout"] for r in results)
        beyond = [(r, n) for r in results for n in r["tools"][k]["beyond"]]
        runs = len({(r["arc"], r["key"], r["pos"]) for r, _ in beyond})
        by = collections.Counter(r["key"] for r, _ in beyond)
        extra = ""
        if k.startswith("zs:"):
            un = sum(r["tools"][k]["unnamed"] for r in results)
            ua = sum(r["tools"][k]["unnamed_absent"] for r in results)
            stray = sum(r["tools"][k]["stray"] for r in results)
            extra = ("; unnamed: %d absent, %d present with other bytes; %d damage lines name no "
                     "entry of the archive (a name read from damaged bytes)" % (ua, un - ua, stray))
        L.append("- %s: %d files inside the physical limit not byte-exact, in %d runs (%s)%s%s."
                 % (label, len(beyond), runs,
                    ", ".join("%s %d" % (k2, n) for k2, n in sorted(by.items())) or "none",
                    extra, "; %d runs timed out" % to if to else ""))
    return L


def section(results, zs, peers, arcs, args):
    dd = sum(a["dd"] for a in arcs)
    made = collections.Counter(os.path.basename(a["source"]).split("-")[0]
                               for a in arcs if a["origin"] == "made")
    kinds = collections.Counter(os.path.splitext(a["source"])[1] for a in arcs
                                if a["origin"] == "found")
    files = sum(len(a["files"]) for a in arcs)
    L = ["<!-- section:%s -->" % SECTION,
         "## Recovery on damaged real archives (%s)" % datetime.date.today().isoformat(), "",
         "Made by `bench/recovery.py` (see README.md): files byte-exact as a share of the "
         "archives' files, and in brackets the damaged files left unnamed. %d archives, %d "
         "files: %d with data descriptors (%s made here), %d without; found on this machine: %s. "
         "Overwrites at 40 %% of the data region and at a random place in it (seed %d), so those "
         "rows have two runs per archive." % (
             len(arcs), files, dd,
             " and ".join("%d by %s" % (n, "`zip -r -` to a pipe" if t == "zip" else "`jar cf`")
                          for t, n in sorted(made.items())),
             len(arcs) - dd,
             ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items())), args.seed), ""]
    for label, path in zs:
        L.append("zipsieve %s: `%s`." % (label, path))
    L.append("")
    t, cols = table(results, zs, peers, arcs)
    L += t + [""] + notes(results, cols) + ["<!-- /section:%s -->" % SECTION]
    return "\n".join(L) + "\n"


def write_results(path, text):
    old = open(path).read() if os.path.exists(path) else ""
    start, end = "<!-- section:%s -->" % SECTION, "<!-- /section:%s -->\n" % SECTION
    if start in old and end in old:
        new = old.split(start, 1)[0] + text + old.split(end, 1)[1]
    else:
        new = old.rstrip("\n") + "\n\n" + text
    with open(path, "w") as f:
        f.write(new)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--zipsieve", default=os.path.join(TOP, "build", "zipsieve"))
    ap.add_argument("--label", default=None, help="the --zipsieve binary's label in the table")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=PATH",
                    help="another zipsieve binary, in columns of its own; repeatable")
    ap.add_argument("--work", default="/tmp/recbench")
    ap.add_argument("--max", type=int, default=60, help="archives at most")
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--results", help="replace (or add) the recovery section of this file")
    ap.add_argument("--no-install", action="store_true")
    args = ap.parse_args()

    if not args.no_install:
        install_missing()
    zs = [(args.label or "", os.path.abspath(args.zipsieve))]
    for a in args.also:
        label, path = a.split("=", 1)
        zs.append((label, os.path.abspath(path)))
    for _, path in zs:
        if not os.access(path, os.X_OK):
            sys.exit("recovery.py: no zipsieve binary at %s (build it, or give --zipsieve)" % path)
    peers = peer_tools()
    os.makedirs(args.work, exist_ok=True)
    os.environ["RECBENCH_TMP"] = args.work
    arcs = gather(args.work, args.max, args.seed)
    log("%d archives (%d with data descriptors), %d files" % (
        len(arcs), sum(a["dd"] for a in arcs), sum(len(a["files"]) for a in arcs)))
    plan = damage_plan(arcs)
    jobs = [(arcs[i], key, pos, args.seed, zs, peers, args.timeout) for i, key, pos in plan]
    results = []
    with multiprocessing.Pool(args.jobs) as pool:
        for k, r in enumerate(pool.imap_unordered(one_run, jobs), 1):
            results.append(r)
            if k % 50 == 0 or k == len(jobs):
                log("%d/%d runs" % (k, len(jobs)))
    results.sort(key=lambda r: (r["arc"], r["key"], r["pos"]))
    with open(os.path.join(args.work, "recovery-raw.json"), "w") as f:
        json.dump({"archives": arcs, "zipsieve": zs, "results": results}, f)
    text = section(results, zs, peers, arcs, args)
    print(text)
    if args.results:
        write_results(args.results, text)


if __name__ == "__main__":
    main()
