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


# Known fault, kept visible: after a store outage longer than a lease, a
# driver whose commit got no answer exits; the drivers that recover its ended
# Attempt commit the same result and are answered "already committed", which
# each takes as its own, so one committed result can reach two or three sinks
# (one commit in the store, one execution). The answer does not say who
# committed; telling the two apart needs the committer's sink in the commit.
@pytest.mark.xfail(strict=False, reason="one committed result can reach two sinks after an outage")
def test_kills_pauses_and_server_restarts_leave_each_task_committed_and_written_once(drovar_bin):
    if os.environ.get("DROVAR_TEST_SKIP_POSTGRES") == "1":
        pytest.skip("DROVAR_TEST_SKIP_POSTGRES=1")
    # A new history each time; the seed in the output replays its faults
    # (their timing against the drivers' own varies).
    seed = random.randrange(1 << 32)
    faults = shared_root_faults.run(rounds=3, tasks=120, seed=seed, bin_dir=drovar_bin.parent)
    assert faults == [], f"seed {seed}: " + "; ".join(faults)
