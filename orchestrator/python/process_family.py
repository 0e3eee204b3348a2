# The process family of the plan emitter and the plan host, put in front of
# each of them when drovar is built: user code may start processes of every
# kind, and none may outlive the process that runs that code.
import _signal, os, time


def _state_and_parent(pid):
    # (state, parent pid) from /proc/PID/stat, None when the process is gone.
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses; the fields after its
    # closing parenthesis are state, then parent pid.
    fields = stat[stat.rfind(b")") + 2:].split()
    return (fields[0], int(fields[1])) if len(fields) > 1 else None


def _children(pid):
    # The children of every thread of `pid` (a thread's fork is listed under
    # that thread), zombies left out; None when this kernel keeps no such
    # lists.
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []
    found = []
    for tid in threads:
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid), "rb") as f:
                found.extend(int(p) for p in f.read().split())
        except FileNotFoundError:
            if not os.path.exists("/proc/self/task/%d/children" % os.getpid()):
                return None
        except OSError:
            continue  # the thread ended meanwhile
    return [p for p in found if (_state_and_parent(p) or (b"Z",))[0] != b"Z"]


def _descendants_by_scan():
    # Every live process below this one, through every entry of /proc.
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            entry = _state_and_parent(int(name))
            if entry is not None and entry[0] != b"Z":
                parents.setdefault(entry[1], []).append(int(name))
    found, todo = [], [os.getpid()]
    while todo:
        for pid in parents.get(todo.pop(), ()):
            found.append(pid)
            todo.append(pid)
    return found


def _descendants():
    # Every live process below this one: a process that called setsid() has
    # left our process group but not our family tree. Walked down the
    # kernel's lists of children, which costs a read per descendant, where a
    # scan of /proc costs one per process of the machine (hundreds, with a
    # plan host per slot, for every host that ends).
    found, todo = set(), [os.getpid()]
    while todo:
        children = _children(todo.pop())
        if children is None:
            return _descendants_by_scan()
        # A pid reused while the walk runs must not lead it in circles.
        children = [p for p in children if p not in found]
        found.update(children)
        todo.extend(children)
    return list(found)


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
