#!/usr/bin/env bash
# What the slot meter costs a run: throughput of `drovar run -w 2` on a no-op
# plan with the meter switched off (TRESSEL_SLOT_METER=off, no sampling at
# all), with it on as it always is (no option), and with --slot-memory, side
# by side in one run. The three are interleaved round by round (in a rotated
# order) and compared within each round, so a neighbour's load on a shared
# machine falls on all three alike; the figures are medians over the rounds.
# Then the cost of one sample of a plan host's tree (build/bin/slot_meter_bench)
# and what it makes per task: two readings (start, end) plus one per 50 ms.
#
#   bench/slot_meter_cost.sh [TASKS] [ROUNDS] [PYTHON]   (defaults: 300, 5, /usr/bin/python3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
bin=${DROVAR_BIN_DIR:-$here/../build/bin}
tasks=${1:-300}
rounds=${2:-5}
python=${3:-/usr/bin/python3}
work=$(mktemp -d /tmp/drovar-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

write_noop_plan "$work/noop.py" "$tasks"

rate() {  # label, then the command's environment and options
  local env_setting=$1; shift
  local t0 t1
  t0=$(now)
  env TRESSEL_PYTHON="$python" $env_setting "$bin/drovar" run "$work/noop.py" -w 2 --results quiet "$@"
  t1=$(now)
  awk -v n="$tasks" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", n / (b - a) }'
}

run_variant() {
  case $1 in
    off) rate TRESSEL_SLOT_METER=off >> "$work/off" ;;
    on) rate TRESSEL_SLOT_METER=on >> "$work/on" ;;
    limit) rate TRESSEL_SLOT_METER=on --slot-memory 8GiB >> "$work/limit" ;;
  esac
}
# Each round runs the three in a rotated order, so none always goes first.
variants=(off on limit)
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < 3; k++)); do run_variant "${variants[(r + k) % 3]}"; done
done

spread() { sort -n "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f–%.1f", lo, hi }'; }
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
off=$(median "$work/off"); on=$(median "$work/on"); limit=$(median "$work/limit")
awk -v off="$off" -v on="$on" -v limit="$limit" -v r="$rounds" -v n="$tasks" \
    -v so="$(spread "$work/off")" -v sn="$(spread "$work/on")" -v sl="$(spread "$work/limit")" 'BEGIN {
  printf "no-op plan, %d tasks, -w 2, median of %d rounds (range in brackets):\n", n, r
  printf "  meter off:              %.1f tasks/s  [%s]\n", off, so
  printf "  meter on (no option):   %.1f tasks/s  [%s]  (%+.1f%%)\n", on, sn, (on / off - 1) * 100
  printf "  --slot-memory 8GiB:     %.1f tasks/s  [%s]  (%+.1f%%)\n", limit, sl, (limit / off - 1) * 100 }'
# Within each round: the variant's throughput over the round's meter-off run.
paste "$work/off" "$work/on" "$work/limit" | awk '{ print $2 / $1 }' > "$work/on_ratio"
paste "$work/off" "$work/on" "$work/limit" | awk '{ print $3 / $1 }' > "$work/limit_ratio"
awk -v on="$(median "$work/on_ratio")" -v limit="$(median "$work/limit_ratio")" 'BEGIN {
  printf "median of the per-round ratios to meter off: on %.3f, --slot-memory %.3f (target >= 0.98)\n", on, limit }'

"$bin/slot_meter_bench" "$python" | tee "$work/readings"
us=$(awk '/^plain plan host/ { for (i = 1; i <= NF; i++) if ($i == "us") print $(i - 1) }' "$work/readings")
fixed=$(awk '/^begin \+ finish/ { print $(NF - 1) }' "$work/readings")
awk -v us="$us" -v fixed="$fixed" -v rate="$off" 'BEGIN {
  task_ms = 2 * 1000 / rate                       # one slot of two runs a task this long
  work = fixed + task_ms / 50 * us
  printf "meter work per no-op task: %.0f us = %.2f%% of the task time on its slot\n",
         work, work / (task_ms * 1000) * 100 }'
