"""drovar produce end to end: manifests and planners, workspaces, the report,
the network limit enforced by wardel's capture gateway, and interruption."""

import hashlib
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import PYTHON, clean_env, processes_with_marker, write_plan
from loopback_http import FETCH, LoopbackServer, payload

PROXY_VARIABLES = ("NO_PROXY", "no_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                   "https_proxy", "ALL_PROXY", "all_proxy")


def produce_env(extra=None):
    # A developer's own proxy settings must not route around the gateway.
    env = clean_env(extra)
    for name in PROXY_VARIABLES:
        env.pop(name, None)
    return env


@pytest.fixture
def produce(drovar_bin, tmp_path):
    def run(*args, env=None, timeout=120):
        return subprocess.run([str(drovar_bin), "produce", *map(str, args)], cwd=tmp_path,
                              env=produce_env(env), capture_output=True, text=True,
                              timeout=timeout)
    return run


def manifest(tmp_path, runs, name="batch.json", **fields):
    path = tmp_path / name
    path.write_text(json.dumps({"batch_id": "b1", "runs": runs, **fields}))
    return path


def echo_run(run_id, *words, **fields):
    return {"id": run_id, "agent": "echo-agent", "command": ["echo", *words], **fields}


def report_of(proc):
    assert proc.stderr == "" or "error" not in proc.stderr, proc.stderr
    return json.loads(proc.stdout)


# ---- Batches, workspaces and the report ---------------------------------------


def test_manifest_batch_runs_every_command_in_its_workspace(produce, tmp_path):
    runs = [echo_run("zeta", "z"),
            {"id": "alpha", "agent": "sh-agent", "command": ["sh", "-c", "echo $GREETING; pwd"],
             "env": {"GREETING": "hi"}, "cwd": str(tmp_path)},
            {"id": "fails", "agent": "sh-agent", "command": ["sh", "-c", "exit 3"]}]
    proc = produce(manifest(tmp_path, runs), "-o", tmp_path / "out" / "nested", "-j", "0")
    assert proc.returncode == 1, proc.stderr
    report = report_of(proc)
    out = (tmp_path / "out" / "nested").resolve()
    assert report == {
        "schema_version": 1, "batch_id": "b1", "requested_parallelism": 1, "total": 3,
        "completed": 2, "failed": 1,
        "runs": [
            {"run_id": "alpha", "task_id": "alpha", "workspace": str(out / "alpha"),
             "state": "completed", "exit_code": 0},
            {"run_id": "fails", "task_id": "fails", "workspace": str(out / "fails"),
             "state": "failed", "exit_code": 3, "failure": "process exited with status 3"},
            {"run_id": "zeta", "task_id": "zeta", "workspace": str(out / "zeta"),
             "state": "completed", "exit_code": 0},
        ]}
    # The report on disk is the printed one, and no temporary file is left beside it.
    assert (out / "production-report.json").read_text() == proc.stdout
    assert sorted(p.name for p in out.iterdir()) == [
        "alpha", "fails", "production-report.json", "zeta"]
    assert (out / "alpha" / "stdout.log").read_text() == f"hi\n{tmp_path}\n"
    spec = json.loads((out / "alpha" / "run-spec.json").read_text())
    assert spec["parent_run_id"] == "drovar-batch-b1"
    assert spec["agent"] == {"name": "sh-agent"}
    assert spec["metadata"] == {"drovar.batch_id": "b1", "drovar.scope": "trajectory-production"}
    assert spec["supervisor"]["endpoint"].startswith("tcp://127.0.0.1:")


# Registers with the Supervisor named in another Run's RunSpec, as whoever read
# that file could, until refused or out of time; prints the last answer.
REGISTER_WITH_ANOTHER_RUNS_TOKEN = r"""
import json, socket, sys, time
spec_path, done_path = sys.argv[1], sys.argv[2]
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        open(done_path).close()
        break
    except OSError:
        time.sleep(0.05)
spec = json.load(open(spec_path))
host, port = spec["supervisor"]["endpoint"][len("tcp://"):].rsplit(":", 1)
answer = None
while time.monotonic() < deadline:
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.sendall(json.dumps({"type": "register", "protocol_version": 1,
                              "token": spec["supervisor"]["token"], "run_id": spec["run_id"],
                              "attempt_id": "thief", "lease_epoch": 0}).encode() + b"\n")
        answer = json.loads(s.makefile().readline())
    if answer["type"] == "error":
        break
    time.sleep(0.05)
print(json.dumps(answer))
"""


def test_workspaces_are_private_and_a_runs_token_dies_with_it(produce, tmp_path):
    out = tmp_path / "out"
    runs = [{"id": "early", "agent": "a", "command": ["echo", "done"], "env": {"SECRET": "s3"}},
            {"id": "late", "agent": "a",
             "command": [PYTHON, "-c", REGISTER_WITH_ANOTHER_RUNS_TOKEN,
                         str(out / "early" / "run-spec.json"),
                         str(out / "early" / "run-result.json")]}]
    proc = produce(manifest(tmp_path, runs), "-o", out, "-j", "2")
    assert proc.returncode == 0, proc.stderr
    for run in ("early", "late"):
        workspace = out / run
        assert workspace.stat().st_mode & 0o777 == 0o700
        for path in workspace.iterdir():
            assert path.stat().st_mode & 0o777 == 0o600, path
    # Once "early" ended, its token registered nothing, not even "early".
    answer = json.loads((out / "late" / "stdout.log").read_text())
    assert answer == {"type": "error", "message": "Supervisor authentication failed"}


def test_processes_a_run_leaves_behind_end_with_it(produce, tmp_path):
    marker = f"produce-leftovers-{os.getpid()}"
    code = ("import os, subprocess\n"
            "subprocess.run(['setsid', '-f', 'sleep', '777'], check=True)\n"
            "if os.fork() == 0:\n"
            "    os.setsid()\n"
            "    if os.fork() == 0:\n"
            "        os.execvp('sleep', ['sleep', '777'])\n"
            "    os._exit(0)\n"
            "os.wait()\n")
    runs = [{"id": "escapes", "agent": "a", "command": [PYTHON, "-c", code]}]
    proc = produce(manifest(tmp_path, runs), "-o", "out", "--no-capture",
                   env={"DROVAR_TEST_MARK": marker})
    assert proc.returncode == 0, proc.stderr
    assert processes_with_marker(marker) == []


def test_planner_batch_with_arguments_and_batch_id(produce, tmp_path):
    planner = write_plan(tmp_path, """
        import sys
        def plan():
            for word in sys.argv[1:]:
                yield {"id": word, "agent": "a", "command": ["echo", word]}
    """, name="nightly.py")
    proc = produce(planner, "-o", "out", "--no-capture", "--", "b", "a")
    assert proc.returncode == 0, proc.stderr
    report = report_of(proc)
    assert (report["batch_id"], report["requested_parallelism"]) == ("nightly", 4)
    assert [r["run_id"] for r in report["runs"]] == ["a", "b"]
    assert (tmp_path / "out" / "b" / "stdout.log").read_text() == "b\n"
    assert "gateway-exchanges.ndjson" not in os.listdir(tmp_path / "out" / "b")

    proc = produce(planner, "-o", "out2", "--no-capture", "--batch-id", "custom", "--", "x")
    assert report_of(proc)["batch_id"] == "custom"


def test_rerun_into_the_same_root_stops_at_an_existing_workspace(produce, tmp_path):
    first = manifest(tmp_path, [echo_run("a"), echo_run("b")])
    assert produce(first, "-o", "out", "--no-capture").returncode == 0
    report = (tmp_path / "out" / "production-report.json").read_text()

    proc = produce(manifest(tmp_path, [echo_run("new"), echo_run("b")], name="second.json"),
                   "-o", "out", "--no-capture")
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr == (f"error: production workspace already exists for b: "
                           f"{(tmp_path / 'out' / 'b').resolve()}\n")
    # Nothing of the refused batch ran, and the previous report stands.
    assert not (tmp_path / "out" / "new").exists()
    assert (tmp_path / "out" / "production-report.json").read_text() == report

    # A batch into the same root with fresh ids replaces the report whole.
    proc = produce(manifest(tmp_path, [echo_run("c")], name="third.json"), "-o", "out",
                   "--no-capture")
    assert proc.returncode == 0, proc.stderr
    assert json.loads((tmp_path / "out" / "production-report.json").read_text())["total"] == 1
    assert [p.name for p in (tmp_path / "out").iterdir() if p.name.startswith(".")] == []


GOOD = [echo_run("r")]


@pytest.mark.parametrize("setup,args,message", [
    (lambda t: manifest(t, [echo_run("a/b")]), [],
     "run id must be one non-empty path-safe segment"),
    (lambda t: manifest(t, [echo_run(".")]), [], "run id must be one non-empty path-safe segment"),
    (lambda t: manifest(t, [echo_run("")]), [], "run id must be one non-empty path-safe segment"),
    (lambda t: manifest(t, [echo_run("x"), echo_run("y"), echo_run("x")]), [],
     "duplicate production run id x"),
    (lambda t: manifest(t, [{"id": "x", "command": ["true"]}]), [],
     "production run x has an empty agent"),
    (lambda t: manifest(t, [{"id": "x", "agent": "a", "command": []}]), [],
     "production run x has an empty command"),
    (lambda t: manifest(t, [{"id": "x", "agent": "a", "command": ["  "]}]), [],
     "production run x has an empty command"),
    (lambda t: manifest(t, GOOD, schema_version=2), [],
     "unsupported production manifest schema 2; expected 1"),
    (lambda t: manifest(t, []), [], "production manifest must contain at least one run"),
    (lambda t: manifest(t, GOOD, batch_id="a/b"), [],
     "batch_id must be one non-empty path-safe segment"),
    (lambda t: manifest(t, GOOD), ["--batch-id", ".."],
     "batch_id must be one non-empty path-safe segment"),
    (lambda t: manifest(t, GOOD), ["--", "x"], "JSON manifests do not accept planner arguments"),
    (lambda t: t / "missing.json", [], "read production manifest missing.json"),
    (lambda t: (t / "bad.json").write_text("{not json") and t / "bad.json", [],
     "parse production manifest bad.json"),
    (lambda t: write_plan(t, "def plan():\n    return []\n"), [],
     "production planner must emit at least one Run"),
    (lambda t: write_plan(t, "def plan():\n    yield {'id': 'x', 'agent': 'a'}\n"), [],
     "planner item is not a valid trajectory production Run: missing field `command`"),
    (lambda t: write_plan(t, "def plan():\n    raise RuntimeError('planner broke')\n"), [],
     "planner broke"),
    (lambda t: manifest(t, GOOD), ["--cluster-network-limit", "10mbps", "--no-capture"],
     "Supervisor network limit requires the Wardel capture Gateway"),
    (lambda t: manifest(t, GOOD), ["--cluster-network-limit", "80bps", "-j", "16"],
     "start embedded Drovar Supervisor: Supervisor network limit is too small for 16 quota "
     "slots"),
    # Ids that pass as one path segment yet name no workspace: refused before
    # the first Run, with the id and the reason.
    (lambda t: manifest(t, GOOD + [echo_run("a\u0000b")]), [],
     'production run id "a\\u0000b" holds a NUL byte, which no file name can hold'),
    (lambda t: manifest(t, GOOD + [echo_run("production-report.json")]), [],
     'production run id "production-report.json" is the name of the batch report in the '
     "output root"),
    (lambda t: manifest(t, GOOD + [echo_run("x" * 256)]), [],
     "is 256 bytes long; a workspace name may have at most 255"),
], ids=["slash id", "dot id", "empty id", "duplicate", "no agent", "no command",
        "blank program", "schema", "no runs", "bad batch id", "bad --batch-id", "planner args",
        "missing manifest", "broken manifest", "empty planner", "invalid item",
        "failing planner", "limit without capture",
        "limit below slots", "NUL in id", "report as id", "256-byte id"])
def test_bad_input_is_refused_before_any_run(produce, tmp_path, setup, args, message):
    source = setup(tmp_path)
    proc = produce(source.name, "-o", "out", *args)
    assert proc.returncode == 1
    assert proc.stdout == ""
    # One error line; a failing planner's own traceback is shown before it.
    assert ("\n" + proc.stderr).count("\nerror: ") == 1 and message in proc.stderr, proc.stderr
    # Refused before any Run: no workspace, no report.
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


@pytest.mark.parametrize("rate,message", [
    ("10 mbit", "invalid bandwidth `10 mbit`; use e.g. `10mbps` or `2mb/s`"),
    ("1.5mbps", "invalid bandwidth `1.5mbps`"),
    ("0kb/s", "bandwidth must be greater than zero"),
    ("20000000000gbps", "bandwidth `20000000000gbps` is too large"),
])
def test_bad_rate_is_a_usage_error(produce, tmp_path, rate, message):
    proc = produce(manifest(tmp_path, GOOD), "-o", "out", "--cluster-network-limit", rate)
    assert proc.returncode == 2
    assert message in proc.stderr
    assert not (tmp_path / "out").exists()


def test_upper_case_json_extension_is_a_manifest(produce, tmp_path):
    path = tmp_path / "plan.JSON"
    path.write_text(json.dumps({"batch_id": "upper", "runs": GOOD}))
    proc = produce(path, "-o", "out", "--no-capture")
    assert proc.returncode == 0, proc.stderr
    assert report_of(proc)["batch_id"] == "upper"


def test_a_run_without_a_result_aborts_the_batch_and_stops_the_others(produce, tmp_path,
                                                                      wardel_bin):
    # A supervisor that dies without a result for one Run once another Run is
    # under way, and is the real one for the others.
    started = tmp_path / "slow-started"
    fake = tmp_path / "fake-wardel"
    fake.write_text(f"""#!/bin/sh
for word in "$@"; do case "$word" in */broken)
  while [ ! -e {started} ]; do sleep 0.02; done
  echo "lost it" >&2; exit 3;;
esac; done
exec {wardel_bin} "$@"
""")
    fake.chmod(0o755)
    marker = f"produce-abort-{os.getpid()}"
    runs = [{"id": "slow", "agent": "a", "command": [
                PYTHON, "-c", f"import time; open({str(started)!r}, 'w').close(); time.sleep(600)"]},
            {"id": "broken", "agent": "a", "command": ["true"]},
            echo_run("never")]
    proc = produce(manifest(tmp_path, runs), "-o", "out", "-j", "2", "--no-capture",
                   "--wardel-binary", fake, env={"DROVAR_TEST_MARK": marker})
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr.splitlines()[-1].startswith(
        "error: execute production Run broken through Wardel: Wardel exited with exit status: 3 "
        "without a RunResult ("), proc.stderr
    assert proc.stderr.rstrip().endswith("; stdout: ; stderr: lost it")
    # The Run under way was stopped, not left running, and nothing else started.
    result = json.loads((tmp_path / "out" / "slow" / "run-result.json").read_text())["result"]
    assert result["state"] == "cancelled"
    assert processes_with_marker(marker) == []
    assert not (tmp_path / "out" / "production-report.json").exists()
    assert not (tmp_path / "out" / "never").exists()


# ---- The network limit --------------------------------------------------------


@pytest.fixture
def http_server():
    server = LoopbackServer()
    yield server
    server.close()


def fetch_run(run_id, url, mode, marker=None):
    env = {"DROVAR_TEST_MARK": marker} if marker else {}
    return {"id": run_id, "agent": "fetch", "command": [PYTHON, "-c", FETCH, url, mode],
            "env": env}


def fetched(out, run_id):
    return json.loads((out / run_id / "stdout.log").read_text())


def exchanges(out, run_id):
    path = out / run_id / "gateway-exchanges.ndjson"
    return [json.loads(line) for line in path.read_text().splitlines()]


# Each Run's share, and a payload that takes about 2.5 s at that share: long
# enough that the gateway's initial burst (a tenth of a second) stays small.
SHARE = 800_000
SIZE = 2_000_000


@pytest.mark.parametrize("parallelism,modes", [
    (1, ["plain"]),
    (1, ["tunnel"]),
    (2, ["plain", "tunnel"]),
], ids=["plain", "CONNECT", "two Runs share"])
def test_downloads_run_at_the_granted_rate(produce, tmp_path, http_server, parallelism, modes):
    limit = SHARE * parallelism
    runs = [fetch_run(f"r-{mode}", http_server.url(SIZE), mode) for mode in modes]
    proc = produce(manifest(tmp_path, runs), "-o", "out", "-j", parallelism,
                   "--cluster-network-limit", f"{limit}b/s")
    assert proc.returncode == 0, proc.stderr + json.dumps(report_of(proc))
    out = tmp_path / "out"
    digest = hashlib.sha256(payload(SIZE)).hexdigest()
    for mode in modes:
        got = fetched(out, f"r-{mode}")
        assert (got["bytes"], got["sha256"]) == (SIZE, digest)
        assert SHARE * 0.8 <= got["rate"] <= SHARE * 1.2, got

        gateway = json.loads((out / f"r-{mode}" / "gateway.json").read_text())
        assert gateway["gateway_status"]["bytes_per_second"] == SHARE
        [record] = exchanges(out, f"r-{mode}")
        assert (record["host"], record["port"], record["status"]) == (
            "127.0.0.1", http_server.port, 200)
        assert record["bytes_down"] > SIZE  # the payload and the response head
        assert record["finished_at_unix_ms"] - record["started_at_unix_ms"] >= 1500
        if mode == "plain":
            assert record["method"] == "GET"
            # The head as the client sent it; the target got it in origin form.
            assert record["request_head"].startswith(f"GET {http_server.url(SIZE)} HTTP/1.1\r\n")
            assert record["request_head"].endswith("\r\n\r\n")
            assert record["response_head"].startswith("HTTP/1.1 200 OK\r\n")
            assert 0 < record["bytes_up"] < len(record["request_head"])
        else:
            assert record["method"] == "CONNECT"
            assert "request_head" not in record and "response_head" not in record


def test_without_a_limit_the_gateway_does_not_throttle(produce, tmp_path, http_server):
    size = 20_000_000
    proc = produce(manifest(tmp_path, [fetch_run("fast", http_server.url(size), "plain")]),
                   "-o", "out")
    assert proc.returncode == 0, proc.stderr
    got = fetched(tmp_path / "out", "fast")
    assert got["bytes"] == size
    # Far above any share the limited tests grant; a loopback copy runs at
    # hundreds of MB/s even on a busy machine.
    assert got["rate"] > 10 * SHARE, got
    [record] = exchanges(tmp_path / "out", "fast")
    assert record["status"] == 200
    gateway = json.loads((tmp_path / "out" / "fast" / "gateway.json").read_text())
    assert gateway["gateway_status"]["bytes_per_second"] is None


# ---- Interruption -------------------------------------------------------------


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_interrupt_stops_every_run_and_writes_no_report(drovar_bin, tmp_path, sig):
    marker = f"produce-interrupt-{os.getpid()}-{sig}"
    started = tmp_path / "started"
    started.mkdir()
    # Each Run notes that it started, then outlives any test unless stopped;
    # one of them ignores SIGTERM so that only the kill after the grace ends it.
    # Each also leaves a process in a session of its own, outside its group.
    code = ("import os, signal, subprocess, sys, time\n"
            "if sys.argv[1] == 'stubborn': signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            "subprocess.run(['setsid', '-f', 'sleep', '777'], check=True)\n"
            f"open(os.path.join({str(started)!r}, sys.argv[1]), 'w').close()\n"
            "time.sleep(600)\n")
    runs = [{"id": name, "agent": "a", "command": [PYTHON, "-c", code, name]}
            for name in ("polite", "stubborn", "queued")]
    path = manifest(tmp_path, runs)
    proc = subprocess.Popen([str(drovar_bin), "produce", str(path), "-o", "out", "-j", "2"],
                            cwd=tmp_path, env=produce_env({"DROVAR_TEST_MARK": marker}),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while sorted(os.listdir(started)) != ["polite", "stubborn"]:
        assert time.monotonic() < deadline, "the Runs never started"
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.02)
    proc.send_signal(sig)
    stdout, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert stdout == ""
    name = signal.Signals(sig).name
    assert stderr.splitlines()[-1] == (
        f"error: produce interrupted by {name}: every running Run was stopped; no production "
        "report was written")
    assert not (tmp_path / "out" / "production-report.json").exists()
    assert not (tmp_path / "out" / "queued").exists()
    assert processes_with_marker(marker) == []
