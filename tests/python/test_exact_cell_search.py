"""The exact pair search the triclinic referees use (cellsearch.py) gives MDAnalysis's brute force:
every pair of a skewed cell at its shortest image, where the grid search misses some."""

from __future__ import annotations

import numpy as np
import pytest

from cellsearch import hbond_count, pair_vectors, self_pair_distances

distances = pytest.importorskip("MDAnalysis.lib.distances")


@pytest.mark.parametrize("dims", [[50.0, 50.0, 50.0, 60.0, 60.0, 90.0],    # rhombic dodecahedron
                                  [40.0, 40.0, 40.0, 70.53, 109.47, 70.53],  # truncated octahedron
                                  [30.0, 30.0, 60.0, 90.0, 90.0, 120.0],     # hexagonal
                                  [30.0, 30.0, 30.0, 90.0, 90.0, 90.0]])
def test_every_pair_at_its_shortest_image_as_the_brute_force_finds_it(dims):
    rng = np.random.default_rng(7)
    x = (rng.random((2500, 3)) * 3.0 - 1.0) * 30.0  # inside and outside the cell
    pairs, dist = self_pair_distances(x, 6.0, np.array(dims))
    want, want_dist = distances.self_capped_distance(x.astype(np.float32), 6.0, box=np.array(dims, np.float32),
                                                     method="bruteforce")
    want = np.sort(want, axis=1)
    order = np.lexsort((want[:, 1], want[:, 0]))
    assert len(pairs) > 1000
    np.testing.assert_array_equal(pairs, want[order])
    np.testing.assert_allclose(dist, want_dist[order], atol=1e-3)


def test_vectors_reach_the_shortest_image_and_hydrogen_bonds_count_their_angle():
    dims = np.array([20.0, 20.0, 20.0, 60.0, 60.0, 90.0])
    # A donor at the origin with its hydrogen 1 Å along x, acceptors 2.9 Å along x across the cell's
    # face (at x = 20 - 2.9 + 20 of the next image) and 2.9 Å along y (a right angle at the hydrogen).
    x = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [-2.9 + 20.0, 0.0, 0.0], [0.0, 2.9, 0.0]])
    pairs, vectors = pair_vectors(x[:1], x[2:], 3.0, dims)
    assert pairs.tolist() == [[0, 0], [0, 1]]
    np.testing.assert_allclose(vectors, [[-2.9, 0.0, 0.0], [0.0, 2.9, 0.0]], atol=1e-9)
    assert hbond_count(x, [0], [1], [2, 3], 3.0, 150.0, dims) == 0   # the one behind the donor is at 0°
    x[2] = [2.9 - 20.0, 0.0, 0.0]
    assert hbond_count(x, [0], [1], [2, 3], 3.0, 150.0, dims) == 1   # straight through the hydrogen
