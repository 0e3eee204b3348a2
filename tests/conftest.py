"""Shared fixtures for the end-to-end tests: they drive the built binaries."""

import json
import os
import pathlib
import random
import socket
import subprocess
import textwrap
import time
import uuid

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
BIN_DIR = pathlib.Path(os.environ.get("DROVAR_BIN_DIR", REPO / "build" / "bin"))
PYTHON = os.environ.get("DROVAR_TEST_PYTHON", "/usr/bin/python3")

# Variables drovar reads; cleared so the developer's own shell cannot change a test.
_DROVAR_ENV_PREFIXES = ("TRESSEL_",)
_DROVAR_ENV_NAMES = {"RANK", "WORLD_SIZE", "LOCAL_RANK", "MASTER_ADDR", "MASTER_PORT", "PYTHONPATH"}


@pytest.fixture(scope="session")
def bin_dir():
    return BIN_DIR


@pytest.fixture(scope="session")
def python_bin():
    return PYTHON


def built(bin_dir, name):
    path = bin_dir / name
    if not path.exists():
        pytest.fail(f"{name} is not built at {path}")
    return path


@pytest.fixture(scope="session")
def drovar_bin(bin_dir):
    return built(bin_dir, "drovar")


@pytest.fixture(scope="session")
def wardel_bin(bin_dir):
    return built(bin_dir, "wardel")


def clean_env(extra=None):
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith(_DROVAR_ENV_PREFIXES) and k not in _DROVAR_ENV_NAMES
    }
    env["TRESSEL_PYTHON"] = PYTHON
    env.update(extra or {})
    return env


@pytest.fixture
def run_drovar(drovar_bin, tmp_path):
    """Runs drovar with a clean environment in a fresh directory."""

    def run(*args, env=None, cwd=None, timeout=60):
        return subprocess.run(
            [str(drovar_bin), *map(str, args)],
            cwd=cwd or tmp_path,
            env=clean_env(env),
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    return run


def write_plan(tmp_path, body, name="plan.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(body))
    return path


def result_lines(stdout):
    return [json.loads(line) for line in stdout.splitlines() if line.strip()]


def wait_for(predicate, what, timeout=60, alive=()):
    """Polls `predicate` until it holds. Fails naming `what` once `timeout`
    seconds have passed, or at once when a process in `alive` has exited, so
    that a crash is reported as itself and not as a timeout."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        for proc in alive:
            assert proc.poll() is None, f"exited while waiting for {what}: {proc.communicate()}"
        time.sleep(0.05)


def processes_with_marker(marker):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            env = (entry / "environ").read_bytes()
        except OSError:
            continue
        if f"DROVAR_TEST_MARK={marker}".encode() in env.split(b"\0"):
            found.append(int(entry.name))
    return found


def unused_port():
    """A port nothing listens on, for a test to listen on or to be refused by.
    It lies below the kernel's range for ports picked on bind(("...", 0)), so
    a listener started meanwhile (a gateway's own) is never given it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    below = range(10000, first_ephemeral)
    for port in random.sample(below, min(200, len(below))):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    # A machine whose ephemeral range starts low: any free port will do.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- a PostgreSQL server for the tests of a shared control root ----

PG_SCRIPT = REPO / "scripts" / "pg-test-server"
# The directory of the server this session started; none when one was given.
# One server serves every test file of the session.
pg_server_dirs = []
PSQL = "/usr/lib/postgresql/15/bin/psql"


@pytest.fixture(scope="session")
def postgres(tmp_path_factory):
    """The server's superuser URI. Without PostgreSQL these tests fail, unless
    DROVAR_TEST_SKIP_POSTGRES=1 says to skip them."""
    given = os.environ.get("DROVAR_TEST_POSTGRES_URI")
    if given:
        yield given
        return
    if os.environ.get("DROVAR_TEST_SKIP_POSTGRES") == "1":
        pytest.skip("DROVAR_TEST_SKIP_POSTGRES=1")
    directory = tmp_path_factory.mktemp("postgres")
    pg_server_dirs.append(directory)
    started = subprocess.run([str(PG_SCRIPT), "start", str(directory)], capture_output=True,
                             text=True, timeout=180)
    if started.returncode != 0:
        pytest.fail("cannot start a PostgreSQL test server (set DROVAR_TEST_SKIP_POSTGRES=1 to "
                    "skip): " + started.stderr)
    try:
        yield started.stdout.strip()
    finally:
        subprocess.run([str(PG_SCRIPT), "stop", str(directory)], timeout=120)


def psql(uri, sql):
    done = subprocess.run([PSQL, uri, "-XAtqc", sql], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.fixture
def root(postgres):
    """A control root of its own: a fresh schema on the server."""
    schema = "e" + uuid.uuid4().hex[:12]
    psql(postgres, f"CREATE SCHEMA {schema}")
    return f"{postgres}?options=-csearch_path%3D{schema}"
