"""An exact search for the pairs of points within a cut-off in a periodic cell, for the tests that referee a
search of this module in a triclinic cell.

MDAnalysis's grid search (nsgrid, behind capped_distance, `around` and InterRDF) misses pairs in skewed
cells, so the tests hold the module to this search instead and keep MDAnalysis's figure beside it as a
note. Every image of the second set within two cell vectors of the first (125 images of points wrapped
into the cell) is searched with a k-d tree, and each pair takes the shortest of its images.
"""

from __future__ import annotations

import itertools

import numpy as np
from MDAnalysis.lib.mdamath import triclinic_vectors
from scipy.spatial import cKDTree


def _wrapped(x, cell):
    frac = x @ np.linalg.inv(cell)
    return (frac - np.floor(frac)) @ cell


def pair_vectors(a, b, cutoff, dimensions):
    """Every pair (i, j) of a[i] and b[j] within `cutoff` (inclusive) at the shortest of their periodic
    images in the cell of `dimensions` (lengths and angles, MDAnalysis's order), as an (n, 2) array sorted
    by i then j, with the vectors from a[i] to that image of b[j]. Without a cell, the plain vectors."""
    a, b = np.asarray(a, np.float64).reshape(-1, 3), np.asarray(b, np.float64).reshape(-1, 3)
    shifts = np.zeros((1, 3))
    if dimensions is not None:
        cell = triclinic_vectors(np.asarray(dimensions, np.float64)).astype(np.float64)
        a, b = _wrapped(a, cell), _wrapped(b, cell)
        shifts = np.array(list(itertools.product(range(-2, 3), repeat=3)), np.float64) @ cell
    near_a = cKDTree(a)
    found = [np.zeros((0, 4))]
    for k, s in enumerate(shifts):
        m = near_a.sparse_distance_matrix(cKDTree(b + s), cutoff, output_type="ndarray")
        found.append(np.stack([m["i"], m["j"], m["v"], np.full(len(m), k)], axis=1).astype(np.float64))
    found = np.concatenate(found)
    found = found[found[:, 2] <= cutoff]
    # The shortest image of each pair: sorted by pair, then distance, the first of each pair.
    found = found[np.lexsort((found[:, 2], found[:, 1], found[:, 0]))]
    first = np.ones(len(found), bool)
    first[1:] = (found[1:, 0] != found[:-1, 0]) | (found[1:, 1] != found[:-1, 1])
    found = found[first]
    pairs = found[:, :2].astype(np.int64)
    return pairs, b[pairs[:, 1]] + shifts[found[:, 3].astype(np.int64)] - a[pairs[:, 0]]


def pair_distances(a, b, cutoff, dimensions):
    """The pairs of pair_vectors and their distances."""
    pairs, vectors = pair_vectors(a, b, cutoff, dimensions)
    return pairs, np.linalg.norm(vectors, axis=1)


def self_pair_distances(a, cutoff, dimensions):
    """The pairs (i, j), i < j, of the points `a` within `cutoff` at their shortest image, and those distances."""
    pairs, dist = pair_distances(a, a, cutoff, dimensions)
    keep = pairs[:, 0] < pairs[:, 1]
    return pairs[keep], dist[keep]


def within(a, b, cutoff, dimensions):
    """The indices of the points `a` within `cutoff` of any point of `b` at the shortest image (the atoms
    MDAnalysis's `around` selects, when `a` holds the candidates and `b` the group)."""
    pairs, _ = pair_distances(a, b, cutoff, dimensions)
    return np.unique(pairs[:, 0])


def rdf_counts(a, b, nbins, r_max, dimensions, exclude_same=False):
    """The pairs of a and b in each of `nbins` bins of [0, r_max) at their shortest image (a point's pair
    with itself left out where `exclude_same`), as InterRDF's `count` is of one frame."""
    pairs, dist = pair_distances(a, b, r_max, dimensions)
    if exclude_same:
        dist = dist[pairs[:, 0] != pairs[:, 1]]
    return np.histogram(dist, bins=nbins, range=(0.0, r_max))[0]


def _bond_vectors(x, d, h, dimensions):
    """The vectors from x[d] to the shortest image of x[h], for bonds much shorter than the cell."""
    v = x[h] - x[d]
    if dimensions is None:
        return v
    cell = triclinic_vectors(np.asarray(dimensions, np.float64)).astype(np.float64)
    frac = v @ np.linalg.inv(cell)
    v = (frac - np.round(frac)) @ cell
    images = np.array(list(itertools.product((-1, 0, 1), repeat=3)), np.float64) @ cell
    all_images = v[:, None, :] + images[None, :, :]
    return all_images[np.arange(len(v)), np.argmin(np.linalg.norm(all_images, axis=2), axis=1)]


def hbond_count(x, donors, hydrogens, acceptors, d_a_cutoff, angle_cutoff, dimensions):
    """The donor-hydrogen-acceptor triples of HydrogenBondAnalysis's rule (one per donor-hydrogen pair
    of `donors` and `hydrogens`, listed in parallel): the acceptor, another atom than the donor, within
    `d_a_cutoff` of the donor and the angle D-H...A at least `angle_cutoff` degrees, each at its shortest image."""
    x = np.asarray(x, np.float64)
    donors, hydrogens, acceptors = np.asarray(donors), np.asarray(hydrogens), np.asarray(acceptors)
    heavy = np.unique(donors)
    pairs, to_acceptor = pair_vectors(x[heavy], x[acceptors], d_a_cutoff, dimensions)
    keep = heavy[pairs[:, 0]] != acceptors[pairs[:, 1]]
    pairs, to_acceptor = pairs[keep], to_acceptor[keep]
    slot = np.bincount(np.searchsorted(heavy, donors), minlength=len(heavy))
    count = 0
    # The hydrogens of each donor one at a time: the pairs of each donor with its k-th hydrogen.
    for k in range(int(slot.max()) if len(slot) else 0):
        hydrogen = np.full(len(heavy), -1, np.int64)
        seen = np.zeros(len(heavy), np.int64)
        for d, h in zip(np.searchsorted(heavy, donors), hydrogens):
            if seen[d] == k:
                hydrogen[d] = h
            seen[d] += 1
        rows = hydrogen[pairs[:, 0]] >= 0
        d_atoms, h_atoms = heavy[pairs[rows, 0]], hydrogen[pairs[rows, 0]]
        to_h = _bond_vectors(x, d_atoms, h_atoms, dimensions)
        back, out = -to_h, to_acceptor[rows] - to_h
        cos = np.einsum("ij,ij->i", out, back) / (np.linalg.norm(out, axis=1) * np.linalg.norm(back, axis=1))
        count += int(np.sum(np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))) >= angle_cutoff))
    return count
