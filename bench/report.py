#!/usr/bin/env python3
"""Turns zentile-bench's JSON into the table of targets and the plot.

Every target is a ratio of two figures measured in the same run, each figure being the
median of its repetitions. Prints the table (each target with its ratio and PASS or
MISS, then the figures behind it) and, with --plot, draws round-trip time against
payload size with gnuplot.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

MiB = 1 << 20
SMALL_CALLS = ["set_sprite_position", "get_sprite_position"]
SHAPES = [
    ("set_sprite_position", "NoResult"),
    ("create_sprite", "HandleResult"),
    ("is_sprite_enabled", "BoolResult"),
    ("get_sprite_depth", "FloatResult"),
    ("get_sprite_count", "IntResult"),
    ("get_texture_data_size", "UintResult"),
    ("get_sprite_position", "Vec2Result"),
    ("get_sprite_size", "Size2Result"),
    ("get_material_uv", "FloatArrayResult"),
    ("diag_get_server_path", "PathResult"),
]
TEXTURE_SIZES = [1 << (10 + 2 * i) for i in range(9)]  # 1 KiB to 64 MiB
FLAT_SIZES = [1 * MiB, 4 * MiB, 16 * MiB, 64 * MiB]
PARTIAL_SIZES = [1 << 10, 64 << 10, 1 * MiB]

# The targets.
SMALL_LIMIT = 1.10
LIBRARY_LIMIT = 0.05
TEXTURE_LIMIT = 1.40
FLATNESS_LIMIT = 1.25
SCALING_LIMIT = 0.70
RSS_GROWTH_LIMIT_KIB = 1024

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Results:
    """The runs of one zentile-bench output, by run name."""

    def __init__(self, path):
        with open(path) as f:
            data = json.load(f)
        self.context = data.get("context", {})
        self.runs = {}
        for run in data["benchmarks"]:
            self.runs.setdefault(self.plain_name(run["run_name"]), []).append(run)

    @staticmethod
    def plain_name(run_name):
        """The name without what Google Benchmark appends for per-case settings."""
        settings = ("repeats:", "min_time:", "iterations:", "min_warmup_time:")
        kept = [part for part in run_name.split("/")
                if not part.startswith(settings) and part not in ("real_time", "manual_time")]
        return "/".join(kept)

    def _pick(self, name):
        runs = self.runs.get(name)
        if not runs:
            return None
        if any(r.get("error_occurred") for r in runs):
            return None
        medians = [r for r in runs if r.get("aggregate_name") == "median"]
        if medians:
            return medians[0]
        iterations = [r for r in runs if r.get("run_type") == "iteration"]
        return iterations[len(iterations) // 2] if iterations else None

    def time_ns(self, name, clock="real_time"):
        run = self._pick(name)
        if run is None:
            return None
        return run[clock] * UNIT_NS[run["time_unit"]]

    def field(self, name, key):
        run = self._pick(name)
        return None if run is None else run.get(key)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def fmt_time(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


class Table:
    def __init__(self):
        self.rows = []
        self.passed = 0
        self.missed = 0
        self.unmeasured = 0

    def target(self, what, value, limit, at_most=True, shown=None):
        if value is None:
            verdict = "NOT MEASURED"
            self.unmeasured += 1
        elif (value <= limit) if at_most else (value >= limit):
            verdict = "PASS"
            self.passed += 1
        else:
            verdict = "MISS"
            self.missed += 1
        text = "-" if value is None else (shown or f"{value:.3f}")
        bound = f"{'≤' if at_most else '≥'} {limit:g}"
        self.rows.append((what, text, bound, verdict))

    def info(self, what, text):
        self.rows.append((what, text, "", ""))

    def section(self, title):
        self.rows.append((None, title, None, None))

    def print(self):
        width = max(len(r[0]) for r in self.rows if r[0] is not None)
        for what, text, bound, verdict in self.rows:
            if what is None:
                print(f"\n{text}")
            else:
                print(f"  {what:<{width}}  {text:>12}  {bound:>7}  {verdict}")
        print(f"\n{self.passed} PASS, {self.missed} MISS, {self.unmeasured} not measured")


def paired(r, call, pinned):
    """Our call and the raw ping-pong of its sizes, measured in alternation."""
    name = f"paired/{call}/pinned:{pinned}"
    return r.field(name, "call_ns"), r.field(name, "raw_ns")


PLACEMENTS = (("1", "pinned to one core"), ("0", "unpinned"), ("2", "on two cores"))


def small_calls(r, t):
    t.section("Small calls through the emulator, against the raw ping-pong of the same sizes")
    for pinned, where in PLACEMENTS:
        for call in SMALL_CALLS:
            q = ratio(*paired(r, call, pinned))
            if pinned == "2":
                t.info(f"{call}, {where} (no target)", "-" if q is None else f"{q:.3f}")
            else:
                t.target(f"{call}, {where}", q, SMALL_LIMIT)
        q = ratio(*paired(r, "create_destroy_sprite", pinned))
        t.info(f"create+destroy, {where} (no target)", "-" if q is None else f"{q:.3f}")
    for pinned, where in PLACEMENTS:
        for call in SMALL_CALLS + ["create_destroy_sprite"]:
            ours, raw = paired(r, call, pinned)
            t.info(f"  {call}, {where}: ours / raw", f"{fmt_time(ours)} / {fmt_time(raw)}")


def library_alone(r, t):
    t.section("The library alone (in-memory exchange): CPU time per call against the pinned raw round trip")
    for call, shape in SHAPES:
        lib = r.time_ns(f"library/{call}", "cpu_time")
        raw = r.time_ns(f"raw/{call}/pinned:1")
        q = ratio(lib, raw)
        t.target(f"{shape} ({call})", q, LIBRARY_LIMIT,
                 shown=None if q is None else f"{100 * q:.2f}%  {fmt_time(lib)}")


def textures(r, t):
    t.section("zentile_set_texture_data against a raw transfer of the same bytes plus a small reply")
    upload = lambda size, pinned: paired(r, f"set_texture_data/{size}", pinned)
    # On two cores the kernel's two copies overlap each other, on one they cannot, and
    # unpinned it is up to the scheduler: each placement has its targets.
    for pinned, where in PLACEMENTS:
        t.target(f"16 MiB, {where}", ratio(*upload(16 * MiB, pinned)), TEXTURE_LIMIT)
        quotients = [ratio(*upload(s, pinned)) for s in FLAT_SIZES]
        flat = None
        if all(q is not None for q in quotients):
            flat = max(quotients) / min(quotients)
        t.target(f"flat per byte 1-64 MiB, {where} (max/min of ours/raw)", flat,
                 FLATNESS_LIMIT)
    for size in TEXTURE_SIZES:
        for pinned, where in PLACEMENTS:
            ours, raw = upload(size, pinned)
            per_byte = ""
            if pinned == "0" and ours is not None:
                per_byte = f", {ours / size:.3f} ns/B ours, {raw / size:.3f} raw"
            t.info(f"  {size // 1024} KiB {where}: ours / raw{per_byte}",
                   f"{fmt_time(ours)} / {fmt_time(raw)} = {ratio(ours, raw) or 0:.2f}")
        lib = r.time_ns(f"library/set_texture_data/{size}", "cpu_time")
        copy = r.time_ns(f"memcpy/{size}")
        t.info(f"  {size // 1024} KiB: library alone / memcpy",
               f"{fmt_time(lib)} / {fmt_time(copy)} = {ratio(lib, copy) or 0:.2f}")
    t.section("zentile_set_texture_data_partial against the raw ping-pong (no target)")
    for size in PARTIAL_SIZES:
        ours, raw = paired(r, f"set_texture_data_partial/{size}", "0")
        t.info(f"  {size // 1024} KiB: ours / raw",
               f"{fmt_time(ours)} / {fmt_time(raw)} = {ratio(ours, raw) or 0:.2f}")


def throughput(r, t):
    t.section("Throughput of zentile_set_sprite_position with N clients against one emulator")
    kinds = (("threads", lambda n: f"throughput/threads/threads:{n}"),
             ("processes", lambda n: f"throughput/processes/{n}"),
             ("raw ping-pongs", lambda n: f"throughput/raw_threads/threads:{n}"))
    for kind, name in kinds:
        one = r.field(name(1), "items_per_second")
        for n in (1, 2, 4, 8):
            rate = r.field(name(n), "items_per_second")
            scale = None if rate is None or not one else rate / (n * one)
            label = f"{n} {kind}: calls/s per client / one client's"
            shown = None if rate is None else f"{scale:.2f}  {rate:,.0f}/s"
            if 1 < n <= 4 and kind != "raw ping-pongs":
                t.target(label, scale, SCALING_LIMIT, at_most=False, shown=shown)
            else:
                t.info(label + (" (the limit)" if kind == "raw ping-pongs" else " (no target)"),
                       "-" if shown is None else shown)


def memory(r, t):
    t.section("The emulator's resident memory over a million calls")
    name = "memory/emulator_rss"
    before = r.field(name, "rss_before_kib")
    after = r.field(name, "rss_after_kib")
    calls = r.field(name, "calls")
    growth = None if before is None or after is None else after - before
    t.target("growth in KiB", growth, RSS_GROWTH_LIMIT_KIB,
             shown=None if growth is None else f"{growth:+.0f}")
    if before is not None:
        t.info(f"  RSS before / after {calls:,.0f} calls", f"{before:.0f} / {after:.0f} KiB")


def wine(path, t):
    t.section("Under Wine: the Windows build's Exchange round trip against a raw named-pipe ping-pong (no target)")
    if path is None or not os.path.exists(path):
        t.info("Windows build", "missing")
        return
    with open(path) as f:
        data = json.load(f)
    if "missing" in data:
        t.info("Windows build", data["missing"])
        return
    for case in data["cases"]:
        q = ratio(case["exchange_ns"], case["pipe_ns"])
        t.info(f"{case['name']} ({case['request']}/{case['reply']} B): ours / pipe",
               f"{fmt_time(case['exchange_ns'])} / {fmt_time(case['pipe_ns'])} = {q:.2f}")


def plot(r, out):
    """Round-trip time against request payload size: ours beside the raw ping-pong."""
    series = {"texture": [], "small:0": [], "small:1": []}
    for size in TEXTURE_SIZES:
        series["texture"].append((f"set_texture_data/{size}", "0"))
    for pinned in ("0", "1"):
        series[f"small:{pinned}"] = [(call, pinned) for call in SMALL_CALLS]
    files = {}
    with tempfile.TemporaryDirectory() as tmp:
        for key, cases in series.items():
            rows = []
            for call, pinned in cases:
                ours, raw = paired(r, call, pinned)
                request = r.field(f"paired/{call}/pinned:{pinned}", "request_bytes")
                if None not in (ours, raw, request):
                    rows.append((request, ours / 1e3, raw / 1e3))
            files[key] = os.path.join(tmp, key.replace(":", "_") + ".dat")
            with open(files[key], "w") as f:
                f.writelines(f"{a} {b} {c}\n" for a, b, c in sorted(rows))
        if os.path.getsize(files["texture"]) == 0:
            print("report: nothing to plot", file=sys.stderr)
            return
        script = f"""
set terminal pngcairo size 900,560 font ",10" noenhanced
set output "{out}"
set title "Round trip against request size (median of repetitions; each call beside its raw ping-pong)"
set xlabel "request payload (bytes)"
set ylabel "round trip (µs)"
set logscale xy
set format x "%.0s%cB"
set format y "%g"
set grid
set key top left
plot "{files['texture']}" using 1:2 with linespoints pt 7 title "zentile_set_texture_data through the emulator", \\
     "{files['texture']}" using 1:3 with linespoints pt 5 title "raw Unix-socket ping-pong, same sizes", \\
     "{files['small:0']}" using 1:2 with points pt 9 ps 1.5 title "small calls, unpinned", \\
     "{files['small:0']}" using 1:3 with points pt 11 ps 1.5 title "their raw ping-pong, unpinned", \\
     "{files['small:1']}" using 1:2 with points pt 13 ps 1.5 title "small calls, pinned to one core", \\
     "{files['small:1']}" using 1:3 with points pt 15 ps 1.5 title "their raw ping-pong, pinned"
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"report: plot written to {out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("results", help="zentile-bench --benchmark_out JSON")
    parser.add_argument("--wine", help="the Windows build's results under Wine, if any")
    parser.add_argument("--plot", help="PNG to draw")
    parser.add_argument("--wine-cases", action="store_true",
                        help="print the small calls' frame sizes as zentile-wine-bench "
                             "arguments, and nothing else")
    args = parser.parse_args()

    r = Results(args.results)
    if args.wine_cases:
        for call in SMALL_CALLS:
            name = f"paired/{call}/pinned:1"
            request, reply = r.field(name, "request_bytes"), r.field(name, "reply_bytes")
            if request is not None and reply is not None:
                print(f"{call}:{request:.0f}:{reply:.0f}")
        return
    ctx = r.context
    print(f"Machine: {ctx.get('host_name', '?')}, {ctx.get('num_cpus', '?')} CPUs at "
          f"{ctx.get('mhz_per_cpu', '?')} MHz, load average "
          f"{', '.join(f'{x:.2f}' for x in ctx.get('load_avg', []))}; "
          f"pinned variants on CPU {ctx.get('pin_cpu', '?')}")
    t = Table()
    small_calls(r, t)
    library_alone(r, t)
    textures(r, t)
    throughput(r, t)
    memory(r, t)
    wine(args.wine, t)
    t.print()
    if args.plot:
        plot(r, args.plot)


if __name__ == "__main__":
    main()
