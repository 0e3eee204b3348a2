# The process family of the plan emitter and the plan host, put in front of
# each of them when drovar is built: user code may start processes of every
# kind, and none may outlive the process that runs that code.
import _signal, os, time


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


def _die_of(signum):
    # Ends this process by `signum`, so that whoever waits for it sees why.
    try:
        _signal.signal(signum, _signal.SIG_DFL)
    except (OSError, ValueError):  # SIGKILL and SIGSTOP take no handler anyway
        pass
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


def _end_by_signal(signum, frame):
    _end_descendants()
    _die_of(signum)


def _prctl():
    # One libc call without importing ctypes: its C core is enough, at a
    # fraction of the start-up cost.
    import _ctypes

    class _Int(_ctypes._SimpleCData):
        _type_ = "i"

    class _Prctl(_ctypes.CFuncPtr):
        _flags_ = _ctypes.FUNCFLAG_CDECL
        _restype_ = _Int

    return _Prctl(_ctypes.dlsym(_ctypes.dlopen(None, 0), "prctl"))
