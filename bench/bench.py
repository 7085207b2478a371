"""bench.py - times zipsieve against other extractors and against floors, round by round,
on the archives gen.py makes, and writes the results as a markdown table, a chart and JSON.

Building the binaries and installing the peers is run.sh's; making the archives is gen.py's.
Every run goes into a fresh empty directory on the archives' filesystem, with the archive
read once just before so that it is in the page cache; the directory is removed and the
filesystem synced after each run, so no run pays for another's writeback. Each tool's output
is checked once per workload against the archive's central directory (names, sizes, CRC-32).
"""

import argparse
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
TARGET_RATIO = {"W1": 1.00, "W2": 0.60, "W3": 0.75, "W4": 1.00, "W5": 0.95}
TARGET_RSS_MIB = {"W2": 4}
DEFAULT_RSS_MIB = 70

PY = "/usr/bin/python3"


class Tool:
    def __init__(self, key, label, kind, argv, verify=True, sized_only=False):
        self.key, self.label, self.kind = key, label, kind
        self.argv = argv  # "{a}" stands for the archive's path
        self.verify = verify
        self.sized_only = sized_only  # needs sizes in the local headers

    def command(self, archive):
        return [archive if x == "{a}" else x for x in self.argv]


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
        Tool("7z", "7z x -y", "peer", ["7z", "x", "-y", "{a}"]),
        Tool("f_inflate", "floor: inflate only", "floor", [floors, "inflate", "{a}"], verify=False),
        Tool("f_write", "floor: inflate + write", "floor", [floors, "write", "{a}"]),
        Tool("f_copy", "floor: raw copy, no inflate", "floor", [floors, "copy", "{a}"],
             verify=False, sized_only=True),
    ]
    return t


# ---- running -----------------------------------------------------------------------------

def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def remove_tree(path):
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", "--", path], check=True)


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
    return {"wall": float(wall), "cpu": float(user) + float(sys_), "rss_kib": int(rss),
            "status": int(status)}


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

def run_rounds(a, archives, all_tools, work, logs):
    data = {wl: {t.key: [] for t in ts} for wl, ts in all_tools.items()}
    checks, notes = {}, {}
    expected = {wl: manifest(path) for wl, (path, _) in archives.items()}
    rng = random.Random(a.seed)
    for r in range(a.rounds):
        t0 = time.time()
        for wl, (path, _) in archives.items():
            warm(path)
            order = list(all_tools[wl])
            rng.shuffle(order)  # no tool always runs first, or always after the same one
            for tool in order:
                base = os.path.join(logs, "%s-%s" % (wl, tool.key))
                res = run_once(a.measure, tool, path, work, base, pretouch_bytes(expected[wl]))
                if r == 0:
                    if tool.verify:
                        checks[(wl, tool.key)] = check_tree(work, expected[wl])
                    notes[(wl, tool.key)] = last_message(base + ".err")
                data[wl][tool.key].append(res)
                remove_tree(work)
                os.sync()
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

        peers = [t for t in ts if t.kind == "peer" and sound(t)]
        fastest = min(peers, key=lambda t: statistics.median(x["wall"] for x in data[wl][t.key]),
                      default=None)
        floor = next((t for t in ts if t.key == "f_write" and sound(t)), None)
        wl_rows = []
        for t in ts:
            runs = data[wl][t.key]
            wl_rows.append({
                "key": t.key, "label": t.label, "kind": t.kind,
                "median_s": statistics.median(x["wall"] for x in runs),
                "min_s": min(x["wall"] for x in runs), "max_s": max(x["wall"] for x in runs),
                "cpu_s": statistics.median(x["cpu"] for x in runs),
                "rss_mib": max(x["rss_kib"] for x in runs) / 1024,
                "vs_peer": median_ratio(runs, data[wl][fastest.key]) if fastest else None,
                "vs_floor": median_ratio(runs, data[wl][floor.key]) if floor else None,
                "status": sorted({x["status"] for x in runs}),
                "check": checks.get((wl, t.key), "not checked"),
            })
        rows[wl] = {"fastest_peer": fastest.label if fastest else None, "rows": wl_rows}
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
                     ("7z", ["7z"]), ("python", [PY, "--version"])):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout
            v[key] = next((l.strip() for l in out.splitlines() if l.strip()), "?")
        except (OSError, subprocess.SubprocessError):
            v[key] = "?"
    v["zlib (floors)"] = zlib.ZLIB_RUNTIME_VERSION
    return v


def target_cells(wl, zs):
    base = wl.rstrip("s")
    if wl != base:
        return "—", "—", ""
    ratio_t = TARGET_RATIO.get(base)
    rss_t = TARGET_RSS_MIB.get(base, DEFAULT_RSS_MIB)
    ok_ratio = zs["vs_peer"] is not None and ratio_t is not None and zs["vs_peer"] <= ratio_t
    ok_rss = zs["rss_mib"] <= rss_t
    verdict = "yes" if ok_ratio and ok_rss and zs["check"] == "ok" else "no"
    return "≤ %.2f" % ratio_t, "≤ %d" % rss_t, verdict


def summary_table(archives, summary):
    """zipsieve d per workload against its targets, and zipsieve r beside it when measured."""
    L = ["| workload | archive | zipsieve d s | fastest peer | × fastest peer | target "
         "| × floor | peak RSS MiB | target | output | met | zipsieve r: × fastest peer |",
         "|---|---|---:|---|---:|---:|---:|---:|---:|---|---|---:|"]
    for wl, (apath, desc) in archives.items():
        s = summary[wl]
        zs = next(r for r in s["rows"] if r["key"] == "zs")
        zsr = next((r for r in s["rows"] if r["key"] == "zsr"), None)
        rt, mt, met = target_cells(wl, zs)
        L.append("| %s | %s (%.0f MiB) | %.3f | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            wl, desc, os.path.getsize(apath) / MIB, zs["median_s"], s["fastest_peer"] or "—",
            fmt_ratio(zs["vs_peer"]), rt, fmt_ratio(zs["vs_floor"]), fmt_mib(zs["rss_mib"]), mt,
            zs["check"], met, fmt_ratio(zsr["vs_peer"]) if zsr else "not built"))
    return L


def update_readme(path, meta, archives, summary):
    """Puts the summary between the README's results markers."""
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
    block += summary_table(archives, summary)
    block += ["", end]
    head, rest = text.split(start, 1)
    tail = rest.split(end, 1)[1]
    with open(path, "w") as f:
        f.write(head + "\n".join(block) + tail)


def write_markdown(path, meta, archives, summary, notes, chart_name):
    L = []
    L.append("# zipsieve benchmark results")
    L.append("")
    L.append("%s mode, %d rounds, seed %d, %s." % (meta["mode"], meta["rounds"], meta["seed"],
                                                  meta["date"]))
    L.append("Machine: %s. zipsieve: `%s` (%s)." % (meta["machine"], meta["zipsieve"],
                                                  meta["revision"]))
    L.append("Peers: %s." % "; ".join("%s" % v for v in meta["versions"].values()))
    L.append("")
    L.append("Times are medians over the rounds; ratios are medians of the per-round ratios "
             "(the tool's time over the fastest peer's, or over the inflate + write floor's, in "
             "the same round); peak RSS is the highest ru_maxrss of the child over the rounds.")
    L.append("")
    L.append("## Summary: zipsieve d")
    L.append("")
    L += summary_table(archives, summary)
    L.append("")
    L.append("![chart](%s)" % chart_name)
    L.append("")
    L.append("## Every tool")
    for wl, (apath, desc) in archives.items():
        s = summary[wl]
        L.append("")
        L.append("### %s: %s" % (wl, desc))
        L.append("")
        L.append("| tool | median s | min–max s | CPU s | × fastest peer | × floor "
                 "| peak RSS MiB | exit | output |")
        L.append("|---|---:|---:|---:|---:|---:|---:|---|---|")
        for r in sorted(s["rows"], key=lambda r: r["median_s"]):
            label = "**%s**" % r["label"] if r["kind"] == "zipsieve" else r["label"]
            if r["label"] == s["fastest_peer"]:
                label += " (fastest peer)"
            L.append("| %s | %.3f | %.3f–%.3f | %.3f | %s | %s | %s | %s | %s |" % (
                label, r["median_s"], r["min_s"], r["max_s"], r["cpu_s"], fmt_ratio(r["vs_peer"]),
                fmt_ratio(r["vs_floor"]), fmt_mib(r["rss_mib"]),
                ",".join(map(str, r["status"])), r["check"]))
    L.append("")
    L.append("## Notes")
    L.append("")
    if not meta["recovery"]:
        L.append("- `zipsieve r`: not measured; the binary prints the usage text and exits 255 "
                 "(the mode is not built yet).")
    for wl in archives:
        for row in summary[wl]["rows"]:
            if row["kind"] == "zipsieve" and row["check"] != "ok":
                L.append("- %s on %s: output %s; its last messages: `%s`" % (
                    row["label"], wl, row["check"], notes.get((wl, row["key"]), "") or "(none)"))
    for wl in archives:
        for r in summary[wl]["rows"]:
            if r["kind"] == "peer" and (r["check"] != "ok" or r["status"] != [0]):
                L.append("- %s on %s: exit %s, output %s (left out of the fastest peer)." % (
                    r["label"], wl, ",".join(map(str, r["status"])), r["check"]))
    L.append("- The floors (bench/floors.cpp) walk the same local headers with raw inflate "
             "(no checksum), a 4 MiB read buffer and 256 KiB writes, each directory made once; "
             "the raw-copy floor writes every entry's data bytes as they are, so it is the cost "
             "of reading the archive and writing that many bytes, and is skipped where the local "
             "headers carry no sizes.")
    with open(path, "w") as f:
        f.write("\n".join(L) + "\n")


COLORS = {"zipsieve": "#c0392b", "peer": "#2e86c1", "floor": "#95a5a6"}


def write_chart(path, archives, summary):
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
        rows = sorted(summary[wl]["rows"], key=lambda r: -r["median_s"])
        y = range(len(rows))
        ax.barh(y, [r["median_s"] for r in rows], color=[COLORS[r["kind"]] for r in rows],
                hatch=None)
        for i, r in enumerate(rows):
            bad = r["check"] not in ("ok", "not checked") or r["status"] != [0]
            text = "%.2fs  %s×  %sMiB" % (r["median_s"], fmt_ratio(r["vs_peer"]),
                                         fmt_mib(r["rss_mib"]))
            if bad:
                text += "  WRONG OUTPUT"
            ax.text(r["median_s"], i, " " + text, va="center", fontsize=7,
                    color="#b03a2e" if bad else "black")
        ax.set_yticks(list(y))
        ax.set_yticklabels([r["label"] for r in rows], fontsize=7)
        ax.set_xlim(0, max(r["median_s"] for r in rows) * 1.9)
        ax.set_title("%s: %s" % (wl, archives[wl][1]), fontsize=8)
        ax.tick_params(axis="x", labelsize=7)
        ax.set_xlabel("median wall s (label: × fastest peer, peak RSS)", fontsize=7)
    # Last panel: zipsieve's ratio against its targets.
    ax = axes[len(names)]
    sized = [wl for wl in names if wl in TARGET_RATIO]
    def ratios(key):
        rows = [next((r for r in summary[wl]["rows"] if r["key"] == key), None) for wl in sized]
        return [r["vs_peer"] or 0 for r in rows] if all(rows) else None

    x = list(range(len(sized)))
    d, r = ratios("zs"), ratios("zsr")
    width = 0.4 if r else 0.8
    ax.bar([i - (width / 2 if r else 0) for i in x], d, width, color=COLORS["zipsieve"],
           label="zipsieve d / fastest peer")
    if r:
        ax.bar([i + width / 2 for i in x], r, width, color="#e59866",
               label="zipsieve r / fastest peer")
    ax.scatter(x, [TARGET_RATIO[wl] for wl in sized], marker="_", s=600,
               color="black", label="target (d)", zorder=3)
    ax.axhline(1.0, color="#7f8c8d", lw=0.8, ls=":")
    ax.set_xticks(range(len(sized)))
    ax.set_xticklabels(sized, fontsize=8)
    ax.set_title("zipsieve: ratio to the fastest peer, sized workloads", fontsize=8)
    ax.set_ylim(0, max(d + (r or []) + [1.0]) * 1.4)
    ax.legend(fontsize=7, loc="upper left", ncol=2)
    for ax in axes[len(names) + 1:]:
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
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
                    "unzip, bsdtar, pyzip, 7z, f_inflate, f_write, f_copy)")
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
        base_tools = [t for t in base_tools if t.key in keep or t.key.startswith("zs")]
    all_tools = {}
    for wl, (path, _) in archives.items():
        streamed = wl.endswith("s")
        all_tools[wl] = [t for t in base_tools if not (t.sized_only and streamed)]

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
            "elapsed_s": round(time.time() - started, 1)}
    stem = os.path.splitext(a.results)[0]
    chart = stem + ".png"
    default = os.path.abspath(a.results) in (os.path.join(HERE, "results.md"),
                                             os.path.join(a.out, "quick", "results.md"))
    raw = os.path.join(a.out, "results-%s.json" % meta["mode"]) if default else stem + ".json"
    with open(raw, "w") as f:
        json.dump({"meta": meta, "archives": {k: {"path": v[0], "description": v[1],
                                                  "bytes": os.path.getsize(v[0])}
                                              for k, v in archives.items()},
                   "summary": summary, "runs": data,
                   "notes": {"%s/%s" % k: v for k, v in notes.items()}}, f, indent=1)
    write_chart(chart, archives, summary)
    write_markdown(a.results, meta, archives, summary, notes, os.path.basename(chart))
    if os.path.abspath(a.results) == os.path.join(HERE, "results.md") and not only and not a.also \
            and not a.tools:
        update_readme(os.path.join(HERE, "README.md"), meta, archives, summary)
    print("wrote %s (%.0f s in all)" % (a.results, time.time() - started))


if __name__ == "__main__":
    main()
