"""Each plan class's declared merge rule against what its result form allows and what its frame
blocks give. The form (`_declaration["returns"]`) says where each part of a result lies along its
frames: a part with a frames axis that splits, a part without frames (an axis, a label, a count or
a histogram), or a part whose frames do not split (frames x frames, a trajectory written as one
file). A class that splits must have the parts its rule combines; a class declared whole whose
result is per frame must show, on frames whose blocks differ, that its blocks merged as rows are not
its run over all of them. That blocks merged by each splitting rule give the whole run is held in
test_distributed.py, over every class whose rule splits."""

from __future__ import annotations

import inspect
import json
import warnings

import numpy as np
import pytest

import quor_py
import quor_py_distributed as qd
from cpu_interrupt import workload
from planclasses import plan_arguments, workload_arguments
from test_distributed import BLOCKS, FRAMES, differs, memory_frames
from test_py_plan_properties import numbers

MDA = pytest.importorskip("MDAnalysisTests.datafiles")

COMBINED = {"sum", "frame_mean", "voxel_stats", "rdf_options", "pairdist_options"}

# Classes declared whole whose results hold parts their forms leave out, which the runner cannot
# place on the frames: their blocks are refused for those parts (named here; "frames" is the count).
FORM_GAPS = {
    "PyClosestCoordsPlan": "box, box_matrix, time_ps per frame",
    "PyBundlePlan": "reference_axis, distance, z_shift per frame; frames",
    "PyHelixPlan": "fragment_start, fragment_end, dipole, ca_phi, hb3, hb4, hb5, ellipticity per frame; "
                   "jca_ha per residue; frames",
    "PyHelixOrientationPlan": "theta1, theta2, theta3 per frame; frames",
}


def declared_classes():
    """The module's plan classes, from its own list: every member with a declaration."""
    return [n for n in quor_py.__all__ if hasattr(getattr(quor_py, n), "_declaration")]


def form_of(name):
    return json.loads(getattr(quor_py, name)._declaration["returns"])


def places(form, path=""):
    """{part: where it lies} over every branch of a form: "frames" (a frames axis that splits),
    "count" (the number of frames), "fixed" (no frames), "spans" (frames that do not split)."""
    kind, spec = form
    if kind == "when":
        out = {}
        for _, branch in spec:
            out.update(places(branch, path))
        return out
    if kind == "tuple":
        return {k: v for i, f in enumerate(spec) for k, v in places(f, f"{path}[{i}]").items()}
    if kind == "dict":
        return {k: v for key, f in spec.items() for k, v in places(f, f"{path}{key}.").items()}
    path = path.rstrip(".") or "result"
    if kind == "trajectory":
        return {path: "spans"}  # one trajectory written from every frame
    if kind == "int" and spec == "frames":
        return {path: "count"}
    try:
        return {path: "fixed" if qd._frame_axis(spec) is None else "frames"}
    except qd.MergeError:
        return {path: "spans"}


def takes_frame_subsets(name):
    return "frame_indices" in inspect.signature(getattr(quor_py, name).run).parameters


def per_frame_whole(name):
    """A class declared whole whose result is per frame and whose runs read frame subsets."""
    where = set(places(form_of(name)).values())
    return (getattr(quor_py, name)._declaration["merge"] == "whole" and "frames" in where
            and "spans" not in where and takes_frame_subsets(name))


def rule_faults(name):
    """What the class's declared rule claims that its result form does not allow."""
    rule = getattr(quor_py, name)._declaration["merge"]
    where = places(form_of(name))
    kinds = set(where.values())
    faults = []
    if rule not in qd.MERGE_RULES:
        faults.append(f"rule '{rule}' unknown to the runner")
    if rule != "whole" and "spans" in kinds:
        faults.append(f"'{rule}' splits a result whose frames do not split: "
                      f"{[p for p, w in where.items() if w == 'spans']}")
    if rule in ("rows", "reference_option") and "frames" not in kinds:
        faults.append(f"'{rule}' concatenates per-frame rows, but no part has frames")
    if rule in COMBINED and "fixed" not in kinds:
        faults.append(f"'{rule}' combines counts or means, but every part is per frame")
    if rule in qd.MOMENT_RULES and ("frames" in kinds or "selection" not in qd.parameter_types(name)):
        faults.append(f"'{rule}' pools per-atom spreads of a selection, but the result is per frame or "
                      "the class has no selection")
    return faults


def test_every_plan_class_declares_a_rule_its_result_form_allows():
    names = declared_classes()
    assert len(names) > 150 and all(getattr(quor_py, n)._declaration["returns"] for n in names)
    faults = {n: f for n in names if (f := rule_faults(n))}
    assert faults == {}
    for name in names:
        if qd.merge_rule(name, {}) == "whole":
            # A whole result is never split: the merge refuses its blocks before reading them.
            with pytest.raises(ValueError, match=f"{name} does not split into frame blocks"):
                qd.merge_blocks(name, {}, [None, None], [1, 1])


def test_the_form_check_refuses_rules_the_forms_do_not_allow(monkeypatch):
    """Each rule of the check fails a class given a rule its form does not allow."""
    cases = [("PyPairwiseRmsdPlan", "rows"), ("PyStripTrajectoryPlan", "rows"), ("PyRdfPlan", "rows"),
             ("PyRgPlan", "sum"), ("PyRgPlan", "fluctuations"), ("PyRgPlan", "split")]
    for name, rule in cases:
        cls = getattr(quor_py, name)
        monkeypatch.setattr(cls, "_declaration", {**cls._declaration, "merge": rule})
        assert rule_faults(name) != [], (name, rule)
        monkeypatch.undo()


def block_runs(name, cases):
    """For class `name`, per workload: (serial result, the blocks' results, block sizes)."""
    out = []
    for system, open_trajectory, n_frames, cut, sel in cases:
        kwargs = plan_arguments(name, sel, 3, system.n_atoms(), workload_arguments(name, cases[0][0]))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                serial = qd.block_part(name, kwargs, system, open_trajectory, list(range(n_frames)), "whole")
                parts = [qd.block_part(name, kwargs, system, open_trajectory, b, "rows") for b in cut]
            except (ValueError, RuntimeError):
                continue  # a workload the class refuses (another one runs it)
        out.append((kwargs, serial, parts, [len(b) for b in cut]))
    return out


def workloads():
    """The Ctrl-C test's 600 atoms in a 26 Å box (7 frames in blocks of 3, 2 and 2), and
    MDAnalysisTests' adenylate kinase DCD (40 frames in blocks of 17 and 23)."""
    _, system, coords = workload()
    adk = quor_py.PySystem.from_file(MDA.PDB_small)
    return [(system, memory_frames(coords[:FRAMES]), FRAMES, BLOCKS, system.select("all")),
            (adk, lambda: quor_py.open_trajectory_auto(MDA.DCD, adk), 40, [list(range(17)), list(range(17, 40))],
             adk.select("protein"))]


def test_a_per_frame_class_declared_whole_shows_that_its_blocks_do_not_merge_as_rows():
    """A class declared whole whose result is per frame: its blocks, merged as per-frame rows, are
    refused for a part that differs between them (a time axis, a reference, a count) or give other
    numbers than its run over every frame (state carried from frame to frame, random moves); blocks
    that merge into the whole run mean the class was declared whole in error, and its block runs
    are lost. The classes whose forms leave out per-frame parts are refused for those parts."""
    cases = workloads()
    mergeable, unshown, gaps = set(), [], set()
    for name in (n for n in declared_classes() if per_frame_whole(n)):
        shown = False
        for kwargs, serial, parts, counts in block_runs(name, cases):
            if not differs(parts):
                continue
            try:
                merged = qd._merge(form_of(name), parts, counts, "rows", qd._option_values(name, kwargs))
            except qd.MergeError as exc:
                if "not in its declared form" in str(exc):
                    gaps.add(name)
                shown = shown or "not in its declared form" not in str(exc)
                continue
            a, b = numbers(serial), numbers(merged)
            if a.shape == b.shape and np.array_equal(a, b, equal_nan=True):
                if name not in FORM_GAPS:  # those are per frame: their gaps refuse them elsewhere
                    mergeable.add(name)
            else:
                shown = True
        if not shown and name not in gaps:
            unshown.append(name)
    assert mergeable == set()
    assert unshown == []
    assert gaps == set(FORM_GAPS)


@pytest.mark.parametrize("name, options", [
    ("PySearchNeighborListPlan", {"target": "resid 1:20", "probe": "resid 100:214", "cutoff": 6.0}),
    ("PyKabschSanderPlan", {"selection": "protein"}),
])
def test_compressed_rows_merge_with_their_offsets_shifted(name, options):
    """A neighbour list (and the H-bond pairs) over adenylate kinase's 98 frames in blocks of
    unequal size: each block's offsets start at 0 again, the merged ones run on past the rows before
    them, and every part equals the run over all frames."""
    system = quor_py.PySystem.from_file(MDA.PDB_small)
    kwargs = {k: (system.select(v) if isinstance(v, str) and k in ("target", "probe", "selection") else v)
              for k, v in options.items()}

    def open_trajectory():
        return quor_py.open_trajectory_auto(MDA.DCD, system)

    serial = qd.block_part(name, kwargs, system, open_trajectory, None, "rows")
    n = len(serial["offsets"]) - 1
    cut = [list(range(0, 30)), list(range(30, 31)), list(range(31, n))]
    parts = [qd.block_part(name, kwargs, system, open_trajectory, b, "rows") for b in cut]
    assert all(p["offsets"][0] == 0 for p in parts) and parts[2]["offsets"][-1] < serial["offsets"][-1]
    rows = "indices" if "indices" in serial else "acceptor"
    assert len({len(p[rows]) for p in parts}) == 3  # blocks of different row counts
    merged = qd.merge_blocks(name, options, parts, [len(b) for b in cut])
    assert merged.keys() == serial.keys()
    for key in serial:
        got, want = merged[key], serial[key]
        assert (np.array_equal(got, want) and np.asarray(got).dtype == np.asarray(want).dtype
                if isinstance(want, np.ndarray) else got == want), key
