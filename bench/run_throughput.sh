#!/usr/bin/env bash
# Whole-run throughput of `drovar run -w 2` on a no-op plan against its floor:
# the same per-task process chain without the supervisor, i.e. `xargs -P 2`
# starting one `python3 -u -c` relay round trip per task against a loopback
# server. Also the driver's peak RSS for a plan of 1,000,000 items sharing one
# id (one dispatch, the rest skipped as duplicates), at two plan lengths.
#
#   bench/run_throughput.sh [TASKS] [PYTHON]     (defaults: 300, /usr/bin/python3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
bin=${DROVAR_BIN_DIR:-$here/../build/bin}
tasks=${1:-300}
python=${2:-/usr/bin/python3}
work=$(mktemp -d /tmp/drovar-bench-XXXXXX)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT

write_noop_plan "$work/noop.py" "$tasks"

# The floor's server answers one line per connection, as a slot's relay does.
cat > "$work/server.py" <<'PY'
import socket, sys, threading
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(128)
print(srv.getsockname()[1], flush=True)
def serve(conn):
    with conn:
        f = conn.makefile("rb"); f.readline()
        conn.sendall(b'{"result":{"task_id":"x","ok":true,"cancelled":false}}\n')
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
cat > "$work/client.py" <<'PY'
import json, socket, sys
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
sock.sendall((json.dumps({"token": "t", "task": {"id": sys.argv[2]}, "worker_id": "w0"}) + "\n").encode())
print(sock.makefile("rb").readline().decode().strip(), flush=True)
PY
# exec: the coproc's pid must be the server's own, or the exit trap kills only
# a subshell and leaves the server running (holding any lock the caller passed).
coproc SERVER { exec "$python" -u "$work/server.py" 2>/dev/null; }
server=$SERVER_PID
read -r port <&"${SERVER[0]}"

t0=$(now)
TRESSEL_PYTHON=$python "$bin/drovar" run "$work/noop.py" -w 2 --results quiet
t1=$(now)
seq "$tasks" | xargs -P 2 -I{} "$python" -u "$work/client.py" "$port" {} > /dev/null
t2=$(now)

awk -v n="$tasks" -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  d = n / (b - a); f = n / (c - b);
  printf "drovar run -w 2: %.1f tasks/s\nfloor xargs -P 2: %.1f tasks/s\nratio: %.3f (target >= 0.85)\n", d, f, d / f }'

for n in 100000 1000000; do
  cat > "$work/dupes.py" <<PY
def plan():
    for _ in range($n):
        yield {"id": "same"}
def execute(item):
    return None
PY
  rss=$( { /usr/bin/time -f "%M" env TRESSEL_PYTHON="$python" "$bin/drovar" run "$work/dupes.py" -w 1 --results quiet; } 2>&1 | tail -1)
  echo "peak RSS, $n items of one id: $((rss / 1024)) MB (target <= 64 MB, flat in length)"
done
