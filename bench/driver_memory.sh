#!/usr/bin/env bash
# drovar's peak memory (VmHWM of the drovar process alone, sampled until it
# exits) against the number of distinct tasks in a no-op plan, with the
# per-task slope between the smallest and the largest plan, and the peak a
# plan of 1,000,000 tasks reaches by that slope. Target: 1,000,000 tasks in
# at most 150 MB.
#
# A real Run per task goes at about 100 tasks/s here, so by default each task
# runs through bench/noop_wardel.c, a stand-in for wardel that completes the
# Run at once (no relay, no Supervisor session): every other step of drovar's
# per-task work stays. WARDEL=real uses the real wardel instead (slow: use
# small counts). SINK=1 adds --sink, so the done set, the journal and the
# run-control store are in the figure too.
#
#   bench/driver_memory.sh [COUNTS] [PYTHON]
#     COUNTS: space-separated plan lengths (default "20000 50000 100000";
#             "1000000" measures the million directly, about an hour)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${DROVAR_BIN_DIR:-$here/../build/bin}
counts=${1:-20000 50000 100000}
python=${2:-/usr/bin/python3}
workers=${WORKERS:-2}
work=$(mktemp -d /tmp/drovar-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

cat > "$work/noop.py" <<'PY'
import os
def plan():
    for i in range(int(os.environ["BENCH_TASKS"])):
        yield {"id": "task-%d" % i}
def execute(item):
    return None
PY

if [ "${WARDEL:-noop}" = real ]; then
  wardel=$bin/wardel
  how="real wardel per task"
else
  "${CC:-cc}" -O2 -o "$work/noop_wardel" "$here/noop_wardel.c"
  wardel=$work/noop_wardel
  how="noop wardel stand-in per task (no relay, no Supervisor session)"
fi
sink_note="no sink"
[ -n "${SINK:-}" ] && sink_note="with --sink"
echo "drovar run -w $workers, no-op plan, $how, $sink_note"

"$python" - "$bin/drovar" "$work" "$python" "$wardel" "$workers" "${SINK:-}" $counts <<'PY'
import os, subprocess, sys, time
drovar, work, python, wardel, workers, sink = sys.argv[1:7]
counts = [int(c) for c in sys.argv[7:]]
target_tasks, target_mb = 1_000_000, 150

def peak_kb(n):
    args = [drovar, "run", f"{work}/noop.py", "-w", workers, "--python", python,
            "--wardel-binary", wardel, "--results", "quiet"]
    if sink:
        args += ["--sink", f"{work}/sink-{n}"]
    began = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=open(f"{work}/err-{n}.log", "w"),
                            env=dict(os.environ, BENCH_TASKS=str(n)))
    peak = 0
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.05)
    if proc.returncode != 0:
        sys.exit(f"drovar failed on {n} tasks (exit {proc.returncode}):\n" +
                 open(f"{work}/err-{n}.log").read()[-2000:])
    return peak, time.monotonic() - began

figures = []
for n in counts:
    kb, secs = peak_kb(n)
    figures.append((n, kb))
    print(f"{n:>9} tasks: peak RSS {kb / 1024:7.1f} MB   ({secs:.0f} s, {n / secs:.0f} tasks/s)",
          flush=True)

(n0, kb0), (n1, kb1) = figures[0], figures[-1]
if n1 > n0:
    slope = (kb1 - kb0) * 1024 / (n1 - n0)
    print(f"slope: {slope:.0f} bytes per task between {n0} and {n1} tasks")
if n1 >= target_tasks:
    at_target, how = kb1 / 1024, "measured"
elif n1 > n0:
    at_target, how = kb1 / 1024 + max(slope, 0) * (target_tasks - n1) / 1048576, "by the slope"
else:
    sys.exit(0)
verdict = "ok" if at_target <= target_mb else "MISSED"
print(f"{target_tasks} tasks ({how}): {at_target:.0f} MB   target <= {target_mb} MB   {verdict}")
PY
