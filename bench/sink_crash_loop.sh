#!/usr/bin/env bash
# The long form of the crash loop the end-to-end tests run briefly: for each
# victim (drovar, annalet, one wardel), SIGKILL it at a random moment of a
# `--sink` run and `--resume` at once (the default lease, no waiting), and
# repeat; then one last `--resume` must finish the job: every task exactly one
# line in ready.ndjson or failures.ndjson, no task run again after its result
# was committed, every journal record committed and persisted, the last exit
# status its own results' verdict, and no process left. Prints, per victim,
# the rounds, kills, tasks, how many were settled before the end, executions,
# and how many the last resume ran.
#
#   bench/sink_crash_loop.sh [ROUNDS] [SEED]     (defaults: 100, 7)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export DROVAR_CRASH_ROUNDS=${1:-100}
export DROVAR_CRASH_SEED=${2:-7}
export DROVAR_BIN_DIR=${DROVAR_BIN_DIR:-$here/../build/bin}
cd "$here/../tests"
exec "${DROVAR_TEST_PYTHON:-/usr/bin/python3}" -m pytest -q -s -p no:cacheprovider \
  test_sink.py -k sigkill_at_random_moments
