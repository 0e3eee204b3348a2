"""Drivers, ranks and the database as separate hosts: each in a network
namespace of its own with its own 10.x address (tests/netns.py). Nothing
crosses between them through 127.0.0.1, so an address bound or advertised on
the loopback interface where the host's own was meant fails here.

Needs root and iproute2; skipped, saying why, where namespaces cannot be
made."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import uuid

import pytest

import netns
from conftest import (PG_SCRIPT, PSQL, clean_env, processes_with_marker, psql, result_lines,
                      wait_for, write_plan)
from test_resume import finish
from test_shared_root import (PLAN as SHARED_PLAN, TASKS, executions, sinks_hold_each_task_once,
                              summary_of, survivor_finished_what_was_lost)
from test_sink import stream_ids
from test_torchrun import PLAN as RANK_PLAN, lost_rank_results, started, teardowns

PG_BIN = "/usr/lib/postgresql/15/bin"
TORCHRUN = shutil.which("torchrun")


@pytest.fixture(scope="module")
def lan():
    reason = netns.unavailable()
    if reason:
        pytest.skip(reason)
    network = netns.Network()
    yield network
    network.close()
    assert network.leftovers() == []


@pytest.fixture
def hosts(lan):
    """Makes hosts on the network; at the end of the test every process in
    them is killed and their namespaces removed, whatever the outcome."""
    made = []

    def add(role):
        host = lan.add_host(role)
        made.append(host)
        return host

    yield add
    problems = []
    for host in made:
        try:
            lan.remove_host(host)
        except RuntimeError as e:
            problems.append(str(e))  # the network's own teardown tries again
    assert not problems, problems


# ---- the database host ----

class DatabaseHost:
    """A PostgreSQL 15 server alone on its host: the tests' server script run
    inside the host's namespace, listening on that host's address only, for
    clients of the network's subnet."""

    def __init__(self, host, subnet):
        self.host = host
        self.dir = tempfile.mkdtemp(prefix="drovar-pg-host-")
        started = host.run([PG_SCRIPT, "start", self.dir, host.address, subnet], timeout=180)
        if started.returncode != 0:
            self.stop()
            raise RuntimeError(f"the server did not start: {started.stderr}")
        self.uri = started.stdout.strip()
        self.server_dir = pathlib.Path(self.dir, "server-dir").read_text().strip()
        self.port = int(pathlib.Path(self.server_dir, "port").read_text())

    def log(self):
        try:
            return pathlib.Path(self.server_dir, "server.log").read_text()[-3000:]
        except OSError:
            return ""

    def root(self):
        """A control root of its own, a fresh schema, as a driver on another
        host names it: by the database host's address. The schema is made
        through the server's socket, which the script's server trusts."""
        schema = "h" + uuid.uuid4().hex[:12]
        psql(f"postgresql://drovar@/postgres?host={self.server_dir}&port={self.port}",
             f"CREATE SCHEMA {schema}")
        return f"{self.uri}?options=-csearch_path%3D{schema}"

    def stop(self):
        subprocess.run([PG_SCRIPT, "stop", self.dir], capture_output=True, timeout=120)


@pytest.fixture(scope="module")
def database(lan):
    if os.environ.get("DROVAR_TEST_SKIP_POSTGRES") == "1":
        pytest.skip("DROVAR_TEST_SKIP_POSTGRES=1")
    if not os.access(f"{PG_BIN}/initdb", os.X_OK) or not os.access(PSQL, os.X_OK):
        pytest.fail(f"PostgreSQL 15 is not installed ({PG_BIN}): run scripts/install-deps, or "
                    "set DROVAR_TEST_SKIP_POSTGRES=1 to skip")
    host = lan.add_host("db")
    db = None
    try:
        db = DatabaseHost(host, lan.subnet)
        yield db
    finally:
        if db:
            db.stop()
        lan.remove_host(host)


# ---- drivers on hosts of their own, one control root ----

def start_driver(drovar_bin, tmp_path, host, plan, name, root, *extra, env=None):
    env = {"DRIVER_NAME": name, "TMPDIR": str(tmp_path), **(env or {})}
    # One job id for all: by default it is named after the sink, which differs.
    return host.popen([drovar_bin, "run", plan, "--sink", tmp_path / f"out-{name}", "-w", "2",
                       "--job-id", "shared", "--control-uri", root, *extra],
                      cwd=tmp_path, env=clean_env(env), stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE, text=True)


def test_drivers_on_two_hosts_run_each_task_once(drovar_bin, tmp_path, database, hosts):
    plan = write_plan(tmp_path, SHARED_PLAN)
    root = database.root()
    names = ["a", "b"]
    machines = {name: hosts(name) for name in names}
    procs = {name: start_driver(drovar_bin, tmp_path, machines[name], plan, name, root)
             for name in names}
    ended = {name: finish(proc) for name, proc in procs.items()}
    for name, (code, _, err) in ended.items():
        assert code == 0, f"{name}: {err[-4000:]}\n{database.log()}"
    sinks_hold_each_task_once(tmp_path, names)
    assert sorted(task for task, _ in executions(tmp_path)) == TASKS
    for name, (_, out, _) in ended.items():
        mine = sorted(r["task_id"] for r in result_lines(out) if "task_id" in r)
        assert mine == stream_ids(tmp_path / f"out-{name}", "ready.ndjson")
        assert mine == sorted(task for task, ran in executions(tmp_path) if ran == name)
        summary = summary_of(tmp_path, name)
        assert summary["ok"] + summary["done_elsewhere"] == len(TASKS), summary
    # Both hosts took part: each ran some of the plan.
    assert {ran for _, ran in executions(tmp_path)} == set(names)
    for host in machines.values():
        wait_for(lambda: host.pids() == [], f"no process left on {host.namespace}", timeout=10)


# Killed: every process of the host ends at once. Cut off: the host drops off
# the network and lives on, its driver unable to reach the database; it ends
# on its own once its leases have run out, and the host comes back.
@pytest.mark.parametrize("death", ["killed", "cut off"])
def test_a_lost_hosts_runs_are_taken_over_once_their_leases_expire(drovar_bin, tmp_path, lan,
                                                                   database, hosts, death):
    plan = write_plan(tmp_path, SHARED_PLAN)
    root = database.root()
    doomed_host, survivor_host = hosts("doomed"), hosts("survivor")
    doomed = start_driver(drovar_bin, tmp_path, doomed_host, plan, "doomed", root,
                          "--lease-ttl-ms", "2000")
    survivor = start_driver(drovar_bin, tmp_path, survivor_host, plan, "survivor", root)

    def doomed_has_work_in_flight():
        committed = stream_ids(tmp_path / "out-doomed", "ready.ndjson")
        ran = [task for task, name in executions(tmp_path) if name == "doomed"]
        return len(committed) >= 3 and len(ran) > len(committed)

    wait_for(doomed_has_work_in_flight, "the doomed host with tasks committed and in flight",
             alive=[doomed, survivor])
    if death == "killed":
        # The whole host at once: driver, store, supervisors and tasks.
        doomed_host.kill_all()
        doomed.communicate()
    else:
        lan.cut_off(doomed_host)

    code, _, err = finish(survivor)
    assert code == 0, err[-4000:]
    survivor_summary = summary_of(tmp_path, "survivor")
    if death == "cut off":
        # Its leases lost, the cut-off driver fails its run with a clear
        # error and leaves nothing running. A commit it had in flight may
        # first wait out the store's own limit on a silent database (30 s).
        code, _, err = finish(doomed, timeout=60)
        assert code == 1 and "run-control store unreachable" in err, err[-4000:]
        wait_for(lambda: doomed_host.pids() == [], "no process left on the cut-off host",
                 timeout=10)
        lan.reconnect(doomed_host)
        wait_for(lambda: doomed_host.reaches(database.host.address, database.port),
                 "the host back on the network", timeout=30)
    # The host's user resumes its sink at once: what it had committed but not
    # yet written is put back, and nothing runs again.
    ran_before = len(executions(tmp_path))
    code, _, err = finish(start_driver(drovar_bin, tmp_path, doomed_host, plan, "doomed", root,
                                       "--resume"))
    assert code == 0, err[-4000:]
    survivor_finished_what_was_lost(tmp_path, ran_before, survivor_summary)


# ---- one torchrun job, one node per host ----

# Runs the rank with its outputs and, once it has ended, its exit status in
# files of their own: the launcher's own exit waits on its peers. The marker
# is exported here, so that it names the rank's processes and not the
# launcher's.
RANK_WRAPPER = ('export DROVAR_TEST_MARK="$RANK_MARK"; "$@" >"$OUT/out-$RANK" 2>"$OUT/err-$RANK"; '
                'echo $? >"$OUT/rc-$RANK.tmp" && mv "$OUT/rc-$RANK.tmp" "$OUT/rc-$RANK"')
RDZV_PORT = 29400


def start_node(drovar_bin, tmp_path, host, node_rank, master, plan, env):
    """One torchrun agent with one rank on `host`, meeting the other node at
    `master`'s address: the ranks learn it as MASTER_ADDR."""
    cmd = [TORCHRUN, "--nnodes", "2", "--node_rank", node_rank, "--nproc_per_node", "1",
           "--master_addr", master.address, "--master_port", RDZV_PORT, "--no_python",
           "--redirects", "1", "--tee", "1", "--log_dir", tmp_path / f"logs-{node_rank}",
           "--monitor_interval", "0.1",
           "/bin/sh", "-c", RANK_WRAPPER, "sh", drovar_bin, "run", plan]
    with open(tmp_path / f"torchrun-{node_rank}.log", "w") as log:
        return host.popen(cmd, cwd=tmp_path, env=clean_env({"OUT": str(tmp_path), **env}),
                          stdout=log, stderr=subprocess.STDOUT)


def rank_ended(tmp_path, rank):
    return (tmp_path / f"rc-{rank}").exists()


def rank_outcome(tmp_path, rank):
    read = lambda name: (tmp_path / f"{name}-{rank}").read_text()  # noqa: E731
    return int(read("rc")), read("out"), read("err")


def launcher_log(tmp_path):
    return "".join((tmp_path / f"torchrun-{n}.log").read_text() for n in (0, 1))


@pytest.fixture
def two_nodes(drovar_bin, tmp_path, hosts):
    if TORCHRUN is None:
        pytest.skip("torchrun is not installed")

    def start(env):
        plan = write_plan(tmp_path, RANK_PLAN)
        nodes = [hosts("node0"), hosts("node1")]
        env = {"RANK_MARK": uuid.uuid4().hex, "TMPDIR": str(tmp_path),
               "TRESSEL_LOG": "tressel_drovar::runtime=debug,warn", **env}
        launchers = [start_node(drovar_bin, tmp_path, node, rank, nodes[0], plan, env)
                     for rank, node in enumerate(nodes)]
        return nodes, launchers, env["RANK_MARK"]

    return start


def test_a_torchrun_job_across_two_hosts_runs_tasks_on_both(tmp_path, two_nodes):
    nodes, launchers, _ = two_nodes({"TASKS": "8", "SLEEP": "0.2"})
    for launcher in launchers:
        try:
            launcher.wait(timeout=90)
        except subprocess.TimeoutExpired:
            raise AssertionError("the launchers did not end:\n" + launcher_log(tmp_path))
    assert [launcher.returncode for launcher in launchers] == [0, 0], launcher_log(tmp_path)
    code0, out0, err0 = rank_outcome(tmp_path, 0)
    code1, out1, err1 = rank_outcome(tmp_path, 1)
    assert (code0, code1) == (0, 0), err0 + err1
    # Rank 1 found the driver through the address the launcher handed out,
    # the first host's own.
    assert "joined Mesh cluster attempt=" in err1 and f"seed={nodes[0].address}:" in err1, err1
    assert out1 == ""
    results = result_lines(out0)
    assert sorted(int(r["task_id"]) for r in results) == list(range(8))
    assert all(r["ok"] for r in results)
    # Tasks ran on both hosts.
    assert {r["worker"] for r in results} == {"w0", "w1"}
    assert {r["value"] for r in results} == {"w0", "w1"}
    assert teardowns(tmp_path) == ["w0", "w1"]
    for node in nodes:
        wait_for(lambda: node.pids() == [], f"no process left on {node.namespace}", timeout=10)


# Killed: every process of the host ends at once and its kernel closes their
# connections. Cut off: the host drops off the network without a word, as
# one that loses power does; the links to it fail only once nothing has been
# acknowledged on them for the mesh's limit of 20 seconds.
@pytest.mark.parametrize("death,limit", [("killed", 15), ("cut off", 45)])
def test_a_dead_host_fails_its_tasks_and_the_job_ends(tmp_path, lan, two_nodes, death, limit):
    nodes, launchers, marker = two_nodes({"TASKS": "8", "SLEEP_w1": "60"})
    wait_for(lambda: any(name.endswith("-w1") for name in started(tmp_path)),
             "a task on the second host to start", alive=launchers)
    if death == "killed":
        nodes[1].kill_all()
    else:
        lan.cut_off(nodes[1])
    gone_at = time.monotonic()
    # The first host's launcher waits for its lost peer far longer; the rank
    # it started is what must end.
    wait_for(lambda: rank_ended(tmp_path, 0), "the driver rank to end", timeout=limit + 30)
    took = time.monotonic() - gone_at
    code0, out0, err0 = rank_outcome(tmp_path, 0)
    assert code0 == 1, err0
    assert took < limit, err0
    lost_rank_results(out0)
    if death == "cut off":
        # The host cut off lives on: its rank sees the driver gone, stops its
        # Runs and ends on its own.
        wait_for(lambda: rank_ended(tmp_path, 1), "the cut-off rank to end", timeout=30)
        code1, out1, err1 = rank_outcome(tmp_path, 1)
        assert code1 == 1 and out1 == "", err1
        assert f"error: run fleet: lost the driver (rank 0) at {nodes[0].address}:" in err1, err1
    # Nothing of either rank is left: only the launchers, waiting for their
    # lost peers.
    wait_for(lambda: processes_with_marker(marker) == [], "no process of the ranks left",
             timeout=10)
