"""The smallest useful plan: three greetings, one task each.

Run it with:  drovar run examples/hello.py -w 2 -- --greeting hello
"""
import argparse

parser = argparse.ArgumentParser()
parser.add_argument("--greeting", default="hello")
args = parser.parse_args()


def plan():
    # A generator works: items are streamed to the driver as they are yielded.
    for name in ["ada", "grace", "linus"]:
        yield {"id": name, "name": name}


def execute(item):
    # `item` is the task's args: here {"name": ...}.
    return {"message": f"{args.greeting}, {item['name']}!"}
