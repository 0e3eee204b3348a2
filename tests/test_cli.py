"""Command line and entry point: grammar, help, usage errors, option rules."""

import pytest

RUN_HELP_TEXTS = [
    "Run a Drovar plan with bounded concurrency and durable resume",
    "Plan script (`plan()` / `execute()`)",
    "Validate env + plan + execute (+ sample run) instead of a full run",
    "Concurrent Execute slots per logical worker/rank. Each slot is its own WorkerActor + Python "
    "host (real parallelism). Default 1 — best when task times vary widely across workers",
    "Global inflight cap (default: workers × per-worker, or WORLD_SIZE × per-worker under "
    "torchrun)",
    "Infrastructure retries when a worker ask fails (not semantic retry)",
    "Durable unique sink directory (`ready.ndjson` + `failures.ndjson` + `checkpoint.json`)",
    "Annalet Run control root. Supports local paths and object-store URIs. Defaults to "
    "`--sink`, keeping `run-control/` beside the result journal",
    "Lifetime advertised by each newly issued Run lease (minimum: 1000ms)",
    "Logical run identifier exposed to workers through `tressel_drovar.context()`. Defaults to "
    "the sink directory name, or the plan filename for ephemeral runs",
    'Capability labels exposed as `context()["labels"]` (comma-separated). They are '
    "informational in this release; scheduling remains least-loaded",
    "Resume from `--sink`: skip task ids already in ready/failures",
    "With `--resume`, run failures of these kinds again (`execute`, `infra`, or `cancelled`). "
    "May be repeated or comma-separated",
    "Standalone Wardel executable used for each Run",
    "Standalone Annalet executable used for durable control and trajectory writes",
    "Extra PYTHONPATH entries (plan dir is always added)",
    "Result stream on stdout. Default: `ndjson`; with `--observe` default becomes `quiet` so "
    "progress is not drowned out (pass `--results ndjson` to keep both)",
    "With `--check`: max tasks to execute (0 = all). Ignored on normal run",
    "Live queue / placement / duration progress on stderr (`[obs] …`). Must be **before** `--`. "
    "Env: `TRESSEL_OBSERVE=1`",
    "Append observe events as NDJSON to FILE (implies observe)",
    "Also emit observe NDJSON on stderr (in addition to `[obs]` human lines)",
    "More stderr tracing (`tressel_drovar` + Mesh at info)",
    "Args forwarded to the plan script (`sys.argv[1:]`). Put after `--`. Example forwarded "
    "values: `--model x --n 2`",
    # Value names, defaults and environment fallbacks.
    "WORKERS=4", "PER_WORKER=1", "MAX_INFLIGHT", "RETRIES=2", "DIR", "URI",
    "TRESSEL_DROVAR_CONTROL_URI", "LEASE_TTL_MS=30000", "JOB_ID", "WORKER_LABEL", "RERUN_FAILED",
    "PYTHON=python3", "TRESSEL_PYTHON", "WARDEL_BINARY=wardel", "TRESSEL_WARDEL_BIN",
    "ANNALET_BINARY=annalet", "TRESSEL_ANNALET_BIN", "PYTHONPATH", "RESULTS", "LIMIT=0",
    "TRESSEL_OBSERVE", "FILE", "TRESSEL_OBSERVE_FILE", "SCRIPT_ARGS",
    "-w,--workers", "-E,--pythonpath", "-v,--verbose",
]

PRODUCE_HELP_TEXTS = [
    "Stream Runs from a Python planner into independent Wardel workspaces",
    "Python planner defining plan(); JSON manifests remain accepted for compatibility",
    "Root containing one durable Wardel workspace per Run",
    "Maximum concurrent Wardel Runs",
    "Disable the capture Gateway (mainly for local diagnostics)",
    "Job-scoped aggregate rate delivered through the embedded Supervisor",
    "Python interpreter used to evaluate the planner",
    "Standalone Wardel executable used for every produced Run",
    "Stable batch identifier; defaults to the planner filename stem",
    "Arguments forwarded to the planner after `--`",
    "PLANNER", "-o,--output", "-j,--parallelism", "PARALLELISM=4", "RATE", "ID", "ARG",
]

TOP_HELP_TEXTS = [
    "Produce durable Agent Runs at scale",
    "Run a Drovar plan with bounded concurrency and durable resume",
    "Stream Runs from a Python planner into independent Wardel workspaces",
]


def test_version(run_drovar):
    r = run_drovar("--version")
    assert (r.returncode, r.stdout, r.stderr) == (0, "drovar 0.3.0\n", "")


@pytest.mark.parametrize(
    "args, texts",
    [(["--help"], TOP_HELP_TEXTS), (["run", "--help"], RUN_HELP_TEXTS),
     (["produce", "--help"], PRODUCE_HELP_TEXTS)],
    ids=["top", "run", "produce"],
)
def test_help_shows_every_text(run_drovar, args, texts):
    r = run_drovar(*args)
    assert r.returncode == 0 and r.stderr == ""
    missing = [t for t in texts if t not in r.stdout]
    assert missing == [], r.stdout


def test_no_subcommand_is_a_usage_error(run_drovar):
    r = run_drovar()
    assert r.returncode == 2
    assert "a subcommand is required but one was not provided" in r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize(
    "args, named",
    [
        (["--results", "verbose"], ["--results", "ndjson", "summary", "quiet"]),
        (["-w", "-1"], ["--workers", "-1"]),
        (["-w", "x"], ["--workers", "x"]),
        (["--max-inflight", "-5"], ["--max-inflight"]),
        (["second-positional"], ["second-positional", "--"]),
    ],
)
def test_run_usage_errors_are_rejected_before_anything_runs(run_drovar, tmp_path, args, named):
    r = run_drovar("run", "plan.py", *args)
    assert r.returncode == 2, r.stderr
    assert all(n in r.stderr for n in named), r.stderr
    assert r.stdout == ""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["--resume"], "--resume requires --sink DIR"),
        (["--resume", "--control-uri", "/c"], "--resume requires --sink DIR"),
        (["--rerun-failed", "Infra", "--resume"], "--resume requires --sink DIR"),
        (["--control-uri", "/c"], "--control-uri requires --sink DIR for the durable result journal"),
        (["--rerun-failed", "execute"], "--rerun-failed requires --resume --sink DIR"),
    ],
)
def test_sinkless_rules_fail_with_one_error_line(run_drovar, args, message):
    r = run_drovar("run", "plan.py", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: {message}\n")


def test_control_uri_from_environment_needs_a_sink(run_drovar):
    r = run_drovar("run", "plan.py", env={"TRESSEL_DROVAR_CONTROL_URI": "/c"})
    assert r.returncode == 1
    assert r.stderr == "error: --control-uri requires --sink DIR for the durable result journal\n"
