"""drovar run as a multi-process job: ranks started directly with the launcher's
environment, and under the real torchrun launcher."""

import os
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import (clean_env, processes_with_marker, result_lines, unused_port, wait_for,
                      write_plan)

# Every slot records its teardown, so a test can tell which slots were shut
# down; "started-*" files tell the test that a task is running.
PLAN = """
    import os, time
    import tressel_drovar
    HERE = os.path.dirname(os.path.abspath(__file__))
    def teardown_worker():
        wid = tressel_drovar.context()["worker_id"]
        with open(os.path.join(HERE, "teardown.log"), "a") as f:
            f.write(wid + "\\n")
    def plan():
        return [{"id": i} for i in range(int(os.environ.get("TASKS", "8")))]
    def execute(item):
        wid = tressel_drovar.context()["worker_id"]
        open(os.path.join(HERE, f"started-{item['id']}-{wid}"), "w").close()
        time.sleep(float(os.environ.get("SLEEP_" + wid, os.environ.get("SLEEP", "0"))))
        return wid
"""


class Ranks:
    """One drovar process per rank, started with the variables a launcher sets."""

    def __init__(self, drovar_bin, cwd, plan, world, args=(), env=None, order=None):
        self.marker = uuid.uuid4().hex
        port = unused_port()
        self.seed = f"127.0.0.1:{port}"
        self.procs = {}
        for rank in order or range(world):
            rank_env = {"RANK": str(rank), "WORLD_SIZE": str(world), "MASTER_ADDR": "127.0.0.1",
                        "TRESSEL_MESH_PORT": str(port), "DROVAR_TEST_MARK": self.marker,
                        # A rank killed on purpose cannot remove its scratch
                        # directories: keep them with the test's own files.
                        "TMPDIR": str(cwd), **(env or {})}
            self.procs[rank] = subprocess.Popen(
                [str(drovar_bin), "run", str(plan), *map(str, args)], cwd=cwd,
                env=clean_env(rank_env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, rank, timeout=60):
        out, err = self.procs[rank].communicate(timeout=timeout)
        return self.procs[rank].returncode, out, err

    def cleanup(self):
        # Children of a killed rank may still hold its output pipes open.
        for pid in processes_with_marker(self.marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for proc in self.procs.values():
            proc.communicate()


@pytest.fixture
def ranks(drovar_bin, tmp_path):
    started = []

    def start(world, args=(), env=None, order=None):
        plan = write_plan(tmp_path, PLAN)
        job = Ranks(drovar_bin, tmp_path, plan, world, args, env, order)
        started.append(job)
        return job

    yield start
    for job in started:
        job.cleanup()


def started(tmp_path):
    return sorted(p.name for p in tmp_path.glob("started-*"))


def teardowns(tmp_path):
    log = tmp_path / "teardown.log"
    return sorted(log.read_text().split()) if log.exists() else []


def test_two_ranks_share_one_job_and_only_rank0_reports(ranks, tmp_path):
    # Rank 1 starts first and keeps trying to join until the driver listens.
    job = ranks(2, ["--per-worker", "2", "--results", "ndjson"],
                env={"TRESSEL_LOG": "tressel_drovar::runtime=debug,warn"}, order=[1, 0])
    code0, out0, err0 = job.finish(0)
    code1, out1, err1 = job.finish(1)
    assert (code0, code1) == (0, 0), err0 + err1
    assert out1 == ""
    results = result_lines(out0)
    assert sorted(int(r["task_id"]) for r in results) == list(range(8))
    assert all(r["ok"] for r in results)
    assert {r["value"] for r in results} <= {"w0s0", "w1s0", "w0s1", "w1s1"}
    # Slot names and flat indexes follow the slot-major list across ranks.
    assert "name=drovar/worker/0/slot/0 worker=0 slot=0 flat=0" in err0
    assert "name=drovar/worker/0/slot/1 worker=0 slot=1 flat=2" in err0
    assert "name=drovar/worker/1/slot/0 worker=1 slot=0 flat=1" in err1
    assert "name=drovar/worker/1/slot/1 worker=1 slot=1 flat=3" in err1
    assert "all worker slots resolved n=4" in err0
    assert "joined Mesh cluster attempt=" in err1
    assert "all worker slots shutdown rank=1" in err1
    # Every slot of both ranks was shut down exactly once.
    assert teardowns(tmp_path) == ["w0s0", "w0s1", "w1s0", "w1s1"]
    assert processes_with_marker(job.marker) == []


@pytest.mark.parametrize("env,error", [
    ({"RANK": "0"}, "WORLD_SIZE required when RANK is set (use torchrun)"),
    ({"RANK": "0", "WORLD_SIZE": "0"}, "WORLD_SIZE must be >= 1"),
    ({"RANK": "2", "WORLD_SIZE": "2"}, "RANK 2 >= WORLD_SIZE 2"),
    ({"RANK": "one", "WORLD_SIZE": "2"}, 'parse RANK: not an unsigned integer: "one"'),
    ({"RANK": "0", "WORLD_SIZE": "x"}, 'parse WORLD_SIZE: not an unsigned integer: "x"'),
    ({"RANK": "0", "WORLD_SIZE": "1", "MASTER_PORT": "65536"},
     'parse MASTER_PORT: not a port number: "65536"'),
    ({"RANK": "0", "WORLD_SIZE": "1", "MASTER_ADDR": "no-such-host.invalid",
      "TRESSEL_MESH_PORT": "4000"},
     "parse Mesh seed no-such-host.invalid:4000: resolve no-such-host.invalid: "),
])
def test_placement_errors(run_drovar, tmp_path, env, error):
    plan = write_plan(tmp_path, PLAN)
    proc = run_drovar("run", plan, env=env)
    assert proc.returncode == 1
    assert proc.stdout == ""
    lines = proc.stderr.strip().splitlines()
    assert lines[-1].startswith("error: run fleet: " + error), proc.stderr


def test_worker_rank_without_a_driver_gives_up(run_drovar, tmp_path):
    plan = write_plan(tmp_path, PLAN)
    port = unused_port()
    start = time.monotonic()
    proc = run_drovar("run", plan, env={"RANK": "1", "WORLD_SIZE": "2",
                                        "TRESSEL_MESH_PORT": str(port)})
    took = time.monotonic() - start
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr.strip().splitlines()[-1].startswith(
        f"error: run fleet: failed to join Mesh at 127.0.0.1:{port}: "), proc.stderr
    assert 14 < took < 30  # 60 attempts, 250 ms apart


def test_host_name_master_addr_is_resolved(run_drovar, tmp_path):
    plan = write_plan(tmp_path, PLAN)
    env = {"RANK": "0", "WORLD_SIZE": "1", "MASTER_ADDR": "localhost",
           "TRESSEL_MESH_PORT": str(unused_port()), "TASKS": "2"}
    proc = run_drovar("run", plan, env=env)
    assert proc.returncode == 0, proc.stderr
    assert len(result_lines(proc.stdout)) == 2


# Ctrl-C to the driver reaches every rank through the cancel broadcast; a
# signal to a worker rank alone cancels the whole job too, or that rank's
# slots would answer every later task as cancelled while the driver kept
# sending them tasks.
@pytest.mark.parametrize("rank,signum", [(0, signal.SIGINT), (1, signal.SIGTERM)],
                         ids=["driver", "worker"])
def test_interrupting_any_rank_cancels_the_whole_job(ranks, tmp_path, rank, signum):
    job = ranks(2, env={"SLEEP": "60", "TASKS": "6"})
    wait_for(lambda: len(started(tmp_path)) == 2, "both ranks' tasks to start",
             alive=job.procs.values())
    job.procs[rank].send_signal(signum)
    code0, out0, err0 = job.finish(0, timeout=30)
    code1, _, err1 = job.finish(1, timeout=30)
    assert code0 == 1 and code1 == 0, err0 + err1
    results = result_lines(out0)
    # Only the two running tasks were dispatched, and both ended cancelled.
    assert len(results) == 2, out0
    assert all(r["cancelled"] and r["error_kind"] == "cancelled" for r in results)
    assert processes_with_marker(job.marker) == []


def lost_rank_results(out0):
    """The failed results of an 8-task job whose rank 1 was lost mid-run: the
    task running there, and any placed there before its slot was quarantined,
    fail as infrastructure failures; every other task finishes on rank 0."""
    results = result_lines(out0)
    assert sorted(int(r["task_id"]) for r in results) == list(range(8))
    failed = [r for r in results if not r["ok"]]
    assert failed and len(failed) <= 3, results
    for r in failed:
        assert r["error_kind"] == "infra"
        assert r["error"].startswith(("infra retries exhausted", "sticky slot 1 quarantined")), r
    assert all(r["worker"] == "w0" for r in results if r["ok"])
    return failed


def test_killed_worker_rank_fails_its_tasks_and_the_job_ends(ranks, tmp_path):
    job = ranks(2, env={"SLEEP_w1": "60", "TASKS": "8"})
    wait_for(lambda: any(name.endswith("-w1") for name in started(tmp_path)),
             "a task on rank 1 to start", alive=job.procs.values())
    job.procs[1].kill()
    code0, out0, err0 = job.finish(0, timeout=60)
    assert code0 == 1, err0
    failed = lost_rank_results(out0)
    assert any(r["error"].startswith("sticky slot 1 quarantined") for r in failed) or \
        any(r["infra_retries"] > 0 for r in failed)


def test_task_cancelled_while_waiting_for_a_slot_is_observed_unplaced(ranks, tmp_path):
    # Rank 1 dies, its slot is quarantined, and the next task waits for rank
    # 0's busy slot until Ctrl-C cancels it before it was ever placed.
    job = ranks(2, ["--observe", "--results", "ndjson"], env={"SLEEP": "60", "TASKS": "6"})
    wait_for(lambda: len(started(tmp_path)) == 2, "both ranks' tasks to start",
             alive=job.procs.values())
    job.procs[1].kill()
    # Rank 0 quarantines the dead rank's slot, then queues the next task,
    # which can only wait for its own busy slot.
    seen = []
    quarantined = False
    while True:
        line = job.procs[0].stderr.readline()
        assert line, "".join(seen)
        seen.append(line)
        quarantined = quarantined or "quarantining slot" in line
        if quarantined and line.startswith("[obs] queued"):
            break
    job.procs[0].send_signal(signal.SIGINT)
    code0, out0, rest = job.finish(0, timeout=30)
    err0 = "".join(seen) + rest
    assert code0 == 1, err0
    unplaced = [line for line in err0.splitlines()
                if line.startswith("[obs] finished ") and " on ?  ? cancelled" in line]
    assert unplaced, err0
    results = {r["task_id"]: r for r in result_lines(out0)}
    task_id = unplaced[0].split()[2]
    assert results[task_id]["cancelled"] and "worker" not in results[task_id]


def test_worker_rank_exits_on_its_own_when_the_driver_dies(ranks, tmp_path):
    job = ranks(2, env={"SLEEP": "60", "TASKS": "2"})
    wait_for(lambda: len(started(tmp_path)) == 2, "both ranks' tasks to start",
             alive=job.procs.values())
    job.procs[0].kill()
    start = time.monotonic()
    code1, out1, err1 = job.finish(1, timeout=30)
    assert time.monotonic() - start < 10
    assert code1 == 1 and out1 == ""
    assert err1.strip().splitlines()[-1].startswith(
        f"error: run fleet: lost the driver (rank 0) at {job.seed}"), err1
    # Its Runs were cancelled and its plan host stopped.
    children = [pid for pid in processes_with_marker(job.marker)
                if "RANK=1" in open(f"/proc/{pid}/environ").read().split("\0")]
    assert children == []


TORCHRUN = shutil.which("torchrun")


def launch(drovar_bin, tmp_path, nproc, args, env=None):
    plan = write_plan(tmp_path, PLAN)
    marker = uuid.uuid4().hex
    cmd = [TORCHRUN, f"--nproc_per_node={nproc}", "--no_python", "--redirects", "1",
           "--tee", "1", "--log_dir", str(tmp_path / "logs"), "--monitor_interval", "0.1",
           "--master_port", str(unused_port()), str(drovar_bin), "run", str(plan), *args]
    proc = subprocess.Popen(cmd, cwd=tmp_path,
                            env=clean_env({"TRESSEL_MESH_PORT": str(unused_port()),
                                           "DROVAR_TEST_MARK": marker, **(env or {})}),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return proc, marker


def rank_lines(stdout, rank):
    prefix = f"[default{rank}]:"
    return [line[len(prefix):] for line in stdout.splitlines() if line.startswith(prefix)]


@pytest.mark.skipif(TORCHRUN is None, reason="torchrun is not installed")
@pytest.mark.parametrize("nproc", [2, 3])
def test_under_the_launcher(drovar_bin, tmp_path, nproc):
    proc, marker = launch(drovar_bin, tmp_path, nproc, ["--per-worker", "2"],
                          env={"TASKS": "12"})
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    results = result_lines("\n".join(rank_lines(out, 0)))
    assert sorted(int(r["task_id"]) for r in results) == list(range(12))
    assert all(r["ok"] for r in results)
    for rank in range(1, nproc):
        assert rank_lines(out, rank) == []
    expected = sorted(f"w{w}s{s}" for w in range(nproc) for s in range(2))
    assert teardowns(tmp_path) == expected
    assert processes_with_marker(marker) == []


@pytest.mark.skipif(TORCHRUN is None, reason="torchrun is not installed")
def test_ctrl_c_to_the_launcher_ends_every_rank(drovar_bin, tmp_path):
    proc, marker = launch(drovar_bin, tmp_path, 2, [], env={"SLEEP": "60", "TASKS": "4"})
    try:
        wait_for(lambda: len(started(tmp_path)) == 2, "both tasks to start", alive=[proc])
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    results = result_lines("\n".join(rank_lines(out, 0)))
    assert len(results) == 2, out + err
    assert all(r["cancelled"] and r["error_kind"] == "cancelled" for r in results)
    deadline = time.monotonic() + 10
    while processes_with_marker(marker) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert processes_with_marker(marker) == []
