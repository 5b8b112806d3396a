"""Independent measurement of a packed system, the same for our output and Packmol's.

Reads a PDB with MDAnalysis, splits it into molecules (by residue, or by a fixed number of atoms
per molecule for each block of molecules), and reports the molecule counts, the smallest distance
between atoms of different molecules (SciPy cKDTree; the minimum image when a periodic box is
given) and the largest constraint violation of each block.

Usable as a module (``measure``) and from the command line:
    python packcheck.py packed.pdb --block 1000:3 [--box 31,31,31]
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import warnings

import numpy as np
from scipy.spatial import cKDTree


def load_positions(path: str) -> np.ndarray:
    if path.endswith(".cif"):
        import gemmi

        st = gemmi.read_structure(path)
        return np.array([a.pos.tolist() for ch in st[0] for r in ch for a in r], dtype=np.float64)
    import MDAnalysis as mda

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u = mda.Universe(path)
    return u.atoms.positions.astype(np.float64)


def molecule_ids(blocks: list[tuple[int, int]], natoms: int) -> np.ndarray:
    """One id per atom: blocks of (count, atoms per molecule) in file order."""
    ids = np.empty(natoms, dtype=np.int64)
    at = 0
    mol = 0
    for count, size in blocks:
        for _ in range(count):
            ids[at : at + size] = mol
            at += size
            mol += 1
    if at != natoms:
        raise ValueError(f"blocks describe {at} atoms, file has {natoms}")
    return ids


def min_intermolecular_distance(pos: np.ndarray, mol: np.ndarray, box=None, cutoff: float = 6.0) -> float:
    if box is not None:
        lo = np.asarray(box[0], dtype=np.float64)
        length = np.asarray(box[1], dtype=np.float64) - lo
        wrapped = lo + np.mod(pos - lo, length)
        # cKDTree wants coordinates in [0, L).
        tree = cKDTree(np.mod(wrapped - lo, length), boxsize=length)
    else:
        tree = cKDTree(pos)
    pairs = tree.query_pairs(cutoff, output_type="ndarray")
    if len(pairs) == 0:
        return math.inf
    other = mol[pairs[:, 0]] != mol[pairs[:, 1]]
    pairs = pairs[other]
    if len(pairs) == 0:
        return math.inf
    d = pos[pairs[:, 0]] - pos[pairs[:, 1]]
    if box is not None:
        d -= length * np.round(d / length)
    return float(np.sqrt((d * d).sum(axis=1)).min())


# Constraint violations, in ångström, of the shapes the tests use.
def violation(pos: np.ndarray, kind: str, mode: str, values: list[float]) -> float:
    if kind == "box":
        lo = np.array(values[:3])
        hi = np.array(values[3:6])
        outside = np.maximum(lo - pos, 0) + np.maximum(pos - hi, 0)
        inside_depth = np.minimum(pos - lo, hi - pos).min(axis=1)
        return float(outside.max()) if mode == "inside" else float(max(inside_depth.max(), 0))
    if kind == "cube":
        c = np.array(values[:3])
        h = values[3] / 2
        return violation(pos, "box", mode, list(c - h) + list(c + h))
    if kind == "sphere":
        r = np.linalg.norm(pos - np.array(values[:3]), axis=1)
        return float(max((r - values[3]).max(), 0)) if mode == "inside" else float(max((values[3] - r).max(), 0))
    if kind == "ellipsoid":
        c = np.array(values[:3])
        a = np.array(values[3:6])
        q = np.sqrt((((pos - c) / a) ** 2).sum(axis=1))
        # Radial distance to the surface along the centre ray, a conservative measure.
        scale = np.linalg.norm(pos - c, axis=1) * (1 - 1 / np.maximum(q, 1e-12))
        return float(max(scale.max(), 0)) if mode == "inside" else float(max((-scale).max(), 0))
    if kind == "cylinder":
        base = np.array(values[:3])
        axis = np.array(values[3:6]) / np.linalg.norm(values[3:6])
        r, h = values[6], values[7]
        rel = pos - base
        t = rel @ axis
        radial = np.linalg.norm(rel - np.outer(t, axis), axis=1)
        out = np.maximum.reduce([radial - r, -t, t - h, np.zeros_like(t)])
        return float(out.max()) if mode == "inside" else float(max(np.minimum.reduce([r - radial, t, h - t]).max(), 0))
    if kind == "plane":
        n = np.array(values[:3])
        side = (pos @ n - values[3]) / np.linalg.norm(n)
        return float(max((-side).max(), 0)) if mode in ("over", "above") else float(max(side.max(), 0))
    raise ValueError(kind)


def measure(path: str, blocks, box=None, constraints=None) -> dict:
    pos = load_positions(path)
    mol = molecule_ids(blocks, len(pos))
    report = {
        "atoms": int(len(pos)),
        "molecules": int(mol.max() + 1) if len(mol) else 0,
        "min_distance": min_intermolecular_distance(pos, mol, box),
        "max_violation": 0.0,
    }
    for entry in constraints or []:
        block_index, kind, mode, values = entry[:4]
        start = sum(c * s for c, s in blocks[:block_index])
        count, size = blocks[block_index]
        sel = pos[start : start + count * size]
        if len(entry) > 4:  # only these atoms (1-based) of each molecule
            sel = sel.reshape(count, size, 3)[:, [i - 1 for i in entry[4]], :].reshape(-1, 3)
        v = violation(sel, kind, mode, values)
        report["max_violation"] = max(report["max_violation"], v)
    return report


def main(argv=None) -> int:
    p = argparse.ArgumentParser()
    p.add_argument("pdb")
    p.add_argument("--block", action="append", required=True, help="count:atoms_per_molecule")
    p.add_argument("--box", help="lo_x,lo_y,lo_z,hi_x,hi_y,hi_z for a periodic box")
    args = p.parse_args(argv)
    blocks = [tuple(int(v) for v in b.split(":")) for b in args.block]
    box = None
    if args.box:
        v = [float(x) for x in args.box.split(",")]
        box = (v[:3], v[3:])
    json.dump(measure(args.pdb, blocks, box), sys.stdout)
    print()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
