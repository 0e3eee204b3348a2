"""drovar run --check end to end: the four-step report, its JSON summary and the exit status."""

import json
import signal
import subprocess
import textwrap
import time

import pytest

from conftest import clean_env

GOOD_PLAN = """
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=3)
    ARGS = parser.parse_args()   # parsed at import: the probe must pass the plan's own arguments

    def plan():
        for i in range(ARGS.n):
            yield {"id": f"t{i}", "x": i}

    def execute(item):
        return item["x"] * 2
"""


def write_plan(tmp_path, body, name="plan.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(body))
    return path


def check(run_drovar, plan, *args, **kwargs):
    """Runs --check; returns (exit status, stderr lines, summary)."""
    r = run_drovar("run", plan, "--check", *args, **kwargs)
    out_lines = r.stdout.splitlines()
    assert len(out_lines) == 1, r.stdout  # stdout carries the summary and nothing else
    summary = json.loads(out_lines[0])
    # Keys sorted at every level, one compact line.
    assert out_lines[0] == json.dumps(summary, sort_keys=True, separators=(",", ":"),
                                      ensure_ascii=False)
    return r.returncode, r.stderr.splitlines(), summary


def test_good_plan_passes_every_step(run_drovar, tmp_path, python_bin):
    plan = write_plan(tmp_path, GOOD_PLAN)
    status, lines, summary = check(run_drovar, plan, "-w", "2", "--", "--n", "4")
    assert status == 0, lines
    version = summary["python"]["version"]
    assert lines == [
        "[1/4] python env",
        f"  OK  {python_bin} ({version})",
        f"  PYTHONPATH+= {tmp_path}",
        "[2/4] plan emit + schema",
        "  OK  4 task(s)  ops=execute×4",
        "[3/4] resolve execute",
        f"  OK  {plan.resolve()}::execute(item)",
        "[4/4] local run",
        "  OK  4/4 ok",
    ]
    assert summary == {
        "errors": [], "execute": {"ok": True}, "ok": True,
        "plan": {"ops": {"execute": 4}, "tasks": 4},
        "python": {"ok": True, "version": version}, "run": {"failed": 0, "ok": 4},
    }
    assert version.count(".") == 2


# Each case stops at one step: the summary is still printed, later steps never run.
@pytest.mark.parametrize(
    "body, args, failed_step, fail_line, error",
    [
        ("def plan():\n    return []\ndef execute(item):\n    return 1\n", [], 2,
         "  FAIL  no tasks", "plan emitted zero tasks"),
        ("def plan():\n    raise RuntimeError('no plan today')\ndef execute(item):\n    return 1\n",
         [], 2, None, "plan: plan script exited 1: "),
        ("PLAN = [{'id': 'a'}]\nexecute = 5\n", [], 3,
         None, "execute: "),
        ("PLAN = [{'id': 'a'}]\ndef execute(item):\n    return 1\n", ["--python", "/nonexistent/py"],
         1, None, "python: exec /nonexistent/py: "),
        ("PLAN = [{'id': 'a'}]\ndef execute(item):\n    return 1\n", ["--python", "/bin/false"],
         1, "  FAIL  python: exit Some(1): ", "python: exit Some(1): "),
    ],
    ids=["zero-tasks", "plan-raises", "execute-not-callable", "missing-interpreter",
         "interpreter-fails"],
)
def test_a_failing_step_stops_the_check(run_drovar, tmp_path, body, args, failed_step, fail_line,
                                        error):
    plan = write_plan(tmp_path, body)
    status, lines, summary = check(run_drovar, plan, *args)
    assert status == 1
    assert summary["ok"] is False
    assert len(summary["errors"]) == 1 and summary["errors"][0].startswith(error), summary
    headers = [l for l in lines if l.startswith("[")]
    assert headers[-1].startswith(f"[{failed_step}/4]"), lines
    fails = [l for l in lines if l.startswith("  FAIL  ")]
    assert len(fails) == 1
    if fail_line is not None:
        assert fails[0] == fail_line
    else:
        assert fails[0].startswith("  FAIL  " + summary["errors"][0].splitlines()[0])
    assert summary["run"] == {"failed": 0, "ok": 0}
    if failed_step == 1:
        assert summary["python"] == {"ok": False, "version": None}
    if failed_step == 2:
        assert summary["execute"] == {"ok": False}
        assert summary["plan"]["tasks"] == 0
    if failed_step == 3:
        assert summary["errors"][0].endswith("plan must define execute(item)")
        assert summary["plan"] == {"ops": {"execute": 1}, "tasks": 1}


def test_limit_runs_the_first_tasks_only(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import os
        HERE = os.path.dirname(os.path.abspath(__file__))
        PLAN = [{"id": f"t{i}"} for i in range(10)]
        def execute(item):
            open(os.path.join(HERE, "ran-" + item["id"]), "w").close()
            return 1
    """)
    status, lines, summary = check(run_drovar, plan, "--limit", "2", "-w", "2")
    assert status == 0, lines
    assert lines[-2:] == ["  note: --limit 2 (skipping 8 of 10 plan tasks)", "  OK  2/2 ok"]
    assert summary["plan"]["tasks"] == 10 and summary["run"] == {"failed": 0, "ok": 2}
    assert sorted(p.name for p in tmp_path.glob("ran-*")) == ["ran-t0", "ran-t1"]


def test_several_ops_are_counted_in_op_order_and_failed_tasks_reported(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        def plan():
            for i in range(4):
                yield {"id": f"e{i}", "op": "execute"}
            yield {"id": "b", "op": "bar"}
        def execute(item):
            return 1
    """)
    status, lines, summary = check(run_drovar, plan, "-w", "0", "-v")
    assert status == 1
    assert "  OK  5 task(s)  ops=bar×1, execute×4" in lines
    # --verbose lists the first five tasks and each failed result.
    assert '    {"id":"e0","op":"execute","args":{},"meta":{}}' in lines
    assert not any(l.startswith("    … ") for l in lines)
    bar_error = 'task b: unknown op "bar": only op=execute (plan.py::execute) is supported'
    assert f"  FAIL  {bar_error}" in lines
    assert lines[-1] == "  FAIL  4/5 ok"
    assert summary["plan"]["ops"] == {"bar": 1, "execute": 4}
    assert summary["errors"] == [bar_error]
    assert summary["run"] == {"failed": 1, "ok": 4}


def test_verbose_shows_a_failed_tasks_traceback_and_counts_the_rest(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        PLAN = [{"id": f"t{i}"} for i in range(7)]
        def execute(item):
            if item["id"] == "t3":
                raise ValueError("bad item")
            return 1
    """)
    status, lines, summary = check(run_drovar, plan, "-v")
    assert status == 1
    assert "    … 2 more" in lines
    # The task's error text (its message and the Python traceback), then the
    # result's traceback on the lines after it.
    fail = lines.index("  FAIL  task t3: bad item")
    assert lines[fail + 1] == "Traceback (most recent call last):"
    assert lines.count("ValueError: bad item") == 2
    assert lines[-1] == "  FAIL  6/7 ok"
    assert len(summary["errors"]) == 1
    assert summary["errors"][0].startswith("task t3: bad item\nTraceback (most recent call last):")


def test_long_pythonpath_shows_two_entries_and_counts_the_rest(run_drovar, tmp_path):
    extra = []
    for name in ("a", "b", "c"):
        (tmp_path / name).mkdir()
        extra += ["-E", str(tmp_path / name)]
    plan = write_plan(tmp_path, "PLAN = [{'id': 'a'}]\ndef execute(item):\n    return 1\n")
    status, lines, _ = check(run_drovar, plan, *extra, env={"PYTHONPATH": "/outside"})
    assert status == 0, lines
    assert lines[2] == f"  PYTHONPATH+= /outside:{tmp_path} … (+3 paths)"


def test_plan_importing_tressel_drovar_passes_the_probe(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import tressel_drovar
        PLAN = [{"id": "a"}]
        def execute(item):
            return tressel_drovar.context()["worker_id"]
    """)
    status, lines, summary = check(run_drovar, plan, "-w", "1")
    assert status == 0, lines
    assert summary["run"] == {"failed": 0, "ok": 1}


def test_ctrl_c_ends_the_check_with_its_summary_and_no_process_left(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, """
        import os, time
        HERE = os.path.dirname(os.path.abspath(__file__))
        def plan():
            open(os.path.join(HERE, "planning"), "w").close()
            time.sleep(60)
            yield {"id": "a"}
        def execute(item):
            return 1
    """)
    proc = subprocess.Popen([str(drovar_bin), "run", str(plan), "--check"], cwd=tmp_path,
                            env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    seen = []
    while not seen or seen[-1] != "[2/4] plan emit + schema\n":
        seen.append(proc.stderr.readline())
        assert seen[-1], seen
    deadline = time.monotonic() + 60
    while not (tmp_path / "planning").exists():
        assert time.monotonic() < deadline, "plan() never started"
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert "  FAIL  plan: interrupted" in err.splitlines()
    assert json.loads(out)["errors"] == ["plan: interrupted"]
    left = subprocess.run(["pgrep", "-f", str(plan)], capture_output=True, text=True).stdout
    assert left == ""


def test_pythonpath_entries_reach_the_emitter_the_probe_and_the_slots(run_drovar, tmp_path):
    # A module outside the plan's directory, imported at the plan's import time
    # by every process that loads the plan.
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "shared_helpers.py").write_text("def double(x):\n    return 2 * x\n")
    plan_dir = tmp_path / "plan"
    plan_dir.mkdir()
    plan = write_plan(plan_dir, """
        import shared_helpers
        def plan():
            yield {"id": "a", "x": 2}
        def execute(item):
            return shared_helpers.double(item["x"])
    """)
    status, lines, summary = check(run_drovar, plan, "-E", str(lib), env={"PYTHONPATH": ""})
    assert status == 0, lines
    assert "  OK  1/1 ok" in lines


def test_plan_prints_never_become_tasks_in_the_check(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import json, os, subprocess
        print("loading the model...")
        def plan():
            print(json.dumps({"id": "log-0"}))
            subprocess.run(["echo", '{"id": "from-a-child"}'], check=True)
            os.write(1, b"not json\\n")
            yield {"id": "a"}
        def execute(item):
            return 1
    """)
    status, lines, summary = check(run_drovar, plan, "-w", "1")
    assert status == 0, lines
    assert summary["plan"]["tasks"] == 1 and summary["run"] == {"failed": 0, "ok": 1}
    for text in ["loading the model...", '{"id": "log-0"}', '{"id": "from-a-child"}', "not json"]:
        assert text in lines


def test_the_check_shows_the_plan_the_job_a_run_would(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        import json, os, tressel_drovar
        HERE = os.path.dirname(os.path.abspath(__file__))
        def plan():
            yield {"id": "a", "listed": os.environ.get("TRESSEL_DROVAR_JOB_ID")}
        def execute(item):
            with open(os.path.join(HERE, "context.json"), "w") as f:
                json.dump([item["listed"], tressel_drovar.context()], f)
            return 1
    """)
    status, lines, _ = check(run_drovar, plan, "-w", "1",
                             env={"TRESSEL_DROVAR_WORKER_LABELS": "gpu, a100"})
    assert status == 0, lines
    listed, ctx = json.loads((tmp_path / "context.json").read_text())
    assert listed == ctx["job_id"] == "plan"
    assert ctx["labels"] == ["gpu", "a100"]
