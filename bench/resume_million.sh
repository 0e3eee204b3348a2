#!/usr/bin/env bash
# `--resume` over a finished sink of 1,000,000 no-op results: the time to the
# run's exit, drovar's peak RSS, and the sink's state on disk against its
# result streams.
#
# Targets: under 30 s, under 256 MB, state (journal and store) at most twice
# the size of ready.ndjson + failures.ndjson.
#
# FRESH=K leaves the last K of the plan's ids out of the generated sink, so
# the resumed run executes K tasks while it holds every other id of the
# million: the figure then is the driver's own peak (VmHWM of the drovar
# process alone) for a million-task plan with --sink, target 150 MB. Those K
# tasks run through bench/noop_wardel.c, a stand-in for wardel that completes
# each Run at once, so the run is bounded by drovar's own per-task work.
#
# The sink is not made by running a million tasks. A real run of the same
# plan finishes one task (id `zzqqzz7`) and, as every run does at its end,
# folds its journal record into a segment; make_finished_sink.py then
# copies every file of that sink a million times over with the id replaced,
# the way the run writes them (see its header).
#
#   bench/resume_million.sh [TASKS] [PYTHON]   (defaults: 1000000, /usr/bin/python3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${DROVAR_BIN_DIR:-$here/../build/bin}
tasks=${1:-1000000}
python=${2:-/usr/bin/python3}
work=$(mktemp -d /tmp/drovar-bench-XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

# One plan for both: the template's single task, or the million.
cat > "$work/noop.py" <<'PY'
import os
def plan():
    n = int(os.environ["BENCH_TASKS"])
    if n == 0:
        yield {"id": "zzqqzz7"}
        return
    for i in range(n):
        yield {"id": i}
def execute(item):
    return None
PY

drovar() { TRESSEL_PYTHON=$python "$bin/drovar" run "$work/noop.py" -w 1 --results quiet "$@"; }

echo "making the template sink (one real task)"
BENCH_TASKS=0 drovar --sink "$work/template" 2>"$work/template.log"

fresh=${FRESH:-0}
echo "generating a finished sink of $((tasks - fresh)) results"
start=$(date +%s.%N)
$python "$here/make_finished_sink.py" "$work/template" "$work/sink" "$((tasks - fresh))"
echo "  generated in $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"

size_of() { du -sb "$@" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
streams=$(size_of "$work/sink/ready.ndjson" "$work/sink/failures.ndjson")
state_before=$(size_of "$work/sink/.drovar-state" "$work/sink/run-control")

extra=(-w 1)
if [ "$fresh" -gt 0 ]; then
  "${CC:-cc}" -O2 -o "$work/noop_wardel" "$here/noop_wardel.c"
  extra=(-w 2 --wardel-binary "$work/noop_wardel")
fi
echo "resuming ($fresh tasks to run)"
BENCH_TASKS=$tasks /usr/bin/time -v -o "$work/time.txt" \
  env TRESSEL_PYTHON="$python" "$bin/drovar" run "$work/noop.py" --results quiet \
  --sink "$work/sink" --resume "${extra[@]}" 2>"$work/resume.log" &
timed=$!
# The driver's own high-water mark, sampled until it exits: /usr/bin/time
# reports the largest of drovar and its children.
driver_hwm=0
while kill -0 "$timed" 2>/dev/null; do
  pid=$(pgrep -P "$timed" -x drovar || true)
  if [ -n "$pid" ]; then
    kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${kb:-0}" -gt "$driver_hwm" ] && driver_hwm=$kb
  fi
  sleep 0.2
done
wait "$timed" || { echo "resume failed:"; tail -5 "$work/resume.log"; exit 1; }
grep '^\[ckpt\]\|^\[reconcile\]' "$work/resume.log" | sed 's/^/  /'

elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$work/time.txt")
seconds=$(echo "$elapsed" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
state=$(size_of "$work/sink/.drovar-state" "$work/sink/run-control")
ready_lines=$(wc -l < "$work/sink/ready.ndjson")

verdict() { if awk "BEGIN { exit !($1) }"; then echo ok; else echo MISSED; fi; }
echo
echo "results in ready.ndjson:  $ready_lines (expected $tasks)"
if [ "$fresh" -eq 0 ]; then
  printf 'resume wall time:         %8.1f s    target < 30 s     %s\n' "$seconds" \
    "$(verdict "$seconds < 30")"
else
  printf 'wall time:                %8.1f s    (resume and %s tasks)\n' "$seconds" "$fresh"
fi
printf 'peak RSS (largest of drovar and its children): %6.1f MB  target < 256 MB  %s\n' \
  "$(awk -v k="$rss_kb" 'BEGIN { print k / 1024 }')" "$(verdict "$rss_kb < 256 * 1024")"
printf "drovar's own peak RSS:    %8.1f MB    target <= 150 MB  %s\n" \
  "$(awk -v k="$driver_hwm" 'BEGIN { print k / 1024 }')" "$(verdict "$driver_hwm <= 150 * 1024")"
printf 'streams on disk:          %8.1f MB\n' "$(awk -v b="$streams" 'BEGIN { print b / 1048576 }')"
printf 'state on disk (journal + store): %6.1f MB before, %6.1f MB after   %.2fx the streams  target <= 2x  %s\n' \
  "$(awk -v b="$state_before" 'BEGIN { print b / 1048576 }')" \
  "$(awk -v b="$state" 'BEGIN { print b / 1048576 }')" \
  "$(awk -v a="$state" -v b="$streams" 'BEGIN { print a / b }')" \
  "$(verdict "$state <= 2 * $streams")"
