"""drovar run --progress: the live line under a pseudo-terminal, and plain lines
without one."""

import fcntl
import os
import pty
import re
import select
import subprocess
import termios
import time

from conftest import clean_env, result_lines, write_plan

# Tasks that wait for a file, so a test decides when the run may end.
GATED_PLAN = """
    import os, time
    HERE = os.path.dirname(os.path.abspath(__file__))
    def plan():
        return [{"id": f"t{i}", "i": i} for i in range(6)]
    def execute(item):
        if item["i"] >= 2:
            deadline = time.time() + 120
            while not os.path.exists(os.path.join(HERE, "release")) and time.time() < deadline:
                time.sleep(0.05)
        if item["i"] == 4:
            raise ValueError("four")
        return item["i"]
"""


def render(screen_bytes):
    """What a terminal shows after these bytes: carriage return, erase to end of
    line and line feed are the only controls the progress line may use."""
    lines, col = [""], 0
    text = screen_bytes.decode("utf-8", errors="replace")
    i = 0
    while i < len(text):
        if text.startswith("\x1b[K", i):
            lines[-1] = lines[-1][:col]
            i += 3
            continue
        ch = text[i]
        assert ch != "\x1b", f"unexpected escape sequence: {text[i:i + 8]!r}"
        if ch == "\r":
            col = 0
        elif ch == "\n":
            lines.append("")
            col = 0
        else:
            line = lines[-1]
            lines[-1] = line[:col] + ch + line[col + 1:]
            col += 1
        i += 1
    return lines


class PtyRun:
    """drovar with standard error on a pseudo-terminal (its controlling
    terminal, so ^C typed there interrupts it) and standard output on a pipe."""

    def __init__(self, drovar_bin, args, cwd, env=None):
        self.master, slave = pty.openpty()
        # Wide enough that no line is cut in the assertions below.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, b"\x00\x00\xf4\x01\x00\x00\x00\x00")

        def take_terminal():
            fcntl.ioctl(2, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            [str(drovar_bin), *map(str, args)], cwd=cwd, env=clean_env(env),
            stdin=slave, stdout=subprocess.PIPE, stderr=slave,
            start_new_session=True, preexec_fn=take_terminal,
        )
        os.close(slave)
        self.screen = b""

    def read_until(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        while not predicate(self.screen):
            left = deadline - time.monotonic()
            assert left > 0, f"timed out; screen so far: {self.screen[-2000:]!r}"
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # the terminal closed: the process is gone
                    chunk = b""
                if not chunk:
                    assert predicate(self.screen), f"terminal closed: {self.screen[-2000:]!r}"
                    return
                self.screen += chunk

    def finish(self, timeout=60):
        stdout, _ = self.proc.communicate(timeout=timeout)
        try:
            self.read_until(lambda s: False, timeout=0.5)
        except AssertionError:
            pass
        os.close(self.master)
        return self.proc.returncode, stdout.decode()


def test_progress_line_is_redrawn_in_place_and_its_final_state_stays(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, GATED_PLAN)
    run = PtyRun(drovar_bin, ["run", plan, "-w", "2", "--progress", "--observe"], tmp_path)
    # While the plan still has tasks to give, the total is a lower bound.
    run.read_until(lambda s: re.search(rb"\[progress\] 2 of \xe2\x89\xa5 4 done", s) is not None)
    (tmp_path / "release").touch()
    status, stdout = run.finish()
    assert status == 1  # one task failed

    screen = run.screen
    assert screen.count(b"\r\x1b[K[progress]") >= 3, "redrawn in place"
    shown = [line for line in render(screen) if line]
    # The final state stays, on a line of its own that ends with a line feed.
    assert screen.endswith(b"\n")
    assert re.fullmatch(r"\[progress\] 6 of 6 done · ok 5 · failed 1 · cancelled 0 · "
                        r"in flight 0 · [\d.]+/s · took \d+s", shown[-1]), shown[-1]
    # [obs] lines and log lines never share a screen line with the progress line.
    for line in shown[:-1]:
        assert "[progress]" not in line, shown
    assert sum(line.startswith("[obs] finished") for line in shown) == 6
    # Standard output holds the results and nothing of the progress display.
    assert "[progress]" not in stdout
    assert len(result_lines(stdout)) == 0  # --observe makes results quiet by default


def test_ctrl_c_leaves_the_final_state_and_a_clean_terminal(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, GATED_PLAN)
    run = PtyRun(drovar_bin, ["run", plan, "-w", "2", "--progress"], tmp_path)
    run.read_until(lambda s: b"2 of \xe2\x89\xa5 4 done" in s and b"in flight 2" in s)
    os.write(run.master, b"\x03")  # Ctrl-C typed on the terminal
    status, stdout = run.finish()
    assert status == 1
    shown = [line for line in render(run.screen) if line]
    assert run.screen.endswith(b"\n")
    # The final state stays on screen whole; the interrupt's log lines may follow it.
    progress = [line for line in shown if "[progress]" in line]
    assert len(progress) == 1, shown
    assert re.fullmatch(r"\[progress\] 4 done, plan stopped early · ok 2 · failed 0 · cancelled 2 · "
                        r"in flight 0 · [\d.]+/s · took \d+s", progress[0]), shown
    assert not any("^C" in line for line in shown), shown
    results = result_lines(stdout)
    assert sorted(r["task_id"] for r in results if r["cancelled"]) == ["t2", "t3"]


def test_without_a_terminal_plain_lines_come_every_few_seconds(drovar_bin, tmp_path):
    plan = write_plan(tmp_path, GATED_PLAN)
    proc = subprocess.Popen(
        [str(drovar_bin), "run", str(plan), "-w", "2", "--progress"], cwd=tmp_path,
        env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        # The first periodic line comes while the gated tasks wait.
        first = b""
        deadline = time.monotonic() + 60
        while b"[progress]" not in first:
            assert time.monotonic() < deadline, "no plain progress line"
            line = proc.stderr.readline()
            assert line, "stderr closed before a progress line"
            first = line
        (tmp_path / "release").touch()
        stdout, rest = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert re.match(rb"\[progress\] 2 of (\xe2\x89\xa5 )?4 done", first), first
    err = first + rest
    assert b"\r" not in err and b"\x1b" not in err
    assert b"[obs]" not in err, "the progress line alone does not turn on observation"
    progress = [l for l in err.decode().splitlines() if l.startswith("[progress]")]
    assert progress[-1].startswith("[progress] 6 of 6 done · ok 5 · failed 1 · cancelled 0")
    assert len(result_lines(stdout.decode())) == 6
    assert proc.returncode == 1
