"""bench.py - times zipsieve against other extractors and against floors, round by round,
on the archives gen.py makes, and writes the results as a markdown table, a chart and JSON.

Building the binaries and installing the peers is run.sh's; making the archives is gen.py's.
Every run goes into a fresh empty directory on the archives' filesystem. By default each run
finds the machine as a user's is who has just downloaded or copied an archive: the previous
run's output deleted, the file system synced, and the archive read back into the page cache
just before. With --no-sync the runs follow each other as they used to: the archive read
once per workload and round, memory touched just before each run, and the output removed
and synced after it. Either way most of the free memory is touched once before anything is
timed (a fresh virtual machine provides its memory on first touch). Each tool's output
is checked once per workload against the archive's central directory (names, sizes, CRC-32);
a peer that fails the check or exits non-zero there (one that does not read the workload's
compression method) is marked failed and not run again on that workload.

The results file has one section for the deflate and stored workloads (W*) and one for the
compression methods (M*); a run rewrites the sections of the workloads it ran and keeps the
others as they stand in the file.
"""

import argparse
import copy
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20

# What zipsieve should reach: wall time over the fastest peer's in the same round, and peak
# resident memory.
TARGET_RATIO = {"W1": 0.25, "W2": 0.20, "W3": 0.40, "W4": 0.25, "W5": 0.12, "W6": 0.25}
TARGET_RSS_MIB = {"W2": 16}
# zipsieve r, against the fastest peer's extraction.
TARGET_RATIO_R = {"W1": 0.30, "W2": 0.30, "W3": 0.45, "W4": 0.30, "W5": 0.20}
TARGET_RSS_MIB_R = {"W2": 32}
DEFAULT_RSS_MIB = 100
# On the method workloads: wall time over that of the method's library floor (decode + write).
TARGET_FLOOR_RATIO = 1.10

# The library each method's floor decodes with (floors.cpp); none decodes Deflate64.
FLOOR_LIBRARY = {12: "libbz2", 14: "liblzma raw LZMA1", 93: "libzstd", 95: "liblzma xz stream"}

# The results file's sections: (key, heading, which workloads).
SECTIONS = [("deflate", "Deflate and stored workloads", lambda wl: not wl.startswith("M")),
            ("methods", "Compression methods", lambda wl: wl.startswith("M")),
            # Kept by hand: no run writes it, every run keeps it.
            ("manual", "Threads and the fast path", lambda wl: False),
            ("pagecache", "Write calls and the page cache", lambda wl: False),
            # Written by recovery.py; kept here as it stands.
            ("recovery", "Recovery on damaged real archives", lambda wl: False)]

PY = "/usr/bin/python3"


class Tool:
    def __init__(self, key, label, kind, argv, verify=True, sized_only=False, group="extract"):
        self.key, self.label, self.kind = key, label, kind
        # "extract" rows write the files; "test" rows decode and check every entry, write
        # nothing, and are compared with each other.
        self.group = group
        self.argv = argv  # "{a}" stands for the archive's path
        self.verify = verify
        self.sized_only = sized_only  # needs sizes in the local headers

    def command(self, archive):
        return [archive if x == "{a}" else x for x in self.argv]


def seven_zip():
    """7-Zip's command: 7zz (Debian's 7zip), else p7zip's 7z."""
    return next((c for c in ("7zz", "7z") if shutil.which(c)), "7zz")


def tools(zipsieve, floors, with_recovery, candidates=()):
    t = [Tool("zs", "zipsieve d", "zipsieve", [zipsieve, "d", "{a}"])]
    if with_recovery:
        t.append(Tool("zsr", "zipsieve r", "zipsieve", [zipsieve, "r", "{a}"]))
    for name, path in candidates:
        t.append(Tool("zs:" + name, "zipsieve d (%s)" % name, "zipsieve", [path, "d", "{a}"]))
    t += [
        Tool("unzip", "unzip -q -o", "peer", ["unzip", "-q", "-o", "{a}"]),
        Tool("bsdtar", "bsdtar -xf", "peer", ["bsdtar", "-xf", "{a}"]),
        Tool("pyzip", "python3 -m zipfile -e", "peer", [PY, "-m", "zipfile", "-e", "{a}", "."]),
        Tool("7z", "%s x -y" % seven_zip(), "peer", [seven_zip(), "x", "-y", "{a}"]),
        Tool("f_inflate", "floor: inflate only", "floor", [floors, "inflate", "{a}"], verify=False),
        Tool("f_write", "floor: inflate + write", "floor", [floors, "write", "{a}"]),
        Tool("f_copy", "floor: raw copy, no inflate", "floor", [floors, "copy", "{a}"],
             verify=False, sized_only=True),
        Tool("zst", "zipsieve t", "zipsieve", [zipsieve, "t", "{a}"], verify=False,
             group="test"),
        Tool("unzip_t", "unzip -tq", "peer", ["unzip", "-tq", "{a}"], verify=False,
             group="test"),
        Tool("7z_t", "%s t" % seven_zip(), "peer", [seven_zip(), "t", "{a}"], verify=False,
             group="test"),
    ]
    return t


def workload_tools(base_tools, wl):
    """The rows a workload runs: no floor needing sizes on a streamed one, the floors named
    after the method's library on a method workload, and no decoding floor where no library
    decodes the method."""
    method = gen.workload_method(wl)
    out = []
    for t in base_tools:
        if t.sized_only and wl.endswith("s"):
            continue
        if method is not None and t.kind == "floor":
            lib = FLOOR_LIBRARY.get(method)
            if t.key in ("f_inflate", "f_write") and lib is None:
                continue
            t = copy.copy(t)
            t.label = {"f_inflate": "floor: %s, decode only" % lib,
                       "f_write": "floor: %s + write" % lib,
                       "f_copy": "floor: raw copy, no decoding"}.get(t.key, t.label)
        out.append(t)
    return out


# ---- running -----------------------------------------------------------------------------

def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def remove_tree(path):
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", "--", path], check=True)


def touch_free_memory(measure, work, share=0.75):
    """Touches `share` of the memory available, once, before anything is timed: a freshly
    started virtual machine provides each page on its first use, and charges whichever run
    comes first for it."""
    avail = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                avail = int(line.split()[1]) * 1024
    n = int(avail * share)
    t0 = time.time()
    os.makedirs(work, exist_ok=True)
    subprocess.run([measure, "-t", str(n), work, os.devnull, os.devnull, "true"],
                   capture_output=True, check=True)
    print("touched %.1f GiB of free memory in %.1f s" % (n / (1 << 30), time.time() - t0),
          flush=True)


def pretouch_bytes(expected):
    """What the runner touches before a run: the output's size and a margin, within what
    the machine has free."""
    out = sum(size for size, _ in expected.values())
    free = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemFree:"):
                free = int(line.split()[1]) * 1024
    return max(0, min(out + 256 * MIB, free - 2048 * MIB))


def run_once(measure, tool, archive, work, log_base, touch):
    remove_tree(work)
    os.makedirs(work)
    out = subprocess.run([measure, "-t", str(touch), work, log_base + ".out", log_base + ".err"]
                         + tool.command(archive), capture_output=True, text=True, check=True)
    wall, user, sys_, rss, status = out.stdout.split()
    return {"wall": float(wall), "cpu": float(user) + float(sys_), "sys": float(sys_),
            "rss_kib": int(rss), "status": int(status)}


def probe_recovery(measure, zipsieve, archive, work):
    """True when `zipsieve r` does something other than print the usage text and exit 255."""
    remove_tree(work)
    os.makedirs(work)
    err = os.path.join(work, "..", "probe.err")
    out = subprocess.run([measure, work, os.devnull, err, zipsieve, "r", archive],
                         capture_output=True, text=True, check=True)
    status = int(out.stdout.split()[4])
    with open(err, errors="replace") as f:
        usage = f.read().startswith("Usage:")
    remove_tree(work)
    return not (status == 255 and usage)


# ---- checking ----------------------------------------------------------------------------

def manifest(archive):
    files = {}
    with zipfile.ZipFile(archive) as zf:
        for info in zf.infolist():
            if not info.is_dir():
                files[info.filename] = (info.file_size, info.CRC)
    return files


def file_crc(path):
    crc, size = 0, 0
    with open(path, "rb") as f:
        while True:
            b = f.read(4 * MIB)
            if not b:
                return size, crc
            crc = zlib.crc32(b, crc)
            size += len(b)


def check_tree(root, expected):
    """'ok', or what is missing, wrong or extra in the tree below root."""
    got = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            got[rel] = file_crc(path) if os.path.isfile(path) and not os.path.islink(path) else None
    missing = [n for n in expected if n not in got]
    extra = [n for n in got if n not in expected]
    wrong = [n for n in expected if n in got and got[n] != expected[n]]
    if not (missing or extra or wrong):
        return "ok"
    parts = []
    for what, names in (("missing", missing), ("wrong", wrong), ("extra", extra)):
        if names:
            parts.append("%d %s" % (len(names), what))
    return "%s of %d files" % (", ".join(parts), len(expected))


def last_message(path, limit=3):
    """The last few distinct lines a tool printed, for the notes."""
    try:
        with open(path, errors="replace") as f:
            lines = [l.rstrip("\n") for l in f if l.strip()]
    except OSError:
        return ""
    return " / ".join(lines[-limit:])[:300]


# ---- the rounds --------------------------------------------------------------------------

def before_run(a, path, work):
    """The state a run starts in: the previous output deleted, the file system synced and the
    archive read back into the page cache (the default), or as the last run left it."""
    if a.no_sync:
        return
    remove_tree(work)
    os.sync()
    warm(path)


def after_run(a, work):
    if a.no_sync:
        remove_tree(work)
        os.sync()


def run_rounds(a, archives, all_tools, work, logs):
    data = {wl: {t.key: [] for t in ts} for wl, ts in all_tools.items()}
    checks, notes = {}, {}
    expected = {wl: manifest(path) for wl, (path, _) in archives.items()}
    rng = random.Random(a.seed)
    dropped = set()  # (workload, key) of peers that failed in the first round
    for r in range(a.rounds):
        t0 = time.time()
        for wl, (path, _) in archives.items():
            if a.no_sync:
                warm(path)
            order = [t for t in all_tools[wl] if (wl, t.key) not in dropped]
            rng.shuffle(order)  # no tool always runs first, or always after the same one
            for tool in order:
                base = os.path.join(logs, "%s-%s" % (wl, tool.key))
                before_run(a, path, work)
                touch = pretouch_bytes(expected[wl]) if a.no_sync else 0
                res = run_once(a.measure, tool, path, work, base, touch)
                if r == 0:
                    if tool.verify:
                        checks[(wl, tool.key)] = check_tree(work, expected[wl])
                    # unzip says what it skipped on its standard output.
                    notes[(wl, tool.key)] = last_message(base + ".err") or last_message(
                        base + ".out")
                    if tool.kind == "peer" and (res["status"] != 0 or
                                                checks.get((wl, tool.key), "ok") != "ok"):
                        dropped.add((wl, tool.key))
                data[wl][tool.key].append(res)
                after_run(a, work)
        print("round %d/%d done in %.0f s" % (r + 1, a.rounds, time.time() - t0), flush=True)
    return data, checks, notes


# ---- statistics --------------------------------------------------------------------------

def median_ratio(runs, base):
    return statistics.median(x["wall"] / y["wall"] for x, y in zip(runs, base))


def summarize(archives, all_tools, data, checks):
    rows = {}
    for wl in archives:
        ts = all_tools[wl]

        def sound(t):
            runs = data[wl][t.key]
            return checks.get((wl, t.key), "ok") == "ok" and all(x["status"] == 0 for x in runs)

        def median_wall(t):
            return statistics.median(x["wall"] for x in data[wl][t.key])

        # The fastest peer of each group: extractors against extractors, tests against tests.
        fastest_of = {}
        for group in {t.group for t in ts}:
            peers = [t for t in ts if t.kind == "peer" and t.group == group and sound(t)]
            fastest_of[group] = min(peers, key=median_wall, default=None)
        fastest = fastest_of.get("extract")
        floor = next((t for t in ts if t.key == "f_write" and sound(t)), None)
        wl_rows = []
        for t in ts:
            runs = data[wl][t.key]
            ok = sound(t)
            peer = fastest_of[t.group]
            wl_rows.append({
                "key": t.key, "label": t.label, "kind": t.kind,
                "median_s": statistics.median(x["wall"] for x in runs),
                "min_s": min(x["wall"] for x in runs), "max_s": max(x["wall"] for x in runs),
                "cpu_s": statistics.median(x["cpu"] for x in runs),
                "sys_s": statistics.median(x.get("sys", 0.0) for x in runs),
                "rss_mib": max(x["rss_kib"] for x in runs) / 1024,
                # A failed run is no measure of speed: no ratios for it.
                "vs_peer": median_ratio(runs, data[wl][peer.key]) if peer and ok else None,
                "vs_floor": median_ratio(runs, data[wl][floor.key])
                if floor and ok and t.group == "extract" else None,
                "group": t.group, "fastest": bool(peer) and peer.key == t.key,
                "status": sorted({x["status"] for x in runs}),
                "check": checks.get((wl, t.key), "not checked"),
                "failed": not ok,
                "runs": len(runs),
            })
        rows[wl] = {"fastest_peer": fastest.label if fastest else None,
                    "fastest_test": fastest_of["test"].label if fastest_of.get("test") else None,
                    "fastest_s": median_wall(fastest) if fastest else None,
                    "floor": floor.label if floor else None,
                    "floor_s": median_wall(floor) if floor else None,
                    "rows": wl_rows}
    return rows


# ---- reporting ---------------------------------------------------------------------------

def fmt_ratio(x):
    return "—" if x is None else "%.2f" % x


def fmt_mib(x):
    return "%.1f" % x if x < 10 else "%.0f" % x


def machine():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30)
    return "%s, %d cores, %.0f GiB RAM, Linux %s" % (cpu, os.cpu_count(), mem, platform.release())


def tool_versions():
    v = {}
    for key, cmd in (("unzip", ["unzip", "-v"]), ("bsdtar", ["bsdtar", "--version"]),
                     ("7z", [seven_zip()]), ("python", [PY, "--version"])):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout
            v[key] = next((l.strip() for l in out.splitlines() if l.strip()), "?")
        except (OSError, subprocess.SubprocessError):
            v[key] = "?"
    v["zlib (floors)"] = zlib.ZLIB_RUNTIME_VERSION
    return v


def outcome(r):
    """A row's output and exit status in one cell: "ok", or what went wrong."""
    status = ",".join(map(str, r["status"]))
    if not r["failed"]:
        return r["check"]
    return "failed: exit %s, output %s" % (status, r["check"])


def target_cells(wl, zs, ratios=TARGET_RATIO, rss=TARGET_RSS_MIB):
    base = wl.rstrip("s")  # a streamed variant has the targets of its workload
    ratio_t = ratios.get(base)
    rss_t = rss.get(base, DEFAULT_RSS_MIB)
    ok_ratio = zs["vs_peer"] is not None and ratio_t is not None and zs["vs_peer"] <= ratio_t
    ok_rss = zs["rss_mib"] <= rss_t
    verdict = "yes" if ok_ratio and ok_rss and not zs["failed"] else "no"
    return "—" if ratio_t is None else "≤ %.2f" % ratio_t, "≤ %d" % rss_t, verdict


def r_cell(wl, zsr):
    """zipsieve r's ratio, its peak RSS, and whether it meets its targets."""
    if zsr is None:
        return "not built"
    rt, mt, met = target_cells(wl, zsr, TARGET_RATIO_R, TARGET_RSS_MIB_R)
    if rt == "—":
        return "%s (%s MiB)" % (fmt_ratio(zsr["vs_peer"]), fmt_mib(zsr["rss_mib"]))
    return "%s (%s MiB; %s, %s: %s)" % (fmt_ratio(zsr["vs_peer"]), fmt_mib(zsr["rss_mib"]), rt, mt, met)


def row_of(s, key):
    return next((r for r in s["rows"] if r["key"] == key), None)


def summary_table(archives, summary):
    """zipsieve d per workload against its targets, and zipsieve r beside it when measured."""
    L = ["| workload | archive | zipsieve d s | fastest peer | × fastest peer | target "
         "| × floor | peak RSS MiB | target | output | met "
         "| zipsieve r: × fastest peer (peak RSS; targets: met) | zipsieve t: × fastest test |",
         "|---|---|---:|---|---:|---:|---:|---:|---:|---|---|---:|---:|"]
    for wl, (apath, desc) in archives.items():
        s = summary[wl]
        zs, zsr, zst = row_of(s, "zs"), row_of(s, "zsr"), row_of(s, "zst")
        rt, mt, met = target_cells(wl, zs)
        test = "not run" if zst is None else "%s (%s)" % (
            fmt_ratio(zst["vs_peer"]), s["fastest_test"] or "no peer")
        L.append("| %s | %s (%.0f MiB) | %.3f | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            wl, desc, os.path.getsize(apath) / MIB, zs["median_s"], s["fastest_peer"] or "—",
            fmt_ratio(zs["vs_peer"]), rt, fmt_ratio(zs["vs_floor"]), fmt_mib(zs["rss_mib"]), mt,
            outcome(zs), met, r_cell(wl, zsr), test))
    return L


def methods_table(archives, summary):
    """zipsieve d per compression method: against the fastest peer that reads the method and
    against the method's library floor."""
    L = ["| workload | method | archive MiB | zipsieve d s | fastest peer | peer s "
         "| × fastest peer | floor s | × floor | target | peak RSS MiB | output | met "
         "| zipsieve r: × floor |",
         "|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---|---|---:|"]
    for wl, (apath, _) in archives.items():
        s = summary[wl]
        m = gen.workload_method(wl)
        zs, zsr = row_of(s, "zs"), row_of(s, "zsr")
        lib = FLOOR_LIBRARY.get(m)
        if lib is None:
            floor_s, target, met = "no library floor", "—", "—"
        else:
            floor_s = "%.3f (%s)" % (s["floor_s"], lib) if s["floor_s"] is not None else "failed"
            target = "≤ %.2f" % TARGET_FLOOR_RATIO
            met = "yes" if zs["vs_floor"] is not None and zs["vs_floor"] <= TARGET_FLOOR_RATIO \
                else "no"
        zr = "not built" if zsr is None else fmt_ratio(zsr["vs_floor"])
        L.append("| %s | %s (%d) | %.1f | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            wl, gen.METHOD_NAMES.get(m, "?"), m, os.path.getsize(apath) / MIB,
            "%.3f" % zs["median_s"] if not zs["failed"] else "—",
            s["fastest_peer"] or "none reads it",
            "%.3f" % s["fastest_s"] if s["fastest_s"] is not None else "—",
            fmt_ratio(zs["vs_peer"]), floor_s, fmt_ratio(zs["vs_floor"]), target,
            fmt_mib(zs["rss_mib"]), outcome(zs), met, zr))
    return L


def update_readme(path, meta, archives, summary):
    """Puts the summaries between the README's results markers."""
    start, end = "<!-- results -->", "<!-- /results -->"
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return
    if start not in text or end not in text:
        return
    block = [start, "", "Full run of %s: %d rounds, zipsieve %s, on %s." % (
        meta["date"], meta["rounds"], meta["revision"], meta["machine"]), ""]
    for key, heading, belongs in SECTIONS:
        part = {wl: v for wl, v in archives.items() if belongs(wl)}
        if not part:
            continue
        if key == "methods":
            block += ["Compression methods:", ""] + methods_table(part, summary) + [""]
        else:
            block += summary_table(part, summary) + [""]
    block += [end]
    head, rest = text.split(start, 1)
    tail = rest.split(end, 1)[1]
    with open(path, "w") as f:
        f.write(head + "\n".join(block) + tail)


def tool_tables(archives, summary):
    """Every row of every workload: the sound ones by time, the failed ones after them."""
    L = []
    for wl, (apath, desc) in archives.items():
        s = summary[wl]
        L.append("")
        L.append("#### %s: %s" % (wl, desc))
        L.append("")
        L.append("| tool | median s | min–max s | CPU s | system s | × fastest peer | × floor "
                 "| peak RSS MiB | exit | output |")
        L.append("|---|---:|---:|---:|---:|---:|---:|---:|---|---|")
        # The extractors first, then the tests (which write nothing: their peers are the
        # other tests).
        order = sorted(s["rows"], key=lambda r: (r.get("group", "extract") != "extract",
                                                 r["failed"], r["median_s"]))
        for r in order:
            label = "**%s**" % r["label"] if r["kind"] == "zipsieve" else r["label"]
            if r.get("fastest"):
                label += " (fastest peer)" if r.get("group", "extract") == "extract" \
                    else " (fastest test)"
            if r["failed"]:
                times = "failed | — | — | —"
            else:
                times = "%.3f | %.3f–%.3f | %.3f | %.3f" % (
                    r["median_s"], r["min_s"], r["max_s"], r["cpu_s"], r.get("sys_s", 0.0))
            L.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                label, times, fmt_ratio(r["vs_peer"]), fmt_ratio(r["vs_floor"]),
                fmt_mib(r["rss_mib"]), ",".join(map(str, r["status"])), r["check"]))
    return L


def section_notes(key, meta, archives, summary, notes):
    L = []
    if not meta["recovery"]:
        L.append("- `zipsieve r`: not measured; the binary prints the usage text and exits 255 "
                 "(the mode is not built yet).")
    for wl in archives:
        for row in summary[wl]["rows"]:
            if row["kind"] == "zipsieve" and row["failed"]:
                L.append("- %s on %s: exit %s, output %s; its last messages: `%s`" % (
                    row["label"], wl, ",".join(map(str, row["status"])), row["check"],
                    notes.get((wl, row["key"]), "") or "(none)"))
    for wl in archives:
        for r in summary[wl]["rows"]:
            if r["kind"] == "peer" and r["failed"]:
                msg = notes.get((wl, r["key"]), "")
                L.append("- %s on %s: exit %s, output %s: failed, left out of the fastest peer "
                         "and not run after the first round%s." % (
                             r["label"], wl, ",".join(map(str, r["status"])), r["check"],
                             "; it said `%s`" % msg if msg else ""))
    if key == "methods":
        L.append("- Each method's floor (bench/floors.cpp) decodes the entries with the "
                 "method's own library through its streaming interface, as that library's "
                 "tools do: libbz2; liblzma's raw LZMA1 decoder after the 9-byte ZIP LZMA "
                 "header; libzstd's streaming decoder; liblzma's .xz stream decoder, which "
                 "checks the stream's CRC-64 as xz does. It reads the archive through a 4 MiB "
                 "buffer and writes 256 KiB at a time, and computes no CRC-32. No library "
                 "decodes Deflate64: that row has no floor.")
    else:
        L.append("- The floors (bench/floors.cpp) walk the same local headers with raw inflate "
                 "(no checksum), a 4 MiB read buffer and 256 KiB writes, each directory made "
                 "once; the raw-copy floor writes every entry's data bytes as they are, so it "
                 "is the cost of reading the archive and writing that many bytes, and is "
                 "skipped where the local headers carry no sizes.")
    return L


def section_text(key, heading, meta, archives, summary, notes, chart_name):
    L = ["<!-- section:%s -->" % key, "## %s" % heading, ""]
    L.append("%s run of %s: %d rounds, seed %d." % (meta["mode"].capitalize(), meta["date"],
                                                  meta["rounds"], meta["seed"]))
    L.append("Machine: %s. zipsieve: `%s` (%s)." % (meta["machine"], meta["zipsieve"],
                                                  meta["revision"]))
    L.append("Peers: %s." % "; ".join("%s" % v for v in meta["versions"].values()))
    L.append("Runs: %s." % meta["state"])
    L.append("")
    if key == "methods":
        L.append("Each workload holds the same 20 files under one compression method. Times "
                 "are medians over the rounds; ratios are medians of the per-round ratios (the "
                 "tool's time over that of the fastest peer that extracted the method "
                 "correctly, or over the method's library floor, decode + write, in the same "
                 "round); peak RSS is the highest ru_maxrss of the child over the rounds.")
    else:
        L.append("Times are medians over the rounds; ratios are medians of the per-round ratios "
                 "(the tool's time over the fastest peer's, or over the inflate + write floor's, "
                 "in the same round); peak RSS is the highest ru_maxrss of the child over the "
                 "rounds.")
    L.append("")
    L.append("### Summary: zipsieve d")
    L.append("")
    L += methods_table(archives, summary) if key == "methods" else summary_table(archives, summary)
    L.append("")
    if chart_name:
        L.append("![chart](%s)" % chart_name)
        L.append("")
    L.append("### Every tool")
    L += tool_tables(archives, summary)
    L.append("")
    L.append("### Notes")
    L.append("")
    L += section_notes(key, meta, archives, summary, notes)
    L.append("<!-- /section:%s -->" % key)
    return "\n".join(L)


def write_results(path, sections):
    """Writes the results file with these sections ({key: text}) in place of their old text;
    the sections this run did not make are kept as the file has them."""
    old = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    parts = []
    for key, _, _ in SECTIONS:
        if key in sections:
            parts.append(sections[key])
            continue
        start, end = "<!-- section:%s -->" % key, "<!-- /section:%s -->" % key
        if start in old and end in old:
            parts.append(start + old.split(start, 1)[1].split(end, 1)[0] + end)
    with open(path, "w") as f:
        f.write("# zipsieve benchmark results\n\n" + "\n\n".join(parts) + "\n")


COLORS = {"zipsieve": "#c0392b", "peer": "#2e86c1", "floor": "#95a5a6"}
TEST_COLORS = {"zipsieve": "#f1948a", "peer": "#85c1e9"}


def write_chart(path, key, archives, summary):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no chart (apt-get install -y python3-matplotlib)",
              file=sys.stderr)
        return False
    names = list(archives)
    cols = 4
    nrows = (len(names) + 1 + cols - 1) // cols
    fig, axes = plt.subplots(nrows, cols, figsize=(5.2 * cols, 3.6 * nrows))
    axes = list(axes.flat)
    for ax, wl in zip(axes, names):
        rows = sorted(summary[wl]["rows"], key=lambda r: (not r["failed"], -r["median_s"]))
        y = range(len(rows))
        ax.barh(y, [0 if r["failed"] else r["median_s"] for r in rows],
                color=[(TEST_COLORS if r.get("group") == "test" else COLORS)[r["kind"]]
                       for r in rows])
        for i, r in enumerate(rows):
            if r["failed"]:
                text = "FAILED: exit %s, %s" % (",".join(map(str, r["status"])), r["check"])
                at = 0
            else:
                text = "%.2fs  %s×  %sMiB" % (r["median_s"], fmt_ratio(r["vs_peer"]),
                                             fmt_mib(r["rss_mib"]))
                at = r["median_s"]
            ax.text(at, i, " " + text, va="center", fontsize=7,
                    color="#b03a2e" if r["failed"] else "black")
        ax.set_yticks(list(y))
        ax.set_yticklabels([r["label"] for r in rows], fontsize=7)
        ax.set_xlim(0, max([r["median_s"] for r in rows if not r["failed"]] + [0.01]) * 1.9)
        ax.set_title("%s: %s" % (wl, archives[wl][1]), fontsize=8)
        ax.tick_params(axis="x", labelsize=7)
        ax.set_xlabel("median wall s (label: × fastest peer, peak RSS)", fontsize=7)
    # Last panel: zipsieve's ratios against its targets.
    ax = axes[len(names)]
    if key == "methods":
        shown = names
        first, first_label = "vs_floor", "zipsieve d / library floor"
        second, second_label = "vs_peer", "zipsieve d / fastest peer"
        targets = [TARGET_FLOOR_RATIO if FLOOR_LIBRARY.get(gen.workload_method(wl)) else None
                   for wl in shown]
        target_label = "target (× floor)"
        title = "zipsieve: ratio to the library floor and to the fastest peer"
    else:
        shown = [wl for wl in names if wl in TARGET_RATIO]
        first, first_label = "vs_peer", "zipsieve d / fastest peer"
        second, second_label = "vs_peer", "zipsieve r / fastest peer"
        targets = [TARGET_RATIO[wl] for wl in shown]
        target_label = "target (d)"
        title = "zipsieve: ratio to the fastest peer, sized workloads"

    def ratios(row_key, field):
        rows = [row_of(summary[wl], row_key) for wl in shown]
        return [r[field] or 0 for r in rows] if all(rows) else None

    x = list(range(len(shown)))
    d = ratios("zs", first)
    r = ratios("zs", second) if key == "methods" else ratios("zsr", second)
    width = 0.4 if r else 0.8
    ax.bar([i - (width / 2 if r else 0) for i in x], d, width, color=COLORS["zipsieve"],
           label=first_label)
    if r:
        ax.bar([i + width / 2 for i in x], r, width, color="#e59866", label=second_label)
    tx = [i for i, t in zip(x, targets) if t is not None]
    ax.scatter(tx, [t for t in targets if t is not None], marker="_", s=600,
               color="black", label=target_label, zorder=3)
    ax.axhline(1.0, color="#7f8c8d", lw=0.8, ls=":")
    ax.set_xticks(x)
    ax.set_xticklabels(shown, fontsize=8)
    ax.set_title(title, fontsize=8)
    ax.set_ylim(0, max(d + (r or []) + [1.0]) * 1.4)
    ax.legend(fontsize=7, loc="upper left", ncol=2)
    for ax in axes[len(names) + 1:]:
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# ---- main --------------------------------------------------------------------------------

def revision():
    try:
        head = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", HERE, "status", "--porcelain", "--", "../src"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return head + ("+uncommitted src" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zipsieve", required=True)
    ap.add_argument("--floors", required=True)
    ap.add_argument("--measure", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--only", default="", help="comma-separated workloads, e.g. W1,W2")
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    ap.add_argument("--results", help="markdown file (default: bench/results.md, quick: "
                    "bench/out/quick/results.md); the chart and JSON go beside it")
    ap.add_argument("--revision", default=None, help="what zipsieve was built from")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                    help="time another zipsieve binary beside the first, as 'zipsieve d (NAME)'")
    ap.add_argument("--tools", default="", help="only these rows, by key (zs, zsr, zs:NAME, "
                    "unzip, bsdtar, pyzip, 7z, f_inflate, f_write, f_copy, zst, unzip_t, "
                    "7z_t)")
    ap.add_argument("--no-sync", action="store_true",
                    help="runs back to back: no sync and no fresh read of the archive before "
                    "each run (memory touched before each run, the output removed after it)")
    a = ap.parse_args()
    a.rounds = a.rounds or (3 if a.quick else 5)
    if a.results is None:
        a.results = (os.path.join(a.out, "quick", "results.md") if a.quick
                     else os.path.join(HERE, "results.md"))
    a.zipsieve, a.floors, a.measure = (os.path.abspath(p) for p in (a.zipsieve, a.floors, a.measure))
    only = set(a.only.split(",")) if a.only else None

    started = time.time()
    archives = gen.ensure(os.path.join(a.out, "archives"), a.seed, a.quick, only)
    work = os.path.join(a.out, "x", "run")
    logs = os.path.join(a.out, "logs", "quick" if a.quick else "full")
    os.makedirs(logs, exist_ok=True)
    os.makedirs(os.path.dirname(a.results), exist_ok=True)

    first = next(iter(archives.values()))[0]
    recovery = probe_recovery(a.measure, a.zipsieve, first, work)
    candidates = [(c.split("=", 1)[0], os.path.abspath(c.split("=", 1)[1])) for c in a.also]
    base_tools = tools(a.zipsieve, a.floors, recovery, candidates)
    if a.tools:
        keep = set(a.tools.split(","))
        base_tools = [t for t in base_tools
                      if t.key in keep or t.key == "zs" or t.key.startswith("zs:")]
    all_tools = {wl: workload_tools(base_tools, wl) for wl in archives}

    touch_free_memory(a.measure, work)
    print("%d workloads, %d rounds; zipsieve r %s" % (
        len(archives), a.rounds, "measured" if recovery else "not built yet: row skipped"),
        flush=True)
    data, checks, notes = run_rounds(a, archives, all_tools, work, logs)
    remove_tree(os.path.dirname(work))
    summary = summarize(archives, all_tools, data, checks)

    meta = {"mode": "quick" if a.quick else "full", "rounds": a.rounds, "seed": a.seed,
            "date": time.strftime("%Y-%m-%d %H:%M %Z"), "machine": machine(),
            "zipsieve": a.zipsieve, "revision": a.revision or revision(),
            "versions": tool_versions(), "recovery": recovery,
            "state": "back to back (--no-sync)" if a.no_sync else
            "each run after the previous output was deleted, a sync and a fresh read of the "
            "archive into the page cache",
            "elapsed_s": round(time.time() - started, 1)}
    stem = os.path.splitext(a.results)[0]
    default = os.path.abspath(a.results) in (os.path.join(HERE, "results.md"),
                                             os.path.join(a.out, "quick", "results.md"))
    run_name = meta["mode"] + ("-" + "-".join(sorted(only)) if only else "")
    raw = os.path.join(a.out, "results-%s.json" % run_name) if default else stem + ".json"
    with open(raw, "w") as f:
        json.dump({"meta": meta, "archives": {k: {"path": v[0], "description": v[1],
                                                  "bytes": os.path.getsize(v[0])}
                                              for k, v in archives.items()},
                   "summary": summary, "runs": data,
                   "notes": {"%s/%s" % k: v for k, v in notes.items()}}, f, indent=1)
    sections = {}
    for key, heading, belongs in SECTIONS:
        part = {wl: v for wl, v in archives.items() if belongs(wl)}
        if not part:
            continue
        chart = stem + (".png" if key == "deflate" else "-%s.png" % key)
        drawn = write_chart(chart, key, part, summary)
        sections[key] = section_text(key, heading, meta, part, summary, notes,
                                     os.path.basename(chart) if drawn else None)
    write_results(a.results, sections)
    if os.path.abspath(a.results) == os.path.join(HERE, "results.md") and not only and not a.also \
            and not a.tools:
        update_readme(os.path.join(HERE, "README.md"), meta, archives, summary)
    print("wrote %s (%.0f s in all)" % (a.results, time.time() - started))


if __name__ == "__main__":
    main()
