#!/usr/bin/python3
"""A fault loop for several drivers on one PostgreSQL control root.

Three drivers (`-w 2` each, one `--job-id`, a sink each) run one plan of
short sleeping tasks while, for a number of rounds, one fault at a time is
dealt at random: a SIGKILL (of the driver alone, or of its whole process
group as when a host dies; the killed driver is resumed at once with
`--resume`, as its user would), a SIGSTOP (of the driver alone, or of its
process group as when a host freezes) held for up to twice the lease and then
SIGCONT, or a restart of the database server (down for up to a lease and a
half). A driver that ends on an error is resumed at once too. Then the faults
stop, every driver that ended badly is resumed until all exit 0, and the
history is checked:

  - the store holds exactly one completed commit for each task, and no other;
  - the sinks hold exactly one result line for each task, across all of them,
    and no failure;
  - no execution of a task began after its commit: every execute appends
    "task driver start_ms" to an O_APPEND side file as it starts, and the
    start is compared with the commit time the store recorded. Both clocks
    are this machine's (the server runs here), so the comparison is exact to
    the millisecond. Executions that began before the commit and were cut off
    (a killed or paused driver's) are allowed and counted. So is a start
    within a second after a freeze of the whole group that began before the
    commit: a worker may have been handed the task before the freeze and
    read the clock after it, which this check cannot tell from a late
    dispatch (a freeze of the driver alone has no such excuse);
  - every committed task executed at least once;
  - no process of any driver outlives the run.

Usage: bench/shared_root_faults.py [--rounds N] [--tasks N] [--seed S]
Uses build/bin of this tree (or DROVAR_BIN_DIR) and starts its own server
with scripts/pg-test-server, or uses DROVAR_TEST_POSTGRES_URI's server
(without server restarts, since it cannot restart that one).
"""

import argparse
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
# The end-to-end tests' server script and client, and their way of finding
# every process a run left behind.
sys.path.insert(0, str(HERE.parent / "tests"))
from conftest import PG_SCRIPT, PSQL, processes_with_marker  # noqa: E402

PYTHON = os.environ.get("DROVAR_TEST_PYTHON", "/usr/bin/python3")
DRIVERS = ("d0", "d1", "d2")
LEASE_MS = 2000

PLAN = """
    import os, random, time
    HERE = os.path.dirname(os.path.abspath(__file__))
    def plan():
        return [{"id": f"t{i:04d}"} for i in range(TASKS)]
    def execute(item):
        line = f"{item['id']} {os.environ['DRIVER_NAME']} {int(time.time() * 1000)}\\n"
        fd = os.open(os.path.join(HERE, "executions.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(fd, line.encode())
        os.close(fd)
        time.sleep(random.uniform(0.05, 0.3))
        return item["id"]
"""


def say(*words):
    print(*words, flush=True)


def psql(uri, sql):
    done = subprocess.run([PSQL, uri, "-XAtqc", sql], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"psql: {done.stderr.strip()}")
    return done.stdout


class Server:
    """The database: one started here (restartable) or one given."""

    def __init__(self, work):
        self.given = os.environ.get("DROVAR_TEST_POSTGRES_URI")
        self.directory = work / "postgres"
        if self.given:
            self.uri = self.given
            return
        started = subprocess.run([str(PG_SCRIPT), "start", str(self.directory)],
                                 capture_output=True, text=True, timeout=180)
        if started.returncode != 0:
            raise RuntimeError("cannot start a PostgreSQL server: " + started.stderr)
        self.uri = started.stdout.strip()

    @property
    def restartable(self):
        return not self.given

    def control(self, command):
        subprocess.run([str(PG_SCRIPT), command, str(self.directory)], check=True, timeout=120)

    def close(self):
        if not self.given:
            subprocess.run([str(PG_SCRIPT), "stop", str(self.directory)], timeout=120)


class Driver:
    def __init__(self, name, work, plan, root, bin_dir, marker):
        self.name, self.work, self.plan, self.root = name, work, plan, root
        self.bin_dir, self.marker = bin_dir, marker
        self.sink = work / f"out-{name}"
        self.proc = None
        self.err = None
        self.starts = 0
        # (SIGSTOP, SIGCONT) times in ms of each freeze of the whole group.
        self.freezes = []

    def start(self, resume):
        args = [str(self.bin_dir / "drovar"), "run", str(self.plan), "--sink", str(self.sink),
                "-w", "2", "--job-id", "shared", "--control-uri", self.root,
                "--lease-ttl-ms", str(LEASE_MS), "--results", "quiet"]
        if resume:
            args.append("--resume")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TRESSEL_")}
        env.update({"TRESSEL_PYTHON": PYTHON, "DRIVER_NAME": self.name,
                    "DROVAR_TEST_MARK": self.marker, "TMPDIR": str(self.work)})
        self.starts += 1
        if self.err:
            self.err.close()
        self.err = open(self.work / f"{self.name}.{self.starts}.err", "w")
        self.proc = subprocess.Popen(args, cwd=self.work, env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.err, start_new_session=True)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def signal_group(self, sig):
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def resume_if_ended_badly(self):
        """Starts the driver again when it ended other than with 0. True when
        it has ended with 0."""
        if self.running():
            return False
        if self.proc.returncode == 0:
            return True
        self.start(resume=(self.sink / ".drovar-state").exists())
        return False


def deal_fault(rng, drivers, server):
    """One random fault; returns what was done, for the log."""
    kinds = ["kill", "kill-group", "stop", "stop-group"] + (["restart"] if server.restartable else [])
    kind = rng.choice(kinds)
    if kind == "restart":
        down_s = rng.uniform(0.2, 1.5 * LEASE_MS / 1000)
        server.control("down")
        time.sleep(down_s)
        server.control("up")
        return f"server down {down_s:.1f}s, up"
    live = [d for d in drivers if d.running()]
    if not live:
        return "no driver running"
    driver = rng.choice(live)
    group = kind.endswith("-group")
    send = driver.signal_group if group else driver.proc.send_signal
    if kind.startswith("stop"):
        stop_s = rng.uniform(0.2, 2 * LEASE_MS / 1000)
        frozen_ms = int(time.time() * 1000)
        send(signal.SIGSTOP)
        time.sleep(stop_s)
        send(signal.SIGCONT)
        if group:
            driver.freezes.append((frozen_ms, int(time.time() * 1000)))
        return f"SIGSTOP {driver.name}{' (group)' if group else ''} {stop_s:.1f}s, SIGCONT"
    send(signal.SIGKILL)
    driver.proc.wait()
    # Resumed at once, as its user would, not after its leases expire.
    driver.start(resume=(driver.sink / ".drovar-state").exists())
    return f"SIGKILL {driver.name}{' (group)' if group else ''}, resumed"


def store_commits(root):
    """task id -> [(state, committed_at_ms)] over every Run the store holds."""
    commits = {}
    for line in psql(root, "SELECT record FROM run_control_runs").splitlines():
        stored = json.loads(line)
        if isinstance(stored, dict):
            commit = stored.get("commit")
            if commit:
                commits.setdefault(commit["task_id"], []).append(
                    (commit["state"], commit["committed_at_unix_ms"]))
            continue
        _, lease, commit = stored
        if not commit:
            continue
        differences = commit[3] if len(commit) > 3 else {}
        task = differences.get("task_id", lease[0] if lease else None)
        commits.setdefault(task, []).append((commit[0], commit[2]))
    return commits


def sink_lines(sink, name):
    path = sink / name
    if not path.exists():
        return []
    return [json.loads(line)["task_id"] for line in path.read_text().splitlines() if line.strip()]


def check(work, root, tasks, drivers, marker):
    """The history's faults, as messages (none when sound), and a summary."""
    faults = []
    expected = [f"t{i:04d}" for i in range(tasks)]
    commits = store_commits(root)
    for task in expected:
        got = commits.get(task, [])
        if [state for state, _ in got] != ["completed"]:
            faults.append(f"{task}: store commits {got}, expected one completed")
    for task in sorted(set(commits) - set(expected)):
        faults.append(f"{task}: committed in the store but not in the plan")

    holders = {}
    for d in drivers:
        for task in sink_lines(d.sink, "ready.ndjson"):
            holders.setdefault(task, []).append(d.name)
    for task in expected:
        if len(holders.get(task, [])) != 1:
            faults.append(f"{task}: result lines across the sinks: {holders.get(task, [])}")
    for d in drivers:
        failed = sink_lines(d.sink, "failures.ndjson")
        if failed:
            faults.append(f"{d.name}: failure lines for {failed}")

    log = work / "executions.log"
    executions = [line.split() for line in log.read_text().splitlines()] if log.exists() else []
    freezes = {d.name: d.freezes for d in drivers}
    ran = {}
    late_after_freeze = 0
    for task, driver, start_ms in executions:
        start_ms = int(start_ms)
        ran.setdefault(task, []).append((driver, start_ms))
        committed = [at for state, at in commits.get(task, []) if state == "completed"]
        if not committed or start_ms <= committed[0]:
            continue
        # A worker frozen with its whole group may have been handed the task
        # before the freeze and read the clock only after it: its start
        # cannot be told from a late dispatch, so it is counted apart.
        if any(frozen <= committed[0] and thawed <= start_ms <= thawed + 1000
               for frozen, thawed in freezes[driver]):
            late_after_freeze += 1
            continue
        faults.append(f"{task}: executed by {driver} at {start_ms}, "
                      f"{start_ms - committed[0]} ms after its commit")
    for task in expected:
        if task in commits and task not in ran:
            faults.append(f"{task}: committed but never executed")

    leftover = processes_with_marker(marker)
    if leftover:
        faults.append(f"processes left running after every driver ended: {leftover}")
    again = sum(1 for runs in ran.values() if len(runs) > 1)
    summary = (f"{len(expected)} tasks, {len(executions)} executions "
               f"({again} tasks executed more than once; {late_after_freeze} started after "
               f"their commit right after a freeze of their driver's group)")
    return faults, summary


def run(rounds, tasks, seed, bin_dir, settle_s=180):
    rng = random.Random(seed)
    say(f"seed {seed}, {rounds} rounds, {tasks} tasks, {len(DRIVERS)} drivers, "
        f"lease {LEASE_MS} ms")
    work = pathlib.Path(tempfile.mkdtemp(prefix="drovar-faults-"))
    os.chmod(work, 0o755)
    server = Server(work)
    drivers = []
    faults = ["did not finish"]
    try:
        schema = "f" + uuid.uuid4().hex[:12]
        psql(server.uri, f"CREATE SCHEMA {schema}")
        root = f"{server.uri}?options=-csearch_path%3D{schema}"
        plan = work / "plan.py"
        plan.write_text(textwrap.dedent(PLAN).replace("TASKS", str(tasks)))
        marker = uuid.uuid4().hex
        drivers = [Driver(n, work, plan, root, bin_dir, marker) for n in DRIVERS]
        for d in drivers:
            d.start(resume=False)
        for i in range(1, rounds + 1):
            time.sleep(rng.uniform(0.5, 2.0))
            # A driver that ended on an error (the store away longer than a
            # lease, a result fenced) is resumed at once, as its user would.
            for d in drivers:
                d.resume_if_ended_badly()
            say(f"round {i}: {deal_fault(rng, drivers, server)}")
        deadline = time.monotonic() + settle_s
        while not all([d.resume_if_ended_badly() for d in drivers]):
            if time.monotonic() > deadline:
                raise RuntimeError(f"drivers still running after {settle_s} s: "
                                   f"{[d.name for d in drivers if d.running()]}")
            time.sleep(0.2)
        for d in drivers:
            say(f"{d.name}: started {d.starts} times")
        faults, summary = check(work, root, tasks, drivers, marker)
        say("checks: " + summary)
        for fault in faults:
            say("FAULT " + fault)
        say("all checks hold" if not faults else f"{len(faults)} faults")
        return faults
    finally:
        for d in drivers:
            if d.running():
                d.signal_group(signal.SIGCONT)
                d.signal_group(signal.SIGKILL)
                d.proc.wait()
        server.close()
        if faults:
            say(f"kept for study: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--tasks", type=int, default=0, help="default: 40 per round")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 32)
    bin_dir = pathlib.Path(os.environ.get("DROVAR_BIN_DIR", HERE.parent / "build" / "bin"))
    faults = run(args.rounds, args.tasks or 40 * args.rounds, seed, bin_dir)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
