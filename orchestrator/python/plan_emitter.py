# Process hygiene first: nothing the plan starts may outlive this process.
# (_end_descendants, _end_by_signal and _prctl come from process_family.py,
# which is put in front of this file.)
import atexit


def _own_descendants():
    # plan() is user code. This process adopts every orphan of that code
    # (child subreaper), and it hears of drovar's death (death signal) or of
    # being told to end (SIGTERM, SIGHUP) through a handler that takes all
    # those processes with it; a normal exit takes them too.
    parent = os.getppid()
    for signum in (_signal.SIGTERM, _signal.SIGHUP):
        _signal.signal(signum, _end_by_signal)
    try:
        prctl = _prctl()
        prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
        prctl(1, _signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
    except Exception:
        pass
    if parent == 1 or os.getppid() != parent:  # drovar died before the request took effect
        os._exit(1)


_own_descendants()
atexit.register(_end_descendants)


import asyncio, inspect, json, sys

# The task channel is a private duplicate of the standard output drovar gave
# this process, and nothing else writes to it. The plan prints while it loads
# models and data; processes it starts and C extensions write to descriptor 1
# directly. All of that goes to standard error, where drovar shows it, so a
# print can never become a task or stop the run. (os.dup makes descriptors
# that child processes do not inherit.)
_channel = os.fdopen(os.dup(1), "w", encoding="utf-8")
os.dup2(2, 1)
sys.stdout.reconfigure(line_buffering=True)
# Only this process emits: a child forked by plan code that comes back here
# ends at once, without a word on the channel.
_EMITTER_PID = os.getpid()

from pathlib import Path
path = Path(sys.argv[1]).resolve()
user_args = sys.argv[2:]
# So argparse in task.py sees the same argv as `python task.py --foo bar`
sys.argv = [str(path), *user_args]
import importlib.util
spec = importlib.util.spec_from_file_location("user_plan", path)
mod = importlib.util.module_from_spec(spec)
# Registered under its name, as an import would: pickle finds plan-defined
# functions and classes through sys.modules.
sys.modules["user_plan"] = mod
spec.loader.exec_module(mod)
if os.getpid() != _EMITTER_PID:  # the plan forked while it was imported
    os._exit(0)

def _dump(item):
    if os.getpid() != _EMITTER_PID:
        os._exit(0)
    if hasattr(item, "to_dict"):
        item = item.to_dict()
    _channel.write(json.dumps(item, ensure_ascii=False) + "\n")
    _channel.flush()

async def _emit():
    if hasattr(mod, "plan"):
        out = mod.plan()
        if inspect.iscoroutine(out):
            out = await out
        if hasattr(out, "__aiter__"):
            async for item in out:
                _dump(item)
            return
        for item in out:
            _dump(item)
        return
    if hasattr(mod, "PLAN"):
        for item in mod.PLAN:
            _dump(item)
        return
    raise SystemExit("plan script must define plan() or PLAN")

asyncio.run(_emit())
if os.getpid() != _EMITTER_PID:
    os._exit(0)
