"""Hydrogen-bond counts through the acceptor cells against every donor-acceptor pair counted in numpy:
a compact cluster far from a few outliers (many empty cells), acceptors that are also donors, and an
acceptor whose position is not finite."""

import numpy as np
import pytest

quor_py = pytest.importorskip("quor_py")


def brute_counts(frames, donors, acceptors, cutoff):
    out = []
    for x in frames.astype(np.float64):
        d = x[donors][:, None, :] - x[acceptors][None, :, :]
        close = np.einsum("ijk,ijk->ij", d, d) <= cutoff * cutoff
        close &= np.asarray(donors)[:, None] != np.asarray(acceptors)[None, :]
        out.append(int(close.sum()))
    return out


@pytest.mark.parametrize("cutoff", [2.5, 3.5])
def test_counts_match_every_pair(cutoff):
    rng = np.random.default_rng(3)
    n, frames = 400, 4
    x = rng.normal(scale=6.0, size=(frames, n, 3)).astype(np.float32)
    x[:, :3] += np.float32(300.0)  # outliers stretch the box: most cells stay empty
    x[2, 18] = np.nan  # a donor and acceptor whose position is not finite bonds with nothing
    donors = list(range(0, n, 2))
    acceptors = list(range(0, n, 3))  # every sixth atom is both
    system = quor_py.PySystem.from_arrays({"name": ["X"] * n, "resid": list(range(1, n + 1))})
    traj = quor_py.PyTrajectory.from_numpy(x)
    plan = quor_py.PyHbondPlan(system.select_indices(donors), system.select_indices(acceptors), cutoff)
    _, counts = plan.run(traj, system)
    expected = brute_counts(x, donors, acceptors, cutoff)
    assert sum(expected) > 100
    assert counts[:, 0].astype(int).tolist() == expected
