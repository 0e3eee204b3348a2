"""The interpreter is asked for its own path once; everything after starts that path."""

import os
import signal
import subprocess
import time
import uuid

import pytest

from conftest import PYTHON, clean_env, processes_with_marker, result_lines, write_plan


def shim_env(tmp_path):
    """A `python3` on PATH that counts its starts and pauses before handing over
    to the real interpreter, as a version manager's shell shim does."""
    shims = tmp_path / "shims"
    shims.mkdir()
    starts = tmp_path / "starts"
    shim = shims / "python3"
    shim.write_text(f'#!/bin/bash\necho $$ >> "{starts}"\nsleep 0.05\nexec "{PYTHON}" "$@"\n')
    shim.chmod(0o755)
    env = clean_env({"PATH": f"{shims}:{os.environ['PATH']}"})
    del env["TRESSEL_PYTHON"]  # the default: python3 found on PATH
    return env, starts


def test_a_shimmed_default_interpreter_is_started_once_for_the_whole_run(drovar_bin, tmp_path):
    env, starts = shim_env(tmp_path)
    plan = write_plan(tmp_path, """
        import sys
        PLAN = [{"id": str(i)} for i in range(6)]
        def execute(item):
            return sys.executable
    """)
    proc = subprocess.run([drovar_bin, "run", plan, "-w", "2", "--verbose"], cwd=tmp_path,
                          env=env | {"TRESSEL_LOG": "debug"}, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    # The emitter, two plan hosts and six relay clients all started the real path.
    assert len(starts.read_text().splitlines()) == 1
    real = os.path.realpath(PYTHON)
    assert {os.path.realpath(r["value"]) for r in result_lines(proc.stdout)} == {real}
    assert "python interpreter" in proc.stderr and "configured=python3" in proc.stderr


def test_check_shows_the_interpreter_it_resolved(drovar_bin, tmp_path):
    env, starts = shim_env(tmp_path)
    plan = write_plan(tmp_path, "PLAN = [{'id': 'a'}]\ndef execute(item):\n    return 1\n")
    proc = subprocess.run([drovar_bin, "run", plan, "--check", "-w", "1"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    ok_line = next(line for line in proc.stderr.splitlines() if line.startswith("  OK  python3 -> "))
    assert os.path.realpath(ok_line.split(" -> ")[1].split(" (")[0]) == os.path.realpath(PYTHON)
    assert len(starts.read_text().splitlines()) == 1


@pytest.mark.parametrize("interpreter, cause", [
    ("/nonexistent/python", "exec /nonexistent/python: "),
    ("/bin/false", "exit Some(1): "),
    ("/bin/true", "printed no usable sys.executable and version (got \"\")"),
])
def test_an_interpreter_that_cannot_answer_fails_the_run_at_once(run_drovar, tmp_path,
                                                                 interpreter, cause):
    plan = write_plan(tmp_path, "PLAN = [{'id': 'a'}]\ndef execute(item):\n    return 1\n")
    proc = run_drovar("run", plan, "-w", "1", "--python", interpreter)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert f"error: resolve Python interpreter {interpreter}: {cause}" in proc.stderr


def test_ctrl_c_while_the_interpreter_hangs_ends_it_too(drovar_bin, tmp_path):
    # The probe runs in a process group of its own, out of the terminal's
    # reach: drovar must end it, not leave it behind.
    started = tmp_path / "started"
    hangs = tmp_path / "python"
    hangs.write_text(f'#!/bin/sh\ntouch "{started}"\nexec sleep 600\n')
    hangs.chmod(0o755)
    plan = write_plan(tmp_path, "PLAN = [{'id': 'a'}]\ndef execute(item):\n    return 1\n")
    marker = uuid.uuid4().hex
    proc = subprocess.Popen([drovar_bin, "run", plan, "--python", hangs], cwd=tmp_path,
                            env=clean_env({"DROVAR_TEST_MARK": marker}),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not started.exists():
        assert time.monotonic() < deadline, "the interpreter was never started"
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert out == ""
    assert f"error: resolve Python interpreter {hangs}: interrupted" in err
    deadline = time.monotonic() + 10
    while processes_with_marker(marker) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert processes_with_marker(marker) == []
