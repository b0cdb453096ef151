#!/usr/bin/env python3
"""Turns the results folder of bench/run.sh (hyperfine JSON per command and round, the peak
memory, the Google Benchmark JSON, the machine facts) into docs/benchmarks.md."""
import glob
import json
import os
import statistics
import sys


def fmt_time(seconds):
    if seconds is None:
        return "n/a"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.0f} µs"
    if seconds < 1:
        ms = seconds * 1e3
        return f"{ms:.3g} ms" if ms >= 100 else f"{ms:.2f} ms" if ms < 10 else f"{ms:.1f} ms"
    return f"{seconds:.2f} s"


def load_hyperfine(res):
    """Every command's runs over all its rounds: times, CPU (user + system) per run, command."""
    out = {}

    def round_of(path):
        parts = os.path.basename(path).rsplit(".", 2)
        return (parts[0], int(parts[1]) if parts[1].isdigit() else 0)

    for path in sorted(glob.glob(os.path.join(res, "*.json")), key=round_of):
        base = os.path.basename(path)
        if base.endswith("_bench.json"):
            continue
        name = base.rsplit(".", 2)[0]
        try:
            with open(path) as f:
                result = json.load(f)["results"][0]
        except (ValueError, KeyError, IndexError):
            # hyperfine leaves an empty file behind a command that failed: its row stays empty.
            print(f"report.py: no timings in {base}", file=sys.stderr)
            continue
        entry = out.setdefault(name, {"times": [], "cpu": [], "command": result["command"], "rounds": 0,
                                      "round_medians": []})
        entry["times"] += result["times"]
        entry["round_medians"].append(statistics.median(result["times"]))
        entry["cpu"] += [(result["user"] + result["system"])] * len(result["times"])
        entry["rounds"] += 1
        cmd_path = os.path.join(res, name + ".cmd")
        if os.path.exists(cmd_path):
            with open(cmd_path) as f:
                entry["command"] = f.read().strip()
    for entry in out.values():
        entry["median"] = statistics.median(entry["times"])
        entry["cpu_mean"] = statistics.mean(entry["cpu"])
    return out


def load_gbench(res):
    """Median real and CPU time in seconds per benchmark (the single run without repetitions)."""
    out = {}
    for path in glob.glob(os.path.join(res, "*_bench.json")):
        with open(path) as f:
            data = json.load(f)
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
        for b in data["benchmarks"]:
            name = b.get("run_name", b["name"])
            kind = b.get("aggregate_name", "")
            if kind not in ("", "median"):
                continue
            if kind == "" and name in out:
                continue
            unit = scale[b.get("time_unit", "ns")]
            out[name] = {
                "real": b["real_time"] * unit,
                "cpu": b["cpu_time"] * unit,
                "reps": b.get("repetitions", 1),
                "bytes_per_second": b.get("bytes_per_second"),
                "items_per_second": b.get("items_per_second"),
                "peak_rss_MiB": b.get("peak_rss_MiB"),
            }
    return out


def load_machine(res):
    facts = {}
    with open(os.path.join(res, "machine.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            facts[key] = value
    return facts


# (work, figure, comparison label, comparison, target ratio or None, target text)
ROWS = [
    ("meta of the 500,000-entry DAT", "meta_dat", "`unzip -Z1` of the stored ZIP of the same entries", "unzip_z1",
     1.0, "no slower (≤ 1)"),
    ("list of the 500,000-entry DAT to /dev/null", "list_dat", "`zipinfo` of the ZIP to /dev/null", "zipinfo",
     0.5, "at most half (≤ 0.5)"),
    ("meta of the 500,000-entry DAT, nodes spread over the file", "meta_dat_spread",
     "`unzip -Z1` of the stored ZIP of the same entries", "unzip_z1", 1.0, "no slower (≤ 1)"),
    ("list of the 500,000-entry DAT, nodes spread over the file, to /dev/null", "list_dat_spread",
     "`zipinfo` of the ZIP to /dev/null", "zipinfo", 0.5, "at most half (≤ 0.5)"),
    ("meta of the 500,000-entry DAT of small scattered blocks", "meta_dat_scattered",
     "`unzip -Z1` of the stored ZIP of the same entries", "unzip_z1", 0.5, "at most half (≤ 0.5)"),
    ("list of the 500,000-entry DAT of small scattered blocks, to /dev/null", "list_dat_scattered",
     "`zipinfo` of the ZIP to /dev/null", "zipinfo", 0.4, "at most 0.4 (≤ 0.4)"),
    ("meta of the DAT of small scattered blocks", "meta_dat_scattered", "meta of the compact layout", "meta_dat",
     1.5, "within 1.5x (≤ 1.5)"),
    ("list of the DAT of small scattered blocks, to /dev/null", "list_dat_scattered", "list of the compact layout",
     "list_dat", 1.5, "within 1.5x (≤ 1.5)"),
    ("info of one entry in the 1,000,000-entry archive", "info_qma", "`dat-tool --version`", "version",
     1.5, "within 1.5x (≤ 1.5)"),
    ("info of one entry in a DAT of the same 1,000,000 entries", "info_dat_1m", "info in the archive", "info_qma",
     None, "(reported)"),
    ("list of the 1,000,000-entry archive to /dev/null", "list_qma", "", None, None, "(absolute)"),
    ("meta of the 1,000,000-entry archive", "meta_qma", "", None, None, "(absolute)"),
    ("list --json (JSON Lines) of the 1,000,000-entry archive to /dev/null", "list_json_qma",
     "list (text) of the same archive", "list_qma", 1.5, "within 1.5x (≤ 1.5)"),
    ("every entry of the 1,000,000-entry archive walked in Python, sizes summed (`bench/sum_sizes.py`)",
     "py_sum_qma", "list of the same archive to /dev/null", "list_qma", 2.0, "at most 2x (≤ 2)"),
    ("export of a 64 MiB compressed archive entry over an existing file", "export_64m",
     "`zstd -d -f` of the same frame over an existing file", "zstd_d", 1.05, "within 1.05x (≤ 1.05)"),
    ("export of a 64 MiB compressed archive entry into a new path", "export_64m_new",
     "`zstd -d` of the same frame into a new path", "zstd_d_new", 1.0, "no slower (≤ 1)"),
    ("qma-pack -c of the 1 GiB folder (100,000 files), all CPUs", "pack_c",
     "`tar -cf - DIR \\| zstd -3 -T1 -o x.tar.zst`", "tar_zstd", 0.6, "at most 0.6x (≤ 0.6)"),
    ("qma-pack -c of the 1 GiB folder, all CPUs", "pack_c",
     "`tar -cf - DIR \\| zstd -3 -T0 -o x.tar.zst` (zstd on every core)", "tar_zstd_t0", 1.0, "no slower (≤ 1)"),
    ("qma-pack -c -j 1 of the 1 GiB folder", "pack_c_j1",
     "`tar -cf - DIR \\| zstd -3 -T1 -o x.tar.zst`", "tar_zstd", None, "(reported)"),
    ("qma-pack -c of the 1 GiB folder to tmpfs, all CPUs", "pack_c_shm",
     "`tar -cf - DIR \\| zstd -3 -T1` to tmpfs", "tar_zstd_shm", 0.6, "at most 0.6x (≤ 0.6)"),
    ("qma-pack -c -j 1 of the 1 GiB folder to tmpfs", "pack_c_j1_shm",
     "the same on all CPUs", "pack_c_shm", None, "(reported)"),
    ("qma-pack (no compression) of the 1 GiB folder, all CPUs", "pack", "`tar -cf x.tar DIR`", "tar", 1.0,
     "no slower (≤ 1)"),
    ("qma-pack -j 1 (no compression) of the 1 GiB folder", "pack_j1", "`tar -cf x.tar DIR`", "tar", 1.0,
     "no slower (≤ 1)"),
    ("spell-export of the 10,000-spell table to a file", "spell_export",
     "`python3 -m json.tool` on the tool's own output", "json_tool", 0.5, "well under (≤ 0.5)"),
    ("weenie-find over 200 tables x 1,000 weenies", "weenie_find",
     "200 `export` runs of the same tables (raw fetch)", "export_200", 2.0, "decode ≤ fetch (≤ 2)"),
    ("unpack of the 100,000-entry portal DAT into a folder, all CPUs", "unpack",
     "`unzip -q -o` of a stored ZIP of the same entries into a folder", "unzip_d", 0.8, "at most 0.8x (≤ 0.8)"),
    ("unpack of the same DAT to tmpfs, all CPUs", "unpack_shm",
     "`unzip -q -o` of the stored ZIP to tmpfs", "unzip_d_shm", 0.8, "at most 0.8x (≤ 0.8)"),
    ("unpack -j 1 of the same DAT", "unpack_j1",
     "`unzip -q -o` of the stored ZIP", "unzip_d", None, "(reported)"),
    ("qma-pack -c straight from the 100,000-entry portal DAT, all CPUs", "pack_direct",
     "unpack, then qma-pack -c of the folder", "unpack_pack", 1.0, "faster (< 1)"),
    ("qma-pack -c straight from the 100,000-entry portal DAT, all CPUs", "pack_direct",
     "the same with -j 1", "pack_direct_j1", 0.6, "at most 0.6x (≤ 0.6)"),
    ("verify of the 1,000,000-entry archive, all CPUs", "verify_qma", "`zstd -t` of the same frames", "zstd_t",
     0.6, "at most 0.6x (≤ 0.6)"),
    ("verify -j 1 of the same archive", "verify_qma_j1", "`zstd -t` of the same frames", "zstd_t",
     1.0, "no slower (≤ 1)"),
    ("diff of two 100,000-entry portal DATs that differ in 1% of their entries", "diff_portal",
     "unpack both, then `diff -rq` of the folders", "unpack_diff_rq", 0.25, "at most a quarter (≤ 0.25)"),
    ("diff of the same two DATs", "diff_portal", "verify of both", "verify_both", 1.2, "within 1.2x (≤ 1.2)"),
    ("hash of the 100,000-entry portal DAT, all CPUs", "hash_portal",
     "`sha256sum` over the files of its unpacked folder (unpack not counted)", "sha256sum_files", 0.6,
     "at most 0.6x (≤ 0.6)"),
    ("hash -j 1 of the same DAT", "hash_portal_j1",
     "`sha256sum` over the files of its unpacked folder", "sha256sum_files", 1.3, "within 1.3x (≤ 1.3)"),
    ("diff -j 1 of the two portal DATs", "diff_portal_j1", "", None, None, "(absolute)"),
    ("map of the 255 by 255 world (65,025 terrain and 65,025 static-object records) to a PNG", "map_world",
     "`dat-tool verify` of the same database", "verify_world", 1.5, "within 1.5x (≤ 1.5)"),
    ("`ls -lR` through the mount of the 100,000-entry portal DAT", "mount_ls",
     "`ls -lR` through squashfuse of a squashfs image of the same files", "squashfuse_ls", 1.0, "no slower (≤ 1)"),
    ("reading every file through the mount (`tar -cf - . \\| cat`)", "mount_tar",
     "the same through squashfuse", "squashfuse_tar", 1.0, "no slower (≤ 1)"),
    ("mount of the 500,000-entry DAT until the tree is visible", "mount_time", "`dat-tool meta` of it",
     "meta_for_mount", 1.5, "within 1.5x (≤ 1.5)"),
]


def ratio_text(hf, name, cmp_name):
    """The ratio of the two medians, and beside it the range of the ratios round by round (each
    round's A over the same round's B) when the pair ran in several rounds."""
    a, b = hf.get(name), hf.get(cmp_name)
    if not a or not b:
        return None, "n/a"
    ratio = a["median"] / b["median"]
    ra, rb = a["round_medians"], b["round_medians"]
    if len(ra) >= 2 and len(ra) == len(rb):
        per_round = [x / y for x, y in zip(ra, rb)]
        return ratio, f"{ratio:.2f} ({min(per_round):.2f}–{max(per_round):.2f})"
    return ratio, f"{ratio:.2f}"


def verdict(ratio, target):
    if target is None or ratio is None:
        return "–"
    return "yes" if ratio <= target else "**no**"


def fmt_size(n):
    if n is None:
        return "n/a"
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= scale:
            return f"{n / scale:.3g} {unit}" if n < 100 * scale else f"{n / scale:.0f} {unit}"
    return f"{n} B"


def load_facts(path):
    """key=value pairs, several to a line: one dict per line."""
    try:
        with open(path) as f:
            return [dict(w.split("=", 1) for w in line.split() if "=" in w) for line in f if line.strip()]
    except OSError:
        return []


def maxrss_mib(res, name):
    """The peak memory /usr/bin/time recorded for NAME, in MiB, or None."""
    try:
        with open(os.path.join(res, f"{name}.maxrss")) as f:
            return int(f.read().split()[-1]) / 1024
    except (OSError, ValueError, IndexError):
        return None


def peak_row(add, res, name, label, limit, strict):
    """A row of peak memory against a limit in MiB: under it when strict, else at most it."""
    mib = maxrss_mib(res, name)
    target = f"under {limit} MiB (< 1)" if strict else f"at most {limit} MiB (≤ 1)"
    if mib is None:
        add(f"| peak memory of {label} | n/a | limit {limit} MiB | n/a | {target} | – |")
        return
    met = mib < limit if strict else mib <= limit
    add(f"| peak memory of {label} | {mib:.0f} MiB | limit {limit} MiB | {mib / limit:.2f} | {target} | "
        f"{'yes' if met else '**no**'} |")


def open_section(add, title, measured, intro):
    """A section's title, what it measures and its table's head; False, with a line saying so,
    when the run did not measure it."""
    add(f"## {title}")
    add("")
    if not measured:
        add("Not measured in this run.")
        add("")
        return False
    add(intro)
    add("")
    add("| work | figure | comparison | ratio | target | met? |")
    add("|---|---|---|---|---|---|")
    return True


def pair_row(add, hf, figure, work, name, cmp_label, cmp_name, target, target_text):
    """A row of one command beside another of the same run."""
    _, f_text = figure(name)
    _, c_text = figure(cmp_name)
    ratio, r_text = ratio_text(hf, name, cmp_name)
    add(f"| {work} | {f_text} | {cmp_label}: {c_text} | {r_text} | {target_text} | {verdict(ratio, target)} |")


def sql_section(add, res, hf, figure):
    """sql and search (bench/sql_bench.sh)."""
    if not open_section(add, "SQL and search", "sql_records" in hf,
        "`bench/sql_bench.sh`: `dat-tool sql` of the 10,000-spell table and of the 200 weenie tables of 1,000 "
        "weenies (200,000 weenies, 4.7 million property rows), beside `sqlite-utils insert --nl` of the same rows "
        "(spells, weenies, weenie properties) from JSON Lines that `bench/sql_rows.py` writes beforehand from "
        "spell-export's document and the tool's own database; the peer builds no index and no full-text table. "
        "`search` runs on the database `sql` wrote of the weenie tables (200,000 weenie records, 500,000 texts): "
        "`332` is in one record's text, `Lantern` in a tenth of the names."):
        return

    def row(*args):
        pair_row(add, hf, figure, *args)

    row("sql of the 10,000-spell table and the 200 weenie tables (two runs)", "sql_records",
        "`sqlite-utils insert --nl` of the same rows", "sqlite_utils", 0.5, "at most half (≤ 0.5)")
    row("sql of the 500,000-entry cell database (entries and 10,000 landblocks)", "sql_cell",
        "`dat-tool hash` of it", "hash_cell", 3.0, "at most 3x (≤ 3)")
    row("search on the database of 200,000 weenies, a word of one record (1 hit)", "search_db",
        "`dat-tool --version` (the process floor)", "version", 2.0, "at most 2x (≤ 2)")
    row("search on the same database, a word of 20,000 names (all ranked, best 20 printed)", "search_db_broad",
        "`dat-tool --version`", "version", None, "(reported)")
    row("search straight on the 200 weenie tables (an index in memory)", "search_container",
        "sql of the same tables to a file", "sql_weenies", 1.5, "at most 1.5x (≤ 1.5)")
    peak_row(add, res, "sql_cell", "sql of the 500,000-entry cell database", 256, False)
    peak_row(add, res, "sql_weenies", "sql of the 200 weenie tables", 256, False)
    add("")


def serve_section(add, res, hf, figure):
    """The explorer (bench/serve_bench.sh)."""
    if not open_section(add, "Explorer", "serve_first" in hf,
        "`bench/serve_bench.sh`: `dat-tool serve` started, its home page asked for as soon as it prints its "
        "address, and stopped (`bench/serve_first.sh`), beside `dat-tool meta` of the same database; then, from "
        "`bench/serve_requests.py` over one kept-alive connection on 127.0.0.1, the time of each request (sent "
        "until the answer is read whole): pages of 100 entries of the 1,000,000-entry archive at random offsets, "
        "a third of them filtered by type and a third by an ID range, after the first page (which reads the "
        "entries); map tiles of the cell database at every zoom, none asked for twice, after the first (which "
        "collects the map); and the server's peak memory while every page kind and API route is asked for."):
        return
    pair_row(add, hf, figure, "serve of the 500,000-entry cell database, start to the first answered request",
             "serve_first", "`dat-tool meta` of it", "meta_for_serve", 1.5, "within 1.5x (≤ 1.5)")
    for name, label in (("serve_entries", "a page of 100 entries of the 1,000,000-entry archive, any offset and filter"),
                        ("serve_tiles", "a map tile of the cell database, after the first")):
        try:
            with open(os.path.join(res, f"{name}.times")) as f:
                times = [float(line) for line in f if line.strip()]
        except (OSError, ValueError):
            times = []
        if not times:
            add(f"| {label} | n/a | limit 20 ms | n/a | at most 20 ms (median) | – |")
            continue
        med = statistics.median(times)
        add(f"| {label} | {fmt_time(med)} (median of {len(times)}; slowest {fmt_time(max(times))}) | limit 20 ms | "
            f"{med / 0.020:.2f} | at most 20 ms (median) | {'yes' if med <= 0.020 else '**no**'} |")
    peak_row(add, res, "serve_every", "serve of the cell database while every page kind is asked for", 256, False)
    add("")


def store_section(add, res, hf, figure):
    """The version store's series beside borg and git (bench/store_bench.sh)."""
    add("## Version store")
    add("")
    sizes = {k: v for line in load_facts(os.path.join(res, "store_sizes.txt")) for k, v in line.items()}
    if not sizes:
        add("Not measured in this run (`bench/run.sh --no-store`).")
        add("")
        return
    versions, entries = int(sizes["versions"]), int(sizes["entries"])
    series = load_facts(os.path.join(res, "store_series.txt"))
    file_sizes = [int(v["file_size"]) for v in series if "file_size" in v]
    patches = [v for v in series if "grown" in v]
    by_store = []
    try:
        with open(os.path.join(res, "store_log", "dat.json")) as f:
            by_store = json.load(f)["versions"][1:]
    except (OSError, ValueError, KeyError):
        pass

    def med(values):
        return statistics.median(values) if values else 0

    add(f"`bench/store_bench.sh`: {versions} versions of a portal-style DAT database of {entries:,} entries, "
        f"{fmt_size(med(file_sizes))} each ({fmt_size(sum(file_sizes))} in all), written by `bench/make_series`: "
        "each version is the one before patched in place, as a game's patcher does (a changed entry's new chain "
        "takes blocks from the front of the free list or the end of the file, its old blocks join the free list "
        "with their bytes; nodes rewritten in their own blocks). A patch changes "
        f"{med([int(p['grown']) + int(p['shrunk']) + int(p['edited']) for p in patches]):.0f} entries "
        "(a third each grown, shrunk and edited), adds "
        f"{med([int(p['added']) for p in patches]):.0f} and removes {med([int(p['removed']) for p in patches]):.0f} "
        "(medians over the patches)"
        + (f"; `store log` counts {med([v['changed'] for v in by_store]):.0f} changed, "
           f"{med([v['added'] for v in by_store]):.0f} added and {med([v['removed'] for v in by_store]):.0f} removed"
           if by_store else "")
        + ". The archives are `qma-pack -c` of each version. Each version is added once to each store and given "
        "once to `borg create --compression zstd,3` (a repository of its own for the DATs and for the archives, "
        "`--encryption=none`), the order alternating, `sync` before each; its unpacked folder is committed to one "
        "git repository, and `git gc --aggressive` runs at the end. Sizes are apparent sizes (`du -sb`) of the "
        "store's folder, the borg repository's folder and the git repository's `.git/objects`.")
    add("")
    add("| work | figure | comparison | ratio | target | met? |")
    add("|---|---|---|---|---|---|")

    def row(work, f_val, f_text, cmp_label, c_val, c_text, target, target_text):
        ratio = f_val / c_val if f_val and c_val else None
        add(f"| {work} | {f_text} | {cmp_label}: {c_text} | {'n/a' if ratio is None else f'{ratio:.2f}'} | "
            f"{target_text} | {verdict(ratio, target)} |")

    def size(key):
        return int(sizes[key]) if key in sizes else None

    for kind, label in (("dat", "DAT databases"), ("qma", "archives")):
        store = size(f"store_{kind}")
        row(f"store of the {versions} {label}", store, fmt_size(store), "borg repository of the same files",
            size(f"borg_{kind}"), fmt_size(size(f"borg_{kind}")), 0.8, "at most 0.8x (≤ 0.8)")
        row(f"store of the {versions} {label}", store, fmt_size(store),
            "git's objects after `gc --aggressive` (the unpacked folders)", size("git_objects"),
            fmt_size(size("git_objects")), 1.0, "no larger (≤ 1)")
    for kind, label in (("dat", "DAT database"), ("qma", "archive")):
        row(f"store add of a later version ({label}, versions 2 to {versions})", *figure(f"store_add_{kind}"),
            "`borg create` of the same versions", *figure(f"borg_create_{kind}"), 0.5, "at most half (≤ 0.5)")
        row(f"store add of the first version ({label})", *figure(f"store_add_{kind}_first"),
            "`borg create` of it", *figure(f"borg_create_{kind}_first"), None, "(reported)")
    checked = {k: v for line in load_facts(os.path.join(res, "store_checkout.txt")) for k, v in line.items()}
    for kind, label in (("dat", "DAT databases"), ("qma", "archives")):
        n, ok = checked.get(f"{kind}_checked"), checked.get(f"{kind}_matched")
        met = "–" if n is None else "yes" if ok == n else "**no**"
        add(f"| store checkout of every version ({label}), bit for bit | "
            f"{'n/a' if n is None else f'{ok} of {n}'} | `sha256sum` of the original when it was made | – | "
            f"all | {met} |")
    row("store checkout of the DAT database (first, middle and last versions)", *figure("store_checkout"),
        "`borg extract` of the same versions", *figure("borg_extract"), 1.0, "no slower (≤ 1)")
    row("store checkout of the last archive", *figure("store_checkout_qma"), "`borg extract` of it",
        *figure("borg_extract_qma"), 1.0, "no slower (≤ 1)")
    row(f"store history of one entry over the {versions} versions", *figure("store_history"),
        "`dat-tool --version` (the process floor)", *figure("version_store"), 1.5, "within 1.5x (≤ 1.5)")
    row(f"store history of one entry over the {versions} versions", *figure("store_history"),
        "`git log --oneline -- PATH` in the git repository", *figure("git_log"), 0.1, "at most 0.1x (≤ 0.1)")
    if "store_diff" in hf:
        row(f"diff STORE@v1 STORE@v{versions}", *figure("store_diff"),
            "diff of the two DAT files", *figure("diff_series"), 0.25, "at most a quarter (≤ 0.25)")
    else:
        probe = {k: v for line in load_facts(os.path.join(res, "store_diff_probe.txt")) for k, v in line.items()}
        why = "the command failed" if probe.get("status") == "1" else "dat-tool did not read STORE@LABEL"
        add(f"| diff STORE@v1 STORE@v{versions} | n/a ({why}) | diff of the two DAT files | n/a | "
            "at most a quarter (≤ 0.25) | – |")
    peaks = []
    for path in glob.glob(os.path.join(res, "store_add_dat.*.maxrss")):
        try:
            with open(path) as f:
                peaks.append(int(f.read().split()[-1]) / 1024)
        except (OSError, ValueError, IndexError):
            pass
    if peaks:
        add(f"| peak memory of store add (largest over the DAT versions) | {max(peaks):.0f} MiB | limit 256 MiB | "
            f"{max(peaks) / 256:.2f} | at most 256 MiB (≤ 1) | {'yes' if max(peaks) <= 256 else '**no**'} |")
    add("")
    add(f"Reported: git's commit of an unpacked version (add and commit, versions 2 to {versions}) "
        f"{figure('git_commit')[1]}, of the first {figure('git_commit_first')[1]}; `git gc --aggressive` "
        f"{figure('git_gc')[1]}, taking `.git/objects` from {fmt_size(size('git_objects_before_gc'))} to "
        f"{fmt_size(size('git_objects'))}; borg's cache (outside its repositories) "
        f"{fmt_size(size('borg_cache'))}.")
    add("")


def main(res, report_path):
    hf = load_hyperfine(res)
    gb = load_gbench(res)
    machine = load_machine(res)

    def figure(name):
        e = hf.get(name)
        if not e:
            return None, "n/a"
        return e["median"], f"{fmt_time(e['median'])} (median of {len(e['times'])})"

    lines = []
    add = lines.append
    add("# Benchmarks")
    add("")
    add("How dat-tool's commands compare with established tools doing the same work on the same data, "
        "each pair measured in the same run on the same machine. The ratio is the figure: "
        "the tool's time divided by the comparison's time (below 1 means the tool is faster).")
    add("")
    add("## How to run")
    add("")
    add("    bench/run.sh            # build (Release), write or reuse the workloads, run everything, write this file")
    add("    bench/run.sh --quick    # one short round, report into the work folder (checks the script)")
    add("    bench/run.sh --no-store      # everything but the version store's series (about an hour of the run)")
    add("    bench/run.sh --store-only    # the version store's series alone, report into the work folder")
    add("    bench/run.sh --sql-only      # the SQL and search rows alone, report into the work folder")
    add("    bench/run.sh --serve-only    # the explorer's rows alone, report into the work folder")
    add("    bench/run.sh --pack-only     # the folder pack's rows alone, report into the work folder")
    add("")
    add("The version store's rows need borg and git (`apt-get install borgbackup git`). "
        "The mount rows need /dev/fuse, fusermount3, squashfuse and mksquashfs (Debian's fuse3, squashfuse and "
        "squashfs-tools); without them they stay empty.")
    add("")
    add("The workloads (about 4.5 GB) are written by `bench/make_workloads` with the fixture builders of "
        "`tests/support` into `$QM_BENCH_WORK` (default `/tmp/qm-bench-work`; about two minutes the first time) "
        "and reused by later runs; "
        "`bench/make_zip.py` writes the ZIP with Python's `zipfile`. Timings are hyperfine medians over "
        "alternating rounds per pair (A, B, A, B, ...), outputs to /dev/null, page cache warm; the file-writing "
        "commands remove their previous output before every run and `bench/settle.sh` waits, outside the timing, "
        "until the kernel has written every dirty page out. The ratio is that of the two medians; in brackets "
        "beside it, where a pair ran in several rounds, the lowest and highest ratio of one round's median to "
        "the same round's median of the comparison. Peak memory is `/usr/bin/time -f %M`.")
    add("")
    add("## Machine")
    add("")
    mem_gib = int(machine.get("mem_kib", "0") or 0) / 1024 / 1024
    elapsed = int(machine.get("finished", 0)) - int(machine.get("started", 0))
    add(f"- {machine.get('nproc')} CPUs (`nproc`), {machine.get('cpu')}, {mem_gib:.1f} GiB memory, "
        f"{machine.get('kernel')}")
    add(f"- {machine.get('versions')}" + (f", {machine['store_peers']}" if machine.get("store_peers") else ""))
    add(f"- run of {machine.get('date')}, {elapsed // 60} min {elapsed % 60} s in all (build and workloads "
        f"included); load average {machine.get('load_start')} at the start, {machine.get('load_end')} at the end")
    if machine.get("quick") == "1":
        add("- **quick run**: one short round per command; the figures only show that the script works")
    if machine.get("store_only") == "1":
        add("- **version store only** (`--store-only`): the other rows were not run")
    if machine.get("sql_only") == "1":
        add("- **SQL and search only** (`--sql-only`): the other rows were not run")
    if machine.get("serve_only") == "1":
        add("- **explorer only** (`--serve-only`): the other rows were not run")
    if machine.get("pack_only") == "1":
        add("- **folder pack only** (`--pack-only`): the other rows were not run")
    add("")
    add("## Results")
    add("")
    add("| work | figure | comparison | ratio | target | met? |")
    add("|---|---|---|---|---|---|")
    for work, fig, cmp_label, cmp_name, target, target_text in ROWS:
        f_val, f_text = figure(fig)
        if cmp_name:
            c_val, c_text = figure(cmp_name)
            ratio, r_text = ratio_text(hf, fig, cmp_name)
            add(f"| {work} | {f_text} | {cmp_label}: {c_text} | {r_text} | {target_text} | {verdict(ratio, target)} |")
        else:
            add(f"| {work} | {f_text} | – | – | {target_text} | – |")
    # Peak memory.
    for name, label, limit in (("pack_c", "qma-pack -c of the 1 GiB folder", 256),
                               ("pack_c_j7", "qma-pack -c -j 7 of the 1 GiB folder", 256),
                               ("pack_direct", "qma-pack -c straight from the 100,000-entry portal DAT", 256),
                               ("diff_portal", "diff of the two 100,000-entry portal DATs", 64),
                               ("hash_portal", "hash of the 100,000-entry portal DAT", 64),
                               ("map_world", "map of the 255 by 255 world", 64)):
        peak_row(add, res, name, label, limit, True)

    for name, label in (("mount_portal", "the mount of the 100,000-entry portal DAT, everything read through it"),
                        ("mount_cell", "the mount of the 500,000-entry DAT, everything read through it")):
        peak_row(add, res, name, label, 128, True)

    text_mib, json_mib = maxrss_mib(res, "list_qma"), maxrss_mib(res, "list_json_qma")
    if text_mib is None or json_mib is None:
        add("| peak memory of list --json of the 1,000,000-entry archive | n/a | list (text) | n/a | "
            "at most 1 MiB above the text listing's | – |")
    else:
        add(f"| peak memory of list --json of the 1,000,000-entry archive | {json_mib:.1f} MiB | "
            f"list (text): {text_mib:.1f} MiB | +{json_mib - text_mib:.1f} MiB | at most 1 MiB above | "
            f"{'yes' if json_mib <= text_mib + 1 else '**no**'} |")

    def gb_row(work, fig, cmp_name, cmp_label, target, target_text):
        a, b = gb.get(fig), gb.get(cmp_name)
        if not a or not b:
            add(f"| {work} | n/a | {cmp_label} | n/a | {target_text} | – |")
            return
        ratio = a["real"] / b["real"]
        add(f"| {work} | {fmt_time(a['real'])} (median of {a['reps']}) | {cmp_label}: {fmt_time(b['real'])} | "
            f"{ratio:.2f} | {target_text} | {verdict(ratio, target)} |")

    gb_row("weenie-find's work in process: fetch and decode the 200 tables (records_bench)",
           "BM_WeenieTablesFetchDecode", "BM_WeenieTablesFetch", "fetch only", 2.0, "decode ≤ fetch (≤ 2)")
    gb_row("open of the 500,000-entry DAT: tree walk into the map (dat_bench)", "BM_OpenCell500k",
           "BM_MapInsertFromFlatArray500k", "the same entries inserted into the same map from a flat array",
           2.0, "open ≤ 2x flat insert")
    add("")
    sql_section(add, res, hf, figure)
    serve_section(add, res, hf, figure)
    store_section(add, res, hf, figure)
    add("## Scaling past two CPUs")
    add("")
    add("From each command's -j 1 and -j 2 medians in this run: the speed-up at 2, the share of the "
        "work that stayed serial by Amdahl's law (s = 2/speed-up − 1; the reading, writing and "
        "ordering stages, plus whatever the second CPU could not take over), and the speed-up that "
        "share allows at 8 and 32 CPUs, 1/(s + (1 − s)/N). "
        f"This machine has {machine.get('nproc')} CPUs.")
    add("")
    add("| command | -j 1 | -j 2 | speed-up | serial share | at 8 CPUs | at 32 CPUs |")
    add("|---|---|---|---|---|---|---|")
    for label, one, two in (("qma-pack -c of the 1 GiB folder", "pack_c_j1", "pack_c"),
                            ("qma-pack -c of the 1 GiB folder to tmpfs", "pack_c_j1_shm", "pack_c_shm"),
                            ("qma-pack of the 1 GiB folder", "pack_j1", "pack"),
                            ("qma-pack -c straight from the portal DAT", "pack_direct_j1", "pack_direct"),
                            ("unpack of the portal DAT", "unpack_j1", "unpack"),
                            ("verify of the 1,000,000-entry archive", "verify_qma_j1", "verify_qma"),
                            ("hash of the portal DAT", "hash_portal_j1", "hash_portal"),
                            ("diff of the two portal DATs", "diff_portal_j1", "diff_portal")):
        t1, t2 = hf.get(one), hf.get(two)
        if not t1 or not t2:
            add(f"| {label} | n/a | n/a | n/a | n/a | n/a | n/a |")
            continue
        speedup = t1["median"] / t2["median"]
        serial = min(1.0, max(0.0, 2 / speedup - 1))
        at = lambda n: 1 / (serial + (1 - serial) / n)
        add(f"| {label} | {fmt_time(t1['median'])} | {fmt_time(t2['median'])} | {speedup:.2f}x | "
            f"{serial * 100:.0f}% | {at(8):.1f}x | {at(32):.1f}x |")
    add("")
    add("## All timings")
    add("")
    add("`$WORK` is the workload folder, `$OUT` the folder for outputs, `$RESULTS` the results folder, "
        "`$SERIES` the version store's series and the repositories made of it, `$BUILD` the build folder; "
        "other paths are relative to the repository.")
    add("")
    add("| name | command | runs | median | min | max | CPU (user + sys, mean) |")
    add("|---|---|---|---|---|---|---|")
    def short(cmd):
        for key, alias in (("tool", "dat-tool"), ("out", "$OUT"), ("results", "$RESULTS"), ("series", "$SERIES"),
                           ("work", "$WORK"), ("build", "$BUILD"), ("root", ".")):
            if machine.get(key):
                cmd = cmd.replace(machine[key], alias)
        return "`" + cmd.replace("|", "\\|") + "`"

    for name, e in sorted(hf.items()):
        cmd = short(e["command"])
        add(f"| {name} | {cmd} | {len(e['times'])} | {fmt_time(e['median'])} | {fmt_time(min(e['times']))} | "
            f"{fmt_time(max(e['times']))} | {fmt_time(e['cpu_mean'])} |")
    add("")
    add("Google Benchmark (`bench/dat_bench`, `bench/records_bench`; medians of the repetitions):")
    add("")
    add("| benchmark | real time | CPU time | throughput |")
    add("|---|---|---|---|")
    for name, b in sorted(gb.items()):
        extra = []
        if b["bytes_per_second"]:
            extra.append(f"{b['bytes_per_second'] / 2**20:.0f} MiB/s")
        if b["items_per_second"]:
            extra.append(f"{b['items_per_second'] / 1e6:.2f} M items/s")
        if b["peak_rss_MiB"]:
            extra.append(f"peak RSS {b['peak_rss_MiB']:.0f} MiB")
        add(f"| {name} | {fmt_time(b['real'])} | {fmt_time(b['cpu'])} | {', '.join(extra)} |")
    add("")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "report_notes.md")) as f:
        lines.append(f.read().rstrip("\n"))
    with open(report_path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
