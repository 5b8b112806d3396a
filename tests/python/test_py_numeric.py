"""The numeric module functions: rotational diffusion fit, wrapped differences, PME rescaling."""

from __future__ import annotations

import math

import numpy as np
import pytest

import quor_py


def test_rotdif_fit_recovers_the_decay():
    t = np.linspace(0.0, 10.0, 41)
    d = 0.05
    data = np.stack([np.exp(-2 * d * t), np.exp(-6 * d * t)], axis=1)
    D, tau, slope, intercept, n = quor_py.rotdif_fit(t, data)
    assert n == 40  # t = 0 is skipped
    assert D == pytest.approx(d) and tau == pytest.approx(1 / (6 * d)) and slope == pytest.approx(-6 * d)
    assert intercept == pytest.approx(0.0, abs=1e-12)
    D, tau, *_ = quor_py.rotdif_fit(t, data, fit_component="p1", fit_window=(5.0, 1.0))
    assert D == pytest.approx(d) and tau == pytest.approx(1 / (2 * d))
    assert quor_py.rotdif_fit(t, data, "p1", (5.0, 1.0))[4] == 17  # both ends included
    one = quor_py.rotdif_fit(np.array([1.0, -1.0]), np.array([[0.5, 0.5], [0.5, 0.5]]))
    assert one[:4] == (0.0, math.inf, 0.0, 0.0) and one[4] == 1
    same = quor_py.rotdif_fit(np.array([2.0, 2.0, 2.0]), np.full((3, 2), 0.5))
    assert same == (0.0, math.inf, 0.0, 0.0, 3)


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.zeros((2, 2)), np.zeros((2, 2))), "time must be a 1D array"),
        ((np.zeros(2), np.zeros(2)), "data must be a 2D array"),
        ((np.zeros(3), np.zeros((2, 2))), "time and data row counts must match"),
        ((np.zeros(2), np.zeros((2, 2)), "P2"), "fit_component must be 'p1' or 'p2'"),
        ((np.zeros(2), np.zeros((2, 2)), " p2"), "fit_component must be 'p1' or 'p2'"),
        ((np.zeros(2), np.zeros((2, 1)), "p2"), "data must have at least 2 columns"),
    ],
)
def test_rotdif_fit_rejections(args, message):
    with pytest.raises(RuntimeError) as info:
        quor_py.rotdif_fit(*args)
    assert str(info.value) == message


def test_rotdif_fit_refuses_other_dtypes():
    with pytest.raises(TypeError):
        quor_py.rotdif_fit(np.zeros(2, dtype=np.float32), np.zeros((2, 2)))


def test_crank_delta():
    a = np.array([[170.0, -170.0, 0.0], [1.0, 2.0, 3.0]])
    b = np.array([[-170.0, 170.0, 180.0], [2.0, 4.0, 6.0]])
    np.testing.assert_array_equal(quor_py.crank_delta(a, b, " ANGLE ")[0], [20.0, -20.0, -180.0])
    np.testing.assert_array_equal(quor_py.crank_delta(a.T.copy().T, b), b - a)  # any memory layout
    with pytest.raises(RuntimeError, match="^crank requires data0 and data1 with the same shape$"):
        quor_py.crank_delta(np.zeros((3, 2)), np.zeros((2, 3)), "bogus")
    with pytest.raises(RuntimeError, match="^crank mode must be 'distance' or 'angle'$"):
        quor_py.crank_delta(a, b, "torsion")


def _gist(**over):
    args = dict(energy_sw_direct=np.ones((2, 3)), energy_ww_direct=np.full((2, 3), 2.0), direct_sw_total=4.0,
                direct_ww_total=0.0, direct_sw_frame=np.array([1.0, 2.0]), direct_ww_frame=np.array([1.0, 0.0]),
                pme_sw_frame=np.array([2.0, 6.0]), pme_ww_frame=np.array([3.0, 3.0]),
                frame_offsets=np.array([0, 2], dtype=np.uint64), frame_cells=np.array([0, 5], dtype=np.uint32),
                frame_sw=np.array([1.0, 1.0]), frame_ww=np.array([1.0, 1.0]))
    args.update(over)
    return quor_py.gist_apply_pme_scaling(**args)


def test_gist_pme_scaling_modes():
    sw, ww = _gist()  # global: 3 offsets needed for sparse mode, 2 given
    np.testing.assert_array_equal(sw, np.full((2, 3), 2.0))
    np.testing.assert_array_equal(ww, np.zeros((2, 3)))
    sw, ww = _gist(frame_offsets=np.array([0, 1, 2], dtype=np.uint64))
    np.testing.assert_array_equal(sw.ravel(), [2.0, 0, 0, 0, 0, 3.0])
    np.testing.assert_array_equal(ww.ravel(), [3.0, 0, 0, 0, 0, 0.0])
    empty = np.zeros(0)
    sw, ww = _gist(direct_sw_frame=empty, direct_ww_frame=empty, pme_sw_frame=empty, pme_ww_frame=empty,
                   frame_offsets=np.array([0], dtype=np.uint64), frame_cells=np.zeros(0, dtype=np.uint32),
                   frame_sw=empty, frame_ww=empty)
    assert sw.shape == (2, 3) and not sw.any() and not ww.any()


@pytest.mark.parametrize(
    "over, message",
    [
        ({"energy_ww_direct": np.ones((3, 2))}, "energy_sw_direct and energy_ww_direct must have identical shape"),
        ({"pme_ww_frame": np.ones((2, 1))}, "pme_ww_frame must be a 1D array"),
        ({"direct_ww_frame": np.ones(3)}, "direct_sw_frame and direct_ww_frame must have identical lengths"),
        ({"frame_offsets": np.array([0, 1, 3], dtype=np.uint64)}, "frame sparse arrays must match frame_offsets end"),
        ({"frame_offsets": np.array([0, 2, 2], dtype=np.uint64), "frame_cells": np.array([0, 6], dtype=np.uint32)},
         "frame cell index exceeds grid size"),
        ({"frame_offsets": np.array([0, 5, 2], dtype=np.uint64)},
         "frame_offsets must be non-decreasing and within sparse range"),
    ],
)
def test_gist_pme_scaling_rejections(over, message):
    with pytest.raises(RuntimeError) as info:
        _gist(**over)
    assert str(info.value) == message
