"""Resuming a --sink run the way users do after a crash: at once, with the
real annalet and wardel."""

import json
import os
import signal
import subprocess
import uuid

from conftest import clean_env, processes_with_marker, result_lines, write_plan
from test_annalet import Store, annalet_bin  # noqa: F401  (fixture)
from test_sink import (executions, journal, processes_named, setup_plan, stream, stream_ids,
                       wait_for)

# Twenty tasks of 0.3 s; the last one fails on purpose. Each execution is
# logged, as in test_sink's plans.
SLOW_PLAN = """
    import os, time
    HERE = os.path.dirname(os.path.abspath(__file__))
    def plan():
        return [{"id": f"t{i:02d}"} for i in range(20)]
    def execute(item):
        fd = os.open(os.path.join(HERE, "executions.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(fd, (item["id"] + "\\n").encode())
        os.close(fd)
        time.sleep(0.3)
        if item["id"] == "t19":
            raise RuntimeError("fails on purpose")
        return item["id"]
"""


def start(drovar_bin, tmp_path, plan, sink, *extra, env=None):
    return subprocess.Popen([str(drovar_bin), "run", str(plan), "--sink", str(sink), *map(str, extra)],
                            cwd=tmp_path, env=clean_env(env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(proc, timeout=120):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("drovar did not end:\n" + err[-6000:])
    return proc.returncode, out, err


def test_sigkill_then_an_immediate_resume_finishes_every_task(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, SLOW_PLAN)
    sink = tmp_path / "out"
    marker = uuid.uuid4().hex
    env = {"DROVAR_TEST_MARK": marker, "TMPDIR": str(tmp_path)}
    first = start(drovar_bin, tmp_path, plan, sink, "-w", "4", env=env)
    # Killed with tasks committed and others in flight.
    wait_for(lambda: len(stream_ids(sink, "ready.ndjson")) >= 4 and
             len(executions(tmp_path)) > len(stream_ids(sink, "ready.ndjson")),
             "tasks committed and others in flight")
    first.kill()
    first.communicate()
    in_flight = set(executions(tmp_path)) - set(stream_ids(sink, "ready.ndjson"))
    assert in_flight

    code, out, err = finish(start(drovar_bin, tmp_path, plan, sink, "-w", "4", "--resume",
                                  env=env))
    # Exit 1 for the planned failure alone, which only this run reached.
    assert code == 1, err
    assert [r["task_id"] for r in result_lines(out) if not r["ok"]] == ["t19"]
    expected = [f"t{i:02d}" for i in range(20)]
    assert stream_ids(sink, "ready.ndjson") + stream_ids(sink, "failures.ndjson") == \
        expected[:19] + ["t19"]
    assert all(r["status"] == "committed" and r["sink_persisted"] for r in journal(sink).values())
    summary = json.loads((sink / "summary.json").read_text())
    # Every Run in flight at the kill was taken over at once, none waited for.
    assert summary["taken_over"] >= len(in_flight) and summary["waited_for"] == 0, summary
    assert f"taken_over={summary['taken_over']} waited_for=0 done_elsewhere=0" in err
    assert "[reconcile] waiting" not in err
    wait_for(lambda: processes_with_marker(marker) == [], "no process left", timeout=10)


def test_a_second_drovar_on_a_sink_is_refused_until_the_first_dies(drovar_bin, run_drovar,
                                                                    tmp_path):
    plan = setup_plan(tmp_path, ["a", "b"], hold=["a"])
    sink = tmp_path / "out"
    first = start(drovar_bin, tmp_path, plan, sink, "-w", "2")
    try:
        wait_for(lambda: (tmp_path / "started-a").exists() and
                 stream_ids(sink, "ready.ndjson") == ["b"], "the first drovar to be midway")
        second = run_drovar("run", plan, "--sink", sink, "--resume")
        assert second.returncode == 1
        last = second.stderr.strip().splitlines()[-1]
        assert last.startswith(f"error: sink {sink} is in use by another drovar "
                               f"(pid {first.pid} on host "), last
        assert last.endswith(f"); only one drovar may use a sink at a time "
                             f"(lock {sink}/.drovar-state/drovar.lock)"), last
        assert executions(tmp_path) == {"a": 1, "b": 1}
    finally:
        first.kill()
        first.communicate()

    # The kernel let go of the dead one's lock: the next drovar starts at once.
    (tmp_path / "go-a").touch()
    resumed = run_drovar("run", plan, "--sink", sink, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert stream_ids(sink, "ready.ndjson") == ["a", "b"]
    assert executions(tmp_path) == {"a": 2, "b": 1}


def children_all_exited(pid):
    """True when `pid` has children and each has exited (a zombie it has not
    reaped, as a stopped process leaves them)."""
    try:
        kids = open(f"/proc/{pid}/task/{pid}/children").read().split()
    except OSError:
        return False
    states = []
    for kid in kids:
        try:
            stat = open(f"/proc/{kid}/stat").read()
        except OSError:
            continue
        states.append(stat[stat.rfind(")") + 2])
    return bool(states) and all(s == "Z" for s in states)


def test_a_wardel_that_outlives_its_drovar_is_committed_from_its_attempt(
        drovar_bin, wardel_bin, annalet_bin, tmp_path):
    plan = setup_plan(tmp_path, ["x"], hold=["x"])
    sink = tmp_path / "out"
    marker = uuid.uuid4().hex
    env = {"DROVAR_TEST_MARK": marker, "TMPDIR": str(tmp_path)}
    # A store and a supervisor that do not go with their drovar: the store is
    # not told whose child it is, and wardel's parent is a shell that stays.
    store_wrapper = tmp_path / "lasting-annalet"
    store_wrapper.write_text(f'#!/bin/sh\nunset TRESSEL_ANNALET_PARENT_PID\nexec "{annalet_bin}" "$@"\n')
    wardel_wrapper = tmp_path / "lasting-wardel"
    # In a session of its own, so that the kernel does not wake it (SIGCONT
    # after SIGHUP) when drovar's death orphans the process group it stops in.
    wardel_wrapper.write_text(f'#!/bin/sh\nsetsid "{wardel_bin}" "$@"\n')
    for wrapper in (store_wrapper, wardel_wrapper):
        wrapper.chmod(0o755)
    run_id = "drovar-out-x"
    first = start(drovar_bin, tmp_path, plan, sink, "-w", "1", "--lease-ttl-ms", "6000",
                  "--annalet-binary", store_wrapper, "--wardel-binary", wardel_wrapper, env=env)
    lasting = []
    try:
        wait_for(lambda: (tmp_path / "started-x").exists(), "the task to start")
        # Its Attempt heartbeats (every 2 s with this lease).
        peek = Store(annalet_bin, sink)
        try:
            wait_for(lambda: peek.call("get_attempt", {"run_id": run_id})["payload"] is not None,
                     "the Attempt to be published")
        finally:
            peek.stop()
        [wardel] = processes_named(marker, "wardel")
        lasting = processes_named(marker, "annalet")
        # The task finishes while wardel is held, so wardel sees its Run end
        # only after its drovar is gone.
        os.kill(wardel, signal.SIGSTOP)
        (tmp_path / "go-x").touch()
        wait_for(lambda: children_all_exited(wardel), "the task's client to end")
        first.kill()
        first.wait()  # its pipes stay open in what outlives it

        resumed = start(drovar_bin, tmp_path, plan, sink, "--resume", env=env)
        # Held until the resumed drovar says it waits for the Run.
        seen = ""
        for line in resumed.stderr:
            seen += line
            if line.startswith("[reconcile] waiting"):
                break
        os.kill(wardel, signal.SIGCONT)
        code, out, err = finish(resumed)
        err = seen + err
    finally:
        if first.poll() is None:
            first.kill()
        for pid in processes_named(marker, "wardel"):
            os.kill(pid, signal.SIGCONT)
        for pid in lasting:
            os.kill(pid, signal.SIGKILL)
    assert code == 0, err
    assert "[reconcile] waiting for 1 Run of an earlier drovar" in err
    assert "[reconcile] commits=1 sink=1" in err
    assert executions(tmp_path) == {"x": 1}
    assert stream_ids(sink, "ready.ndjson") == ["x"]
    assert stream(sink, "ready.ndjson")[0]["value"] == "x"
    summary = json.loads((sink / "summary.json").read_text())
    assert (summary["waited_for"], summary["taken_over"], summary["total"]) == (1, 0, 0)
    wait_for(lambda: processes_with_marker(marker) == [], "no process left", timeout=10)


def test_on_a_shared_store_a_live_lease_of_another_driver_is_waited_for(run_drovar, annalet_bin,
                                                                        tmp_path):
    plan = setup_plan(tmp_path, ["a", "b"])
    sink, shared = tmp_path / "out", tmp_path / "shared"
    other = Store(annalet_bin, shared)
    try:
        held = other.call("acquire_lease", {"run_id": "drovar-out-b", "task_id": "b",
                                            "owner": "another-driver", "ttl_ms": 1500})
        assert "Acquired" in held["payload"], held
    finally:
        other.stop()
    # The other driver never comes back: once its lease expires, b is run here.
    proc = run_drovar("run", plan, "--sink", sink, "--control-uri", shared)
    assert proc.returncode == 0, proc.stderr
    assert "[reconcile] waiting for 1 Run of other drivers (its lease expires within " in \
        proc.stderr
    assert executions(tmp_path) == {"a": 1, "b": 1}
    summary = json.loads((sink / "summary.json").read_text())
    assert (summary["waited_for"], summary["taken_over"], summary["done_elsewhere"]) == (1, 1, 0)
