"""Per-slot set-up, the worker context and the plan's own arguments.

Run it with:  drovar run examples/context_and_setup.py -w 2 --per-worker 2 -- --scale 3

Each worker slot imports this file once in its own Python process, calls
setup_worker(context) once, then calls execute(item) for every task it is given.
"""
import argparse
import os

import tressel_drovar  # provided by drovar inside every slot

parser = argparse.ArgumentParser()
parser.add_argument("--scale", type=int, default=1)
args = parser.parse_args()

MODEL = None


def setup_worker(context):
    # Load something expensive once per slot (a model, a client, a dataset).
    global MODEL
    MODEL = {"loaded_by": context["worker_id"], "pid": os.getpid()}


def teardown_worker():
    # Runs when the slot shuts down at the end of the run.
    pass


def plan():
    return [{"id": f"square-{n}", "n": n} for n in range(8)]


def execute(item):
    ctx = tressel_drovar.context()
    return {
        "value": item["n"] ** 2 * args.scale,
        "worker": ctx["worker_id"],
        "job": ctx["job_id"],
        "model_loaded_by": MODEL["loaded_by"],
        "metrics": {"n": item["n"]},  # numeric metrics are summed up in --results summary
    }
