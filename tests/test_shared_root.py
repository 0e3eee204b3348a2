"""Several drivers on one plan, each with its own sink, sharing one control
root in PostgreSQL: every task runs once across all of them."""

import json
import os
import pathlib
import signal
import subprocess
import uuid

import pytest

from conftest import clean_env, processes_with_marker, result_lines, wait_for, write_plan
from test_resume import finish, start
from test_sink import stream_ids

TASKS = [f"t{i:02d}" for i in range(40)]

# Each execution is logged with the driver that ran it, in an O_APPEND file
# beside the plan, so a task run twice shows up whichever driver ran it.
PLAN = """
    import os, time
    HERE = os.path.dirname(os.path.abspath(__file__))
    def plan():
        return [{"id": f"t{i:02d}"} for i in range(40)]
    def execute(item):
        line = item["id"] + " " + os.environ["DRIVER_NAME"] + "\\n"
        fd = os.open(os.path.join(HERE, "executions.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(fd, line.encode())
        os.close(fd)
        time.sleep(float(os.environ.get("TASK_SECONDS", "0.2")))
        return item["id"]
"""


def executions(tmp_path):
    log = tmp_path / "executions.log"
    lines = log.read_text().splitlines() if log.exists() else []
    return [tuple(line.split()) for line in lines]


def start_driver(drovar_bin, tmp_path, plan, name, root, *extra, env=None):
    marker = uuid.uuid4().hex
    env = {"DRIVER_NAME": name, "DROVAR_TEST_MARK": marker, "TMPDIR": str(tmp_path), **(env or {})}
    # One job id for all: by default it is named after the sink, which differs.
    return start(drovar_bin, tmp_path, plan, tmp_path / f"out-{name}", "-w", "2",
                 "--job-id", "shared", "--control-uri", root, *extra, env=env)


def summary_of(tmp_path, name):
    return json.loads((tmp_path / f"out-{name}" / "summary.json").read_text())


def sinks_hold_each_task_once(tmp_path, names):
    ready = [task for name in names for task in stream_ids(tmp_path / f"out-{name}", "ready.ndjson")]
    assert sorted(ready) == TASKS
    for name in names:
        assert stream_ids(tmp_path / f"out-{name}", "failures.ndjson") == []


def survivor_finished_what_was_lost(tmp_path, ran_before, survivor_summary):
    """After driver "doomed" was lost and then resumed: the resume ran nothing
    again, each task has one line across both sinks, and what "doomed" left
    running was finished by "survivor"."""
    assert len(executions(tmp_path)) == ran_before
    sinks_hold_each_task_once(tmp_path, ["doomed", "survivor"])
    # What the lost driver committed is in its sink only; what it left
    # running was finished by the survivor once its leases expired.
    committed_by_doomed = set(stream_ids(tmp_path / "out-doomed", "ready.ndjson"))
    left_running = {task for task, name in executions(tmp_path)
                    if name == "doomed"} - committed_by_doomed
    assert left_running
    assert left_running <= set(stream_ids(tmp_path / "out-survivor", "ready.ndjson"))
    # Taken over and run again, or, when its Attempt had ended, committed from
    # it without running again.
    run_again = {task for task, name in executions(tmp_path) if name == "survivor"} & left_running
    assert survivor_summary["taken_over"] >= len(run_again)


@pytest.mark.parametrize("drivers", [2, 3])
def test_drivers_on_one_root_run_each_task_once(drovar_bin, tmp_path, root, drivers):
    plan = write_plan(tmp_path, PLAN)
    names = [f"d{i}" for i in range(drivers)]
    procs = {name: start_driver(drovar_bin, tmp_path, plan, name, root) for name in names}
    ended = {name: finish(proc) for name, proc in procs.items()}
    for name, (code, out, err) in ended.items():
        assert code == 0, f"{name}: {err}"
    sinks_hold_each_task_once(tmp_path, names)
    assert sorted(task for task, _ in executions(tmp_path)) == TASKS
    # Each driver printed the results it ran and counted the rest as settled
    # elsewhere; together they account for every task.
    printed = []
    for name, (_, out, _) in ended.items():
        mine = sorted(r["task_id"] for r in result_lines(out) if "task_id" in r)
        assert mine == stream_ids(tmp_path / f"out-{name}", "ready.ndjson")
        assert mine == sorted(task for task, ran in executions(tmp_path) if ran == name)
        printed += mine
        # Every task of the plan was run here or settled by another driver.
        summary = summary_of(tmp_path, name)
        assert summary["ok"] == len(mine)
        assert summary["ok"] + summary["done_elsewhere"] == len(TASKS), summary
    assert sorted(printed) == TASKS


def test_a_killed_drivers_runs_are_taken_over_once_their_leases_expire(drovar_bin, tmp_path,
                                                                      root):
    plan = write_plan(tmp_path, PLAN)
    doomed = start_driver(drovar_bin, tmp_path, plan, "doomed", root, "--lease-ttl-ms", "2000")
    survivor = start_driver(drovar_bin, tmp_path, plan, "survivor", root)

    def doomed_has_work_in_flight():
        committed = stream_ids(tmp_path / "out-doomed", "ready.ndjson")
        ran = [task for task, name in executions(tmp_path) if name == "doomed"]
        return len(committed) >= 3 and len(ran) > len(committed)

    wait_for(doomed_has_work_in_flight, "the doomed driver with tasks committed and in flight",
             alive=[doomed, survivor])
    doomed.kill()
    doomed.communicate()

    code, out, err = finish(survivor)
    assert code == 0, err
    survivor_summary = summary_of(tmp_path, "survivor")
    # The dead driver's sink is resumed, as its user would: what it had
    # committed but not yet written is put back, and nothing runs again.
    ran_before = len(executions(tmp_path))
    code, _, resumed_err = finish(start_driver(drovar_bin, tmp_path, plan, "doomed", root,
                                               "--resume"))
    assert code == 0, resumed_err
    survivor_finished_what_was_lost(tmp_path, ran_before, survivor_summary)
    survivor_lines = stream_ids(tmp_path / "out-survivor", "ready.ndjson")
    assert len(survivor_lines) + survivor_summary["done_elsewhere"] == len(TASKS)


def test_ctrl_c_ends_the_wait_for_runs_held_elsewhere(drovar_bin, tmp_path, root):
    plan = write_plan(tmp_path, PLAN)
    # Paused with leases that outlive the test: the other driver can only wait.
    paused = start_driver(drovar_bin, tmp_path, plan, "paused", root, "--lease-ttl-ms", "600000")
    errors = tmp_path / "waiting.err"
    with open(errors, "w") as err_file:
        waiting = subprocess.Popen(
            [str(drovar_bin), "run", str(plan), "--sink", str(tmp_path / "out-waiting"), "-w", "2",
             "--job-id", "shared", "--control-uri", root],
            cwd=tmp_path, env=clean_env({"DRIVER_NAME": "waiting", "TMPDIR": str(tmp_path)}),
            stdout=subprocess.DEVNULL, stderr=err_file)
    try:
        wait_for(lambda: any(name == "paused" for _, name in executions(tmp_path)),
                 "the paused driver running a task", alive=[paused, waiting])
        os.kill(paused.pid, signal.SIGSTOP)
        # The other driver sets the paused one's Runs aside, finishes the rest
        # of the plan and then waits for them.
        wait_for(lambda: "of other drivers" in errors.read_text(), "the wait for held Runs",
                 alive=[waiting])
        waiting.send_signal(signal.SIGINT)
        assert waiting.wait(timeout=30) != 0
        assert stream_ids(tmp_path / "out-waiting", "failures.ndjson") == []
    finally:
        if waiting.poll() is None:
            waiting.kill()
            waiting.wait()
        paused.kill()
        os.kill(paused.pid, signal.SIGCONT)
        paused.communicate()


# The first two tasks run long; each start and end is logged, in order, in an
# O_APPEND file beside the plan.
LONG_FIRST_PLAN = """
    import os, time
    HERE = os.path.dirname(os.path.abspath(__file__))
    def log(event, item):
        line = event + " " + item["id"] + " " + os.environ["DRIVER_NAME"] + "\\n"
        fd = os.open(os.path.join(HERE, "events.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(fd, line.encode())
        os.close(fd)
    def plan():
        return [{"id": f"t{i:02d}"} for i in range(12)]
    def execute(item):
        log("start", item)
        time.sleep(6 if item["id"] in ("t00", "t01") else 0.2)
        log("end", item)
        return item["id"]
"""


def test_a_driver_joining_a_running_job_starts_work_at_once(drovar_bin, tmp_path, root):
    plan = write_plan(tmp_path, LONG_FIRST_PLAN)
    events_log = tmp_path / "events.log"

    def events():
        lines = events_log.read_text().splitlines() if events_log.exists() else []
        return [tuple(line.split()) for line in lines]

    first = start_driver(drovar_bin, tmp_path, plan, "first", root)
    wait_for(lambda: {("start", "t00", "first"), ("start", "t01", "first")} <= set(events()),
             "the first driver running its two long tasks", alive=[first])
    late = start_driver(drovar_bin, tmp_path, plan, "late", root)
    ended = {name: finish(proc) for name, proc in (("first", first), ("late", late))}
    for name, (code, _, err) in ended.items():
        assert code == 0, f"{name}: {err}"
    # The late driver did not wait for the long Runs it found held: its first
    # result came while they were still running.
    order = events()
    late_first_end = next(i for i, e in enumerate(order) if e[0] == "end" and e[2] == "late")
    long_ends = [i for i, e in enumerate(order) if e[0] == "end" and e[1] in ("t00", "t01")]
    assert late_first_end < min(long_ends), order
    ready = sorted(task for name in ended
                   for task in stream_ids(tmp_path / f"out-{name}", "ready.ndjson"))
    assert ready == [f"t{i:02d}" for i in range(12)]
    assert sorted(e[1] for e in order if e[0] == "end") == ready
    # The long tasks were the first driver's; the late one waited for them at the end.
    assert {"t00", "t01"} <= set(stream_ids(tmp_path / "out-first", "ready.ndjson"))
    assert summary_of(tmp_path, "late")["done_elsewhere"] >= 2


def signal_host(marker, signum):
    """Sends `signum` to every process of one driver's host, its run-control
    store aside: that keeps the database connections it holds open, so that
    no row lock is left held by a sleeping process."""
    for pid in processes_with_marker(marker):
        try:
            if (pathlib.Path("/proc") / str(pid) / "comm").read_text().strip() != "annalet":
                os.kill(pid, signum)
        except (OSError, ProcessLookupError):
            pass  # ended meanwhile


def test_a_paused_drivers_results_are_fenced_once_another_took_its_runs_over(drovar_bin, tmp_path,
                                                                            root):
    plan = write_plan(tmp_path, PLAN)
    slow = {"TASK_SECONDS": "1"}
    marker = uuid.uuid4().hex
    paused = start_driver(drovar_bin, tmp_path, plan, "paused", root, "--lease-ttl-ms", "1000",
                          env={**slow, "DROVAR_TEST_MARK": marker})

    def in_flight():
        committed = stream_ids(tmp_path / "out-paused", "ready.ndjson")
        return {task for task, name in executions(tmp_path) if name == "paused"} - set(committed)

    try:
        wait_for(lambda: stream_ids(tmp_path / "out-paused", "ready.ndjson") and in_flight(),
                 "the paused driver with tasks committed and in flight", alive=[paused])
        # The whole host sleeps, its tasks and their supervisors with it, as a
        # suspended machine would: its leases and Attempts run out.
        os.kill(paused.pid, signal.SIGSTOP)
        signal_host(marker, signal.SIGSTOP)
        lost = in_flight()
        # The other driver takes its Runs over and finishes the whole job.
        code, _, err = finish(start_driver(drovar_bin, tmp_path, plan, "taker", root, env=slow))
        assert code == 0, err
    finally:
        signal_host(marker, signal.SIGCONT)
    code, _, err = finish(paused)
    # Woken, the paused driver's results for those Runs are refused by the
    # store and never reach its streams: the one committed line of each is
    # the taker's. A fenced result still fails the driver that produced it.
    sinks_hold_each_task_once(tmp_path, ["paused", "taker"])
    assert lost
    assert lost <= set(stream_ids(tmp_path / "out-taker", "ready.ndjson"))
    assert code != 0
    assert "sink persist failed" in err and "no longer owns lease epoch" in err, err[-3000:]
