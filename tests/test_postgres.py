"""A control root in PostgreSQL: drovar and annalet against a real server that
the tests start themselves (scripts/pg-test-server), one per session."""

import pathlib
import subprocess
import threading
import time
import uuid

import pytest

from conftest import (clean_env, processes_with_marker, result_lines, unused_port, wait_for,
                      write_plan)
from conftest import PG_SCRIPT as SCRIPT, pg_server_dirs as _server_dir, psql
from test_annalet import Store, annalet_bin  # noqa: F401  (fixture)
from test_resume import SLOW_PLAN, finish, start
from test_sink import executions, stream_ids

def with_credentials(uri, credentials):
    scheme, rest = uri.split("://", 1)
    return f"{scheme}://{credentials}@{rest.split('@', 1)[1]}"


def cmdline(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
    except OSError:
        return ""


def test_a_run_on_a_database_root_resumes_after_sigkill(drovar_bin, tmp_path, root):
    password = root.split("://", 1)[1].split("@", 1)[0].split(":", 1)[1]
    plan = write_plan(tmp_path, SLOW_PLAN)
    sink = tmp_path / "out"
    marker = uuid.uuid4().hex
    env = {"DROVAR_TEST_MARK": marker, "TMPDIR": str(tmp_path)}
    first = start(drovar_bin, tmp_path, plan, sink, "-w", "4", "--control-uri", root,
                  "--lease-ttl-ms", "3000", env=env)
    wait_for(lambda: len(stream_ids(sink, "ready.ndjson")) >= 4 and
             len(executions(tmp_path)) > len(stream_ids(sink, "ready.ndjson")),
             "tasks committed and others in flight")
    # The password given to drovar goes on no other command line: the store is
    # handed it in its environment.
    pids = [p for p in processes_with_marker(marker) if p != first.pid]
    assert pids and not [p for p in pids if password in cmdline(p)]
    first.kill()
    first.communicate()

    # Resumed at once, the password from libpq's environment this time.
    without = with_credentials(root, "drovar")
    code, out, err = finish(start(drovar_bin, tmp_path, plan, sink, "-w", "4", "--resume",
                                  "--control-uri", without, "--lease-ttl-ms", "3000",
                                  env={**env, "PGPASSWORD": password}))
    assert code == 1, err
    assert [r["task_id"] for r in result_lines(out) if not r["ok"]] == ["t19"]
    expected = [f"t{i:02d}" for i in range(20)]
    assert stream_ids(sink, "ready.ndjson") + stream_ids(sink, "failures.ndjson") == \
        expected[:19] + ["t19"]
    assert password not in err
    # Each Run has one commit in the database.
    schema_uri = root
    assert psql(schema_uri, "SELECT count(*) FROM run_control_runs "
                            "WHERE record LIKE '%completed%' OR record LIKE '%failed%'") == "20"
    wait_for(lambda: processes_with_marker(marker) == [], "no process left", timeout=10)


@pytest.mark.parametrize("case", ["wrong password", "unreachable host"])
def test_database_errors_are_clear_and_show_no_password(run_drovar, annalet_bin, tmp_path, root,
                                                        case):
    secret = "not-the-password-" + uuid.uuid4().hex[:6]
    uri = with_credentials(root, f"drovar:{secret}")
    expected = "password authentication failed"
    if case == "unreachable host":
        uri = f"postgresql://drovar:{secret}@127.0.0.1:{unused_port()}/postgres"
        expected = "Connection refused"
    shown = uri.replace(":" + secret, "")

    served = subprocess.run([str(annalet_bin), "serve", "--storage", uri], capture_output=True,
                            text=True, timeout=60, env=clean_env())
    assert served.returncode == 1
    assert f"open run-control store {shown.split('?')[0]}" in served.stderr, served.stderr
    assert expected in served.stderr and secret not in served.stderr

    plan = write_plan(tmp_path, "def tasks(args):\n    return []\n")
    proc = run_drovar("run", plan, "--sink", tmp_path / "out", "--control-uri", uri)
    assert proc.returncode != 0
    assert expected in proc.stderr and secret not in proc.stderr + proc.stdout, proc.stderr


def test_other_schemes_are_refused_naming_what_is_supported(run_drovar, tmp_path):
    plan = write_plan(tmp_path, "def tasks(args):\n    return []\n")
    proc = run_drovar("run", plan, "--sink", tmp_path / "out", "--control-uri",
                      "s3://bucket:key@x/root")
    assert proc.returncode != 0
    assert "unsupported storage URI scheme `s3`" in proc.stderr, proc.stderr
    assert "a directory path, a file:// URI or a postgresql:// URI" in proc.stderr


def test_two_stores_racing_for_each_lease_grant_it_once(annalet_bin, root, tmp_path):
    stores = [Store(annalet_bin, root), Store(annalet_bin, root)]
    try:
        for round_ in range(40):
            run_id = f"run-{round_}"
            outcomes = [None, None]
            gate = threading.Barrier(2)

            def acquire(i):
                gate.wait()
                outcomes[i] = stores[i].acquire(run_id, f"owner-{i}")

            threads = [threading.Thread(target=acquire, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            granted = [o for o in outcomes if "Acquired" in o]
            held = [o for o in outcomes if "Held" in o]
            assert len(granted) == 1 and len(held) == 1, outcomes
            assert granted[0]["Acquired"]["epoch"] == 1
            assert held[0]["Held"]["owner"] == granted[0]["Acquired"]["owner"]
    finally:
        for s in stores:
            s.stop()


def test_a_store_outlives_a_database_restart(annalet_bin, postgres, root):
    if not _server_dir:
        pytest.skip("the server was given (DROVAR_TEST_POSTGRES_URI): not ours to restart")
    store = Store(annalet_bin, root)

    def server(command):
        subprocess.run([str(SCRIPT), command, str(_server_dir[0])], check=True, timeout=120)

    try:
        assert "Acquired" in store.acquire("before", "me")
        server("down")
        try:
            # While it is away: an error that says to retry, and no grant.
            answer = store.call("acquire_lease", {"run_id": "during", "task_id": "during",
                                                  "owner": "me", "ttl_ms": 60000})
            assert answer["type"] == "error", answer
            assert "the request may be sent again" in answer["payload"]["message"], answer
        finally:
            server("up")
        # Back: the broken connection is replaced on the next request.
        assert "Acquired" in store.acquire("after", "me")
        assert store.acquire("during", "me")["Acquired"]["epoch"] == 1
        before = store.call("get_run", {"run_id": "before"})["payload"]
        assert before["lease"]["owner"] == "me"
    finally:
        store.stop()


# The slow plan, twice as long and without its planned failure.
OUTAGE_PLAN = SLOW_PLAN.replace("range(20)", "range(40)").replace(
    'if item["id"] == "t19":\n            raise RuntimeError("fails on purpose")\n        ', "")
assert "range(40)" in OUTAGE_PLAN and "fails on purpose" not in OUTAGE_PLAN
ALL_TASKS = [f"t{i:02d}" for i in range(40)]


def need_our_server():
    if not _server_dir:
        pytest.skip("the server was given (DROVAR_TEST_POSTGRES_URI): not ours to stop")


def our_server(command):
    subprocess.run([str(SCRIPT), command, str(_server_dir[0])], check=True, timeout=120,
                   capture_output=True)


def test_a_database_outage_shorter_than_the_lease_is_ridden_out(drovar_bin, tmp_path, root):
    need_our_server()
    plan = write_plan(tmp_path, OUTAGE_PLAN)
    sink = tmp_path / "out"
    proc = start(drovar_bin, tmp_path, plan, sink, "-w", "4", "--control-uri", root,
                 "--lease-ttl-ms", "15000", env={"TMPDIR": str(tmp_path)})
    try:
        wait_for(lambda: len(stream_ids(sink, "ready.ndjson")) >= 4, "tasks committed")
        our_server("down")
        # Away for a few seconds, well within the lease: the tasks in flight
        # end, their results and the next leases wait for the store.
        time.sleep(3)
        assert proc.poll() is None, "the run ended during the outage"
    finally:
        our_server("up")
    code, out, err = finish(proc)
    assert code == 0, err[-4000:]
    assert stream_ids(sink, "ready.ndjson") == ALL_TASKS
    assert stream_ids(sink, "failures.ndjson") == []
    # No lease was lost, so nothing ran twice.
    assert set(executions(tmp_path).values()) == {1}, executions(tmp_path)
    assert psql(root, "SELECT count(*) FROM run_control_runs WHERE record LIKE '%completed%'") \
        == "40"


def test_a_database_outage_longer_than_the_lease_fails_the_run_and_resume_finishes(
        drovar_bin, tmp_path, root):
    need_our_server()
    password = root.split("://", 1)[1].split("@", 1)[0].split(":", 1)[1]
    plan = write_plan(tmp_path, OUTAGE_PLAN)
    sink = tmp_path / "out"
    args = ("-w", "4", "--control-uri", root, "--lease-ttl-ms", "2000")
    env = {"TMPDIR": str(tmp_path)}
    proc = start(drovar_bin, tmp_path, plan, sink, *args, env=env)
    try:
        wait_for(lambda: len(stream_ids(sink, "ready.ndjson")) >= 4, "tasks committed")
        our_server("down")
        code, out, err = finish(proc, timeout=60)
    finally:
        our_server("up")
    assert code == 1, err[-4000:]
    assert "run-control store unreachable for 2 s: " in err, err[-4000:]
    assert root.split("?")[0].replace(":" + password, "") in err
    assert password not in err + out
    committed = stream_ids(sink, "ready.ndjson")
    assert len(committed) < 40 and len(set(committed)) == len(committed)

    # Resumed at once, with the server back: every task once in the streams.
    code, out, err = finish(start(drovar_bin, tmp_path, plan, sink, *args, "--resume", env=env))
    assert code == 0, err[-4000:]
    assert stream_ids(sink, "ready.ndjson") == ALL_TASKS
    assert stream_ids(sink, "failures.ndjson") == []
