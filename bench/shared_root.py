#!/usr/bin/python3
"""Throughput of a control root in PostgreSQL, side by side in one run:

  (a) `drovar run -w 2 --sink` on a no-op plan with `--control-uri` in
      PostgreSQL against the same run on the sink's own SQLite root
      (target >= 0.7);
  (b) two drivers (`-w 2` each, one `--job-id`, a sink each) on a plan of
      sleeping tasks against one driver alone (target >= 1.8x the rate).

(b) stands for two hosts: each driver is a process of its own with its own
sink, workers and connection to the database, exactly as it would be on a
host of its own; they share nothing but the database, reached here over
loopback TCP. Sleeping tasks keep the two cores of this machine free, so the
figure measures the coordination through the database (leases, commits,
waiting for each other's Runs), which is what two hosts add over one; on two
hosts the database round trip grows by the network's latency, a few
milliseconds per lease and commit against a task's seconds.

Starts its own server with scripts/pg-test-server and stops it.

  bench/shared_root.py [NOOP_TASKS] [SLEEP_TASKS] [SLEEP_S]  (defaults: 300, 40, 0.5)
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
PG_SCRIPT = HERE.parent / "scripts" / "pg-test-server"
PSQL = "/usr/lib/postgresql/15/bin/psql"
PYTHON = os.environ.get("DROVAR_TEST_PYTHON", "/usr/bin/python3")
BIN = pathlib.Path(os.environ.get("DROVAR_BIN_DIR", HERE.parent / "build" / "bin"))


def fresh_root(server):
    schema = "b" + uuid.uuid4().hex[:12]
    subprocess.run([PSQL, server, "-XAtqc", f"CREATE SCHEMA {schema}"], check=True,
                   capture_output=True, timeout=60)
    return f"{server}?options=-csearch_path%3D{schema}"


def drovar(work, plan, sink, *extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TRESSEL_")}
    env["TRESSEL_PYTHON"] = PYTHON
    return subprocess.Popen([str(BIN / "drovar"), "run", str(plan), "--sink", str(work / sink),
                             "-w", "2", "--results", "quiet", *extra],
                            cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)


def rate(tasks, start):
    """Tasks per second from calling `start` (which starts the drivers and
    returns them) until every driver has ended well."""
    t0 = time.monotonic()
    for proc in start():
        _, err = proc.communicate()
        if proc.returncode != 0:
            sys.exit(f"drovar failed ({proc.returncode}):\n{err[-3000:]}")
    return tasks / (time.monotonic() - t0)


def main():
    noop_tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    sleep_tasks = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    sleep_s = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
    work = pathlib.Path(tempfile.mkdtemp(prefix="drovar-bench-"))
    os.chmod(work, 0o755)
    started = subprocess.run([str(PG_SCRIPT), "start", str(work / "postgres")],
                             capture_output=True, text=True, timeout=180)
    if started.returncode != 0:
        sys.exit("cannot start a PostgreSQL server: " + started.stderr)
    server = started.stdout.strip()
    try:
        noop = work / "noop.py"
        noop.write_text(f"def plan():\n    return [{{'id': i}} for i in range({noop_tasks})]\n"
                        "def execute(item):\n    return None\n")
        sleepy = work / "sleepy.py"
        sleepy.write_text("import time\n"
                          f"def plan():\n    return [{{'id': i}} for i in range({sleep_tasks})]\n"
                          f"def execute(item):\n    time.sleep({sleep_s})\n    return item['id']\n")

        # Taken in turns, best of three each: the machine is shared, and a
        # burst of someone else's work should not land on one side only.
        sqlite = postgres = 0.0
        for i in range(3):
            sqlite = max(sqlite, rate(noop_tasks, lambda: [drovar(work, noop, f"noop-sqlite-{i}")]))
            root = fresh_root(server)
            postgres = max(postgres, rate(noop_tasks, lambda: [
                drovar(work, noop, f"noop-pg-{i}", "--control-uri", root)]))
        print(f"(a) no-op, -w 2, best of 3: SQLite root {sqlite:.1f} tasks/s, PostgreSQL root "
              f"{postgres:.1f} tasks/s, ratio {postgres / sqlite:.3f} (target >= 0.7)")

        root = fresh_root(server)
        one = rate(sleep_tasks, lambda: [drovar(work, sleepy, "one", "--control-uri", root)])
        root = fresh_root(server)
        two = rate(sleep_tasks, lambda: [drovar(work, sleepy, f"two-{i}", "--control-uri", root,
                                                "--job-id", "two") for i in range(2)])
        print(f"(b) {sleep_tasks} tasks of {sleep_s} s, -w 2 each: one driver {one:.2f} tasks/s, "
              f"two drivers {two:.2f} tasks/s, ratio {two / one:.2f} (target >= 1.8)")
    finally:
        subprocess.run([str(PG_SCRIPT), "stop", str(work / "postgres")], timeout=120)
        subprocess.run(["rm", "-rf", str(work)])


if __name__ == "__main__":
    main()
