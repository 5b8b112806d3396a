"""Converters of the protein, transport and solvent analyses' results, on hand-made records (the
hooks module fills every vector with 0, 1, 2, ... and can shorten one named field by a value)."""

from __future__ import annotations

import math

import numpy as np
import pytest

hooks = pytest.importorskip("quor_py_test_hooks")


def test_helix():
    d = hooks.helix(2, 3, "")
    assert list(d)[:3] == ["labels", "time", "fragment_start"] and list(d)[-4:] == ["fit", "check_each_frame",
                                                                                      "length_scale", "used_box"]
    assert d["fragment_start"].dtype == np.int32 and list(d["fragment_start"]) == [-1, -1]
    assert d["fragment_mask"].dtype == np.bool_ and d["fragment_mask"].shape == (2, 3)
    assert d["fragment_mask"][0, 1] and not d["fragment_mask"][0, 0]
    np.testing.assert_array_equal(d["residue_rmsd"][1], [3, 4, 5])
    assert math.isnan(d["radius"][0]) and d["helicity_fraction"].shape == (4,)
    assert (d["frames"], d["residues"], d["fit"]) == (2, 3, True)
    empty = hooks.helix(0, 3, "")
    assert empty["fragment_mask"].shape == (0, 3) and empty["residue_rmsd"].shape == (0, 3) and empty["frames"] == 0
    with pytest.raises(RuntimeError, match="^invalid helix fragment mask shape$"):
        hooks.helix(2, 3, "fragment_mask")
    with pytest.raises(RuntimeError, match="^invalid helix residue rmsd shape$"):
        hooks.helix(2, 3, "residue_rmsd")


def test_helix_orientation():
    d = hooks.helix_orientation(2, 3, "")
    assert d["axis"].shape == (2, 3, 3) and d["axis"][1, 2, 0] == 15 and d["tilt"].shape == (2, 3)
    assert list(d)[-6:] == ["frames", "residues", "use_sidechain", "incremental", "used_box", "length_scale"]
    for field, message in (("center", "center"), ("residue_vector", "residue vector"), ("theta3", "theta3")):
        with pytest.raises(RuntimeError, match=f"^invalid helixorient {message} shape$"):
            hooks.helix_orientation(2, 3, field)


def test_bundle():
    d = hooks.bundle(2, 3, False, "kink_angle")  # kink fields are not looked at without a kink
    assert d["reference_axis"].shape == (2, 3) and d["top"].shape == (2, 3, 3) and d["length"].shape == (2, 3)
    assert [d[k] for k in ("kink", "kink_angle", "kink_radial", "kink_lateral")] == [None] * 4
    assert d["labels"] == ["axis_0", "axis_1", "axis_2"] and d["has_kink"] is False and d["axes"] == 3
    k = hooks.bundle(2, 3, True, "")
    assert k["kink"].shape == (2, 3, 3) and k["kink_lateral"].shape == (2, 3)
    with pytest.raises(RuntimeError, match="^invalid bundle kink-angle shape$"):
        hooks.bundle(2, 3, True, "kink_angle")
    with pytest.raises(RuntimeError, match="^invalid bundle z-shift shape$"):
        hooks.bundle(2, 3, False, "z_shift")


def test_rama_split():
    assert hooks.rama([float(i) for i in range(8)], 2, 4) == ([0, 2, 4, 6], [1, 3, 5, 7], 2)
    assert hooks.rama([], 5, 0) == ([], [], 0)
    with pytest.raises(RuntimeError, match="^rama output must have even column count$"):
        hooks.rama([0.0] * 6, 2, 3)
    with pytest.raises(RuntimeError, match="^rama output shape mismatch$"):
        hooks.rama([0.0] * 5, 2, 3)


def test_current_dielectric_structure_factor():
    c = hooks.current(2, 3, 6, None)
    assert c["conductivity"].shape == (2, 3) and c["conductivity_static"] is None and c["mu_avg"] == 1.5
    assert list(c)[-1] == "conductivity_static" and hooks.current(0, 0, 0, 0.25)["conductivity_static"] == 0.25
    with pytest.raises(RuntimeError, match="^current conductivity shape mismatch$"):
        hooks.current(2, 3, 5, None)
    d = hooks.dielectric()
    assert list(d) == ["time", "rot_sq", "trans_sq", "rot_trans", "dielectric_rot", "dielectric_total", "mu_avg"]
    r, g, q, s = hooks.structure_factor()
    assert [a.shape for a in (r, g, q, s)] == [(1,), (1,), (2,), (2,)]


def test_vanhove_extras():
    d = hooks.vanhove(4, 3, None, None, None, "")
    assert list(d) == ["time", "time_sqrt", "r", "matrix", "counts", "r_bin", "r_max"] and d["matrix"].shape == (4, 3)
    # The integral up to R: bins below R whole and the part of R's bin below it (bin width 0.5).
    d = hooks.vanhove(4, 3, 0.0, [-1, 0, -1, 4], None, "")
    np.testing.assert_allclose(d["integral"], np.zeros(4))
    np.testing.assert_allclose(hooks.vanhove(4, 3, 0.75, None, None, "")["integral"],
                               [0.5 * (3 * j) + 0.25 * (3 * j + 1) for j in range(4)])
    assert list(d["curve_indices"]) == [3, 0, 3] and d["curve_indices"].dtype == np.int64
    np.testing.assert_array_equal(d["curve_matrix"][1], [0, 1, 2])
    d = hooks.vanhove(4, 3, 100.0, [], None, "")
    np.testing.assert_allclose(d["integral"], [0.5 * ((3 * j) + (3 * j + 1) + (3 * j + 2)) for j in range(4)])
    assert d["curve_matrix"].shape == (0, 3)
    assert list(hooks.vanhove(4, 3, None, None, 10, "")["curve_indices"]) == [0]
    assert list(hooks.vanhove(5, 3, None, None, 2, "")["curve_indices"]) == [0, 2, 4]
    z = hooks.vanhove(0, 3, -0.0, None, 1, "")
    assert z["matrix"].shape == (0, 3) and z["integral"].shape == (0,) and z["curve_matrix"].shape == (0, 3)
    for radius in (math.inf, math.nan, -1.0):
        with pytest.raises(ValueError, match="^integral_radius must be finite and >= 0$"):
            hooks.vanhove(4, 3, radius, None, None, "")
    with pytest.raises(ValueError, match="^curve_step must be positive$"):
        hooks.vanhove(4, 3, None, [0], 0, "")
    with pytest.raises(RuntimeError, match="^invalid vanhove time axis shape$"):
        hooks.vanhove(4, 3, -1.0, None, None, "time_sqrt")
    with pytest.raises(RuntimeError, match="^invalid vanhove matrix shape$"):
        hooks.vanhove(4, 3, None, None, None, "r")


def test_mdmat():
    d = hooks.mdmat(2, 3, False, False, "")
    assert d["mean_matrix"].shape == (3, 3) and d["time"] is None and d["frame_matrices"] is None
    assert d["frames"] == 2 and d["distinct_contact_atoms"] is None and d["mean_contact_atoms_per_residue_atom"] is None
    d = hooks.mdmat(2, 3, True, True, "")
    assert d["frame_matrices"].shape == (2, 3, 3) and d["time"].shape == (2,)
    assert d["distinct_contact_atoms"].dtype == np.uint32 and d["residue_atom_counts"].shape == (3,)
    with pytest.raises(RuntimeError, match="^invalid mdmat mean-matrix shape$"):
        hooks.mdmat(2, 3, True, True, "mean_matrix")
    with pytest.raises(RuntimeError, match="^invalid mdmat frame-matrix shape$"):
        hooks.mdmat(2, 3, True, False, "frame_matrices")


def test_solvent_and_volumetric_converters():
    w = hooks.water_order(4, 1, "")
    assert w["dipole"].shape == (4, 3) and w["axis"] == "y" and list(w["bounds"]) == [1.0, 2.0]
    assert [hooks.water_order(0, a, "")["axis"] for a in (0, 2, 9)] == ["x", "z", "z"]
    with pytest.raises(RuntimeError, match="^h2order dipole shape mismatch$"):
        hooks.water_order(4, 1, "dipole")
    h = hooks.hydration_order("")
    assert h["sg_grid"].shape == (2, 3, 4) and h["counts"].dtype == np.uint64 and h["bounds"].shape == (3, 2)
    np.testing.assert_array_equal(h["x"], [-0.5, 0.5])
    np.testing.assert_array_equal(h["z"], [10.5, 11.5, 12.5, 13.5])
    assert h["plane_axes"] == ["x", "z"] and h["interface_lower"].shape == (2, 3, 4) and h["interface_threshold"] is None
    for field, message in (("sk_grid", "sk grid"), ("counts", "count grid"), ("interface_upper", "upper interface")):
        with pytest.raises(RuntimeError, match=f"^invalid hydorder {message} shape$"):
            hooks.hydration_order(field)
    assert list(hooks.solvent_orientation())[-2:] == ["used_box", "length_scale"]
    assert list(hooks.solvent_polarization())[-1] == "dipole_unit"
    p = hooks.potential()
    assert list(p)[-2:] == ["discard_start", "discard_end"] and p["axis"] == "z"
    m = hooks.density_map(2, 3, 6)
    assert m["matrix"].shape == (2, 3) and m["bounds"].tolist() == [[0, 1], [2, 3]] and m["average_axis"] == "z"
    with pytest.raises(RuntimeError, match="^density map shape mismatch$"):
        hooks.density_map(2, 3, 5)


def test_bondi_ffv():
    data = [float(i) for i in range(12)]
    d = hooks.bondi_ffv(data, 2, 6)
    np.testing.assert_array_equal(d["total_volume_a3"], [0, 6])
    np.testing.assert_allclose(d["vdw_volume_nm3"], np.array([1, 7], dtype=np.float32) / np.float32(1000))
    np.testing.assert_array_equal(d["fractional_free_volume_percent"], [400, 1000])
    assert (d["ninsert_per_nm3"], d["seed"], d["bondi_scale"]) == (5000, -3, 1.3)
    assert "1964" in d["reference"] and "2013" in d["reference"] and ";" in d["reference"]
    with pytest.raises(RuntimeError, match="^invalid bondi_ffv shape$"):
        hooks.bondi_ffv(data, 2, 5)
