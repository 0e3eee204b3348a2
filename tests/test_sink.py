"""drovar run --sink end to end: the real annalet and wardel, real Python plans."""

import hashlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import time
import uuid

import pytest

from conftest import clean_env, processes_with_marker, result_lines, wait_for, write_plan
from test_annalet import Store, annalet_bin  # noqa: F401  (fixture)

# Every execution is appended to executions.log (O_APPEND, one line each), so a
# test can tell how often each task really ran. A task fails while a file
# fail-<id> exists, and waits for go-<id> while hold-<id> exists.
PLAN = """
    import json, os, time
    HERE = os.path.dirname(os.path.abspath(__file__))
    def plan():
        with open(os.path.join(HERE, "items.json")) as f:
            return json.load(f)
    def execute(item):
        tid = item["id"]
        fd = os.open(os.path.join(HERE, "executions.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(fd, (tid + "\\n").encode())
        os.close(fd)
        if os.path.exists(os.path.join(HERE, "hold-" + tid)):
            open(os.path.join(HERE, "started-" + tid), "w").close()
            while not os.path.exists(os.path.join(HERE, "go-" + tid)):
                time.sleep(0.02)
        if os.path.exists(os.path.join(HERE, "fail-" + tid)):
            raise RuntimeError("asked to fail")
        return tid
"""


def setup_plan(tmp_path, ids, fail=(), hold=()):
    (tmp_path / "items.json").write_text(json.dumps([{"id": i} for i in ids]))
    for i in fail:
        (tmp_path / f"fail-{i}").touch()
    for i in hold:
        (tmp_path / f"hold-{i}").touch()
    return write_plan(tmp_path, PLAN)


def executions(tmp_path):
    log = tmp_path / "executions.log"
    lines = log.read_text().splitlines() if log.exists() else []
    counts = {}
    for line in lines:
        counts[line] = counts.get(line, 0) + 1
    return counts


def stream(sink, name):
    path = sink / name
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def stream_ids(sink, name):
    return sorted(r["task_id"] for r in stream(sink, name))


def journal(sink):
    """Every task's journal record; a settled one folded into a segment reads
    as committed and persisted, with what the segment keeps."""
    records = {}
    # Oldest segment first (their names start with the time of the fold), so
    # that a task folded again after a rerun reads as its latest record.
    for path in sorted((sink / ".drovar-state" / "segments").glob("segment-*.ndjson")):
        for line in path.read_text().splitlines():
            folded = json.loads(line)
            records[folded["task_id"]] = dict(folded, status="committed", sink_persisted=True)
    for path in (sink / ".drovar-state" / "results").glob("*.json"):
        record = json.loads(path.read_text())
        records[record["task_id"]] = record
    return records


def test_fresh_run_journals_commits_and_appends_each_result_once(run_drovar, tmp_path):
    plan = setup_plan(tmp_path, ["a", "b", "c", "bad"], fail=["bad"])
    sink = tmp_path / "out"
    proc = run_drovar("run", plan, "-w", "2", "--sink", sink)
    assert proc.returncode == 1, proc.stderr
    assert sorted(r["task_id"] for r in result_lines(proc.stdout)) == ["a", "b", "bad", "c"]
    assert stream_ids(sink, "ready.ndjson") == ["a", "b", "c"]
    assert stream_ids(sink, "failures.ndjson") == ["bad"]
    assert "[ckpt] ok=3 fail=1 cancelled=0 skipped=0 dispatched=4" in proc.stderr

    # By the end of the run every settled record is folded into a segment: no
    # record file is left (nor the emptied directory that held them), and the
    # journal takes less room than the lines.
    assert not (sink / ".drovar-state" / "results").exists()
    segments = sink / ".drovar-state" / "segments"
    records = journal(sink)
    assert sorted(records) == ["a", "b", "bad", "c"]
    for tid, record in records.items():
        assert record == {"task_id": tid, "run_id": f"drovar-out-{tid}",
                          "stream": "failures" if tid == "bad" else "ready",
                          "status": "committed", "sink_persisted": True}
    lines = sum((sink / name).stat().st_size for name in ("ready.ndjson", "failures.ndjson"))
    assert sum(p.stat().st_size for p in segments.iterdir()) < lines

    summary = json.loads((sink / "summary.json").read_text())
    assert summary == {"artifact_count": 0, "cancelled": 0, "done_elsewhere": 0,
                       "error_kinds": {"Execute": 1}, "failed": 1, "metrics": {}, "ok": 3,
                       "sink": str(sink), "taken_over": 0, "total": 4, "waited_for": 0}
    checkpoint = json.loads((sink / "checkpoint.json").read_text())
    assert [checkpoint[k] for k in ("ok", "fail", "cancelled", "skipped", "dispatched")] == \
        [3, 1, 0, 0, 4]
    assert (sink / "run-control").is_dir()


def test_resume_runs_nothing_that_is_recorded(run_drovar, tmp_path):
    plan = setup_plan(tmp_path, ["a", "b", "bad"], fail=["bad"])
    sink = tmp_path / "out"
    assert run_drovar("run", plan, "--sink", sink).returncode == 1
    before = executions(tmp_path)

    proc = run_drovar("run", plan, "--sink", sink, "--resume")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert "[ckpt] resume: ready=2 fail=1 rerun=0 skip_total=3" in proc.stderr
    assert "[ckpt] ok=2 fail=1 cancelled=0 skipped=3 dispatched=0" in proc.stderr
    assert "[reconcile]" not in proc.stderr
    assert executions(tmp_path) == before
    assert json.loads((sink / "summary.json").read_text())["total"] == 0


def test_rerun_failed_supersedes_a_failed_commit_and_never_a_completed_one(run_drovar, tmp_path):
    plan = setup_plan(tmp_path, ["ok", "flaky"], fail=["flaky"])
    sink = tmp_path / "out"
    assert run_drovar("run", plan, "--sink", sink).returncode == 1
    (tmp_path / "fail-flaky").unlink()

    proc = run_drovar("run", plan, "--sink", sink, "--resume", "--rerun-failed", "execute")
    assert proc.returncode == 0, proc.stderr
    assert [r["task_id"] for r in result_lines(proc.stdout)] == ["flaky"]
    assert "[ckpt] resume: ready=1 fail=1 rerun=1 skip_total=1" in proc.stderr
    assert executions(tmp_path) == {"ok": 1, "flaky": 2}
    assert stream_ids(sink, "ready.ndjson") == ["flaky", "ok"]
    record = journal(sink)["flaky"]
    assert (record["status"], record["sink_persisted"], record["stream"]) == \
        ("committed", True, "ready")
    assert [r["lease_epoch"] for r in stream(sink, "ready.ndjson") if r["task_id"] == "flaky"] == [2]

    # Now that it succeeded, a further rerun finds nothing to run.
    proc = run_drovar("run", plan, "--sink", sink, "--resume", "--rerun-failed", "execute")
    assert proc.returncode == 0, proc.stderr
    assert executions(tmp_path) == {"ok": 1, "flaky": 2}


@pytest.mark.parametrize("kinds, rerun", [
    ([], []),
    (["execute"], ["e", "plain"]),
    (["infra,cancelled"], ["c", "i"]),
    (["infra", "execute"], ["e", "i", "plain"]),
])
def test_rerun_kinds_choose_the_failure_lines(run_drovar, tmp_path, kinds, rerun):
    plan = setup_plan(tmp_path, ["r", "e", "i", "c", "plain", "new"])
    sink = tmp_path / "out"
    sink.mkdir()
    (sink / "ready.ndjson").write_text(json.dumps({"task_id": "r", "ok": True}) + "\n")
    (sink / "failures.ndjson").write_text("".join(json.dumps(line) + "\n" for line in [
        {"task_id": "e", "ok": False, "error_kind": "execute"},
        {"task_id": "i", "ok": False, "error_kind": "infra"},
        {"task_id": "c", "ok": False, "cancelled": True, "error_kind": "cancelled"},
        {"task_id": "plain", "ok": False},
    ]))
    args = [a for k in kinds for a in ("--rerun-failed", k)]
    proc = run_drovar("run", plan, "--sink", sink, "--resume", *args)
    assert proc.returncode == 0, proc.stderr
    assert sorted(executions(tmp_path)) == sorted(rerun + ["new"])


def test_bad_rerun_kind_is_refused_after_the_sink_opened(run_drovar, tmp_path):
    plan = setup_plan(tmp_path, ["a"])
    sink = tmp_path / "fresh" / "out"
    proc = run_drovar("run", plan, "--sink", sink, "--resume", "--rerun-failed", "Infra")
    assert proc.returncode == 1
    assert proc.stderr.strip().splitlines()[-1] == \
        'error: --rerun-failed expects execute, infra, or cancelled (got "Infra")'
    assert sink.is_dir()
    assert executions(tmp_path) == {}


def test_interrupt_persists_cancelled_results_and_rerun_cancelled_finishes_them(
        drovar_bin, run_drovar, tmp_path):
    plan = setup_plan(tmp_path, ["quick", "slow1", "slow2", "later"], hold=["slow1", "slow2"])
    sink = tmp_path / "out"
    marker = uuid.uuid4().hex
    proc = subprocess.Popen([str(drovar_bin), "run", str(plan), "-w", "2", "--sink", str(sink)], cwd=tmp_path,
                            env=clean_env({"DROVAR_TEST_MARK": marker}),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for(lambda: (tmp_path / "started-slow1").exists() and
             (tmp_path / "started-slow2").exists() and
             stream_ids(sink, "ready.ndjson") == ["quick"], "both slow tasks to start")
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, err
    cancelled = stream(sink, "failures.ndjson")
    assert sorted(r["task_id"] for r in cancelled) == ["slow1", "slow2"]
    assert all(r["cancelled"] is True for r in cancelled)
    assert {journal(sink)[t]["status"] for t in ("slow1", "slow2")} == {"committed"}
    summary = json.loads((sink / "summary.json").read_text())
    assert (summary["cancelled"], summary["ok"]) == (2, 1)
    wait_for(lambda: processes_with_marker(marker) == [], "no process left", timeout=10)

    # A plain resume leaves them as they are, and says how to run them.
    plain = run_drovar("run", plan, "--sink", sink, "--resume")
    assert plain.returncode == 0, plain.stderr
    assert [r["task_id"] for r in result_lines(plain.stdout)] == ["later"]
    assert plain.stderr.strip().splitlines()[-1] == (
        "[ckpt] skipped 2 failed or cancelled results of earlier runs (cancelled=2); "
        "to run them again: --resume --rerun-failed cancelled")

    for tid in ("slow1", "slow2"):
        (tmp_path / f"go-{tid}").touch()
    done = run_drovar("run", plan, "--sink", sink, "--resume", "--rerun-failed", "cancelled")
    assert done.returncode == 0, done.stderr
    assert sorted(r["task_id"] for r in result_lines(done.stdout)) == ["slow1", "slow2"]
    assert stream_ids(sink, "ready.ndjson") == ["later", "quick", "slow1", "slow2"]
    assert executions(tmp_path)["quick"] == 1


def test_a_lease_taken_over_mid_run_fences_the_result(drovar_bin, run_drovar, annalet_bin,
                                                     tmp_path):
    plan = setup_plan(tmp_path, ["fine", "victim"], hold=["victim"])
    sink = tmp_path / "out"
    proc = subprocess.Popen([str(drovar_bin), "run", str(plan), "-w", "2", "--sink", str(sink)],
                            cwd=tmp_path, env=clean_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: (tmp_path / "started-victim").exists(), "the victim to start")
        # Another owner takes the Run over through a second store on the same root.
        thief = Store(annalet_bin, sink)
        try:
            taken = thief.call("takeover_lease", {"run_id": "drovar-out-victim",
                                                  "task_id": "victim", "owner": "thief",
                                                  "ttl_ms": 600000})
        finally:
            thief.stop()
        assert taken["payload"]["Acquired"]["epoch"] == 2
        (tmp_path / "go-victim").touch()
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1, err
    assert err.strip().splitlines()[-1].startswith(
        "error: sink persist: sink persist failed for 1 result(s); first: victim: "), err
    assert stream_ids(sink, "ready.ndjson") == ["fine"]
    assert stream_ids(sink, "failures.ndjson") == []
    assert journal(sink)["victim"]["status"] == "fenced"
    assert not (sink / "summary.json").exists()

    # The sink's own store belongs to this sink's drovar alone: whoever took
    # the Run over is no drovar of this sink, and a resume takes it back.
    again = run_drovar("run", plan, "--sink", sink, "--resume")
    assert again.returncode == 0, again.stderr
    assert "[reconcile] commits=0 sink=0 fenced=1 active=0 retry=1" in again.stderr
    assert executions(tmp_path) == {"fine": 1, "victim": 2}
    assert stream_ids(sink, "ready.ndjson") == ["fine", "victim"]
    assert json.loads((sink / "summary.json").read_text())["taken_over"] == 1


def test_reconcile_puts_back_lost_lines_and_finishes_staged_commits(run_drovar, tmp_path):
    plan = setup_plan(tmp_path, ["a", "b", "c"])
    sink = tmp_path / "out"
    assert run_drovar("run", plan, "--sink", sink).returncode == 0
    lines = {json.loads(line)["task_id"]: line
             for line in (sink / "ready.ndjson").read_text().splitlines()}
    results = sink / ".drovar-state" / "results"
    store = sqlite3.connect(sink / "run-control" / "control.sqlite3")

    def record(tid, status, persisted):
        # The record as the run journaled it before the end of the run folded it.
        result = json.loads(lines[tid])
        (row,) = store.execute("SELECT record FROM runs WHERE run_id = ?",
                               (result["run_id"],)).fetchone()
        digest = json.loads(row)[2][1]  # the stored commit's result digest
        record = {"schema_version": 1, "task_id": tid, "run_id": result["run_id"],
                  "attempt_id": result["attempt_id"], "lease_epoch": result["lease_epoch"],
                  "result_digest": digest, "result": result, "status": status,
                  "sink_persisted": persisted}
        name = hashlib.sha256(tid.encode()).hexdigest() + ".json"
        (results / name).write_text(json.dumps(record, indent=2))

    # A power cut before the run's end took the unsynced lines of b and c (and
    # with them the fold); b's journal had not yet recorded the append, c's had
    # not even recorded the store's commit, and a record of a was refused by
    # the store although the store holds its commit.
    for segment in (sink / ".drovar-state" / "segments").glob("segment-*"):
        segment.unlink()
    results.mkdir(exist_ok=True)
    (sink / "ready.ndjson").write_text(lines["a"] + "\n")
    record("b", "committed", False)
    record("c", "staged", False)
    record("a", "fenced", False)
    store.close()

    proc = run_drovar("run", plan, "--sink", sink)
    assert proc.returncode == 0, proc.stderr
    assert "[reconcile] commits=1 sink=2 fenced=1 active=0 retry=0" in proc.stderr
    assert stream_ids(sink, "ready.ndjson") == ["a", "b", "c"]
    assert executions(tmp_path) == {"a": 1, "b": 1, "c": 1}
    after = journal(sink)
    assert {(after[t]["status"], after[t]["sink_persisted"]) for t in "bc"} == {("committed", True)}

    # Nothing is left to mend; the refused record stays what it was.
    proc = run_drovar("run", plan, "--sink", sink)
    assert "[reconcile] commits=0 sink=0 fenced=1 active=0 retry=0" in proc.stderr
    assert stream_ids(sink, "ready.ndjson") == ["a", "b", "c"]


def test_a_run_finished_before_a_crash_is_recovered_without_running_again(
        run_drovar, wardel_bin, tmp_path):
    plan = setup_plan(tmp_path, ["a", "b"])
    sink = tmp_path / "out"
    # The real wardel runs task a to its end; then, before drovar has read its
    # result, drovar is killed.
    dying = tmp_path / "dying-wardel"
    dying.write_text(f"""#!/bin/sh
"{wardel_bin}" "$@"
status=$?
kill -KILL $PPID
exit $status
""")
    dying.chmod(0o755)
    marker = uuid.uuid4().hex
    crashed = run_drovar("run", plan, "-w", "1", "--sink", sink, "--wardel-binary", dying,
                         env={"DROVAR_TEST_MARK": marker, "TMPDIR": str(tmp_path)})
    assert crashed.returncode == -signal.SIGKILL, crashed.stderr
    assert executions(tmp_path) == {"a": 1}
    assert stream_ids(sink, "ready.ndjson") == []
    wait_for(lambda: processes_with_marker(marker) == [], "no process left", timeout=10)

    resumed = run_drovar("run", plan, "--sink", sink, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert "[reconcile] commits=1 sink=1 fenced=0 active=0 retry=0" in resumed.stderr
    assert executions(tmp_path) == {"a": 1, "b": 1}
    ready = {r["task_id"]: r for r in stream(sink, "ready.ndjson")}
    assert sorted(ready) == ["a", "b"]
    assert ready["a"]["value"] == "a"
    assert journal(sink)["a"]["status"] == "committed"


CRASH_PLAN = """
    import os, random, time
    HERE = os.path.dirname(os.path.abspath(__file__))
    def plan():
        return [{"id": f"t{i}"} for i in range(int(os.environ["CRASH_TASKS"]))]
    def execute(item):
        fd = os.open(os.path.join(HERE, "executions.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(fd, (item["id"] + "\\n").encode())
        os.close(fd)
        time.sleep(random.uniform(0.0, 0.3))
        if item["id"].endswith("3"):
            raise RuntimeError("fails on purpose")
        return item["id"]
"""


def processes_named(marker, name):
    """The marked processes running `name`, leaving out any whose parent runs
    it too: a copy forked by the program itself (a sanitizer's tracer at exit,
    a child between fork and exec) is not one of the victims."""
    def parent(pid):
        stat = open(f"/proc/{pid}/stat").read()
        return int(stat[stat.rfind(")") + 2:].split()[1])

    found = {}
    for pid in processes_with_marker(marker):
        try:
            argv0 = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0]
            if os.path.basename(argv0.decode()) == name:
                found[pid] = parent(pid)
        except OSError:
            continue
    return [pid for pid, ppid in found.items() if ppid not in found]


def crash_loop(drovar_bin, tmp_path, victim, rounds, seed, tasks=40):
    """SIGKILLs `victim` (drovar, annalet or one wardel) at a random moment of
    each round's --sink run and resumes at once, as users do, with the
    default lease; then one last resume must finish every task. Checks that
    nothing was lost, duplicated or run again after its commit, that the last
    exit status tells the truth, and that no process is left."""
    plan = write_plan(tmp_path, CRASH_PLAN)
    sink = tmp_path / "out"
    rng = random.Random(seed)
    marker = uuid.uuid4().hex
    # A killed drovar cannot remove its scratch directories: keep them here.
    env = clean_env({"DROVAR_TEST_MARK": marker, "CRASH_TASKS": str(tasks),
                     "TMPDIR": str(tmp_path)})
    base = [str(drovar_bin), "run", str(plan), "-w", "3", "--sink", str(sink)]
    settled = {}  # task id → its executions when its commit was first seen on disk
    kills = 0
    for round_ in range(rounds):
        args = base + (["--resume"] if round_ else [])
        proc = subprocess.Popen(args, cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        if victim == "drovar":
            time.sleep(rng.uniform(0.2, 2.0))  # the random moment of the crash
            proc.kill()
            kills += 1
        else:
            # Strike at random moments while the run lasts. Without its store
            # drovar stops at once; without one supervisor it goes on with
            # the other tasks, so a round may meet many.
            while proc.poll() is None:
                time.sleep(rng.uniform(0.2, 1.0))
                targets = processes_named(marker, victim)
                if proc.poll() is None and targets:
                    try:
                        os.kill(rng.choice(targets), signal.SIGKILL)
                    except ProcessLookupError:
                        continue  # it ended by itself meanwhile
                    kills += 1
        # Every wait inside a run is bounded (the longest by 120 s); a round
        # past this is a run that hangs, and its log says where.
        try:
            _, err = proc.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
            raise AssertionError(f"drovar did not end in round {round_}:\n"
                                 + err.decode(errors="replace")[-6000:])
        if victim != "drovar":
            # drovar outlives its store or a supervisor and ends on its own.
            assert proc.returncode in (0, 1), err
        counts = executions(tmp_path)
        for tid, record in journal(sink).items():
            if record["status"] == "committed":
                settled.setdefault(tid, counts.get(tid, 0))
        # The next round starts at once: no waiting for leases or processes.
    last = subprocess.run(base + ["--resume"], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)
    expected = sorted(f"t{i}" for i in range(tasks))
    ready, failed = stream_ids(sink, "ready.ndjson"), stream_ids(sink, "failures.ndjson")
    # One line per task in one of the two streams, after a single resume. A
    # task whose own supervisor was killed may have failed; one that fails on
    # purpose never succeeded.
    assert sorted(ready + failed) == expected, last.stderr
    assert [t for t in expected if t.endswith("3")] == [t for t in failed if t.endswith("3")]
    if victim != "wardel":
        assert failed == [t for t in expected if t.endswith("3")]
    # The last run's status is its own results' verdict.
    own = result_lines(last.stdout)
    assert last.returncode == (1 if any(not r["ok"] or r.get("cancelled") for r in own) else 0), \
        last.stderr
    counts = executions(tmp_path)
    for tid, seen in settled.items():
        assert counts.get(tid, 0) == seen, f"{tid} ran again after its result was committed"
    assert all(r["status"] == "committed" and r["sink_persisted"] for r in journal(sink).values())
    wait_for(lambda: processes_with_marker(marker) == [], "no process left", timeout=10)
    return {"victim": victim, "rounds": rounds, "kills": kills, "tasks": tasks,
            "settled_before_the_end": len(settled), "executions": sum(counts.values()),
            "ran_in_the_last_resume": len(own)}


@pytest.mark.parametrize("victim", ["drovar", "annalet", "wardel"])
def test_sigkill_at_random_moments_loses_nothing_and_runs_nothing_twice(drovar_bin, tmp_path,
                                                                        victim):
    rounds = int(os.environ.get("DROVAR_CRASH_ROUNDS", "4"))
    seed = int(os.environ.get("DROVAR_CRASH_SEED", "7"))
    # Enough tasks that every round, however long, still finds work to crash.
    print(crash_loop(drovar_bin, tmp_path, victim, rounds, seed, tasks=max(40, 15 * rounds)))


def test_only_the_driving_rank_keeps_the_sink(drovar_bin, tmp_path):
    from test_torchrun import PLAN as RANKS_PLAN, Ranks
    plan = write_plan(tmp_path, RANKS_PLAN)
    sink = tmp_path / "out"
    job = Ranks(drovar_bin, tmp_path, plan, 2, ["--per-worker", "2", "--sink", sink])
    try:
        code0, _, err0 = job.finish(0)
        code1, out1, err1 = job.finish(1)
    finally:
        job.cleanup()
    assert (code0, code1) == (0, 0), err0 + err1
    assert stream_ids(sink, "ready.ndjson") == sorted(str(i) for i in range(8))
    # The worker rank started no store, wrote no checkpoint and no summary:
    # rank 0's final counts stand.
    assert "[ckpt]" not in err1 and out1 == ""
    checkpoint = json.loads((sink / "checkpoint.json").read_text())
    assert (checkpoint["ok"], checkpoint["dispatched"]) == (8, 8)
    assert json.loads((sink / "summary.json").read_text())["total"] == 8
