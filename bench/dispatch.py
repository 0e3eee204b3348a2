#!/usr/bin/env python3
"""Many slots at full speed: tasks that sleep 200 ms on 16, 32 and 64 slots,
with and without --sink, each rate printed against its bound, min(ideal, the
no-op rate of `-w 2` measured in the same run), and drovar's own CPU per task
(its process alone, children excluded, sampled from /proc/PID/stat).

Every task costs CPU across drovar, wardel, the relay client and the plan
host, so on a small machine the no-op rate, not the slot count, is the
ceiling of every plan. Targets: >= 0.92 of the bound at 16 slots, >= 0.85 at
32 and 64, with --sink too; drovar's CPU per task flat as slots grow.

The whole-run rate pays for starting and ending one plan host per slot; the
steady rate, after the first wave, does not. Their difference is printed as
the run's fixed cost in seconds, and a run must last twenty times that for
start-up and teardown to take less than 5 % of it.

    bench/dispatch.py [SECONDS] [PYTHON] [ROUNDS]   (defaults: 6, /usr/bin/python3, 1)

With DROVAR_BASE_BIN_DIR set to the build directory of another version, each
configuration runs with both versions in turn (the machine may be shared, and
its load changes from one minute to the next), and both are printed. With
ROUNDS above 1 every configuration runs that many times (in turns with the
baseline) and the fastest whole run of each version is printed.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
BIN = pathlib.Path(os.environ.get("DROVAR_BIN_DIR", HERE.parent / "build" / "bin"))
BASE_BIN = os.environ.get("DROVAR_BASE_BIN_DIR")
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 6.0
PYTHON = sys.argv[2] if len(sys.argv) > 2 else "/usr/bin/python3"
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 1
TICKS = os.sysconf("SC_CLK_TCK")
SLEEP = 0.2


def plan(work, name, tasks, sleep):
    path = work / f"{name}.py"
    path.write_text(
        "import time\n"
        f"def plan():\n    for i in range({tasks}):\n        yield {{'id': i}}\n"
        f"def execute(item):\n    time.sleep({sleep})\n    return None\n")
    return path


def own_cpu_seconds(pid):
    """utime + stime of the process itself (not of its waited-for children)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def run(work, script, tasks, args, warm=0, bin_dir=BIN):
    """(tasks per second over the whole run, tasks per second once `warm`
    results have arrived, drovar's own CPU seconds per task). The second rate
    leaves out the start-up of the slots' plan hosts, which the first wave of
    tasks waits for."""
    cmd = [str(pathlib.Path(bin_dir) / "drovar"), "run", str(script), "--python", PYTHON, "--results", "ndjson",
           *args]
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    cpu = [0.0]
    arrivals = []

    def sample():
        while proc.poll() is None:
            try:
                cpu[0] = own_cpu_seconds(proc.pid)
            except (OSError, IndexError, ValueError):
                pass  # gone between poll() and the read: keep the last sample
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    for _ in proc.stdout:
        arrivals.append(time.monotonic())
    proc.wait()
    sampler.join()
    elapsed = time.monotonic() - started
    err = proc.stderr.read().decode(errors="replace")
    if proc.returncode != 0 or len(arrivals) != tasks:
        sys.exit(f"drovar failed ({proc.returncode}, {len(arrivals)} results): {' '.join(cmd)}\n"
                 f"{err[-2000:]}")
    steady = (tasks - warm) / (arrivals[-1] - arrivals[warm - 1]) if warm else tasks / elapsed
    return tasks / elapsed, steady, cpu[0] / tasks


def main():
    versions = [("new", BIN), ("base", BASE_BIN)] if BASE_BIN else [("", BIN)]
    work = pathlib.Path(tempfile.mkdtemp(prefix="drovar-bench-"))
    try:
        noop_tasks = 300
        noop_script = plan(work, "noop", noop_tasks, 0)
        noop = {}
        for _ in range(ROUNDS):
            for label, bin_dir in versions:
                outcome = run(work, noop_script, noop_tasks, ["-w", "2"], bin_dir=bin_dir)
                noop[label] = max(noop.get(label, outcome), outcome)
        for label, _ in versions:
            rate, _, cpu = noop[label]
            print(f"no-op -w 2{' ' + label if label else ''}: {rate:.1f} tasks/s, "
                  f"drovar CPU {cpu * 1000:.2f} ms/task")
        noop_rate = max(rate for rate, _, _ in noop.values())
        print("rate: whole run; steady: after the first wave (the plan hosts' start-up); "
              "fixed: the seconds the whole run lost against the steady rate")
        print(f"{'':>4} {'slots':>5} {'sink':>4} {'rate':>7} {'steady':>7} {'bound':>7} "
              f"{'ratio':>6} {'steady':>6} {'target':>6} {'fixed s':>7} {'cpu ms/task':>11}")
        for slots in (16, 32, 64):
            ideal = slots / SLEEP
            bound = min(ideal, noop_rate)
            tasks = max(slots * 4, int(bound * SECONDS))
            script = plan(work, f"sleep{slots}", tasks, SLEEP)
            for sink in (False, True):
                args = ["-w", str(slots)]
                if sink:
                    args += ["--sink", str(work / f"sink{slots}")]
                best = {}
                for _ in range(ROUNDS):
                    for label, bin_dir in versions:
                        if sink:
                            shutil.rmtree(work / f"sink{slots}", ignore_errors=True)
                        outcome = run(work, script, tasks, args, warm=slots, bin_dir=bin_dir)
                        best[label] = max(best.get(label, outcome), outcome)
                for label, _ in versions:
                    rate, steady, cpu = best[label]
                    target = 0.92 if slots == 16 else 0.85
                    fixed = max(tasks / rate - tasks / steady, 0.0)
                    print(f"{label:>4} {slots:>5} {'yes' if sink else 'no':>4} {rate:>7.1f} "
                          f"{steady:>7.1f} {bound:>7.1f} {rate / bound:>6.3f} {steady / bound:>6.3f} "
                          f"{target:>6.2f} {fixed:>7.2f} {cpu * 1000:>11.2f}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
