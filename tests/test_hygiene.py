"""No process that a plan or its tasks start outlives drovar, however drovar
ends, and no other local user can read what lets a Run reach its plan host."""

import os
import pathlib
import signal
import subprocess
import time
import uuid

import pytest

from conftest import clean_env, processes_with_marker, result_lines, wait_for, write_plan

# Children of every kind that user code starts: a plain child, a child left
# behind by a shell that exits at once, and a daemon in a session of its own
# (which leaves the process group, and whose parent exits too).
SPAWN_ALL_KINDS = """
import os, subprocess

def spawn_all_kinds():
    subprocess.Popen(["sleep", "300"])
    subprocess.run(["sh", "-c", "sleep 300 &"])
    subprocess.run(["setsid", "sh", "-c", "sleep 300 &"], start_new_session=True)
"""


def assert_none_left(marker, deadline=20):
    end = time.monotonic() + deadline
    while processes_with_marker(marker) and time.monotonic() < end:
        time.sleep(0.1)
    leftover = processes_with_marker(marker)
    commands = []
    for pid in leftover:
        try:
            commands.append(pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
                            .replace(b"\0", b" ")[:80])
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    assert leftover == [], f"left behind: {commands}"


def start_drovar(drovar_bin, tmp_path, plan, marker, *args):
    return subprocess.Popen([str(drovar_bin), "run", str(plan), *args], cwd=tmp_path,
                            env=clean_env({"DROVAR_TEST_MARK": marker, "TMPDIR": str(tmp_path)}),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def execute_plan(tmp_path, body):
    return write_plan(tmp_path, SPAWN_ALL_KINDS + """
import time
HERE = os.path.dirname(os.path.abspath(__file__))

def plan():
    return [{"id": i} for i in range(2)]

def execute(item):
    spawn_all_kinds()
""" + body)


@pytest.mark.parametrize("how", ["kill", "interrupt"])
def test_processes_of_execute_go_with_drovar(drovar_bin, tmp_path, how):
    plan = execute_plan(tmp_path, """
    open(os.path.join(HERE, f"started-{item['id']}"), "w").close()
    time.sleep(300)
""")
    marker = uuid.uuid4().hex
    proc = start_drovar(drovar_bin, tmp_path, plan, marker, "-w", "2")
    wait_for(lambda: len(list(tmp_path.glob("started-*"))) == 2, "both tasks to start")
    if how == "kill":
        proc.kill()
    else:
        proc.send_signal(signal.SIGINT)
    proc.communicate(timeout=60)
    assert_none_left(marker)


def test_processes_of_execute_go_at_a_normal_end(run_drovar, tmp_path):
    plan = execute_plan(tmp_path, """
    return "spawned"
""")
    marker = uuid.uuid4().hex
    proc = run_drovar("run", plan, "-w", "2", env={"DROVAR_TEST_MARK": marker})
    assert proc.returncode == 0, proc.stderr
    assert [r["value"] for r in result_lines(proc.stdout)] == ["spawned", "spawned"]
    assert_none_left(marker)


@pytest.mark.parametrize("how", ["kill", "finish"])
def test_processes_of_plan_go_with_drovar(drovar_bin, tmp_path, how):
    plan = write_plan(tmp_path, SPAWN_ALL_KINDS + """
import time
HERE = os.path.dirname(os.path.abspath(__file__))

def plan():
    spawn_all_kinds()
    open(os.path.join(HERE, "planning"), "w").close()
    if HOW == "kill":
        time.sleep(300)
    yield {"id": 1}

def execute(item):
    return 1
""".replace("HOW", repr(how)))
    marker = uuid.uuid4().hex
    proc = start_drovar(drovar_bin, tmp_path, plan, marker)
    if how == "kill":
        wait_for(lambda: (tmp_path / "planning").exists(), "plan() to start its children")
        proc.kill()
        proc.communicate(timeout=60)
    else:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        assert len(result_lines(out)) == 1
    assert_none_left(marker)


def test_relay_token_is_on_no_command_line(drovar_bin, tmp_path):
    plan = execute_plan(tmp_path, """
    open(os.path.join(HERE, f"started-{item['id']}"), "w").close()
    time.sleep(300)
""")
    marker = uuid.uuid4().hex
    proc = start_drovar(drovar_bin, tmp_path, plan, marker)
    try:
        wait_for(lambda: list(tmp_path.glob("started-*")), "a task to start")
        tokens = []
        for token_file in tmp_path.glob("tressel-drovar-worker-*/relay-token"):
            assert token_file.stat().st_mode & 0o077 == 0
            tokens.append(token_file.read_text().strip().encode())
        assert tokens and all(len(token) == 32 for token in tokens)
        commands = []
        for entry in pathlib.Path("/proc").iterdir():
            try:
                commands.append((entry / "cmdline").read_bytes())
            except OSError:
                continue
        # The Run's relay client is among them, naming the token file instead.
        assert any(b"relay-token" in command for command in commands)
        for command in commands:
            for token in tokens:
                assert token not in command, command.replace(b"\0", b" ")[:200]
    finally:
        proc.kill()
        proc.communicate(timeout=60)
    assert_none_left(marker)
