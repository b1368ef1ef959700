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
TEXTURE_SIZES = [1 << (10 + 2 * i) for i in range(10)]  # 1 KiB to 256 MiB
FLAT_SIZES = [s for s in TEXTURE_SIZES if s >= MiB]
PARTIAL_SIZES = [1 << 10, 64 << 10, 1 * MiB]
PROCESS_COUNTS = [1, 2, 4, 8, 16]
THREAD_COUNTS = [1, 2, 4, 8]

# The targets. Small calls pinned to one core have the tighter one; uploads from 256 KiB
# up, which go through shared memory, must beat the raw socket pinned and on two cores.
SMALL_LIMIT = {"1": 1.08}  # by placement, else SMALL_DEFAULT_LIMIT
SMALL_DEFAULT_LIMIT = 1.10
TEXTURE_LIMIT = 1.10
SHARED_MEMORY_TARGET_FROM = 256 << 10
SHARED_MEMORY_LIMIT = 0.6
SHARED_MEMORY_PLACEMENTS = ("1", "2")
FLATNESS_LIMIT = 1.10
FIRST_CALL_LIMIT = 2.0
PROCESSES_LIMIT = 0.95
STARTUP_LIMIT = 2.0
RSS_GROWTH_LIMIT_KIB = 1024
PYTHON_LIMIT = 1.20  # the binding's property against the C call of the same kind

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
        text = "-" if value is None else f"{value:.3f}"
        bound = f"{'≤' if at_most else '≥'} {limit:g}"
        self.rows.append((what, text, bound, verdict, shown or ""))

    def info(self, what, text):
        self.rows.append((what, text, "", "", ""))

    def ratio_info(self, what, a, b, figures, digits=3):
        """A ratio with no target: the ratio, then the figures it came from."""
        q = ratio(a, b)
        self.info(what, "-" if q is None else f"{q:.{digits}f}  {figures}")

    def section(self, title):
        self.rows.append((None, title, None, None, None))

    def summary(self):
        return f"{self.passed} PASS, {self.missed} MISS, {self.unmeasured} not measured"

    def print(self):
        width = max(len(r[0]) for r in self.rows if r[0] is not None)
        for what, text, bound, verdict, shown in self.rows:
            if what is None:
                print(f"\n{text}")
            else:
                line = f"  {what:<{width}}  {text:>12}  {bound:>7}  {verdict:<4}  {shown}"
                print(line.rstrip())
        print(f"\n{self.summary()}")

    def markdown(self):
        """The table as Markdown: a heading per section, a row per figure."""
        out = []
        for what, text, bound, verdict, shown in self.rows:
            if what is None:
                out += ["", f"**{text}**", "", "| | Measured | Limit | | Figures |",
                        "|---|---|---|---|---|"]
            else:
                if not verdict and not shown and "  " in text:  # an info row's figures
                    text, shown = text.split("  ", 1)
                cell = lambda x: x.replace("|", "\\|")
                out.append(f"| {cell(what.strip())} | {cell(text)} | {bound} | {verdict} "
                           f"| {cell(shown)} |")
        out += ["", self.summary(), ""]
        return "\n".join(out)


def ours_and_raw(r, name):
    """A case's time of ours and of the raw exchange it is measured against."""
    return r.field(name, "call_ns"), r.field(name, "raw_ns")


def paired(r, call, pinned):
    """Our call and the raw ping-pong of its sizes, measured in alternation."""
    return ours_and_raw(r, f"paired/{call}/pinned:{pinned}")


PLACEMENTS = (("1", "pinned to one core"), ("0", "unpinned"), ("2", "on two cores"))


def size_name(size):
    return f"{size // MiB} MiB" if size >= MiB else f"{size // 1024} KiB"


def pair_text(ours, raw):
    return f"{fmt_time(ours)} ours, {fmt_time(raw)} raw"


def small_calls(r, t):
    t.section("Small calls through the emulator / the raw ping-pong of the same frames")
    for pinned, where in PLACEMENTS:
        for call in SMALL_CALLS:
            ours, raw = paired(r, call, pinned)
            t.target(f"{call}, {where}", ratio(ours, raw),
                     SMALL_LIMIT.get(pinned, SMALL_DEFAULT_LIMIT), shown=pair_text(ours, raw))
    for pinned, where in PLACEMENTS:
        ours, raw = paired(r, "create_destroy_sprite", pinned)
        t.ratio_info(f"create+destroy, {where} (no target)", ours, raw, pair_text(ours, raw))


def texture_limit(size, pinned):
    """The target of an upload of `size` bytes in a placement."""
    if size >= SHARED_MEMORY_TARGET_FROM and pinned in SHARED_MEMORY_PLACEMENTS:
        return SHARED_MEMORY_LIMIT
    return TEXTURE_LIMIT


def textures(r, t):
    t.section("zentile_set_texture_data / the raw transfer of the same request and reply")
    upload = lambda size, pinned: paired(r, f"set_texture_data/{size}", pinned)
    for pinned, where in PLACEMENTS:
        for size in TEXTURE_SIZES:
            ours, raw = upload(size, pinned)
            t.target(f"{size_name(size)}, {where}", ratio(ours, raw), texture_limit(size, pinned),
                     shown=pair_text(ours, raw))
    # Flat: the slowest time per byte from 1 MiB up over the fastest, ours; the raw
    # transfer's own spread beside it, since the cache sizes bound both.
    for pinned, where in PLACEMENTS:
        spread = {}
        for side in (0, 1):
            per_byte = [upload(s, pinned)[side] for s in FLAT_SIZES]
            if all(p is not None for p in per_byte):
                per_byte = [p / s for p, s in zip(per_byte, FLAT_SIZES)]
                spread[side] = (max(per_byte) / min(per_byte), per_byte)
        shown = ""
        if spread:
            shown = ", ".join(f"{p:.3f}" for p in spread[0][1]) + " ns/B ours"
            if 1 in spread:
                shown += f"; raw {spread[1][0]:.3f} (" + ", ".join(
                    f"{p:.3f}" for p in spread[1][1]) + ")"
        t.target(f"time per byte 1-256 MiB, max/min, {where}",
                 spread[0][0] if 0 in spread else None, FLATNESS_LIMIT, shown=shown)
    for size in TEXTURE_SIZES:
        lib = r.time_ns(f"library/set_texture_data/{size}", "cpu_time")
        copy = r.time_ns(f"memcpy/{size}")
        t.ratio_info(f"{size_name(size)}: the library alone / memcpy of the samples (no target)",
                     lib, copy, f"{fmt_time(lib)} / {fmt_time(copy)}", digits=2)
    for size in PARTIAL_SIZES:
        ours, raw = paired(r, f"set_texture_data_partial/{size}", "0")
        t.ratio_info(f"set_texture_data_partial {size_name(size)}, unpinned (no target)",
                     ours, raw, pair_text(ours, raw), digits=2)


def first_call(r, t):
    t.section("zentile_open and the first call in a fresh process / a raw connect and ping-pong")
    for pinned, where in PLACEMENTS[:2]:
        ours, raw = ours_and_raw(r, f"first_call/pinned:{pinned}")
        t.target(f"open + create_sprite, {where}", ratio(ours, raw), FIRST_CALL_LIMIT,
                 shown=pair_text(ours, raw))


def strongest(*rates):
    """The fastest of the raw sides that the run measured, or None."""
    measured = [x for x in rates if x is not None]
    return max(measured) if measured else None


def throughput(r, t):
    t.section("N client processes / the faster of N raw ping-pong pairs and one threaded raw "
              "server, the same frames, calls/s in all")
    for n in PROCESS_COUNTS:
        name = f"throughput/processes/{n}"
        ours = r.field(name, "calls_per_s")
        pairs, server = r.field(name, "raw_calls_per_s"), r.field(name, "raw_server_calls_per_s")
        raw = strongest(pairs, server)
        shown = ""
        if ours is not None and raw is not None:
            sides = [f"{x:,.0f}/s {what}" for x, what in
                     ((pairs, "pairs"), (server, "threaded server")) if x is not None]
            shown = f"{ours:,.0f}/s ours; raw: " + ", ".join(sides)
        t.target(f"{n} client processes", ratio(ours, raw), PROCESSES_LIMIT,
                 at_most=False, shown=shown)
    for n in THREAD_COUNTS:
        ours = r.field(f"throughput/threads/threads:{n}", "items_per_second")
        raw = r.field(f"throughput/raw_threads/threads:{n}", "items_per_second")
        t.ratio_info(f"{n} client threads of one process / {n} raw pairs (no target)", ours, raw,
                     "" if ours is None or raw is None else f"{ours:,.0f}/s, {raw:,.0f}/s")


def startup(r, t):
    t.section("Start-up until a connection's handshake is answered / a minimal listener")
    ours, raw = ours_and_raw(r, "startup/emulator")
    t.target("zentile-emulator", ratio(ours, raw), STARTUP_LIMIT, shown=pair_text(ours, raw))


def count_text(n):
    return f"{n:,.0f}"


# What the cost cases measure of each side: the case, the counter (after "ours_client_"
# and the like), what it is, and how a figure of it reads.
COSTS = (
    ("instructions", "user_instructions", "user-space instructions, client + server",
     count_text, lambda more: f"{more:+,.0f}"),
    ("instructions", "instructions", "all instructions (kernel too), client + server",
     count_text, lambda more: f"{more:+,.0f}"),
    ("cpu", "cpu_ns", "CPU time, client thread + server process",
     fmt_time, lambda more: f"{fmt_time(more)} more"),
)


def cost(r, t):
    t.section("What a call spends beyond its raw ping-pong, per call, on one core (no target)")
    for call in SMALL_CALLS + ["create_destroy_sprite"]:
        for case, counter, what, shown, more in COSTS:
            values = [r.field(f"cost/{call}/{case}", f"{side}_{part}_{counter}")
                      for side in ("ours", "raw") for part in ("client", "server")]
            if None not in values:
                oc, os_, rc, rs = values
                t.info(f"{call}: {what}",
                       f"ours {shown(oc)} + {shown(os_)}, raw {shown(rc)} + {shown(rs)}: "
                       f"{more(oc + os_ - rc - rs)}")


def memory(r, t):
    t.section("The emulator's resident memory over a million calls")
    name = "memory/emulator_rss"
    before = r.field(name, "rss_before_kib")
    after = r.field(name, "rss_after_kib")
    calls = r.field(name, "calls")
    growth = None if before is None or after is None else after - before
    t.target("growth in KiB", growth, RSS_GROWTH_LIMIT_KIB,
             shown="" if before is None else f"{before:,.0f} KiB before, {after:,.0f} KiB "
                                             f"after {calls:,.0f} calls")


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


def python_layer(path, t):
    """bench/python_calls.py's medians: each property of the binding against the C call."""
    t.section("The Python binding's `sprite.position` / the C call of the same kind, "
              "one emulator, pinned to one core")
    if path is None or not os.path.exists(path):
        t.info("Python binding", "not measured")
        return
    with open(path) as f:
        data = json.load(f)
    if "missing" in data:
        t.info("Python binding", data["missing"])
        return
    median = data["median_ns"]
    for kind, name in (("set", "setter"), ("get", "getter")):
        c = median.get(f"C {kind}")
        for layer, shown in (("python", f"property {name}"), ("ctypes", f"bare ctypes {kind}")):
            ours = median.get(f"{layer} {kind}")
            figures = (f"{fmt_time(ours)} {layer}, {fmt_time(c)} C"
                       if ours is not None and c is not None else "")
            if layer == "python":
                t.target(shown, ratio(ours, c), PYTHON_LIMIT, shown=figures)
            else:
                t.ratio_info(f"{shown} (no target)", ours, c, figures)


def plot_series(r):
    """Time per byte of zentile_set_texture_data against its size, beside its raw transfer
    in each placement, and memcpy of the same bytes: (title, gnuplot style, ns per byte
    at each of TEXTURE_SIZES or None) for each line the run has a point of."""
    series = []
    for colour, (pinned, where) in enumerate(PLACEMENTS, start=1):
        ours, raw = zip(*(paired(r, f"set_texture_data/{size}", pinned)
                          for size in TEXTURE_SIZES))
        series.append((f"zentile_set_texture_data, {where}", f"lc {colour} pt 7 lw 2", ours))
        series.append((f"raw Unix-socket transfer, {where}", f"lc {colour} pt 4 dt 2", raw))
    series.append(("memcpy of the samples", "lc 8 pt 1 dt 3",
                   [r.time_ns(f"memcpy/{size}") for size in TEXTURE_SIZES]))
    per_byte = lambda ns: [None if x is None else x / s for x, s in zip(ns, TEXTURE_SIZES)]
    return [(title, style, per_byte(ns)) for title, style, ns in series
            if any(x is not None for x in ns)]


def plot(r, out):
    """Draws plot_series(r) into the PNG `out`; whether the run had a line to draw."""
    series = plot_series(r)
    if not series:
        print(f"report: no uploads in this run, no plot drawn at {out}", file=sys.stderr)
        return False
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "per_byte.dat")
        with open(data, "w") as f:
            for i, size in enumerate(TEXTURE_SIZES):
                row = [str(size)] + ["NaN" if per_byte[i] is None else f"{per_byte[i]:.6g}"
                                     for _, _, per_byte in series]
                f.write(" ".join(row) + "\n")
        lines = [f'"{data}" using 1:{column} with linespoints {style} title "{title}"'
                 for column, (title, style, _) in enumerate(series, start=2)]
        script = f"""
set terminal pngcairo size 960,600 font ",10" noenhanced
set output "{out}"
set title "Time per byte of an upload (median of repetitions; each beside its raw transfer in the same run)"
set xlabel "samples (bytes)"
set ylabel "ns per byte"
set logscale xy 2
set xrange [768:360000000]
set xtics ("1 KiB" 1024, "16 KiB" 16384, "256 KiB" 262144, "4 MiB" 4194304, "64 MiB" 67108864, "256 MiB" 268435456)
set format y "%g"
set grid
set key top right
plot {", ".join(lines)}
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    print(f"report: plot written to {out}")
    return True


RESULTS_BEGIN = "<!-- results: written by bench/report.py --doc -->"
RESULTS_END = "<!-- end of results -->"


def write_doc(path, header, table):
    """Replaces the results between the markers of `path` with this run's."""
    with open(path) as f:
        text = f.read()
    begin, end = text.find(RESULTS_BEGIN), text.find(RESULTS_END)
    if begin < 0 or end < begin:
        sys.exit(f"report: {path} has no results markers")
    body = f"{RESULTS_BEGIN}\n\n{header}\n{table.markdown()}\n"
    with open(path, "w") as f:
        f.write(text[:begin] + body + text[end:])
    print(f"report: results written into {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("results", help="zentile-bench --benchmark_out JSON")
    parser.add_argument("--wine", help="the Windows build's results under Wine, if any")
    parser.add_argument("--python", help="bench/python_calls.py's --json, if any")
    parser.add_argument("--plot", help="PNG to draw")
    parser.add_argument("--doc", help="Markdown file whose results section to replace")
    parser.add_argument("--seconds", type=float, help="how long the run took, for the header")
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
    header = (f"Machine: {ctx.get('host_name', '?')}, {ctx.get('num_cpus', '?')} CPUs at "
              f"{ctx.get('mhz_per_cpu', '?')} MHz, load average "
              f"{', '.join(f'{x:.2f}' for x in ctx.get('load_avg', []))} at the start; "
              f"pinned variants on CPU {ctx.get('pin_cpu', '?')}; run of {ctx.get('date', '?')}")
    if args.seconds:
        header += f", {args.seconds / 60:.1f} minutes"
    if ctx.get("quick") == "1":
        header += "; QUICK RUN: few repetitions, figures indicative only"
    print(header)
    t = Table()
    small_calls(r, t)
    textures(r, t)
    first_call(r, t)
    throughput(r, t)
    startup(r, t)
    memory(r, t)
    cost(r, t)
    python_layer(args.python, t)
    wine(args.wine, t)
    t.print()
    if args.plot:
        plot(r, args.plot)
    if args.doc:
        write_doc(args.doc, header + ".", t)


if __name__ == "__main__":
    main()
