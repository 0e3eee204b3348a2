# Pieces the bench scripts share; sourced by them, not run.

# write_noop_plan FILE TASKS: a plan of TASKS tasks that do nothing, so a
# run's rate is what the orchestration itself costs.
write_noop_plan() {
  cat > "$1" <<PY
def plan():
    for i in range($2):
        yield {"id": i}
def execute(item):
    return None
PY
}

# Seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }
