"""annalet, the run-control store, driven as a process over its control protocol."""

import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import threading
import time

import pytest

from conftest import built, clean_env, PYTHON


@pytest.fixture(scope="session")
def annalet_bin(bin_dir):
    return built(bin_dir, "annalet")


class Store:
    """One `annalet serve` process and a small client for its protocol."""

    def __init__(self, annalet_bin, root, env=None):
        self.proc = subprocess.Popen(
            [str(annalet_bin), "serve", "--storage", str(root), "--control", "127.0.0.1:0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=clean_env(env))
        line = self.proc.stdout.readline()
        assert line, f"no readiness line: {self.proc.stderr.read()!r}"
        self.ready = json.loads(line)
        host, port = self.ready["control"]["endpoint"].rsplit(":", 1)
        self.address = (host, int(port))
        self.token = self.ready["control"]["auth_token"]
        self._ids = iter(range(1, 1 << 62))
        self._lock = threading.Lock()

    def raw(self, data, timeout=30):
        with socket.create_connection(self.address, timeout=timeout) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)

    def call(self, type_, payload=None, token=None):
        with self._lock:
            rid = next(self._ids)
        request = {"type": type_}
        if payload is not None:
            request["payload"] = payload
        envelope = {"version": 2, "request_id": rid,
                    "auth_token": self.token if token is None else token, "request": request}
        reply = self.raw((json.dumps(envelope) + "\n").encode())
        assert reply.endswith(b"\n"), reply
        response = json.loads(reply)
        assert response["request_id"] == rid
        return response["response"]

    def acquire(self, run_id, owner, takeover=False, ttl_ms=60000):
        r = self.call("takeover_lease" if takeover else "acquire_lease",
                      {"run_id": run_id, "task_id": run_id, "owner": owner, "ttl_ms": ttl_ms})
        assert r["type"] == "lease_acquire", r
        return r["payload"]

    def commit(self, run_id, epoch, attempt, digest, state="completed"):
        r = self.call("commit_run", {
            "run_id": run_id, "task_id": run_id, "attempt_id": attempt, "lease_epoch": epoch,
            "state": state, "event_high_watermark": None, "result_digest": digest})
        assert r["type"] == "commit_run", r
        return r["payload"]

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=30)


@pytest.fixture
def stores(annalet_bin):
    started = []

    def start(root, env=None):
        store = Store(annalet_bin, root, env)
        started.append(store)
        return store

    yield start
    for store in started:
        if store.proc.poll() is None:
            store.proc.kill()
        store.proc.wait()


def test_readiness_line_and_a_fresh_token_per_start(stores, tmp_path):
    a = stores(tmp_path)
    b = stores(tmp_path)
    for store in (a, b):
        assert store.ready["version"] == 2
        assert store.address[0] == "127.0.0.1"
        assert len(store.token) == 64 and int(store.token, 16) >= 0
    assert a.token != b.token
    assert a.call("ping") == {"type": "pong"}
    assert (tmp_path / "run-control" / "control.sqlite3").exists()


def test_file_uri_is_a_storage_root(stores, tmp_path):
    store = stores(f"file://{tmp_path}/by%20uri")
    assert store.acquire("r", "me")["Acquired"]["epoch"] == 1
    assert (tmp_path / "by uri" / "run-control" / "control.sqlite3").exists()


@pytest.mark.parametrize("args, message", [
    (["--storage", "s3://bucket/x"], "unsupported storage URI scheme `s3`"),
    (["--storage", "ROOT", "--control", "0.0.0.0:0"], "--control must be a loopback address"),
    (["--storage", "ROOT", "--control", "192.168.1.1:7000"], "--control must be a loopback address"),
])
def test_refuses_other_schemes_and_non_loopback_addresses(annalet_bin, tmp_path, args, message):
    args = [a.replace("ROOT", str(tmp_path / "root")) for a in args]
    done = subprocess.run([str(annalet_bin), "serve", *args], capture_output=True, text=True,
                          timeout=30, env=clean_env())
    assert done.returncode == 1
    assert message in done.stderr
    assert done.stdout == ""
    assert not (tmp_path / "root").exists()


def test_help_documents_the_command(annalet_bin):
    for args in (["--help"], ["serve", "--help"]):
        done = subprocess.run([str(annalet_bin), *args], capture_output=True, text=True, timeout=30)
        assert done.returncode == 0
        assert "Usage: annalet" in done.stdout
    serve_help = done.stdout
    for word in ("--storage", "--control", "auth_token", "run-control", "SIGTERM"):
        assert word in serve_help
    done = subprocess.run([str(annalet_bin), "serve"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and "--storage" in done.stderr


def test_two_processes_on_one_root_never_both_grant_a_lease(stores, tmp_path):
    a = stores(tmp_path)
    b = stores(tmp_path)
    runs = [f"run-{i}" for i in range(40)]
    grants = {}  # run id -> owners granted by acquire_lease
    epochs = {}  # run id -> epochs granted by takeover_lease
    lock = threading.Lock()

    def contend(store, owner):
        for run_id in runs:
            outcome = store.acquire(run_id, owner)
            if "Acquired" in outcome:
                with lock:
                    grants.setdefault(run_id, []).append(owner)
            else:
                assert "Held" in outcome, outcome
        for run_id in runs[:10]:
            epoch = store.acquire(run_id, owner, takeover=True)["Acquired"]["epoch"]
            with lock:
                epochs.setdefault(run_id, []).append(epoch)

    threads = [threading.Thread(target=contend, args=(store, f"{name}-{i}"))
               for i in range(4) for name, store in (("a", a), ("b", b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert all(len(owners) == 1 for owners in grants.values()), grants
    assert sorted(grants) == sorted(runs)
    for run_id, granted in epochs.items():
        # Eight takeovers after the first grant: epochs 2..9, each given once.
        assert sorted(granted) == list(range(2, 10)), (run_id, granted)


def test_acknowledged_commits_survive_sigkill(stores, tmp_path):
    acknowledged = {}  # run id -> digest of every commit the store confirmed
    for round_ in range(6):
        store = stores(tmp_path)
        stop = threading.Event()
        errors = []

        def stream(writer):
            i = 0
            while not stop.is_set():
                run_id = f"round{round_}-writer{writer}-run{i}"
                i += 1
                try:
                    epoch = store.acquire(run_id, "me")["Acquired"]["epoch"]
                    digest = f"sha256:{round_}:{i}"
                    outcome = store.commit(run_id, epoch, f"a{i}", digest)
                except (OSError, AssertionError, ValueError) as e:
                    errors.append(e)  # the kill landed mid-request: not acknowledged
                    return
                assert "Committed" in outcome, outcome
                acknowledged[run_id] = digest

        writers = [threading.Thread(target=stream, args=(w,)) for w in range(3)]
        for w in writers:
            w.start()
        time.sleep(random.uniform(0.2, 0.6))
        store.proc.kill()
        store.proc.wait()
        stop.set()
        for w in writers:
            w.join(timeout=60)

    assert len(acknowledged) > 20
    store = stores(tmp_path)
    runs = {r["run_id"]: r for r in store.call("list_runs")["payload"]}
    for run_id, digest in acknowledged.items():
        assert run_id in runs, f"acknowledged commit of {run_id} lost"
        assert runs[run_id]["commit"]["result_digest"] == digest
    store.stop()
    with sqlite3.connect(tmp_path / "run-control" / "control.sqlite3") as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_sigterm_and_sigint_stop_it_cleanly(stores, tmp_path):
    for sig in (signal.SIGTERM, signal.SIGINT):
        store = stores(tmp_path)
        store.acquire(f"r{sig}", "me")
        assert store.stop(sig) == 0


def test_dies_with_the_process_that_started_it(annalet_bin, tmp_path):
    # A parent that starts annalet the way drovar does, prints its pid, and waits.
    parent = subprocess.Popen([PYTHON, "-c", f"""
import os, subprocess, sys, time
env = dict(os.environ, TRESSEL_ANNALET_PARENT_PID=str(os.getpid()))
child = subprocess.Popen([{str(annalet_bin)!r}, "serve", "--storage", {str(tmp_path)!r}],
                         stdout=subprocess.PIPE, env=env)
child.stdout.readline()
print(child.pid, flush=True)
time.sleep(600)
"""], stdout=subprocess.PIPE, text=True, env=clean_env())
    pid = int(parent.stdout.readline())
    parent.kill()
    parent.wait()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(") ")[1].startswith("Z"):
                    break  # exited, waiting for init to reap it
        except FileNotFoundError:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        pytest.fail("annalet outlived its parent")


def test_hostile_clients_leave_it_serving_and_the_database_intact(stores, tmp_path):
    store = stores(tmp_path)
    epoch = store.acquire("keep", "me")["Acquired"]["epoch"]
    store.commit("keep", epoch, "a", "sha256:keep")
    payloads = [
        b"\x00\xff garbage\n",
        b'{"version":2,"request_id":1,"auth_token":"' + store.token.encode() + b'","request":' +
        b"[" * 200000 + b"\n",
        b'{"version":2,"request_id":1,"auth_token":"\xc3\x28","request":{"type":"ping"}}\n',
        b'{"version":2,"request_id":1,"request":{"type":"commit_run","payload":{}}}\n',
        b" " * (9 * 1024 * 1024) + b"\n",
    ]
    for payload in payloads:
        try:
            reply = store.raw(payload)
        except (BrokenPipeError, ConnectionResetError):
            reply = b""  # refused early: the store reads no more of a frame without the token
        assert reply == b"" or b'"type":"error"' in reply, reply[:200]

    # Many connections at once, half of them silent, half sending garbage.
    held = []
    for i in range(1500):
        try:
            s = socket.create_connection(store.address, timeout=30)
        except OSError:
            break  # this test's own descriptor limit
        if i % 2:
            s.sendall(b"{{{{ not json\n")
        held.append(s)
    assert store.call("ping") == {"type": "pong"}
    for s in held:
        s.close()

    # A wrong token changes nothing.
    denied = store.call("takeover_lease", {"run_id": "keep", "task_id": None, "owner": "x",
                                           "ttl_ms": 1}, token="guess")
    assert denied["type"] == "error" and "authentication failed" in denied["payload"]["message"]
    run = store.call("get_run", {"run_id": "keep"})["payload"]
    assert run["lease"]["epoch"] == epoch and run["commit"]["result_digest"] == "sha256:keep"
    assert store.stop() == 0
    with sqlite3.connect(tmp_path / "run-control" / "control.sqlite3") as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def listening_port(pid):
    """The TCP port process `pid` listens on, from its descriptors and /proc/net."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    for table in ("tcp", "tcp6"):
        for line in open(f"/proc/{pid}/net/{table}").read().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                return int(fields[1].rsplit(":", 1)[1], 16)
    return None


def child_named(parent, name, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            if comm == name and int(stat[stat.rindex(")") + 2:].split()[1]) == parent:
                return int(entry)
        time.sleep(0.05)
    pytest.fail(f"no {name} below {parent}")


def peak_rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])


def test_a_flood_of_large_frames_without_the_token_costs_little_memory(drovar_bin, tmp_path):
    # Another local user's connections, 256 at once, each sending 8 MiB less a
    # byte without a line feed or the token, while a run commits through the
    # same store. Its tasks wait for `release`, so the store lives throughout.
    release = tmp_path / "release"
    plan = tmp_path / "plan.py"
    plan.write_text(
        "import os, time\n"
        "PLAN = [{'id': 't%d' % i} for i in range(8)]\n"
        "def execute(item):\n"
        f"    while not os.path.exists({str(release)!r}):\n"
        "        time.sleep(0.02)\n"
        "    return item['id'] + '!'\n")
    sink = tmp_path / "sink"
    run = subprocess.Popen([str(drovar_bin), "run", str(plan), "-w", "2", "--sink", str(sink)],
                           cwd=tmp_path, env=clean_env(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
    try:
        annalet = child_named(run.pid, "annalet")
        assert run.poll() is None, run.communicate()
        deadline = time.monotonic() + 30
        while (port := listening_port(annalet)) is None:
            assert time.monotonic() < deadline, "annalet never listened"
            time.sleep(0.05)
        before = peak_rss_kib(annalet)

        chunk = b"x" * (1 << 20)

        def flood():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                    for _ in range(7):
                        s.sendall(chunk)
                    s.sendall(chunk[:-1])
            except OSError:
                pass  # refused and closed early: the point

        threads = [threading.Thread(target=flood) for _ in range(256)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        grown_mib = (peak_rss_kib(annalet) - before) / 1024
        assert grown_mib < 32, f"annalet grew by {grown_mib:.0f} MiB"
    finally:
        release.touch()
        out, err = run.communicate(timeout=120)
    assert run.returncode == 0, err
    results = sorted((r["task_id"], r["value"]) for r in map(json.loads, out.splitlines()))
    assert results == [("t%d" % i, "t%d!" % i) for i in range(8)]
    ready = [json.loads(line) for line in (sink / "ready.ndjson").read_text().splitlines()]
    assert sorted(r["task_id"] for r in ready) == ["t%d" % i for i in range(8)]
