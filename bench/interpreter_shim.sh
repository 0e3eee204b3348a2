#!/usr/bin/env bash
# A no-op plan on `-w 2` with the default interpreter, `python3` found on PATH
# as a version manager's shell shim (a pause, then exec of the real one),
# against an explicit absolute --python, side by side in one run. The
# interpreter is resolved once, so the shim's cost is paid once per run, not
# once per plan host and task. Also counts the shim's starts.
#
#   bench/interpreter_shim.sh [TASKS] [PYTHON] [PAUSE]   (defaults: 200, /usr/bin/python3, 0.1)
#   ROUNDS=N (default 5) rounds of the two runs, alternating.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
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
write_noop_plan "$work/noop.py" "$tasks"

# Alternating rounds, so a machine that slows down or warms up midway weighs
# on both sides alike; the median of the rounds' ratios is the figure, as
# one round on a shared machine swings by several percent either way.
rounds=${ROUNDS:-5}
ratios=()
for round in $(seq "$rounds"); do
  t0=$(now)
  env -u TRESSEL_PYTHON PATH="$work/shims:$PATH" "$bin/drovar" run "$work/noop.py" -w 2 --results quiet
  t1=$(now)
  env -u TRESSEL_PYTHON "$bin/drovar" run "$work/noop.py" -w 2 --results quiet --python "$python"
  t2=$(now)
  ratio=$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "%.3f", (c - b) / (b - a) }')
  ratios+=("$ratio")
  awk -v n="$tasks" -v a="$t0" -v b="$t1" -v c="$t2" -v r="$ratio" 'BEGIN {
    printf "round: shimmed default %.1f tasks/s, explicit %.1f tasks/s, ratio %s\n", n / (b - a), n / (c - b), r }'
done

starts=$(wc -l < "$work/starts")
median=$(printf "%s\n" "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "shim started $starts times in $rounds runs (once per run)"
echo "median ratio, default behind a shim / explicit --python $python: $median (target >= 0.95)"
