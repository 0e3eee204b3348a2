# Long-lived host of one worker slot: imports the plan once, runs setup_worker
# once, then answers one request line with one reply line until shutdown.
# Every slot starts one, and the first task of each waits for that start: so
# what only some runs need is imported when it is first needed (asyncio when
# an execute() first returns a coroutine, traceback when something first
# fails), and nothing is imported that the interpreter's own start has not
# loaded already where that will do. (_end_descendants, _die_of,
# _end_by_signal and _prctl come from process_family.py, _loads and
# _fast_dumps from host_json.py, which are put in front of this file.)
import _signal, math, os, sys, types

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


def _split_off_keeper():
    # User code runs for as long as the slot lives and may start processes of
    # every kind: children, `cmd &` through a shell, daemons in a session of
    # their own. This process stays behind as their keeper and the host
    # proper is its child. As child subreaper the keeper adopts every orphan
    # of user code and reaps it when it ends (so none piles up as a zombie);
    # when the host ends, when drovar dies (death signal) or when it is told
    # to (SIGTERM, SIGHUP), it ends them all and then itself, by the host's
    # exit status or the signal. User code cannot undo any of it: it never
    # runs in the keeper.
    drovar = os.getppid()
    for signum in (_signal.SIGTERM, _signal.SIGHUP):
        _signal.signal(signum, _end_by_signal)
    try:
        prctl = _prctl()
        prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
        prctl(1, _signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG
    except Exception:
        prctl = None
    if drovar == 1 or os.getppid() != drovar:  # drovar died before the request took effect
        os._exit(1)
    keeper = os.getpid()
    host = os.fork()
    if host == 0:
        for signum in (_signal.SIGTERM, _signal.SIGHUP):
            _signal.signal(signum, _signal.SIG_DFL)
        if prctl is not None:
            prctl(1, 9, 0, 0, 0)  # PR_SET_PDEATHSIG, SIGKILL: the host goes with its keeper
        if os.getppid() != keeper:
            os._exit(1)
        return
    # The request and reply channel is the host's alone: drovar must see the
    # end of the replies when the host ends.
    _requests.close()
    _replies.close()
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == host:
            break
    _end_descendants()
    if os.WIFSIGNALED(status):
        _die_of(os.WTERMSIG(status))
    os._exit(os.waitstatus_to_exitcode(status))


_split_off_keeper()
# Only this process answers requests. execute() may fork, and a child that
# returns (or raises) into the loop below must not answer in the host's name.
_HOST_PID = os.getpid()
# Where the plan can be imported again by name: processes the plan starts
# (multiprocessing's spawn and forkserver workers) unpickle plan-defined
# functions by importing the module that defines them.
_MODULE_DIR = sys.argv[1] if len(sys.argv) > 1 else None
_PLAN_MODULE = "user_plan_exec"
_modules = {}


def _leave_forked_child(exc):
    # A child forked by user code came back into the host's loop. It ends here
    # and now: no reply, no atexit handlers, no flushing of buffers it shares
    # with the host. A traceback goes to stderr as Python would show it.
    code = 0
    if isinstance(exc, SystemExit):
        code = exc.code if isinstance(exc.code, int) else (0 if exc.code is None else 1)
    elif exc is not None:
        code = 1
        try:
            os.write(2, _format_traceback(exc).encode("utf-8", "replace"))
        except BaseException:  # noqa: BLE001
            pass
    os._exit(code & 0xFF)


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
        return _fast_dumps(obj, allow_nan=False)
    except (TypeError, ValueError) as exc:
        if "Circular reference" in str(exc):
            raise
        return _fast_dumps(_clean(obj), allow_nan=False)


def _install_context(context):
    frozen = _fast_dumps(context if context is not None else {})
    mod = types.ModuleType("tressel_drovar")
    # Each call decodes afresh: a caller that changes its copy changes no other.
    mod.context = lambda: _loads(frozen)
    sys.modules["tressel_drovar"] = mod
    return frozen


def _write_module(name, text):
    path = os.path.join(_MODULE_DIR, name + ".py")
    tmp = path + ".%d.tmp" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


_CONTEXT_MODULE = """\
# The worker context of the slot whose plan host started this process.
import json as _json
_FROZEN = %r
def context():
    return _json.loads(_FROZEN)
"""

_PLAN_SHIM = """\
# The run's plan, under the name the plan host imported it as.
import importlib.util as _util, sys as _sys
_spec = _util.spec_from_file_location(__name__, %r)
_mod = _util.module_from_spec(_spec)
_sys.modules[__name__] = _mod
_spec.loader.exec_module(_mod)
"""


def _make_importable(path, frozen_context):
    # The plan, and the tressel_drovar module it may import at its top, as
    # files a fresh interpreter finds on the host's sys.path (which spawned
    # workers inherit). The directory goes last, so it shadows nothing.
    if not _MODULE_DIR:
        return
    try:
        os.makedirs(_MODULE_DIR, mode=0o700, exist_ok=True)
        _write_module("tressel_drovar", _CONTEXT_MODULE % frozen_context)
        _write_module(_PLAN_MODULE, _PLAN_SHIM % path)
    except OSError:
        # Only processes that import the plan afresh need these files; the
        # plan itself runs without them, and such a process then fails with
        # an import error of its own.
        return
    if _MODULE_DIR not in sys.path:
        sys.path.append(_MODULE_DIR)


def _module_from_file(name, path):
    # importlib.util's two functions, taken from the import system the
    # interpreter started with: importing importlib.util (and contextlib,
    # collections and functools under it) would cost this start more than
    # everything else it imports.
    try:
        bootstrap = sys.modules["_frozen_importlib"]
        spec = sys.modules["_frozen_importlib_external"].spec_from_file_location(name, path)
        return spec, bootstrap.module_from_spec(spec)
    except (KeyError, AttributeError):
        import importlib.util
        spec = importlib.util.spec_from_file_location(name, path)
        return spec, importlib.util.module_from_spec(spec)


def _load(script, argv, context):
    path = os.path.realpath(script)
    mod = _modules.get(path)
    if mod is not None:
        return mod
    frozen = _install_context(context)
    # So argparse in the plan sees the same argv as `python plan.py --foo bar`.
    sys.argv = [path, *argv]
    _make_importable(path, frozen)
    spec, mod = _module_from_file(_PLAN_MODULE, path)
    # Registered under its name before it runs, as an import would: pickle
    # finds plan-defined functions and classes through sys.modules.
    sys.modules[_PLAN_MODULE] = mod
    try:
        spec.loader.exec_module(mod)
    except BaseException:
        sys.modules.pop(_PLAN_MODULE, None)
        raise
    if os.getpid() != _HOST_PID:  # the plan forked while it was imported
        _leave_forked_child(None)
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
    if os.getpid() != _HOST_PID:  # setup_worker forked
        _leave_forked_child(None)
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


# A reply travels on to the Run's output, which holds about a mebibyte; an
# error text longer than these keeps its head and tail around a marker.
_MAX_ERROR_CHARS = 8192
_MAX_TRACEBACK_CHARS = 24576


def _cut(text, limit):
    if len(text) <= limit:
        return text
    keep = limit // 2
    return "%s\n[... %d characters cut ...]\n%s" % (text[:keep], len(text) - 2 * keep, text[-keep:])


def _describe(exc):
    # str() runs user code (__str__) and may fail or be huge itself.
    try:
        text = str(exc)
    except BaseException:  # noqa: BLE001
        text = "<%s whose message could not be read>" % type(exc).__name__
    if not isinstance(exc, Exception):  # KeyboardInterrupt, SystemExit: say which
        text = type(exc).__name__ + (": " + text if text else "")
    return _cut(text, _MAX_ERROR_CHARS)


def _format_traceback(exc):
    try:
        import traceback
        text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
    except BaseException:  # noqa: BLE001
        try:
            import traceback
            frames = "".join(traceback.format_tb(exc.__traceback__))
        except BaseException:  # noqa: BLE001
            frames = ""
        text = "Traceback (most recent call last):\n%s%s\n" % (frames, type(exc).__name__)
    return _cut(text, _MAX_TRACEBACK_CHARS)


def _failure(exc):
    return {"ok": False, "error": _describe(exc), "traceback": _format_traceback(exc)}


def _encode(reply):
    try:
        return _dumps(reply)
    except RecursionError as exc:
        error = _failure(exc)
        error["error"] = "value is nested too deeply for JSON: " + error["error"]
    except BaseException as exc:  # noqa: BLE001 - a circular value, a failing __str__ ...
        error = _failure(exc)
        error["error"] = "value cannot be written as JSON: " + error["error"]
    error["id"] = reply.get("id")
    return _fast_dumps(error)


def _handle(line):
    req_id = cmd = None
    try:
        req = _loads(line)
        if not isinstance(req, dict):
            raise ValueError("request must be a JSON object")
        req_id = req.get("id")
        cmd = req.get("cmd")
        if cmd == "run_plan":
            reply = _run_plan(req)
        elif cmd == "shutdown":
            reply = _shutdown()
        else:
            raise ValueError(f"unknown cmd: {cmd!r}")
    except BaseException as exc:  # noqa: BLE001 - every failure becomes a reply
        if os.getpid() != _HOST_PID:
            _leave_forked_child(exc)
        # KeyboardInterrupt and SystemExit from user code are the task's
        # failure too: the host serves on.
        reply = _failure(exc)
    if os.getpid() != _HOST_PID:
        _leave_forked_child(None)
    reply["id"] = req_id
    return _encode(reply), cmd == "shutdown"


def main():
    for line in _requests:
        line = line.strip()
        if not line:
            continue
        try:
            text, stop = _handle(line)
        except BaseException:  # noqa: BLE001
            # Only an interrupt landing between the handler's own guards gets
            # here; one request still gets one reply.
            text, stop = ('{"ok": false, "error": "plan host failed to reply", '
                          '"traceback": "", "id": null}'), False
        _replies.write(text + "\n")
        _replies.flush()
        if stop:
            break


main()
