#!/usr/bin/env bash
# Per-task cost of a remote slot against a local one in the same job: two
# ranks on this machine, one slot each, a no-op plan kept two tasks deep. The
# time from a task's placement to its result is averaged per slot; rank 1's
# slot is reached over the mesh, rank 0's inside the driver's process.
#
#   bench/remote_slot.sh [TASKS] [PYTHON]     (defaults: 600, /usr/bin/python3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
bin=${DROVAR_BIN_DIR:-$here/../build/bin}
tasks=${1:-600}
python=${2:-/usr/bin/python3}
work=$(mktemp -d /tmp/drovar-bench-XXXXXX)
trap 'kill $rank1 2>/dev/null || true; rm -rf "$work"' EXIT

write_noop_plan "$work/noop.py" "$tasks"

port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export WORLD_SIZE=2 MASTER_ADDR=127.0.0.1 TRESSEL_MESH_PORT=$port TRESSEL_PYTHON=$python
RANK=1 "$bin/drovar" run "$work/noop.py" &
rank1=$!
RANK=0 "$bin/drovar" run "$work/noop.py" --results quiet --max-inflight 2 \
  --observe-file "$work/events.ndjson" 2>/dev/null
wait "$rank1"

"$python" - "$work/events.ndjson" <<'PY'
import json, statistics, sys
placed, spans = {}, {"w0": [], "w1": []}
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["kind"] == "task.assigned":
        placed[e["task_id"]] = e["ts"]
    elif e["kind"] == "task.finished" and e["task_id"] in placed:
        spans[e["worker_id"]].append(e["ts"] - placed.pop(e["task_id"]))
local, remote = statistics.mean(spans["w0"]), statistics.mean(spans["w1"])
print(f"local slot (rank 0):  {len(spans['w0'])} tasks, {local * 1000:.1f} ms per task")
print(f"remote slot (rank 1): {len(spans['w1'])} tasks, {remote * 1000:.1f} ms per task")
print(f"ratio remote/local: {remote / local:.3f} (target <= 1.05)")
PY
