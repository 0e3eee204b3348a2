"""Several drivers on one plan, each with its own sink, sharing one control
root in PostgreSQL: every task runs once across all of them."""

import json
import os
import signal
import subprocess
import uuid

import pytest

from conftest import clean_env, result_lines, wait_for, write_plan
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
        time.sleep(0.2)
        return item["id"]
"""


def executions(tmp_path):
    log = tmp_path / "executions.log"
    lines = log.read_text().splitlines() if log.exists() else []
    return [tuple(line.split()) for line in lines]


def start_driver(drovar_bin, tmp_path, plan, name, root, *extra):
    marker = uuid.uuid4().hex
    env = {"DRIVER_NAME": name, "DROVAR_TEST_MARK": marker, "TMPDIR": str(tmp_path)}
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
    assert len(executions(tmp_path)) == ran_before
    sinks_hold_each_task_once(tmp_path, ["doomed", "survivor"])
    # What the dead driver committed is in its sink only; what it left
    # running was run again by the survivor once its leases expired.
    committed_by_doomed = set(stream_ids(tmp_path / "out-doomed", "ready.ndjson"))
    left_running = {task for task, name in executions(tmp_path)
                    if name == "doomed"} - committed_by_doomed
    assert left_running
    assert left_running <= set(stream_ids(tmp_path / "out-survivor", "ready.ndjson"))
    # Taken over and run again, or, when its Attempt had ended, committed from
    # it without running again.
    run_again = {task for task, name in executions(tmp_path) if name == "survivor"} & left_running
    assert survivor_summary["taken_over"] >= len(run_again)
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
