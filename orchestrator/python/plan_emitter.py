# Process hygiene first: nothing the plan starts may outlive this process.
import _signal, atexit, os, time


def _descendants():
    # Every live process below this one, found through /proc: a process that
    # called setsid() has left our process group but not our family tree.
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/" + name + "/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after
        # its closing parenthesis are state, then parent pid.
        fields = stat[stat.rfind(b")") + 2:].split()
        if len(fields) > 1 and fields[0] != b"Z":
            parents.setdefault(int(fields[1]), []).append(int(name))
    found, todo = [], [os.getpid()]
    while todo:
        for pid in parents.get(todo.pop(), ()):
            found.append(pid)
            todo.append(pid)
    return found


def _end_descendants():
    # Processes that user code started (Popen, `cmd &`, double-forked daemons)
    # must not outlive this process. Kill them in rounds, since one may fork while
    # the round runs, and reap what became ours as the subreaper.
    for _ in range(200):
        pids = _descendants()
        for pid in pids:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break
        if not pids:
            return
        time.sleep(0.005)


def _end_by_signal(signum, frame):
    _end_descendants()
    # Die of the same signal, so that whoever waits for this process sees why.
    _signal.signal(signum, _signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _own_descendants():
    # plan() is user code. This process adopts every orphan of that code
    # (child subreaper), and it hears of drovar's death (death signal) or of
    # being told to end (SIGTERM, SIGHUP) through a handler that takes all
    # those processes with it; a normal exit takes them too. ctypes itself is not
    # imported: its C core is enough for one call, at a fraction of the cost.
    parent = os.getppid()
    for signum in (_signal.SIGTERM, _signal.SIGHUP):
        _signal.signal(signum, _end_by_signal)
    try:
        import _ctypes

        class _Int(_ctypes._SimpleCData):
            _type_ = "i"

        class _Prctl(_ctypes.CFuncPtr):
            _flags_ = _ctypes.FUNCFLAG_CDECL
            _restype_ = _Int

        prctl = _Prctl(_ctypes.dlsym(_ctypes.dlopen(None, 0), "prctl"))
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
