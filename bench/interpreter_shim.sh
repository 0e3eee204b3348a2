#!/usr/bin/env bash
# A no-op plan on `-w 2` with the default interpreter, `python3` found on PATH
# as a version manager's shell shim (a pause, then exec of the real one),
# against an explicit absolute --python, side by side in one run. The
# interpreter is resolved once, so the shim's cost is paid once per run, not
# once per plan host and task. Also counts the shim's starts.
#
#   bench/interpreter_shim.sh [TASKS] [PYTHON] [PAUSE]   (defaults: 200, /usr/bin/python3, 0.1)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${DROVAR_BIN_DIR:-$here/../build/bin}
tasks=${1:-200}
python=${2:-/usr/bin/python3}
pause=${3:-0.1}
work=$(mktemp -d /tmp/drovar-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/shims"
cat > "$work/shims/python3" <<SH
#!/bin/bash
echo \$\$ >> "$work/starts"
sleep $pause
exec "$python" "\$@"
SH
chmod +x "$work/shims/python3"
cat > "$work/noop.py" <<PY
def plan():
    for i in range($tasks):
        yield {"id": i}
def execute(item):
    return None
PY

now() { date +%s.%N; }
# Alternating rounds, so a machine that slows down or warms up midway weighs
# on both sides alike.
shimmed=0
explicit=0
for round in 1 2 3; do
  t0=$(now)
  env -u TRESSEL_PYTHON PATH="$work/shims:$PATH" "$bin/drovar" run "$work/noop.py" -w 2 --results quiet
  t1=$(now)
  env -u TRESSEL_PYTHON "$bin/drovar" run "$work/noop.py" -w 2 --results quiet --python "$python"
  t2=$(now)
  shimmed=$(awk -v s="$shimmed" -v a="$t0" -v b="$t1" 'BEGIN { print s + b - a }')
  explicit=$(awk -v s="$explicit" -v a="$t1" -v b="$t2" 'BEGIN { print s + b - a }')
done

starts=$(wc -l < "$work/starts")
awk -v n="$((tasks * 3))" -v a="$shimmed" -v b="$explicit" -v s="$starts" -v p="$python" 'BEGIN {
  d = n / a; e = n / b;
  printf "default python3 behind a shim: %.1f tasks/s (shim started %d times in 3 runs)\n", d, s
  printf "--python %s: %.1f tasks/s\n", p, e
  printf "ratio: %.3f (target >= 0.95)\n", d / e }'
