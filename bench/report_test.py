"""The report's verdicts and its rewrite of the performance notes, on made-up runs."""

import json
import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import report  # noqa: E402


def median_run(name, **fields):
    return {"run_name": name, "run_type": "aggregate", "aggregate_name": "median",
            "real_time": 1.0, "cpu_time": 1.0, "time_unit": "ns", **fields}


def results(tmp_path, runs):
    path = tmp_path / "results.json"
    path.write_text(json.dumps({"context": {}, "benchmarks": runs}))
    return report.Results(str(path))


def verdicts(table):
    return {what.strip(): verdict for what, _, _, verdict, _ in table.rows
            if what is not None and verdict}


def test_ratios_at_most_and_at_least_their_limits(tmp_path):
    r = results(tmp_path, [
        median_run("paired/set_sprite_position/pinned:1/repeats:5", call_ns=107.0, raw_ns=100.0),
        median_run("paired/get_sprite_position/pinned:1/repeats:5", call_ns=109.0, raw_ns=100.0),
        # Unpinned the limit is 1.10: 1.09 passes there.
        median_run("paired/get_sprite_position/pinned:0/repeats:15", call_ns=109.0, raw_ns=100.0),
        median_run("throughput/processes/16/repeats:9/manual_time",
                   calls_per_s=96.0, raw_calls_per_s=100.0),
        median_run("throughput/processes/8/repeats:9/manual_time",
                   calls_per_s=94.0, raw_calls_per_s=100.0),
    ])
    t = report.Table()
    report.small_calls(r, t)
    report.throughput(r, t)
    v = verdicts(t)
    assert v["set_sprite_position, pinned to one core"] == "PASS"
    assert v["get_sprite_position, pinned to one core"] == "MISS"  # 1.09 against 1.08
    assert v["get_sprite_position, unpinned"] == "PASS"
    assert v["set_sprite_position, unpinned"] == "NOT MEASURED"
    assert v["16 client processes"] == "PASS"  # 0.96 against at least 0.95
    assert v["8 client processes"] == "MISS"  # 0.94 against at least 0.95
    assert (t.passed, t.missed) == (3, 2)


@pytest.mark.parametrize("pairs, server, verdict", [
    (100.0, 80.0, "PASS"),   # the pairs are the faster raw side: 96 / 100
    (80.0, 100.0, "PASS"),   # the threaded server is: 96 / 100
    (80.0, 110.0, "MISS"),   # 96 / 110, though it beats the pairs
    (110.0, 80.0, "MISS"),
    (None, 110.0, "MISS"),   # a run that measured one raw side only
])
def test_client_processes_meet_the_faster_raw_side(tmp_path, pairs, server, verdict):
    fields = {"calls_per_s": 96.0}
    if pairs is not None:
        fields["raw_calls_per_s"] = pairs
    fields["raw_server_calls_per_s"] = server
    r = results(tmp_path, [median_run("throughput/processes/16/repeats:9/manual_time", **fields)])
    t = report.Table()
    report.throughput(r, t)
    assert verdicts(t)["16 client processes"] == verdict
    row = next(row for row in t.rows if row[0] == "16 client processes")
    assert row[1] == f"{96.0 / max(x for x in (pairs, server) if x is not None):.3f}"


@pytest.mark.parametrize("size, pinned, verdict", [
    (64 << 10, "1", "PASS"),    # below 256 KiB: at most 1.10
    (256 << 10, "1", "MISS"),   # from it on, pinned: at most 0.6
    (256 << 20, "2", "MISS"),   # on two cores too
    (256 << 20, "0", "PASS"),   # unpinned keeps the inline target
])
def test_uploads_from_256_kib_must_beat_the_socket(tmp_path, size, pinned, verdict):
    r = results(tmp_path, [median_run(f"paired/set_texture_data/{size}/pinned:{pinned}/repeats:5",
                                      call_ns=70.0, raw_ns=100.0)])
    t = report.Table()
    report.textures(r, t)
    where = dict(report.PLACEMENTS)[pinned]
    assert verdicts(t)[f"{report.size_name(size)}, {where}"] == verdict


def test_a_failed_case_is_not_measured_rather_than_passed(tmp_path):
    failed = median_run("startup/emulator/iterations:20/repeats:5/manual_time",
                        call_ns=1.0, raw_ns=1.0)
    failed["error_occurred"] = True
    t = report.Table()
    report.startup(results(tmp_path, [failed]), t)
    assert verdicts(t) == {"zentile-emulator": "NOT MEASURED"}


def test_flatness_is_the_spread_of_our_time_per_byte(tmp_path):
    runs = []
    for size in report.FLAT_SIZES:
        # Ours costs 1 ns a byte, 1.2 at 256 MiB; the raw transfer 0.5 throughout.
        ours = size * (1.2 if size == 256 << 20 else 1.0)
        runs.append(median_run(f"paired/set_texture_data/{size}/pinned:1/repeats:5",
                               call_ns=ours, raw_ns=size * 0.5))
    t = report.Table()
    report.textures(results(tmp_path, runs), t)
    row = next(row for row in t.rows if row[0] and row[0].startswith("time per byte")
               and "one core" in row[0])
    assert row[1] == "1.200" and row[3] == "MISS"
    assert "raw 1.000" in row[4]


def test_the_notes_get_this_runs_table_between_their_markers(tmp_path):
    doc = tmp_path / "performance.md"
    doc.write_text(f"before\n{report.RESULTS_BEGIN}\nold table\n{report.RESULTS_END}\nafter\n")
    t = report.Table()
    t.section("Start-up")
    t.target("zentile-emulator", 1.5, 2.0, shown="3 ms ours, 2 ms raw")
    for _ in range(2):  # a second run replaces the first one's table
        report.write_doc(str(doc), "Machine: test.", t)
    text = doc.read_text()
    assert "old table" not in text
    assert text.startswith("before\n") and text.endswith(f"{report.RESULTS_END}\nafter\n")
    assert text.count("| zentile-emulator | 1.500 | ≤ 2 | PASS | 3 ms ours, 2 ms raw |") == 1


def test_notes_without_markers_are_left_alone(tmp_path):
    doc = tmp_path / "performance.md"
    doc.write_text("no markers\n")
    with pytest.raises(SystemExit):
        report.write_doc(str(doc), "Machine: test.", report.Table())
    assert doc.read_text() == "no markers\n"


def filtered_uploads(tmp_path):
    """A run of only the pinned uploads of 1 and 4 KiB, as --benchmark_filter leaves it."""
    return results(tmp_path, [
        median_run(f"paired/set_texture_data/{size}/pinned:1/repeats:5",
                   call_ns=2.0 * size, raw_ns=0.5 * size)
        for size in (1 << 10, 1 << 12)])


def test_the_plot_has_a_line_for_each_series_the_run_measured(tmp_path):
    series = report.plot_series(filtered_uploads(tmp_path))
    assert [title for title, _, _ in series] == [
        "zentile_set_texture_data, pinned to one core",
        "raw Unix-socket transfer, pinned to one core",
    ]
    (_, _, ours), (_, _, raw) = series
    assert ours[:2] == [2.0, 2.0] and raw[:2] == [0.5, 0.5]
    assert ours[2:] == [None] * (len(report.TEXTURE_SIZES) - 2)


@pytest.mark.skipif(shutil.which("gnuplot") is None, reason="gnuplot draws the plot")
def test_a_filtered_run_draws_what_it_has_and_a_run_without_uploads_draws_nothing(tmp_path):
    drawn = tmp_path / "some.png"
    assert report.plot(filtered_uploads(tmp_path), str(drawn))
    assert drawn.read_bytes().startswith(b"\x89PNG")

    small_only = results(tmp_path, [
        median_run("paired/set_sprite_position/pinned:1/repeats:5", call_ns=1.0, raw_ns=1.0)])
    none = tmp_path / "none.png"
    assert not report.plot(small_only, str(none))
    assert not none.exists()


@pytest.mark.parametrize("python_set, verdict", [(11.9, "PASS"), (12.1, "MISS")])
def test_the_python_properties_are_held_to_their_limit_of_the_c_call(tmp_path, python_set,
                                                                    verdict):
    path = tmp_path / "python.json"
    path.write_text(json.dumps({"median_ns": {
        "C set": 10.0, "C get": 10.0, "python set": python_set, "python get": 11.0,
        "ctypes set": 10.5, "ctypes get": 10.5}}))
    t = report.Table()
    report.python_layer(str(path), t)
    v = verdicts(t)
    assert v["property setter"] == verdict  # 1.19 passes, 1.21 misses
    assert v["property getter"] == "PASS"
    assert (t.passed, t.missed) == ((2, 0) if verdict == "PASS" else (1, 1))


@pytest.mark.parametrize("content", [None, {"missing": "bench/python_calls.py failed"}])
def test_a_run_without_the_python_figures_passes_none_of_their_targets(tmp_path, content):
    path = tmp_path / "python.json"
    if content is not None:
        path.write_text(json.dumps(content))
    t = report.Table()
    report.python_layer(str(path), t)
    assert (t.passed, t.missed) == (0, 0)
    assert any(row[0] == "Python binding" for row in t.rows)
