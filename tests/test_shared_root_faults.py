"""The fault loop's short form: three drivers on one PostgreSQL control root
through a few rounds of kills, pauses and server restarts, then every task
committed once, written to one sink once, and never run after its commit."""

import os
import random
import sys

import pytest

from conftest import REPO

sys.path.insert(0, str(REPO / "bench"))
import shared_root_faults  # noqa: E402


def test_kills_pauses_and_server_restarts_leave_each_task_committed_and_written_once(drovar_bin):
    if os.environ.get("DROVAR_TEST_SKIP_POSTGRES") == "1":
        pytest.skip("DROVAR_TEST_SKIP_POSTGRES=1")
    # A new history each time; the seed in the output replays its faults
    # (their timing against the drivers' own varies).
    seed = random.randrange(1 << 32)
    faults = shared_root_faults.run(rounds=3, tasks=120, seed=seed, bin_dir=drovar_bin.parent)
    assert faults == [], f"seed {seed}: " + "; ".join(faults)
