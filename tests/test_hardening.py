"""drovar run as a hostile or unlucky user meets it: huge numbers, deep
nesting, oversized results, a reader that goes away, interrupts at awkward
moments, tasks that never end and machines that cannot hold the fleet."""

import json
import os
import resource
import signal
import subprocess
import time
import uuid

import pytest

from conftest import PYTHON, clean_env, processes_with_marker, result_lines, wait_for, write_plan


def test_integers_beyond_64_bits_keep_every_digit(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        def plan():
            yield {"id": 2**70, "n": 2**100}
            yield {"id": 2**70 + 1, "n": -2**80}
        def execute(item):
            return item["n"] + 1
    """)
    proc = run_drovar("run", plan, "-w", "2")
    assert proc.returncode == 0, proc.stderr
    by_id = {r["task_id"]: r["value"] for r in result_lines(proc.stdout)}
    assert by_id == {str(2**70): 2**100 + 1, str(2**70 + 1): -2**80 + 1}


def test_a_deeply_nested_plan_line_is_a_clear_error_not_a_crash(run_drovar, tmp_path):
    # The plan's own json.dumps cannot nest this deep, and its prints never
    # reach the task channel; what reads the channel must hold against such a
    # line all the same. A stand-in interpreter writes the channel's lines and
    # leaves everything else to the real one; asked for its own path, it names
    # itself, so that it is the one the run starts.
    lines = tmp_path / "lines.ndjson"
    lines.write_bytes(b'{"id": "first"}\n{"id": "deep", "x": ' + b"[" * 100000 +
                      b"]" * 100000 + b'}\n{"id": "last"}\n')
    python = tmp_path / "python"
    python.write_text(f'#!/bin/sh\ncase "$2" in *sys.executable*) echo "$0"; echo 3; exit 0;; esac\n'
                      f'if [ "$1" = "-c" ]; then exec cat "{lines}"; fi\n'
                      f'exec "{PYTHON}" "$@"\n')
    python.chmod(0o755)
    plan = write_plan(tmp_path, "def execute(item):\n    return 1\n")
    proc = run_drovar("run", plan, "-w", "1", "--python", python)
    assert proc.returncode == 1
    assert "JSON nested deeper than 1000 levels" in proc.stderr
    assert "error:" in proc.stderr


def test_a_task_larger_than_any_buffer_runs(run_drovar, tmp_path):
    # Past 64 MiB: the size at which the relay used to turn a task away.
    plan = write_plan(tmp_path, """
        def plan():
            yield {"id": "big", "blob": "x" * (65 << 20)}
        def execute(item):
            return len(item["blob"])
    """)
    proc = run_drovar("run", plan, "-w", "1")
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert [r["value"] for r in result_lines(proc.stdout)] == [65 << 20]


def test_a_result_over_the_limit_fails_the_task_and_the_limit_can_be_raised(run_drovar, tmp_path):
    plan = write_plan(tmp_path, """
        def plan():
            yield {"id": "big"}
            yield {"id": "small"}
        def execute(item):
            return "x" * (2 * 1024 * 1024) if item["id"] == "big" else 1
    """)
    proc = run_drovar("run", plan, "-w", "1")
    assert proc.returncode == 1
    results = {r["task_id"]: r for r in result_lines(proc.stdout)}
    assert results["small"]["ok"] is True
    big = results["big"]
    assert big["ok"] is False
    assert big["error_kind"] == "execute"
    assert "exceeds the output limit of 1048576 bytes" in big["error"], big["error"]
    assert big["error"].startswith("task result of ")

    proc = run_drovar("run", plan, "-w", "1", "--max-result-bytes", "4MiB")
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = {r["task_id"]: r for r in result_lines(proc.stdout)}
    assert results["big"]["value"] == "x" * (2 * 1024 * 1024)


SLOW_PLAN = """
    import os, time
    HERE = os.path.dirname(os.path.abspath(__file__))
    def plan():
        for i in range(40):
            yield {"id": i}
    def execute(item):
        fd = os.open(os.path.join(HERE, "ran"), os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        os.write(fd, b"x")
        os.close(fd)
        time.sleep(0.1)
        return item["id"]
"""


@pytest.mark.parametrize("stdout, message", [
    ("closed", "error: write result stream: Bad file descriptor"),
    ("/dev/full", "error: write result stream: No space left on device"),
])
def test_an_unwritable_stdout_stops_the_run_with_an_error(drovar_bin, tmp_path, stdout, message):
    plan = write_plan(tmp_path, SLOW_PLAN)
    target = None if stdout == "closed" else open(stdout, "w")
    # A closed descriptor 1 is what `drovar run … >&-` gives the program.
    close_stdout = (lambda: os.close(1)) if target is None else None
    proc = subprocess.run([str(drovar_bin), "run", str(plan), "-w", "1"], cwd=tmp_path,
                          env=clean_env(), stdout=target, stderr=subprocess.PIPE, text=True,
                          preexec_fn=close_stdout, timeout=60)
    assert proc.returncode == 1
    assert message in proc.stderr
    assert len((tmp_path / "ran").read_text()) < 40


def test_a_reader_that_goes_away_stops_the_run_with_a_failure_status(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, SLOW_PLAN)
    proc = subprocess.Popen([str(drovar_bin), "run", str(plan), "-w", "1"], cwd=tmp_path,
                            env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    json.loads(proc.stdout.readline())  # like `| head -1`
    proc.stdout.close()
    proc.wait(timeout=60)
    assert proc.returncode == 1
    assert len((tmp_path / "ran").read_text()) < 40


def test_an_interrupt_while_the_plan_is_still_producing_exits_non_zero(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, """
        import os, time
        HERE = os.path.dirname(os.path.abspath(__file__))
        def plan():
            yield {"id": 0}
            open(os.path.join(HERE, "producing"), "w").close()
            time.sleep(60)
            yield {"id": 1}
        def execute(item):
            return item["id"]
    """)
    proc = subprocess.Popen([str(drovar_bin), "run", str(plan), "-w", "1"], cwd=tmp_path,
                            env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    first = proc.stdout.readline()
    assert json.loads(first)["ok"] is True
    wait_for(lambda: (tmp_path / "producing").exists(), "plan() to be producing")
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1, err
    assert "SIGTERM: cancelling job" in err
    assert "Ctrl-C" not in err
    assert "run interrupted" in err


def test_a_task_past_its_timeout_fails_and_the_slot_goes_on(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, """
        import subprocess, time
        def plan():
            yield {"id": "hang"}
            yield {"id": "after"}
        def execute(item):
            if item["id"] == "hang":
                subprocess.Popen(["sleep", "300"])
                while True:
                    try:
                        time.sleep(100)
                    except BaseException:
                        pass
            return "fine"
    """)
    marker = uuid.uuid4().hex
    proc = subprocess.run([str(drovar_bin), "run", str(plan), "-w", "1", "--task-timeout", "2s"],
                          cwd=tmp_path, env=clean_env({"DROVAR_TEST_MARK": marker}),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1, proc.stderr
    results = {r["task_id"]: r for r in result_lines(proc.stdout)}
    assert results["hang"]["ok"] is False
    assert results["hang"]["error"] == "task timed out after 2s"
    assert results["hang"]["error_kind"] == "execute"
    assert results["hang"].get("retryable", False) is False
    assert results["after"]["value"] == "fine"
    wait_for(lambda: processes_with_marker(marker) == [], "every process of the run to end", 10)


def test_options_and_paths_that_cannot_work_are_refused_at_once(run_drovar, tmp_path):
    plan = write_plan(tmp_path, "def plan():\n    return []\ndef execute(item):\n    return 1\n")
    (tmp_path / "adir").mkdir()
    cases = [
        (["run", tmp_path / "adir"], "plan script", "is a directory"),
        (["run", "/dev/null"], "plan script", "is not a regular file"),
        (["run", tmp_path / "missing.py"], f"plan script not found: {tmp_path / 'missing.py'}", ""),
        (["run", "sub/../missing.py"], "plan script not found: sub/../missing.py: ", ""),
        (["run", plan, "-w", "18446744073709551615"], "worker slots", "open-file limit"),
        (["run", plan, "--task-timeout", "30"], "expected a duration", ""),
        (["run", plan, "--max-result-bytes", "lots"], "expected a size", ""),
    ]
    for args, first, second in cases:
        start = time.monotonic()
        proc = run_drovar(*args)
        assert proc.returncode in (1, 2), (args, proc.stderr)
        assert first in proc.stderr and second in proc.stderr, (args, proc.stderr)
        assert "Traceback" not in proc.stderr and "std::" not in proc.stderr
        assert time.monotonic() - start < 10


def test_more_slots_than_the_open_file_limit_holds_are_refused(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, "def plan():\n    return [{'id': 1}]\ndef execute(item):\n    return 1\n")
    limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    proc = subprocess.run([str(drovar_bin), "run", str(plan), "-w", "300"], cwd=tmp_path,
                          env=clean_env(), capture_output=True, text=True, preexec_fn=limit,
                          timeout=60)
    assert proc.returncode == 1
    assert "-w 300 × --per-worker 1 asks for 300 worker slots" in proc.stderr
    assert "(256, `ulimit -n`) holds at most 16" in proc.stderr
    assert list(tmp_path.glob("tressel-drovar-worker-*")) == []


def test_a_killed_relay_client_is_an_infra_failure_that_reruns(run_drovar, tmp_path):
    # The task's own code succeeds; the relay client that carries its result
    # (drovar's helper under wardel) is killed on the first try only.
    plan = write_plan(tmp_path, """
        import json, os, signal
        HERE = os.path.dirname(os.path.abspath(__file__))
        def plan():
            return [{"id": "victim"}, {"id": "bystander"}]
        def relay_client_of(task_id):
            # python -S -u -c SCRIPT ENDPOINT TOKEN_FILE TASK_FILE WORKER
            for entry in os.listdir("/proc"):
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as f:
                        args = f.read().split(b"\\0")
                    if len(args) > 8 and args[1:4] == [b"-S", b"-u", b"-c"] and \\
                            os.path.basename(args[7]).startswith(b"task-"):
                        with open(args[7]) as f:
                            if json.load(f)["id"] == task_id:
                                return int(entry)
                except (OSError, ValueError, KeyError):
                    continue
            raise RuntimeError("no relay client found")
        def execute(item):
            marker = os.path.join(HERE, "killed-" + item["id"])
            if item["id"] == "victim" and not os.path.exists(marker):
                open(marker, "w").close()
                os.kill(relay_client_of(item["id"]), signal.SIGKILL)
            return item["id"]
    """)
    proc = run_drovar("run", plan, "-w", "1", "--sink", "out")
    assert proc.returncode == 1, proc.stderr
    results = {r["task_id"]: r for r in result_lines(proc.stdout)}
    victim = results["victim"]
    assert victim["ok"] is False and victim["error_kind"] == "infra", victim
    assert victim["retryable"] is True and "SIGKILL" in victim["error"], victim
    assert results["bystander"]["ok"] is True

    proc = run_drovar("run", plan, "-w", "1", "--sink", "out", "--resume", "--rerun-failed", "infra")
    assert proc.returncode == 0, proc.stderr
    assert [(r["task_id"], r["value"]) for r in result_lines(proc.stdout)] == [("victim", "victim")]


def test_a_produce_planners_prints_never_become_runs(drovar_bin, tmp_path):
    planner = write_plan(tmp_path, """
        import json, subprocess
        print("loading...")
        def plan():
            print(json.dumps({"id": "log-0", "agent": "a", "command": ["echo", "log"]}))
            subprocess.run(["echo", '{"id": "from-a-child", "agent": "a", "command": ["true"]}'],
                           check=True)
            yield {"id": "real", "agent": "a", "command": ["echo", "real"]}
    """)
    proc = subprocess.run([str(drovar_bin), "produce", str(planner), "-o", "out", "--no-capture"],
                          cwd=tmp_path, env=clean_env(), capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert [r["run_id"] for r in json.loads(proc.stdout)["runs"]] == ["real"]
    for text in ["loading...", '"id": "log-0"', '"id": "from-a-child"']:
        assert text in proc.stderr, (text, proc.stderr)


def test_scratch_of_a_killed_drovar_is_reclaimed_and_a_live_ones_never(drovar_bin, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    plan = write_plan(tmp_path, """
        import os, sys, time
        HERE = os.path.dirname(os.path.abspath(__file__))
        def plan():
            return [{"id": "%s-%d" % (sys.argv[1], i)} for i in range(2)]
        def execute(item):
            open(os.path.join(HERE, "started-" + item["id"]), "w").close()
            if not item["id"].startswith("quick"):
                time.sleep(60)
            return 1
    """)
    marker = uuid.uuid4().hex
    env = clean_env({"TMPDIR": str(scratch), "DROVAR_TEST_MARK": marker})

    def start(tag):
        return subprocess.Popen([str(drovar_bin), "run", str(plan), "-w", "2", "--", tag],
                                cwd=tmp_path, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def started(tag):
        return all((tmp_path / f"started-{tag}-{i}").exists() for i in range(2))

    def names():
        return {p.name for p in scratch.iterdir()}

    try:
        killed = start("killed")
        wait_for(lambda: started("killed"), "the first run's tasks")
        left = names()
        # The plan's module directory, two slots' scratch, two Runs' control directories.
        assert len(left) >= 5 and all(n.startswith("tressel-") for n in left), left
        killed.kill()
        killed.wait()

        live = start("live")
        wait_for(lambda: started("live"), "the second run's tasks")
        live_names = names()
        assert live_names and not live_names & left, (left, live_names)

        quick = subprocess.run([str(drovar_bin), "run", str(plan), "-w", "2", "--", "quick"],
                               cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
        assert quick.returncode == 0, quick.stderr
        assert names() == live_names

        live.send_signal(signal.SIGINT)
        assert live.wait(timeout=60) == 1
        assert names() == set()

        # produce reclaims a killed drovar's scratch as well.
        killed = start("killed-again")
        wait_for(lambda: started("killed-again"), "the third run's tasks")
        killed.kill()
        killed.wait()
        assert names()
        manifest = tmp_path / "batch.json"
        manifest.write_text(json.dumps({"batch_id": "b", "runs": [
            {"id": "one", "agent": "a", "command": [PYTHON, "-c", "pass"]}]}))
        produced = subprocess.run([str(drovar_bin), "produce", str(manifest), "-o",
                                   str(tmp_path / "out"), "--no-capture"],
                                  cwd=tmp_path, env=env, capture_output=True, text=True,
                                  timeout=60)
        assert produced.returncode == 0, produced.stderr
        assert names() == set()
    finally:
        for pid in processes_with_marker(marker):
            os.kill(pid, signal.SIGKILL)
