"""A plan where some tasks fail: drovar keeps going and reports each failure.

Run it with:  drovar run examples/failing_tasks.py --results summary

The exit status is 1 because at least one task failed; the failed results are
printed on standard error after the summary line.
"""


def plan():
    for i in range(6):
        yield {"id": i, "divisor": i % 3}


def execute(item):
    # Tasks with divisor 0 raise ZeroDivisionError; the result carries the
    # Python traceback in "traceback" and error_kind "execute".
    return {"ratio": 10 / item["divisor"]}
