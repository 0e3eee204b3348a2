# Long-lived host of one worker slot: imports the plan once, runs setup_worker
# once, then answers one request line with one reply line until shutdown.
# asyncio is imported when an execute() first returns a coroutine: its import
# (with inspect's) costs more than the rest of the host's start-up, and the
# first task of every slot waits for that start.
import copy, importlib.util, json, math, os, sys, traceback, types
from pathlib import Path

# Requests arrive on stdin and replies leave on stdout. User code prints at
# import time and inside execute(); if that reached the reply channel, one
# task's output could be read as another's reply. So the channel is moved to
# private descriptors and the standard ones point elsewhere: stdout at stderr,
# stdin at /dev/null.
_requests = os.fdopen(os.dup(0), "r", encoding="utf-8", errors="replace")
_replies = os.fdopen(os.dup(1), "w", encoding="utf-8")
os.dup2(2, 1)
_null = os.open(os.devnull, os.O_RDONLY)
os.dup2(_null, 0)
os.close(_null)


def _die_with_parent():
    # The host runs user code for as long as its slot lives; if drovar is
    # killed outright nothing else would stop an execute() in progress.
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, 9, 0, 0, 0)  # PR_SET_PDEATHSIG, SIGKILL
    except Exception:
        return
    if os.getppid() == 1:  # the parent died before the request took effect
        os._exit(1)


_die_with_parent()
_modules = {}


def _clean(value):
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, dict):
        return {(k if isinstance(k, (str, int, float, bool)) or k is None else str(k)): _clean(v)
                for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    return value


def _dumps(obj):
    # Values JSON cannot hold travel as their Python string form.
    try:
        return json.dumps(obj, allow_nan=False, default=str)
    except (TypeError, ValueError):
        return json.dumps(_clean(obj), allow_nan=False, default=str)


def _install_context(context):
    frozen = json.dumps(context if context is not None else {})
    mod = types.ModuleType("tressel_drovar")
    mod.context = lambda: copy.deepcopy(json.loads(frozen))
    sys.modules["tressel_drovar"] = mod


def _load(script, argv, context):
    path = Path(script).resolve()
    mod = _modules.get(path)
    if mod is not None:
        return mod
    _install_context(context)
    # So argparse in the plan sees the same argv as `python plan.py --foo bar`.
    sys.argv = [str(path), *argv]
    spec = importlib.util.spec_from_file_location("user_plan_exec", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    _modules[path] = mod
    if hasattr(mod, "setup_worker"):
        if not callable(mod.setup_worker):
            raise TypeError("setup_worker must be callable")
        mod.setup_worker(sys.modules["tressel_drovar"].context())
    return mod


def _run_plan(req):
    script = req.get("script")
    if not script:
        raise ValueError("run_plan requires script= path to plan.py")
    mod = _load(script, list(req.get("argv") or []), req.get("context"))
    if not hasattr(mod, "execute"):
        raise AttributeError(f"{script} must define execute(item) — same object plan() yields")
    if not callable(mod.execute):
        raise TypeError("execute must be callable")
    task = req.get("task") or {}
    item = dict(task.get("args") or {})
    if task.get("id") is not None:
        item["id"] = task["id"]
    value = mod.execute(item)
    if isinstance(value, types.CoroutineType):
        import asyncio
        value = asyncio.run(value)
    return {"ok": True, "value": value}


def _shutdown():
    for mod in _modules.values():
        if hasattr(mod, "teardown_worker"):
            if not callable(mod.teardown_worker):
                raise TypeError("teardown_worker must be callable")
            mod.teardown_worker()
    return {"ok": True, "value": "bye"}


def main():
    for line in _requests:
        line = line.strip()
        if not line:
            continue
        req_id = None
        stop = False
        try:
            req = json.loads(line)
            req_id = req.get("id")
            cmd = req.get("cmd")
            if cmd == "run_plan":
                reply = _run_plan(req)
            elif cmd == "shutdown":
                stop = True
                reply = _shutdown()
            else:
                raise ValueError(f"unknown cmd: {cmd!r}")
        except BaseException as exc:  # noqa: BLE001 - every failure becomes a reply
            if isinstance(exc, KeyboardInterrupt):
                raise
            reply = {"ok": False, "error": str(exc), "traceback": traceback.format_exc()}
        reply["id"] = req_id
        _replies.write(_dumps(reply) + "\n")
        _replies.flush()
        if stop:
            break


main()
