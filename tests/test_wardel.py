"""wardel end to end: the real binary runs RunSpecs written here and reports RunResults."""

import json
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import PYTHON, clean_env, processes_with_marker, unused_port as closed_port


def make_spec(program, args=(), *, process=None, runtime=None, supervisor=None, run_id="run-1"):
    spec = {
        "schema_version": 1,
        "run_id": run_id,
        "lease_epoch": 4,
        "agent": {"name": "drovar"},
        "invocation": {
            "process": {
                "program": program,
                "args": list(args),
                "env": {},
                "inherit_env": True,
                "stdin": "null",
                "stdout": "capture",
                "stderr": "capture",
                **(process or {}),
            }
        },
        "input": None,
        "runtime": {"termination_grace_ms": 500, "max_output_bytes": 1048576, **(runtime or {})},
    }
    if supervisor:
        spec["supervisor"] = supervisor
    return spec


def python_spec(code, **kwargs):
    return make_spec(PYTHON, ["-c", code], **kwargs)


class Wardel:
    """One wardel process on a RunSpec file in a fresh directory."""

    def __init__(self, binary, directory, spec, *extra, env=None):
        self.directory = directory
        self.spec_path = directory / "run-spec.json"
        self.result_path = directory / "run-result.json"
        if isinstance(spec, str):
            self.spec_path.write_text(spec)
        else:
            self.spec_path.write_text(json.dumps(spec, indent=2))
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [str(binary), "run", "--spec", str(self.spec_path),
             "--result-file", str(self.result_path), *map(str, extra)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=clean_env(env), text=True,
        )

    def finish(self, timeout=30):
        self.stdout, self.stderr = self.proc.communicate(timeout=timeout)
        self.elapsed = time.monotonic() - self.started
        self.result = json.loads(self.result_path.read_text())["result"]
        return self.result


@pytest.fixture
def wardel(wardel_bin, tmp_path):
    def start(spec, *extra, env=None):
        return Wardel(wardel_bin, tmp_path, spec, *extra, env=env)

    def run(spec, *extra, env=None, timeout=30):
        w = start(spec, *extra, env=env)
        w.finish(timeout)
        return w

    run.start = start
    return run


def wait_for_file(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not path.exists() or not path.read_text().strip():
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.02)
    return path.read_text()


def alive(pid):
    """A zombie counts as gone: it runs no code, and init may be slow to reap it."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


def test_completed_run_reports_its_identity_and_captured_output(wardel):
    w = wardel(python_spec("import sys; print('hello'); print('note', file=sys.stderr)"))
    r = w.result
    assert w.proc.returncode == 0, w.stderr
    assert r["state"] == "completed"
    assert (r["run_id"], r["lease_epoch"], r["exit_code"]) == ("run-1", 4, 0)
    assert r["attempt_id"].startswith("attempt-")
    assert "failure" not in r
    assert r["output"] == {"stdout": "hello\n", "stderr": "note\n",
                           "stdout_truncated": False, "stderr_truncated": False}
    assert 0 < r["started_at_unix_ms"] <= r["finished_at_unix_ms"]
    assert r["warnings"] == []


ENDINGS = [
    # (name, spec, state, kind, message, exit_code, wardel status)
    ("exit 3", python_spec("raise SystemExit(3)"),
     "failed", "process_exit", "process exited with status 3", 3, 1),
    ("killed", python_spec("import os; os.kill(os.getpid(), 9)"),
     "failed", "process_exit", "process killed by signal 9 (SIGKILL)", None, 1),
    ("deadline", make_spec("sleep", ["30"], runtime={"timeout_ms": 300}),
     "failed", "deadline_exceeded", "Run exceeded its deadline of 300 ms", None, 1),
    ("not found", make_spec("no-such-program-xyz"),
     "failed", "spawn", "spawn no-such-program-xyz: No such file or directory", None, 1),
    ("bad cwd", make_spec("true", process={"cwd": "/no/such/dir"}),
     "failed", "spawn", "spawn true: change directory to /no/such/dir: No such file", None, 1),
]


@pytest.mark.parametrize("name,spec,state,kind,message,exit_code,status", ENDINGS,
                         ids=[e[0] for e in ENDINGS])
def test_process_endings(wardel, name, spec, state, kind, message, exit_code, status):
    w = wardel(spec)
    r = w.result
    assert (r["state"], w.proc.returncode) == (state, status), w.stderr
    assert r["failure"]["kind"] == kind
    assert message in r["failure"]["message"]
    assert r["failure"]["retryable"] is False
    assert r.get("exit_code") == exit_code
    # The deadline ends the Run promptly: `sleep` dies of the SIGTERM at once.
    assert w.elapsed < 5


def test_output_beyond_the_cap_is_dropped_and_flagged(wardel, tmp_path):
    # Far more than a pipe holds: the workload only finishes if the rest is drained.
    code = "import sys; sys.stdout.write('o' * 1_000_000); sys.stderr.write('e' * 5)"
    w = wardel(python_spec(code, runtime={"max_output_bytes": 10}), "--stage", tmp_path / "st")
    out = w.result["output"]
    assert (out["stdout"], out["stdout_truncated"]) == ("o" * 10, True)
    assert (out["stderr"], out["stderr_truncated"]) == ("e" * 5, False)
    assert (tmp_path / "st" / "stdout.log").read_bytes() == b"o" * 10


def test_output_that_is_not_utf8_still_yields_a_result(wardel):
    code = "import sys; sys.stdout.buffer.write(b'ok\\xff\\xfe\\xc3\\xa9')"
    w = wardel(python_spec(code))
    assert w.result["state"] == "completed"
    assert w.result["output"]["stdout"] == "ok\ufffd\ufffd\u00e9"


WORKLOAD_WITH_CHILD = """
import os, signal, subprocess, sys, time
if sys.argv[1] == "ignore":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
child = subprocess.Popen(["sleep", "30"])
open(sys.argv[2], "w").write(f"{os.getpid()} {child.pid}")
time.sleep(30)
"""


@pytest.mark.parametrize("on_sigterm", ["default", "ignore"])
def test_sigterm_cancels_the_run_and_leaves_no_process_behind(wardel, tmp_path, on_sigterm):
    pids_file = tmp_path / "pids"
    spec = make_spec(PYTHON, ["-c", WORKLOAD_WITH_CHILD, on_sigterm, str(pids_file)],
                     runtime={"termination_grace_ms": 500})
    w = wardel.start(spec)
    pids = [int(p) for p in wait_for_file(pids_file).split()]
    sent = time.monotonic()
    w.proc.send_signal(signal.SIGTERM)
    r = w.finish()
    took = time.monotonic() - sent
    assert (r["state"], w.proc.returncode) == ("cancelled", 130), w.stderr
    assert took < 0.5 + 2.0
    if on_sigterm == "ignore":
        assert took >= 0.45, "the workload was killed before its grace period ended"
    # SIGKILL has gone to the whole group by now; a member still has to be
    # scheduled to die, which a busy machine may take a moment over.
    deadline = time.monotonic() + 5
    while [pid for pid in pids if alive(pid)] and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not [pid for pid in pids if alive(pid)]


def test_workload_leftovers_are_killed_when_it_exits(wardel, tmp_path):
    pid_file = tmp_path / "pid"
    code = ("import subprocess, sys\n"
            "child = subprocess.Popen(['sleep', '30'], stdout=subprocess.DEVNULL)\n"
            f"open({str(pid_file)!r}, 'w').write(str(child.pid))\n")
    w = wardel(python_spec(code))
    assert w.result["state"] == "completed"
    assert w.elapsed < 5
    assert not alive(int(pid_file.read_text()))


ESCAPING_WORKLOAD = """
import os, subprocess, sys, time
# One child in a session of its own, one daemon that double-forked away.
subprocess.run(["setsid", "-f", "sleep", "777"], check=True)
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        time.sleep(777)
    os._exit(0)
os.wait()
open(sys.argv[2], "w").write("started")
if sys.argv[1] == "wait":
    time.sleep(60)
"""


@pytest.mark.parametrize("ending", ["exits", "sigterm"])
def test_processes_that_leave_the_group_end_with_the_run(wardel, tmp_path, ending):
    marker = f"escape-{ending}-{os.getpid()}"
    ready = tmp_path / "ready"
    spec = make_spec(PYTHON, ["-c", ESCAPING_WORKLOAD,
                              "wait" if ending == "sigterm" else "exit", str(ready)],
                     runtime={"termination_grace_ms": 500})
    w = wardel.start(spec, env={"DROVAR_TEST_MARK": marker})
    wait_for_file(ready)
    if ending == "sigterm":
        w.proc.send_signal(signal.SIGTERM)
    r = w.finish()
    assert r["state"] == ("cancelled" if ending == "sigterm" else "completed"), w.stderr
    # Killed and reaped before wardel wrote its result: nothing is left to wait for.
    assert [p for p in processes_with_marker(marker) if alive(p)] == []
    # Both escapees were there to be killed.
    assert any(warning.startswith("killed 2 process(es)") for warning in r["warnings"]), r


PARENT_THAT_STARTS_WARDEL = """
import subprocess, sys, time
wardel = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)
time.sleep(60)
"""


def test_death_of_the_parent_cancels_the_run(wardel_bin, tmp_path):
    pid_file = tmp_path / "pid"
    spec_path, result_path = tmp_path / "run-spec.json", tmp_path / "run-result.json"
    code = f"import os, time; open({str(pid_file)!r}, 'w').write(str(os.getpid())); time.sleep(30)"
    spec_path.write_text(json.dumps(python_spec(code)))
    parent = subprocess.Popen([PYTHON, "-c", PARENT_THAT_STARTS_WARDEL, str(wardel_bin), "run",
                               "--spec", str(spec_path), "--result-file", str(result_path)],
                              env=clean_env())
    workload_pid = int(wait_for_file(pid_file))
    parent.kill()
    parent.wait()
    result = json.loads(wait_for_file(result_path, timeout=5))["result"]
    assert result["state"] == "cancelled"
    deadline = time.monotonic() + 5
    while alive(workload_pid):
        assert time.monotonic() < deadline, "the workload outlived the Run"
        time.sleep(0.02)


def test_result_file_that_cannot_be_written_is_an_error(wardel_bin, tmp_path):
    spec_path = tmp_path / "run-spec.json"
    spec_path.write_text(json.dumps(make_spec("true")))
    proc = subprocess.run([str(wardel_bin), "run", "--spec", str(spec_path), "--result-file",
                           str(tmp_path / "missing" / "run-result.json")],
                          capture_output=True, text=True, timeout=10)
    assert proc.returncode == 1
    assert "wardel: error: write the RunResult" in proc.stderr


@pytest.mark.parametrize("text,run_id,message", [
    ("{not json", "", "invalid RunSpec"),
    (json.dumps({**make_spec("true", run_id="run-9"), "schema_version": 2}), "run-9",
     "unsupported schema_version 2; expected 1"),
    (json.dumps({"schema_version": 1, "run_id": "run-8"}), "run-8", "missing field `agent`"),
], ids=["invalid json", "schema 2", "missing field"])
def test_invalid_spec_is_a_failed_run_with_a_result(wardel, text, run_id, message):
    w = wardel(text)
    r = w.result
    assert w.proc.returncode == 1
    assert (r["state"], r["run_id"]) == ("failed", run_id)
    assert r["failure"]["kind"] == "invalid_spec"
    assert message in r["failure"]["message"]
    assert r["failure"]["retryable"] is False


REPORT_ENVIRONMENT = (
    "import json, os; print(json.dumps({'cwd': os.getcwd(), 'env': dict(os.environ)}))"
)


@pytest.mark.parametrize("inherit_env", [True, False])
def test_environment_and_directory_are_honoured(wardel, tmp_path, inherit_env):
    workdir = tmp_path / "work"
    workdir.mkdir()
    spec = python_spec(REPORT_ENVIRONMENT, process={
        "cwd": str(workdir), "inherit_env": inherit_env,
        "env": {"WARDEL_GIVEN": "given", "WARDEL_OUTER": "replaced"},
    })
    w = wardel(spec, env={"WARDEL_OUTER": "outer", "WARDEL_ONLY_OUTER": "outer"})
    seen = json.loads(w.result["output"]["stdout"])
    assert seen["cwd"] == str(workdir)
    assert seen["env"]["WARDEL_GIVEN"] == "given"
    assert seen["env"]["WARDEL_OUTER"] == "replaced"
    assert ("WARDEL_ONLY_OUTER" in seen["env"]) == inherit_env
    assert ("PATH" in seen["env"]) == inherit_env


def test_resource_limits_are_applied_in_the_child(wardel):
    code = ("import resource as r; print([r.getrlimit(x) for x in "
            "(r.RLIMIT_NOFILE, r.RLIMIT_CPU, r.RLIMIT_FSIZE, r.RLIMIT_AS)])")
    limits = {"open_files": 64, "cpu_time_ms": 1500, "file_size_bytes": 1 << 20,
              "memory_bytes": 4 << 30}
    w = wardel(python_spec(code, runtime={"resource_limits": limits}))
    assert w.result["state"] == "completed", w.result
    assert json.loads(w.result["output"]["stdout"].replace("(", "[").replace(")", "]")) == [
        [64, 64], [2, 2], [1 << 20, 1 << 20], [4 << 30, 4 << 30]]


def test_stage_keeps_this_attempts_files_only(wardel, tmp_path):
    stage = tmp_path / "runs" / "run-1"
    spec = python_spec("print('first')")
    admin, proxy = f"127.0.0.1:{closed_port()}", f"127.0.0.1:{closed_port()}"
    first = wardel(spec, "extra-word", "--stage", stage, "--gateway-mode", "capture",
                   "--gateway-level", "dialogue", "--gateway-admin-listen", admin,
                   "--overlaynet-listen", proxy)
    assert (stage / "run-spec.json").read_text() == first.spec_path.read_text()
    assert (stage / "run-result.json").read_text() == first.result_path.read_text()
    assert (stage / "stdout.log").read_text() == "first\n"
    assert (stage / "stderr.log").read_text() == ""
    gateway = json.loads((stage / "gateway.json").read_text())
    assert gateway.pop("gateway_status")["proxy_url"] == "http://" + proxy
    assert gateway == {
        "gateway_mode": "capture", "gateway_level": "dialogue",
        "gateway_admin_listen": admin, "overlaynet_listen": proxy,
        "extra_args": ["extra-word"]}

    # A second attempt that captures nothing must not leave the first one's logs behind.
    second = wardel(python_spec("pass", process={"stdout": "null", "stderr": "null"}),
                    "--stage", stage)
    assert json.loads((stage / "run-result.json").read_text())["result"]["attempt_id"] == \
        second.result["attempt_id"] != first.result["attempt_id"]
    assert not (stage / "stdout.log").exists()
    assert not (stage / "stderr.log").exists()
    assert json.loads((stage / "gateway.json").read_text())["gateway_mode"] is None


@pytest.mark.parametrize("args,message", [
    (["run", "--spec", "s.json"], "'--result-file PATH' was not given"),
    (["run", "--spec", "s", "--result-file", "r", "--bogus"], "unexpected argument '--bogus'"),
    (["launch"], "unknown command 'launch'"),
])
def test_usage_errors_exit_two(wardel_bin, args, message):
    proc = subprocess.run([str(wardel_bin), *args], capture_output=True, text=True, timeout=10)
    assert proc.returncode == 2
    assert message in proc.stderr


def test_help_documents_the_command_line(wardel_bin):
    proc = subprocess.run([str(wardel_bin), "run", "--help"], capture_output=True, text=True,
                          timeout=10)
    assert proc.returncode == 0
    for text in ("--spec PATH", "--result-file PATH", "--stage DIR", "--gateway-mode",
                 "--overlaynet-listen", "Exit status"):
        assert text in proc.stdout


# ---- Supervisor -------------------------------------------------------------

TOKEN = "0f0e0d0c-0b0a-4908-8706-050403020100"


class FakeSupervisor:
    """Plays the Supervisor for one connection: `script(conn)` answers, every line is kept."""

    def __init__(self, script):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(10)
        self.endpoint = "tcp://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.received = []
        self.closed_by_client = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(script,), daemon=True)
        self.thread.start()

    def _serve(self, script):
        conn, _ = self.listener.accept()
        with conn, conn.makefile("rwb") as stream:
            self.conn, self.stream = conn, stream
            script(self)
            for line in stream:  # whatever else the client sends, until it closes
                self.received.append(json.loads(line))
        self.closed_by_client.set()

    def read(self):
        message = json.loads(self.stream.readline())
        self.received.append(message)
        return message

    def send(self, message):
        self.stream.write((json.dumps(message) + "\n").encode())
        self.stream.flush()

    def bootstrap(self, **overrides):
        # The listener is there from the start: a generous connect limit only
        # keeps a loaded machine from turning a slow start into a lost session.
        return {"endpoint": self.endpoint, "token": TOKEN, "controller_epoch": 77,
                "connect_timeout_ms": 5000, "attempt_ttl_ms": 750, **overrides}

    def of_type(self, kind):
        return [m for m in self.received if m["type"] == kind]


GRANT = {"type": "registered", "controller_epoch": 77, "directives": [{
    "controller_epoch": 77, "lease_epoch": 4, "directive_seq": 1,
    "directive": {"kind": "grant_network_quota", "grant_id": "77-1", "quota_epoch": 77,
                  "valid_until_unix_ms": 18446744073709551615,
                  "limit": {"bytes_per_second": 33}}}]}


def test_supervisor_registration_grant_ack_and_heartbeats(wardel, tmp_path):
    def script(sup):
        sup.read()
        sup.send(GRANT)

    sup = FakeSupervisor(script)
    spec = python_spec("import time; time.sleep(0.8)", supervisor=sup.bootstrap())
    w = wardel(spec, "--stage", tmp_path / "st")
    assert (w.result["state"], w.result["warnings"]) == ("completed", []), w.stderr
    assert sup.closed_by_client.wait(5), "wardel kept the session open after the Run"

    register = sup.received[0]
    assert register == {"type": "register", "protocol_version": 1, "token": TOKEN,
                        "run_id": "run-1", "attempt_id": w.result["attempt_id"],
                        "lease_epoch": 4}
    assert sup.received[1] == {"type": "ack", "directive_seq": 1, "applied": True}
    heartbeats = sup.of_type("heartbeat")
    assert heartbeats, "no heartbeat within 0.8 s at a 250 ms interval"
    assert all(h["last_applied_directive_seq"] == 1 for h in heartbeats)

    record = json.loads((tmp_path / "st" / "supervisor.json").read_text())
    assert record["registered"] is True
    assert [(g["directive_seq"], g["grant_id"], g["limit"]) for g in record["grants"]] == [
        (1, "77-1", {"bytes_per_second": 33})]
    assert TOKEN not in json.dumps(record)


def test_supervisor_cancel_directive_cancels_the_run(wardel):
    def script(sup):
        sup.read()
        sup.send({"type": "registered", "controller_epoch": 77, "directives": []})
        time.sleep(0.3)
        sup.send({"type": "directive", "controller_epoch": 77, "lease_epoch": 4,
                  "directive_seq": 9, "directive": {"kind": "cancel"}})

    sup = FakeSupervisor(script)
    w = wardel(make_spec("sleep", ["30"], supervisor=sup.bootstrap()))
    assert (w.result["state"], w.proc.returncode) == ("cancelled", 130), w.stderr
    assert w.elapsed < 5
    assert sup.closed_by_client.wait(5)
    assert {"type": "ack", "directive_seq": 9, "applied": True} in sup.received


def refuse(sup):
    sup.read()
    sup.send({"type": "error", "message": "Supervisor authentication failed"})


def drop_after_registering(sup):
    sup.read()
    sup.send({"type": "registered", "controller_epoch": 77, "directives": []})
    sup.conn.shutdown(socket.SHUT_RDWR)


@pytest.mark.parametrize("behaviour,warning", [
    ("unreachable", "connect: Connection refused"),
    (refuse, "refused the Run: Supervisor authentication failed"),
    (drop_after_registering, "session lost: the Supervisor closed the connection"),
    ("garbage", "unreadable message"),
], ids=["unreachable", "refuses", "drops the session", "garbage"])
def test_supervisor_trouble_is_a_warning_not_a_failed_run(wardel, behaviour, warning):
    if behaviour == "unreachable":
        bootstrap = {"endpoint": f"tcp://127.0.0.1:{closed_port()}", "token": TOKEN,
                     "controller_epoch": 1, "connect_timeout_ms": 500, "attempt_ttl_ms": 15000}
    elif behaviour == "garbage":
        def garbage(sup):
            sup.read()
            sup.stream.write(b"not json\n")
            sup.stream.flush()
        bootstrap = FakeSupervisor(garbage).bootstrap()
    else:
        bootstrap = FakeSupervisor(behaviour).bootstrap()
    w = wardel(python_spec("import time; time.sleep(0.3); print('done')", supervisor=bootstrap))
    r = w.result
    assert (r["state"], r["output"]["stdout"]) == ("completed", "done\n"), w.stderr
    assert len(r["warnings"]) == 1, r["warnings"]
    assert warning in r["warnings"][0]
    assert bootstrap["endpoint"] in r["warnings"][0]


def registered_after(marker, limit, directives=()):
    """A Supervisor that answers `register` once `marker` exists or `limit` seconds passed,
    and notes whether the Run's process had started by then."""
    def script(sup):
        sup.read()
        deadline = time.monotonic() + limit
        while not marker.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        sup.process_started_first = marker.exists()
        sup.send({"type": "registered", "controller_epoch": 77, "directives": list(directives)})
    return script


GATEWAY = ["--gateway-mode", "capture", "--gateway-level", "dialogue"]


@pytest.mark.parametrize("gateway,started_first", [([], True), (GATEWAY, False)],
                         ids=["no gateway", "gateway"])
def test_process_waits_for_the_share_only_with_a_gateway(wardel, tmp_path, gateway,
                                                         started_first):
    # Without a gateway no network share can apply, so the process starts while
    # the registration is under way; with one it starts after its share came.
    marker = tmp_path / "started"
    sup = FakeSupervisor(registered_after(marker, 2 if started_first else 1,
                                          GRANT["directives"]))
    spec = python_spec(f"import pathlib; pathlib.Path({str(marker)!r}).write_text('x')",
                       supervisor=sup.bootstrap())
    w = wardel(spec, "--stage", tmp_path / "st", *gateway)
    assert (w.result["state"], w.result["warnings"]) == ("completed", []), w.stderr
    assert sup.process_started_first is started_first
    assert sup.closed_by_client.wait(5)
    assert {"type": "ack", "directive_seq": 1, "applied": True} in sup.received
    record = json.loads((tmp_path / "st" / "supervisor.json").read_text())
    assert record["registered"] is True
    assert [g["grant_id"] for g in record["grants"]] == ["77-1"]


def test_registration_completes_after_a_process_that_ended_first(wardel, tmp_path):
    def script(sup):
        sup.read()
        time.sleep(0.5)
        sup.send(GRANT)

    sup = FakeSupervisor(script)
    w = wardel(make_spec("true", supervisor=sup.bootstrap()), "--stage", tmp_path / "st")
    assert (w.result["state"], w.result["warnings"]) == ("completed", []), w.stderr
    assert w.elapsed >= 0.5
    assert sup.closed_by_client.wait(5)
    assert {"type": "ack", "directive_seq": 1, "applied": True} in sup.received
    assert json.loads((tmp_path / "st" / "supervisor.json").read_text())["registered"] is True


def test_cancel_in_the_registration_stops_a_process_already_started(wardel, tmp_path):
    marker = tmp_path / "started"
    cancel = {"controller_epoch": 77, "lease_epoch": 4, "directive_seq": 3,
              "directive": {"kind": "cancel"}}
    sup = FakeSupervisor(registered_after(marker, 3, [cancel]))
    spec = python_spec(f"import pathlib, time; pathlib.Path({str(marker)!r}).write_text('x'); "
                       "time.sleep(30)", supervisor=sup.bootstrap())
    w = wardel(spec)
    assert sup.process_started_first
    assert (w.result["state"], w.proc.returncode) == ("cancelled", 130), w.stderr
    assert w.elapsed < 10
    assert sup.closed_by_client.wait(5)
    assert {"type": "ack", "directive_seq": 3, "applied": True} in sup.received
