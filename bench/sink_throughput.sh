#!/usr/bin/env bash
# Throughput of a no-op plan with `--sink` against the same plan without, in
# one run (target: the durable run keeps at least 0.8 of the plain one's
# rate), and the driver's peak RSS with `--sink` for a plan of 1,000,000 items
# sharing one id (one dispatch, the rest skipped), which must stay flat in
# plan length (target: at most 64 MB).
#
# Where /dev/shm is a tmpfs, each round also runs the `--sink` plan with its
# sink there and prints that median for reference: the difference between the
# two `--sink` figures is what the disk's fsyncs cost on this machine.
#
# A single round's ratio swings by 0.1 either way on a shared machine, so the
# default is 11 rounds, and the middle half of the rounds is printed beside
# the median to show how far the figure can be trusted.
#
#   bench/sink_throughput.sh [TASKS] [PYTHON] [ROUNDS]   (defaults: 300, /usr/bin/python3, 11)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
bin=${DROVAR_BIN_DIR:-$here/../build/bin}
tasks=${1:-300}
python=${2:-/usr/bin/python3}
rounds=${3:-11}
work=$(mktemp -d /tmp/drovar-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

write_noop_plan "$work/noop.py" "$tasks"
cat > "$work/same_id.py" <<'PY'
import sys
def plan():
    for _ in range(int(sys.argv[1])):
        yield {"id": "one"}
def execute(item):
    return None
PY

# Seconds one run of the no-op plan takes, given any further arguments; what
# the run prints goes to standard error.
time_noop() {
  local start
  start=$(now)
  TRESSEL_PYTHON=$python "$bin/drovar" run "$work/noop.py" -w 2 --results quiet "$@" >&2
  awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.6f", b - a }'
}
# The two runs alternate, ROUNDS times, so that a burst of load on a shared
# machine falls on both; each round's ratio is printed, and the median is the
# figure to watch.
ratios=()
shm_ratios=()
shm=""
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
  shm=$(mktemp -d /dev/shm/drovar-bench-XXXXXX)
  trap 'rm -rf "$work" "$shm"' EXIT
fi
for round in $(seq "$rounds"); do
  rm -rf "$work/sink"
  plain=$(time_noop)
  sink=$(time_noop --sink "$work/sink" 2>/dev/null)
  line=$(awk -v n="$tasks" -v p="$plain" -v s="$sink" 'BEGIN {
    printf "%.3f round: without --sink %.1f tasks/s, with --sink %.1f tasks/s", p / s, n / p, n / s }')
  ratios+=("${line%% *}")
  echo "${line#* }, ratio ${line%% *}"
  if [ -n "$shm" ]; then
    rm -rf "$shm/sink"
    on_tmpfs=$(time_noop --sink "$shm/sink" 2>/dev/null)
    shm_ratios+=("$(awk -v p="$plain" -v s="$on_tmpfs" 'BEGIN { printf "%.3f", p / s }')")
  fi
done
# "MEDIAN FIRST-QUARTILE THIRD-QUARTILE": the median and the middle half of the rounds.
quartiles() {
  printf '%s\n' "$@" | sort -n | awk '{ r[NR] = $1 } END {
    q1 = int((NR + 3) / 4); print r[int((NR + 1) / 2)], r[q1], r[NR + 1 - q1] }'
}
read -r mid low high <<<"$(quartiles "${ratios[@]}")"
echo "ratio with --sink / without, median of $rounds rounds: $mid (target >= 0.8); middle half of the rounds: $low to $high"
if [ -n "$shm" ]; then
  read -r mid low high <<<"$(quartiles "${shm_ratios[@]}")"
  echo "for reference, with the sink on tmpfs (no disk flushes): $mid; middle half of the rounds: $low to $high"
fi

for items in 100000 1000000; do
  rm -rf "$work/rss-sink"
  TRESSEL_PYTHON=$python /usr/bin/time -f "%M" -o "$work/rss" "$bin/drovar" run \
    "$work/same_id.py" -w 1 --results quiet --sink "$work/rss-sink" -- "$items" 2>/dev/null
  echo "peak driver RSS with --sink, $items items of one id: $(( $(cat "$work/rss") / 1024 )) MB (target <= 64)"
done
