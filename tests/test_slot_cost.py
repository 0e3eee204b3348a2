"""What a task costs its slot: the slot memory limit, and the CPU time and
peak memory each task reports to observation. Allocating tasks run one at a
time (-w 1) so the machine never holds more than one of them."""

import json
import re
import subprocess
import uuid

from conftest import (clean_env, processes_with_marker, result_lines, wait_for,
                      write_plan)

MB = 1000 * 1000
LIMIT_TEXT = re.compile(r"^task exceeded the slot memory limit of 200 MiB \(reached (\d+(?:\.\d+)?) MiB\)$")


def run(drovar_bin, tmp_path, plan, *options, env=None, timeout=120):
    return subprocess.run([str(drovar_bin), "run", str(plan), "-w", "1", *options],
                          cwd=tmp_path, env=clean_env(env), capture_output=True, text=True,
                          timeout=timeout)


def finished_events(path):
    events = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
    return {e["task_id"]: e for e in events if e["kind"] == "task.finished"}, events


def test_a_task_past_the_slot_memory_limit_fails_and_the_slot_goes_on(drovar_bin, tmp_path):
    # The host allocates, then a child of the host allocates: both are caught,
    # and the host's grandchild is killed with them. A task that returns at
    # once with its memory kept (a leak) may be caught by the last reading,
    # after its request is over: the next task still finds a fresh host.
    plan = write_plan(tmp_path, f"""
        import subprocess, sys, time
        KEEP = []
        def plan():
            yield {{"id": "big"}}
            yield {{"id": "after-big"}}
            yield {{"id": "child"}}
            yield {{"id": "after-child"}}
            yield {{"id": "leak"}}
            yield {{"id": "after-leak"}}
        def execute(item):
            if item["id"] == "leak":
                KEEP.append(b"a" * (250 * {MB}))
            if item["id"] == "big":
                hold = b"a" * (500 * {MB})
                time.sleep(60)
            if item["id"] == "child":
                subprocess.run([sys.executable, "-c",
                                "import subprocess, time; subprocess.Popen(['sleep', '300']); "
                                "hold = b'a' * (500 * {MB}); time.sleep(60)"])
            return "fine"
    """)
    marker = uuid.uuid4().hex
    proc = run(drovar_bin, tmp_path, plan, "--slot-memory", "200MiB",
               env={"DROVAR_TEST_MARK": marker})
    assert proc.returncode == 1, proc.stderr
    results = {r["task_id"]: r for r in result_lines(proc.stdout)}
    for task in ("big", "child", "leak"):
        r = results[task]
        match = LIMIT_TEXT.match(r["error"])
        assert match, r["error"]
        assert float(match.group(1)) > 200
        assert r["error_kind"] == "execute" and r.get("retryable", False) is False
    for task in ("after-big", "after-child", "after-leak"):
        assert results[task]["ok"] is True and results[task]["value"] == "fine"
        assert results[task]["worker"] == "w0"
        assert not results[task].get("infra_retries"), results[task]
    assert "task exceeded the slot memory limit" in proc.stderr
    wait_for(lambda: processes_with_marker(marker) == [], "every process of the run to end", 10)


def test_each_task_reports_its_cpu_time_and_peak_memory(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, f"""
        import subprocess, sys, time
        BURN = "import time\\nt = time.process_time()\\nwhile time.process_time() - t < 0.5: pass"
        def plan():
            yield {{"id": "burn"}}
            yield {{"id": "child-burn"}}
            yield {{"id": "alloc"}}
        def execute(item):
            if item["id"] == "burn":
                exec(BURN.replace("0.5", "1.0"))
            if item["id"] == "child-burn":
                subprocess.run([sys.executable, "-c", BURN], check=True)
            if item["id"] == "alloc":
                hold = b"a" * (300 * {MB})
                time.sleep(0.5)
            return item["id"]
    """)
    observe = tmp_path / "obs.ndjson"
    proc = run(drovar_bin, tmp_path, plan, "--observe-file", observe, "--results", "ndjson")
    assert proc.returncode == 0, proc.stderr
    finished, events = finished_events(observe)

    assert 0.8 <= finished["burn"]["cpu_ms"] / 1000 <= 1.2, finished["burn"]
    # The child's 0.5 s reach the host's count when it waits for the child.
    assert 0.4 <= finished["child-burn"]["cpu_ms"] / 1000 <= 0.7, finished["child-burn"]
    assert 0.8 <= finished["alloc"]["peak_rss_bytes"] / (300 * MB) <= 1.2, finished["alloc"]
    assert finished["burn"]["peak_rss_bytes"] < 100 * MB

    line = next(l for l in proc.stderr.splitlines() if l.startswith("[obs] finished alloc "))
    assert re.search(r"ms ok cpu \d+\.\ds peak \d+ MiB$", line), line
    snapshots = [e for e in events if e["kind"] == "fleet.snapshot" and "slot_rss_bytes" in e]
    assert any(e["slot_rss_bytes"][0] for e in snapshots), "a snapshot shows the slot's memory"

    # The cost travels beside the result: result lines carry none of it.
    for r in result_lines(proc.stdout):
        assert not {"cpu_ms", "peak_rss_bytes", "cost"} & r.keys()
        assert r["value"] == r["task_id"]


def test_slot_memory_values_that_cannot_work_are_refused(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, "def plan():\n    return []\ndef execute(item):\n    return 1\n")
    for value in ("lots", "0", "-5MiB", "2PB"):
        proc = run(drovar_bin, tmp_path, plan, "--slot-memory", value, timeout=30)
        assert proc.returncode in (1, 2), (value, proc.stderr)
        assert proc.stderr.startswith("error: --slot-memory: "), proc.stderr
        assert f'got "{value}"' in proc.stderr, proc.stderr
