"""cpptraj's FabI complex (protein, NAD cofactor, triclosan ligand; 10 frames in a truncated
octahedron, AMBER prmtop and NetCDF), carried with the files the cpptraj conformance table reads."""

from __future__ import annotations

from test_conformance_cpptraj import fn


def fabi_files():
    """The topology and the trajectory, as paths."""
    return fn("FtuFabI.NAD.TCL.parm7"), fn("FtuFabI.NAD.TCL.nc")
