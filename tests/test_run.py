"""drovar run end to end on one machine: real binaries, real Python plans."""

import json
import os
import pathlib
import signal
import subprocess
import time
import uuid

import pytest

from conftest import clean_env, processes_with_marker, result_lines, write_plan


# A plan whose execute() records how many tasks run at once, across slots,
# through a counter file guarded by a lock.
CONCURRENCY_PLAN = """
    import fcntl, json, os, time
    HERE = os.path.dirname(os.path.abspath(__file__))
    def _update(delta):
        with open(os.path.join(HERE, "counter.lock"), "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            path = os.path.join(HERE, "counter.json")
            state = json.load(open(path)) if os.path.exists(path) else {"now": 0, "max": 0}
            state["now"] += delta
            state["max"] = max(state["max"], state["now"])
            json.dump(state, open(path, "w"))
    def plan():
        return [{"id": i} for i in range(8)]
    def execute(item):
        _update(1)
        time.sleep(0.3)
        _update(-1)
        return item["id"]
"""


@pytest.mark.parametrize(
    "args, expected_max",
    [
        (["-w", "4", "--max-inflight", "2"], 2),
        (["-w", "2", "--max-inflight", "8"], 2),
        (["-w", "1", "--per-worker", "3"], 3),
    ],
)
def test_concurrency_is_bounded_by_cap_and_slots(run_drovar, tmp_path, args, expected_max):
    plan = write_plan(tmp_path, CONCURRENCY_PLAN)
    proc = run_drovar("run", plan, *args)
    assert proc.returncode == 0, proc.stderr
    assert len(result_lines(proc.stdout)) == 8
    state = json.loads((tmp_path / "counter.json").read_text())
    assert state["max"] == expected_max


def test_results_arrive_in_completion_order_and_exit_zero(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import time
        def plan():
            yield {"id": "slow", "t": 1.0}
            yield {"id": "fast", "t": 0.0}
        def execute(item):
            time.sleep(item["t"])
            return item["id"]
    """)
    proc = run_drovar("run", plan, "-w", "2")
    assert proc.returncode == 0, proc.stderr
    results = result_lines(proc.stdout)
    assert [r["task_id"] for r in results] == ["fast", "slow"]
    for r in results:
        assert r["ok"] is True and r["value"] == r["task_id"]
        assert r["run_id"] == f"drovar-plan-{r['task_id']}"
        assert r["lease_epoch"] == 1 and r["attempt_id"]


def test_failures_duplicates_unknown_ops_and_the_exit_status(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        def plan():
            yield {"id": "a"}
            yield {"id": "a"}
            yield {"id": "boom"}
            yield {"id": "m", "op": "map"}
        def execute(item):
            if item["id"] == "boom":
                raise ValueError("order cancelled")
            return "ran " + item["id"]
    """)
    proc = run_drovar("run", plan, "-w", "2")
    assert proc.returncode == 1, proc.stderr
    by_id = {}
    for r in result_lines(proc.stdout):
        assert r["task_id"] not in by_id, "a repeated id ran twice"
        by_id[r["task_id"]] = r
    assert set(by_id) == {"a", "boom", "m"}
    assert by_id["a"]["ok"] is True
    boom = by_id["boom"]
    assert boom["ok"] is False and boom["cancelled"] is False
    assert boom["error_kind"] == "execute"
    assert "ValueError: order cancelled" in boom["traceback"]
    m = by_id["m"]
    assert m["error"] == 'unknown op "map": only op=execute (plan.py::execute) is supported'
    assert m["error_kind"] == "execute" and "retryable" not in m
    assert m["run_id"] == "drovar-plan-m" and m["attempt_id"] == "drovar-control-m-1"


def test_worker_ids_context_and_labels(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import time, tressel_drovar
        def plan():
            return [{"id": i} for i in range(4)]
        def execute(item):
            time.sleep(0.3)
            return tressel_drovar.context()
    """)
    proc = run_drovar("run", plan, "-w", "2", "--per-worker", "2", "--job-id", "j/1",
                      "--worker-label", "gpu, a100", "--worker-label", "x")
    assert proc.returncode == 0, proc.stderr
    results = result_lines(proc.stdout)
    assert sorted(r["worker"] for r in results) == ["w0s0", "w0s1", "w1s0", "w1s1"]
    for r in results:
        ctx = r["value"]
        assert ctx["worker_id"] == r["worker"]
        assert ctx["job_id"] == "j/1" and ctx["labels"] == ["gpu", "a100", "x"]
        assert ctx["device"] == "cpu" and ctx["rank"] == 0 and ctx["output_dir"] is None
        assert r["run_id"] == f"drovar-j~2f1-{r['task_id']}"


def test_zero_tasks_and_summary_mode(run_drovar, tmp_path):
    empty = write_plan(tmp_path, "PLAN = []\n", name="empty.py")
    proc = run_drovar("run", empty, "--results", "summary")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"artifact_count": 0, "cancelled": 0, "error_kinds": {},
                                       "failed": 0, "metrics": {}, "ok": 0, "sink": None,
                                       "total": 0}

    mixed = write_plan(tmp_path, """
        def plan():
            return [{"id": i} for i in range(3)]
        def execute(item):
            if item["id"] == "1":  # ids reach execute() as text
                raise RuntimeError("bad")
            return {"metrics": {"score": int(item["id"])}}
    """, name="mixed.py")
    proc = run_drovar("run", mixed, "--results", "summary", "-w", "0")
    assert proc.returncode == 1
    summary = json.loads(proc.stdout)
    assert summary["ok"] == 2 and summary["failed"] == 1 and summary["total"] == 3
    assert summary["error_kinds"] == {"Execute": 1}
    assert summary["metrics"] == {"score": {"count": 2, "mean": 1.0, "sum": 2.0}}
    failed = [json.loads(l) for l in proc.stderr.splitlines() if l.startswith("{")]
    assert [f["task_id"] for f in failed] == ["1"]


def test_plan_error_after_dispatch_stops_the_run(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import time
        def plan():
            yield {"id": "first"}
            for i in range(500):
                print("progress", i)
            time.sleep(0.2)
            raise RuntimeError("plan broke")
        def execute(item):
            time.sleep(5)
    """)
    start = time.monotonic()
    proc = run_drovar("run", plan)
    assert proc.returncode == 1
    errors = [l for l in proc.stderr.splitlines() if l.startswith("error: ")]
    assert len(errors) == 1
    assert errors[0].startswith("error: run fleet: plan script exited 1: Traceback")
    # The prints were shown as they came; the error repeats only what ended the plan.
    error = proc.stderr[proc.stderr.index("error: "):]
    assert "RuntimeError: plan broke" in error and "progress" not in error
    assert "progress 499" in proc.stderr
    assert time.monotonic() - start < 15


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_interrupt_cancels_everything_and_leaves_no_process(drovar_bin, tmp_path, signum):
    plan = write_plan(tmp_path, """
        import os, time
        HERE = os.path.dirname(os.path.abspath(__file__))
        def plan():
            return [{"id": i} for i in range(6)]
        def execute(item):
            open(os.path.join(HERE, f"started-{item['id']}"), "w").close()
            time.sleep(60)
    """)
    marker = uuid.uuid4().hex
    # The killed driver cannot remove its scratch directories: keep them here.
    proc = subprocess.Popen([str(drovar_bin), "run", str(plan), "-w", "2"], cwd=tmp_path,
                            env=clean_env({"DROVAR_TEST_MARK": marker, "TMPDIR": str(tmp_path)}),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Both Runs are inside execute(item) once their files exist.
    deadline = time.monotonic() + 60
    while len(list(tmp_path.glob("started-*"))) < 2:
        assert time.monotonic() < deadline, "tasks never started"
        time.sleep(0.05)
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, err
    results = result_lines(out)
    assert len(results) == 2, err  # one per dispatched task, none for the rest
    for r in results:
        assert r["cancelled"] is True and r["error_kind"] == "cancelled"
        assert r["run_id"] and r["lease_epoch"] == 1
    who = "Ctrl-C" if signum == signal.SIGINT else "SIGTERM"
    assert f"{who}: cancelling job (running tasks end as cancelled, no new task starts)" in err
    deadline = time.monotonic() + 10
    while processes_with_marker(marker) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert processes_with_marker(marker) == []


def test_teardown_runs_teardown_worker_and_no_plan_host_remains(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import os
        HERE = os.path.dirname(os.path.abspath(__file__))
        def teardown_worker():
            open(os.path.join(HERE, f"teardown-{os.getpid()}"), "w").close()
        def plan():
            return [{"id": i} for i in range(4)]
        def execute(item):
            return os.getpid()
    """)
    proc = run_drovar("run", plan, "-w", "2")
    assert proc.returncode == 0, proc.stderr
    hosts = {r["value"] for r in result_lines(proc.stdout)}
    assert len(list(tmp_path.glob("teardown-*"))) == len(hosts) == 2
    for pid in hosts:
        assert not pathlib.Path(f"/proc/{pid}").exists() or \
            "zombie" in pathlib.Path(f"/proc/{pid}/status").read_text().lower()


def test_a_plan_with_fewer_tasks_than_slots_starts_only_the_hosts_it_needs(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import os
        def plan():
            return [{"id": i} for i in range(2)]
        def execute(item):
            return os.getpid()
    """)
    proc = run_drovar("run", plan, "-w", "8",
                      env={"TRESSEL_LOG": "tressel_drovar::executor=debug,warn"})
    assert proc.returncode == 0, proc.stderr
    assert len({r["value"] for r in result_lines(proc.stdout)}) == 2
    assert proc.stderr.count("plan host started") == 2, proc.stderr


def test_killed_driver_leaves_no_process_behind(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, """
        import os, time
        HERE = os.path.dirname(os.path.abspath(__file__))
        def plan():
            return [{"id": i} for i in range(4)]
        def execute(item):
            open(os.path.join(HERE, f"started-{item['id']}"), "w").close()
            time.sleep(60)
    """)
    marker = uuid.uuid4().hex
    # The killed driver cannot remove its scratch directories: keep them here.
    proc = subprocess.Popen([str(drovar_bin), "run", str(plan), "-w", "2"], cwd=tmp_path,
                            env=clean_env({"DROVAR_TEST_MARK": marker, "TMPDIR": str(tmp_path)}),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while len(list(tmp_path.glob("started-*"))) < 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    # Plan hosts in the middle of execute(), Run supervisors and relay clients
    # all go with the process that started them.
    deadline = time.monotonic() + 5
    while processes_with_marker(marker) and time.monotonic() < deadline:
        time.sleep(0.1)
    leftover = processes_with_marker(marker)
    for pid in leftover:
        os.kill(pid, signal.SIGKILL)
    assert leftover == []


def test_plan_and_hosts_see_exactly_the_merged_pythonpath_and_the_job(run_drovar, tmp_path):
    (tmp_path / "helper.py").write_text("VALUE = 'from the plan directory'\n")
    plan = write_plan(tmp_path, """
        import os
        import helper, tressel_drovar
        def seen():
            return [os.environ.get(name) for name in
                    ("PYTHONPATH", "TRESSEL_DROVAR_JOB_ID", "TRESSEL_DROVAR_WORKER_LABELS")]
        def plan():
            yield {"id": "p", "emitter": seen()}
        def execute(item):
            return [item["emitter"], seen(), helper.VALUE]
    """)
    proc = run_drovar("run", plan, "-E", "/a", "-E", "/missing", "--job-id", "j1",
                      "--worker-label", "x", "--worker-label", "y",
                      env={"PYTHONPATH": "/a::/b"})
    assert proc.returncode == 0, proc.stderr
    seen = [f"/a:/b:{tmp_path.resolve()}:/missing", "j1", "x,y"]
    [result] = result_lines(proc.stdout)
    assert result["value"] == [seen, seen, "from the plan directory"]


# Prints from every corner of a plan: at import, inside plan() (JSON that
# looks like a task included), from a child process and straight to
# descriptor 1. None of them may become a task or stop the run; each shows on
# standard error.
PRINTING_PLAN = """
    import json, os, subprocess, sys
    print("loading the model...")
    print(json.dumps({"id": "printed-at-import"}))
    def plan():
        for i in range(2):
            print(json.dumps({"progress": i, "id": "log-%d" % i}))
        subprocess.run(["echo", '{"id": "from-a-child"}'], check=True)
        os.write(1, b'{"id": "written-to-fd-1"}\\n')
        sys.stdout.write("not json at all\\n")
        yield {"id": "a"}
        yield {"id": "b"}
    def execute(item):
        print(json.dumps({"id": "printed-in-execute"}))
        return item["id"]
"""
PRINTED = ["loading the model...", '{"id": "printed-at-import"}', '"id": "log-1"',
           '{"id": "from-a-child"}', '{"id": "written-to-fd-1"}', "not json at all"]


def test_plan_prints_never_become_tasks_and_show_on_stderr(run_drovar, tmp_path):
    plan = write_plan(tmp_path, PRINTING_PLAN)
    proc = run_drovar("run", plan, "-w", "1")
    assert proc.returncode == 0, proc.stderr
    assert sorted(r["task_id"] for r in result_lines(proc.stdout)) == ["a", "b"]
    for text in PRINTED + ['{"id": "printed-in-execute"}']:
        assert text in proc.stderr, (text, proc.stderr)


def test_a_forked_child_returning_from_execute_never_answers(run_drovar, tmp_path):
    # The child's way back: a return, an exception, or sys.exit. Only the host
    # answers, with the child's exit status as the task's value.
    plan = write_plan(tmp_path, """
        import os, sys
        def plan():
            return [{"id": way} for way in ("return", "raise", "exit", "return-again")]
        def execute(item):
            pid = os.fork()
            if pid == 0:
                if item["id"] == "raise":
                    raise ValueError("raised in the child")
                if item["id"] == "exit":
                    sys.exit(3)
                return "the child's value"
            _, status = os.waitpid(pid, 0)
            return ["the host", os.waitstatus_to_exitcode(status)]
    """)
    start = time.monotonic()
    proc = run_drovar("run", plan, "-w", "1")
    assert proc.returncode == 0, proc.stderr
    values = {r["task_id"]: r["value"] for r in result_lines(proc.stdout)}
    assert values == {"return": ["the host", 0], "raise": ["the host", 1],
                      "exit": ["the host", 3], "return-again": ["the host", 0]}
    assert "raised in the child" in proc.stderr
    assert "did not shut down" not in proc.stderr
    assert time.monotonic() - start < 30


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_plan_defined_functions_reach_process_pool_workers(run_drovar, tmp_path, method):
    plan = write_plan(tmp_path, """
        import concurrent.futures, multiprocessing, pickle, sys
        import tressel_drovar
        def square(x):
            return x * x
        def job_seen_by_worker(_):
            return tressel_drovar.context()["job_id"]
        class Box:
            def __init__(self, v):
                self.v = v
        def plan():
            # The plan lists its tasks with the pool's help too.
            ctx = multiprocessing.get_context(sys.argv[1])
            with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
                listed = pool.submit(square, 3).result()
            return [{"id": "pool", "method": sys.argv[1], "listed": listed}]
        def execute(item):
            ctx = multiprocessing.get_context(item["method"])
            with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as pool:
                squares = list(pool.map(square, range(4)))
                job = pool.submit(job_seen_by_worker, 0).result()
            return [item["listed"], squares, pickle.loads(pickle.dumps(Box(5))).v, job]
    """)
    proc = run_drovar("run", plan, "-w", "1", "--job-id", "pooled", "--", method)
    assert proc.returncode == 0, proc.stderr
    [result] = result_lines(proc.stdout)
    assert result["value"] == [9, [0, 1, 4, 9], 5, "pooled"], result


def test_labels_and_output_dir_inherited_from_a_launcher_reach_the_workers(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import tressel_drovar
        def plan():
            return [{"id": "ctx"}]
        def execute(item):
            return tressel_drovar.context()
    """)
    launcher = {"TRESSEL_DROVAR_WORKER_LABELS": " gpu,, a100 ,",
                "TRESSEL_DROVAR_OUTPUT_DIR": "/shared/out", "TRESSEL_DROVAR_JOB_ID": "outer"}
    proc = run_drovar("run", plan, "-w", "1", env=launcher)
    assert proc.returncode == 0, proc.stderr
    [result] = result_lines(proc.stdout)
    ctx = result["value"]
    assert ctx["labels"] == ["gpu", "a100"]
    assert ctx["output_dir"] == "/shared/out"
    # The job id is the run's own: the plan's name here.
    assert ctx["job_id"] == "plan" and result["run_id"] == "drovar-plan-ctx"
    # Options win over what was inherited.
    proc = run_drovar("run", plan, "-w", "1", "--worker-label", "cpu", env=launcher)
    assert result_lines(proc.stdout)[0]["value"]["labels"] == ["cpu"]
