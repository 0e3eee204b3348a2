#!/usr/bin/env bash
# drovar's own peak memory against the largest task item in flight: one task
# whose argument is a string of SIZE_MB megabytes, run on one slot. The figure
# is drovar's high-water mark (VmHWM) alone, sampled until it exits, so the
# plan host and the Run's processes (which hold their own copies) are not in
# it.
#
#   bench/large_item_memory.sh [SIZE_MB] [PYTHON]     (defaults: 50, /usr/bin/python3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${DROVAR_BIN_DIR:-$here/../build/bin}
size_mb=${1:-50}
python=${2:-/usr/bin/python3}
work=$(mktemp -d /tmp/drovar-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

cat > "$work/large.py" <<PY
def plan():
    yield {"id": "large", "blob": "x" * ($size_mb * 1000 * 1000)}
def execute(item):
    return len(item["blob"])
PY

"$python" - "$bin/drovar" "$work/large.py" "$python" "$size_mb" <<'PY'
import subprocess, sys, time
drovar, plan, python, size_mb = sys.argv[1:5]
proc = subprocess.Popen([drovar, "run", plan, "-w", "1", "--python", python],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
peak_kb = 0
while proc.poll() is None:
    try:
        with open(f"/proc/{proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak_kb = max(peak_kb, int(line.split()[1]))
    except OSError:
        pass
    time.sleep(0.02)
out = proc.stdout.read().decode()
ok = '"ok":true' in out
item_mb = int(size_mb)
peak_mb = peak_kb / 1024
print(f"task item: {item_mb} MB; result ok: {ok}")
print(f"drovar peak RSS: {peak_mb:.0f} MB = {peak_mb / item_mb:.1f}x the item (target <= 4x)")
PY
