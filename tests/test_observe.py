"""Live observation end to end: "[obs] " lines and NDJSON observe events of real runs."""

import json
import re
import textwrap

import pytest

BANNER = "[obs] enabled — progress on stderr (results default to --results quiet)"

KEYS = {
    "task.queued": ["kind", "ts", "task_id", "phase", "queued"],
    "task.assigned": ["kind", "ts", "task_id", "worker", "worker_id", "attempt", "phase", "loads",
                      "queued"],
    "task.running": ["kind", "ts", "task_id", "worker", "worker_id", "attempt", "phase",
                     "elapsed_ms"],
    "task.finished": ["kind", "ts", "task_id", "worker", "worker_id", "attempt", "phase", "ok",
                      "duration_ms", "elapsed_ms", "loads", "queued"],
    "fleet.snapshot": ["kind", "ts", "loads", "inflight", "queued"],
}
VIEW_KEYS = ["task_id", "worker", "worker_id", "phase", "elapsed_ms", "attempt"]

HUMAN = {
    "queued": re.compile(r"^queued   (\S+)  queue=(\d+)$"),
    "assigned": re.compile(r"^assigned (\S+) → (w\d+)  loads=\[([\d, ]*)\] queue=(\d+)$"),
    "running": re.compile(r"^running  (\S+) on (w\d+)$"),
    "finished": re.compile(r"^finished (\S+) on (w\d+|\?)  (\d+ms|\?) (ok|fail|cancelled)"
                           r"( cpu \d+\.\ds peak [\d.]+ [KMG]?i?B)?( err=.*)?$"),
    "fleet": re.compile(r"^fleet    loads=\[([\d, ]*)\] queue=(\d+) inflight=(\d+) \[(.*)\]$"),
}


def write_plan(tmp_path, body, name="plan.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(body))
    return path


def split_stderr(stderr):
    """(human lines without the prefix, NDJSON records) of one run's standard error."""
    human = [l[len("[obs] "):] for l in stderr.splitlines() if l.startswith("[obs] ")]
    records = [json.loads(l) for l in stderr.splitlines() if l.startswith("{")]
    return human, records


def parse_human(line):
    for kind, pattern in HUMAN.items():
        m = pattern.match(line)
        if m:
            return kind, m.groups()
    raise AssertionError(f"unexpected [obs] line: {line!r}")


# Six tasks on three workers of two slots each: all six run at once on flat
# slots 0-5, one of them fails.
SIX_TASKS = """
    import time
    def plan():
        for i in range(6):
            yield {"id": f"t{i}"}
    def execute(item):
        time.sleep(2.0)
        if item["id"] == "t5":
            raise ValueError("boom")
        return item["id"]
"""


def test_a_real_run_reports_every_transition_in_both_forms(run_drovar, tmp_path):
    plan = write_plan(tmp_path, SIX_TASKS)
    obs_file = tmp_path / "obs" / "nested" / "events.ndjson"
    r = run_drovar("run", plan, "-w", "3", "--per-worker", "2", "--observe-json",
                   "--observe-file", obs_file, "--results", "ndjson")
    assert r.returncode == 1, r.stderr  # t5 failed
    assert r.stderr.splitlines()[0] == (
        f"{BANNER}; NDJSON → {obs_file}; NDJSON also on stderr (--observe-json)")
    human, records = split_stderr(r.stderr)
    human = human[1:]  # the banner

    # The file holds the same records as standard error, in the same order.
    file_records = [json.loads(l) for l in obs_file.read_text().splitlines()]
    assert file_records == records

    # Every record carries exactly its kind's keys, in order (error only on a failure).
    # A task a slot ran ends with its cost; a snapshot shows the slots' memory
    # once a slot has measured any.
    for rec in records:
        keys = list(rec)
        if rec["kind"] == "task.finished":
            assert keys[-2:] == ["cpu_ms", "peak_rss_bytes"], rec
            keys = keys[:-2]
        if rec["kind"] == "fleet.snapshot" and keys[-1] == "slot_rss_bytes":
            keys = keys[:-1]
        if "error" in rec:
            assert keys[-1] == "error"
            keys = keys[:-1]
        assert keys == KEYS[rec["kind"]], rec
        for view in rec.get("inflight", []):
            assert list(view) == VIEW_KEYS

    # Per task: queued → assigned → running → finished, in both forms, with
    # attempt 0 and the driver's label w{flat} throughout.
    results = {json.loads(l)["task_id"]: json.loads(l) for l in r.stdout.splitlines()}
    for task in (f"t{i}" for i in range(6)):
        mine = [rec for rec in records if rec.get("task_id") == task]
        assert [rec["phase"] for rec in mine] == ["queued", "assigned", "running",
                                                  "failed" if task == "t5" else "finished"]
        flat = mine[1]["worker"]
        assert all(rec["worker"] == flat and rec["worker_id"] == f"w{flat}" and
                   rec["attempt"] == 0 for rec in mine[1:])
        # The result names the slot by its own worker id: flat = slot × workers + worker.
        w, s = map(int, re.fullmatch(r"w(\d+)s(\d+)", results[task]["worker"]).groups())
        assert flat == s * 3 + w
        finished = mine[3]
        assert finished["ok"] is (task != "t5")
        assert finished["duration_ms"] == finished["elapsed_ms"] >= 2000
        lines = [parse_human(l) for l in human
                 if re.search(rf"\b{task}\b", l) and not l.startswith("fleet")]
        assert [kind for kind, _ in lines] == ["queued", "assigned", "running", "finished"]
        assert lines[1][1][1] == lines[2][1][1] == lines[3][1][1] == f"w{flat}"
        status = lines[3][1][3]
        assert status == ("fail" if task == "t5" else "ok")
    t5_line = next(l for l in human if l.startswith("finished t5 "))
    assert re.search(r" fail cpu \d+\.\ds peak [\d.]+ MiB err=boom$", t5_line), t5_line
    t5_record = next(rec for rec in records if rec["kind"] == "task.finished"
                     and rec["task_id"] == "t5")
    assert t5_record["error"].startswith("boom\nTraceback")
    assert sorted(rec["worker"] for rec in records if rec["kind"] == "task.assigned") == \
        list(range(6))

    # With all six running, the fleet line shows four of them and " +2".
    fleets = [parse_human(l)[1] for l in human if l.startswith("fleet")]
    busy = [f for f in fleets if f[2] == "6"]
    assert busy, human
    loads, queue, count, views = busy[0]
    assert loads == "1, 1, 1, 1, 1, 1" and queue == "0"
    assert re.fullmatch(r"(t\d@w\d:\d+ms, ){3}t\d@w\d:\d+ms \+2", views), views
    snapshot = next(rec for rec in records if rec["kind"] == "fleet.snapshot"
                    and len(rec["inflight"]) == 6)
    assert snapshot["loads"] == [1] * 6


def test_idle_fleet_still_writes_a_record_every_second(run_drovar, tmp_path):
    # The plan takes a while to list its one task: nothing is queued or in
    # flight meanwhile, so no fleet line is printed, but every tick is recorded.
    plan = write_plan(tmp_path, """
        import time
        def plan():
            time.sleep(3.0)
            yield {"id": "only"}
        def execute(item):
            return 1
    """)
    obs_file = tmp_path / "events.ndjson"
    r = run_drovar("run", plan, "-w", "2", env={"TRESSEL_OBSERVE_FILE": str(obs_file)})
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""  # observing makes the result stream quiet by default
    human, stderr_records = split_stderr(r.stderr)
    assert stderr_records == []  # NDJSON goes to the file only
    assert not any(l.startswith("fleet") for l in human), human
    records = [json.loads(l) for l in obs_file.read_text().splitlines()]
    idle = [rec for rec in records if rec["kind"] == "fleet.snapshot"
            and rec["inflight"] == [] and rec["queued"] == 0]
    assert len(idle) >= 3, records
    gaps = [b["ts"] - a["ts"] for a, b in zip(idle, idle[1:])]
    assert all(0.8 < g < 1.5 for g in gaps[:2]), gaps
    assert idle[0]["loads"] == [0, 0]


@pytest.mark.parametrize(
    "args, env, result_lines",
    [([], {"TRESSEL_OBSERVE": "1"}, 0), (["--observe", "--results", "ndjson"], {}, 2)],
    ids=["env-quiet-by-default", "results-kept"],
)
def test_observe_prints_the_banner_and_human_lines_only(run_drovar, tmp_path, args, env,
                                                        result_lines):
    plan = write_plan(tmp_path, "PLAN = [{'id': 'a'}, {'id': 'b'}]\n"
                                "def execute(item):\n    return 1\n")
    r = run_drovar("run", plan, "-w", "1", *args, env=env)
    assert r.returncode == 0, r.stderr
    assert len(r.stdout.splitlines()) == result_lines
    assert r.stderr.splitlines()[0] == BANNER
    human, records = split_stderr(r.stderr)
    assert records == []
    kinds = [parse_human(l)[0] for l in human[1:]]
    assert kinds.count("finished") == 2 and kinds.count("queued") == 2


def test_an_observe_file_that_cannot_be_opened_stops_the_run(run_drovar, tmp_path):
    plan = write_plan(tmp_path, "PLAN = [{'id': 'a'}]\n"
                                "def execute(item):\n    open('ran', 'w')\n    return 1\n")
    (tmp_path / "plain").write_text("")
    r = run_drovar("run", plan, "--observe-file", tmp_path / "plain" / "events.ndjson")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith("error: open observe sink: ")
    assert r.stderr.count("\n") == 1
    assert not (tmp_path / "ran").exists()
