# The tressel_drovar module as the plan sees it while its tasks are listed.
# Worker slots install their own module with the slot's context before they
# import the plan; this one only lets `import tressel_drovar` at the top of a
# plan work when the plan is first evaluated to list its tasks, where no
# worker exists yet.
import os


def context():
    labels = [p.strip() for p in os.environ.get("TRESSEL_DROVAR_WORKER_LABELS", "").split(",")]
    return {
        "device": "cpu",
        "job_id": os.environ.get("TRESSEL_DROVAR_JOB_ID", "local"),
        "labels": [p for p in labels if p],
        "local_rank": 0,
        "output_dir": os.environ.get("TRESSEL_DROVAR_OUTPUT_DIR"),
        "rank": 0,
        "worker_id": None,
    }
