#!/usr/bin/env python3
"""The Python binding's per-call cost beside the C call's, in one run.

    python3 bench/python_calls.py [--build build/linux-release] [--pin-cpu N]

One emulator serves both sides. The C side is zentile-bench-client ("calls ours" and
"calls ours-get"): a C program that makes COUNT zentile_set_sprite_position (or
zentile_get_sprite_position) calls per round; the Python side makes the same calls
through ``sprite.position``, and through the bare ctypes function as a reference for
what ctypes itself costs. Rounds of every kind are interleaved, so that the load of the
machine falls on all of them alike; each kind's figure is its median round. The ratio
of each Python row to the C call of the same kind is printed with PASS or MISS against
the binding's target of 1.20. With --pin-cpu the emulator, the C program and this
process all run on that one CPU.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

from report import PYTHON_LIMIT  # noqa: E402  (beside this file)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def options() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "linux-release"),
                        help="a Release build with zentile-emulator and zentile-bench-client")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=2000, help="calls per round")
    parser.add_argument("--pin-cpu", type=int, default=None)
    parser.add_argument("--package", default=os.path.join(ROOT, "python"),
                        help="the folder holding the zentile package to time (another "
                             "checkout's, to compare)")
    parser.add_argument("--json", help="also write the figures here")
    return parser.parse_args()


class CRounds:
    """zentile-bench-client making ``calls`` C calls of one kind per byte it reads."""

    def __init__(self, client: str, mode: str, calls: int) -> None:
        self.calls = calls
        self.process = subprocess.Popen([client, "calls", mode, str(calls)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._expect(b"r")

    def _expect(self, byte: bytes) -> None:
        assert self.process.stdout is not None
        got = self.process.stdout.read(1)
        if got != byte:
            raise RuntimeError(f"zentile-bench-client answered {got!r}, not {byte!r}")

    def round(self) -> float:
        """Nanoseconds per call of one round."""
        assert self.process.stdin is not None
        start = time.perf_counter_ns()
        self.process.stdin.write(b"g")
        self.process.stdin.flush()
        self._expect(b"d")
        return (time.perf_counter_ns() - start) / self.calls

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait(10)


def python_rounds(sprite: object, raw: object, context: object, handle: int,
                  calls: int) -> dict[str, object]:
    """Functions each timing one round of one Python kind, in ns per call."""
    import zentile
    assert isinstance(sprite, zentile.Sprite)
    span = range(calls)
    x, y = ctypes.c_float(), ctypes.c_float()
    px, py = ctypes.byref(x), ctypes.byref(y)
    setter, getter = raw  # type: ignore[misc]

    def timed(body: object) -> object:
        def run() -> float:
            start = time.perf_counter_ns()
            body()  # type: ignore[operator]
            return (time.perf_counter_ns() - start) / calls
        return run

    def set_property() -> None:
        for _ in span:
            sprite.position = (1.5, 2.5)

    def get_property() -> None:
        for _ in span:
            sprite.position

    def set_ctypes() -> None:
        for _ in span:
            setter(context, handle, 1.5, 2.5)

    def get_ctypes() -> None:
        for _ in span:
            getter(context, handle, px, py)

    return {"python set": timed(set_property), "python get": timed(get_property),
            "ctypes set": timed(set_ctypes), "ctypes get": timed(get_ctypes)}


def main() -> int:
    args = options()
    if args.pin_cpu is not None:
        os.sched_setaffinity(0, {args.pin_cpu})  # the children started below inherit it
    os.environ["ZENTILE_LIBRARY"] = os.path.join(args.build, "src", "libzentile.so.0")
    sys.path.insert(0, args.package)
    import zentile
    from zentile import _native
    from zentile.testing import Emulator

    with Emulator(os.path.join(args.build, "bin", "zentile-emulator")) as emulator:
        client = os.path.join(args.build, "bin", "zentile-bench-client")
        c_set = CRounds(client, "ours", args.calls)
        c_get = CRounds(client, "ours-get", args.calls)
        with zentile.open() as ctx, zentile.Sprite(ctx) as sprite:
            lib = _native.library()
            raw = (lib.zentile_set_sprite_position, lib.zentile_get_sprite_position)
            kinds: dict[str, object] = {"C set": c_set.round, "C get": c_get.round}
            kinds.update(python_rounds(sprite, raw, ctx._pointer, sprite.handle, args.calls))
            for run in kinds.values():  # warm-up
                run()  # type: ignore[operator]
            samples: dict[str, list[float]] = {name: [] for name in kinds}
            for _ in range(args.rounds):
                for name, run in kinds.items():
                    samples[name].append(run())  # type: ignore[operator]
        c_set.close()
        c_get.close()
        del emulator

    median = {name: statistics.median(values) for name, values in samples.items()}
    load = open("/proc/loadavg", encoding="ascii").read().split()[:3]
    where = f"pinned to CPU {args.pin_cpu}" if args.pin_cpu is not None else "unpinned"
    print(f"python_calls: {args.rounds} rounds of {args.calls} calls, {where}, "
          f"{os.cpu_count()} CPUs, load average {' '.join(load)}")
    print(f"{'kind':<12} {'ns/call':>9} {'of C':>6}")
    verdicts = {}
    for name, value in median.items():
        base = median["C set"] if "set" in name else median["C get"]
        ratio = value / base
        verdict = ""
        if name.startswith("python"):
            verdict = "PASS" if ratio <= PYTHON_LIMIT else "MISS"
            verdicts[name] = verdict
        print(f"{name:<12} {value:9.0f} {ratio:6.3f} {verdict}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"median_ns": median, "samples_ns": samples, "pin_cpu": args.pin_cpu,
                       "load": load, "verdicts": verdicts}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
