"""drovar report end to end: a page from a real run, checked in a headless browser,
and what bad input gives."""

import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import write_plan

# Twelve tasks on two slots: three raise one error, two another.
FAILING_PLAN = """
    import time
    def plan():
        return [{"id": f"t{i:02d}", "i": i} for i in range(12)]
    def execute(item):
        time.sleep(0.05 * (item["i"] % 3))
        if item["i"] % 4 == 1:
            raise ValueError(f"bad input {item['i']}\\nsecond line")
        if item["i"] in (6, 10):
            raise KeyError("missing")
        return {"n": item["i"], "metrics": {"score": item["i"]}}
"""


@pytest.fixture(scope="module")
def sink_run(drovar_bin, tmp_path_factory):
    """One real run with failures: its result stream, and the same lines laid out
    as a sink directory lays them out (ready.ndjson, failures.ndjson)."""
    from conftest import clean_env

    root = tmp_path_factory.mktemp("report-run")
    plan = write_plan(root, FAILING_PLAN)
    proc = subprocess.run(
        [str(drovar_bin), "run", str(plan), "-w", "2"],
        cwd=root, env=clean_env(), capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 1, proc.stderr  # failed tasks decide the status
    (root / "stream.ndjson").write_text(proc.stdout)
    sink = root / "sink"
    sink.mkdir()
    lines = [line for line in proc.stdout.splitlines() if line.strip()]
    for name, ok in (("ready.ndjson", True), ("failures.ndjson", False)):
        chosen = [line for line in lines if json.loads(line)["ok"] is ok]
        (sink / name).write_text("".join(line + "\n" for line in chosen))
    return root


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def render_in_browser(page, profile):
    """The DOM after the page's scripts ran, and the browser's own log."""
    proc = subprocess.Popen(
        [chromium(), "--headless", "--disable-gpu", "--no-sandbox", "--no-first-run",
         f"--user-data-dir={profile}", "--enable-logging=stderr", "--v=0",
         "--virtual-time-budget=5000", "--dump-dom", page.as_uri()],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=90)
    finally:
        # The browser's helper processes share its session: none is left behind.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert proc.returncode == 0, err[-2000:]
    return out, err


def test_report_of_a_real_run_renders_one_bar_per_task_and_the_failure_counts(
        run_drovar, sink_run, tmp_path):
    if chromium() is None:
        pytest.skip("chromium is not installed (scripts/install-deps installs it)")
    page = tmp_path / "report.html"
    proc = run_drovar("report", sink_run / "sink", "-o", page)
    assert proc.returncode == 0, proc.stderr
    assert "12 tasks" in proc.stderr

    dom, log = render_in_browser(page, tmp_path / "profile")
    assert 'data-rendered="ok"' in dom, dom[-3000:]
    # The page's own error handler marks the document on any script error.
    assert not re.search(r"<html[^>]*data-script-error", dom)
    assert '<pre id="script-errors"' not in dom
    assert not re.search(r"Uncaught|SyntaxError", log), log[-2000:]

    bars = re.findall(r'<rect class="bar" data-id="([^"]+)" data-outcome="(\w+)"', dom)
    assert sorted(i for i, _ in bars) == [f"t{i:02d}" for i in range(12)]
    assert sum(o == "failed" for _, o in bars) == 5

    groups = re.findall(r'class="failure-group" data-kind="(\w+)" data-count="(\d+)"', dom)
    # The three ValueErrors differ only by their number: one group, each line kept.
    assert sorted(int(c) for _, c in groups) == [2, 3]
    assert "bad input &lt;n&gt;" in dom
    assert "KeyError" in dom and "bad input 1" in dom and "bad input 9" in dom
    # Nothing is fetched: no external script, style or image.
    assert not re.search(r'(src|href)="(https?:)?//', page.read_text())


def test_report_data_from_sink_and_stream_agree(run_drovar, sink_run, tmp_path):
    pages = {}
    for name, source in (("sink", sink_run / "sink"), ("stream", sink_run / "stream.ndjson")):
        page = tmp_path / f"{name}.html"
        proc = run_drovar("report", source, "-o", page)
        assert proc.returncode == 0, proc.stderr
        pages[name] = page_data(page)
    for data in pages.values():
        totals = data["totals"]
        assert (totals["total"], totals["ok"], totals["failed"]) == (12, 7, 5)
        assert totals["metrics"]["score"]["count"] == 7
        assert data["timeline"]["mode"] == "exact" and len(data["timeline"]["bars"]) == 12
    assert pages["sink"]["failures"] == pages["stream"]["failures"]


def page_data(page):
    text = page.read_text()
    match = re.search(r'<script id="report-data" type="application/json">(.*?)</script>', text, re.S)
    return json.loads(match.group(1))


def result(task_id, ok, **extra):
    return json.dumps({"task_id": task_id, "ok": ok, "cancelled": False, **extra})


@pytest.mark.parametrize(
    "files, status, message",
    [
        ({}, 1, "error: report: read {missing}"),
        ({"empty.ndjson": ""}, 0, "note: no results"),
        ({"mixed.ndjson": "garbage\n" + result("a", True) + "\n{\"total\": 1}\n"}, 0,
         "note: skipped 2 line(s) that are not results (first: {mixed}:1"),
        ({"live.ndjson": result("a", True) + "\n" + result("b", True)[:20]}, 0,
         "the last line of {live} is incomplete"),
    ],
    ids=["missing-file", "empty", "not-results", "truncated-tail"],
)
def test_bad_input_gives_one_clear_error_or_a_note(run_drovar, tmp_path, files, status, message):
    paths = {}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
        paths[name.split(".")[0]] = tmp_path / name
    inputs = list(paths.values()) or [tmp_path / "missing.ndjson"]
    page = tmp_path / "out.html"
    proc = run_drovar("report", *inputs, "-o", page)
    assert proc.returncode == status, proc.stderr
    assert message.format(missing=tmp_path / "missing.ndjson", **paths) in proc.stderr
    assert "Traceback" not in proc.stderr and "terminate" not in proc.stderr
    if status == 0:
        assert page_data(page)["notes"], "the page carries the note too"
    else:
        assert not page.exists()


def test_inputs_merge_in_order_and_a_directory_needs_results(run_drovar, tmp_path):
    (tmp_path / "first.ndjson").write_text(result("a", False, error="boom") + "\n")
    # After "--" every word is an input, even one that looks like an option.
    (tmp_path / "-later.ndjson").write_text(result("a", True) + "\n" + result("b", True) + "\n")
    proc = run_drovar("report", "first.ndjson", "-o", "r.html", "--", "-later.ndjson",
                      cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    totals = page_data(tmp_path / "r.html")["totals"]
    assert (totals["total"], totals["ok"]) == (2, 2)

    (tmp_path / "empty-dir").mkdir()
    proc = run_drovar("report", tmp_path / "empty-dir", "-o", tmp_path / "x.html")
    assert proc.returncode == 1
    assert "holds neither ready.ndjson nor failures.ndjson" in proc.stderr


# Two slots: one task burns CPU, one holds memory, and a family of parse
# failures differs only by record number and file.
COST_PLAN = """
    import time
    def plan():
        yield {"id": "burner"}
        yield {"id": "holder"}
        for i in (141, 15, 7):
            yield {"id": f"parse-{i}", "i": i}
    def execute(item):
        if item["id"] == "burner":
            t = time.process_time()
            while time.process_time() - t < 0.6:
                pass
        if item["id"] == "holder":
            hold = b"a" * (80 * 1000 * 1000)
            time.sleep(1.5)
        if "i" in item:
            raise ValueError(f"could not parse record {item['i']} in '/data/part-{item['i']}.csv'")
        return item["id"]
"""


def test_report_with_the_observation_file_shows_what_tasks_cost(drovar_bin, run_drovar, tmp_path):
    from conftest import clean_env

    plan = write_plan(tmp_path, COST_PLAN)
    observe = tmp_path / "obs.ndjson"
    proc = subprocess.run([str(drovar_bin), "run", str(plan), "-w", "2", "--observe-file",
                           str(observe), "--results", "ndjson"],
                          cwd=tmp_path, env=clean_env(), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 1, proc.stderr
    (tmp_path / "results.ndjson").write_text(proc.stdout)
    page = tmp_path / "report.html"
    proc = run_drovar("report", tmp_path / "results.ndjson", "--observe-file", observe, "-o", page)
    assert proc.returncode == 0, proc.stderr

    missing = run_drovar("report", tmp_path / "results.ndjson", "--observe-file",
                         tmp_path / "nope.ndjson", "-o", tmp_path / "other.html")
    assert missing.returncode == 1
    assert f"error: report: read {tmp_path / 'nope.ndjson'}: " in missing.stderr

    costs = page_data(page)["costs"]
    assert costs["tasks"] == 5
    assert costs["by_cpu"][0]["id"] == "burner"
    assert costs["by_memory"][0]["id"] == "holder"
    assert costs["by_memory"][0]["peak_rss_bytes"] > 80 * 1000 * 1000
    assert costs["memory"]["source"] == "snapshots"

    if chromium() is None:
        pytest.skip("chromium is not installed (scripts/install-deps installs it)")
    dom, log = render_in_browser(page, tmp_path / "profile")
    assert 'data-rendered="ok"' in dom, dom[-3000:]
    assert not re.search(r"<html[^>]*data-script-error", dom)
    assert not re.search(r"Uncaught|SyntaxError", log), log[-2000:]
    cpu_rows = re.findall(r'class="cost-cpu-row" data-id="([^"]+)"', dom)
    memory_rows = re.findall(r'class="cost-memory-row" data-id="([^"]+)"', dom)
    assert cpu_rows[0] == "burner" and memory_rows[0] == "holder"
    assert sorted(cpu_rows) == sorted(memory_rows) == sorted(
        ["burner", "holder", "parse-141", "parse-15", "parse-7"])
    assert re.search(r'<polyline class="slot-memory" data-slot="w\d"', dom)
    groups = re.findall(r'class="failure-group" data-kind="execute" data-count="(\d+)"', dom)
    assert groups == ["3"]
    assert "could not parse record &lt;n&gt; in &lt;str&gt;" in dom
    assert "could not parse record 141 in '/data/part-141.csv'" in dom
