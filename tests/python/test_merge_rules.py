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
    if kind == "optional":
        return places(spec, path)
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


def fixed_values(form, value, env, path=""):
    """{part: value} of a result's parts that its form places on no frames axis ("fixed"), each
    part as the options (`env`) choose its form."""
    kind, spec = form
    if kind == "when":
        branch = next(f for cond, f in spec if cond is None or eval(cond, {"__builtins__": {}}, env))  # noqa: S307
        return fixed_values(branch, value, env, path)
    if kind == "optional":
        return {} if value is None else fixed_values(spec, value, env, path)
    if kind == "tuple":
        return {k: v for i, f in enumerate(spec) for k, v in fixed_values(f, value[i], env, f"{path}[{i}]").items()}
    if kind == "dict":
        return {k: v for key, f in spec.items() for k, v in fixed_values(f, value[key], env, f"{path}{key}.").items()}
    path = path.rstrip(".") or "result"
    return {path: value} if places(form, path) == {path: "fixed"} else {}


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


def why_whole(name, cases):
    """Why a per-frame class declared whole does not merge as rows, on each workload whose blocks
    differ: ("fixed", parts) for parts its form places on no frames, computed over every frame read,
    that differ between blocks (a helicity per residue); ("refused", text) for blocks the merge
    refuses otherwise; ("numbers", None) for blocks that merge into other numbers than the run over
    every frame (state carried from frame to frame, random moves); ("merges", None) for blocks that
    merge into the whole run."""
    form, out = form_of(name), []
    for kwargs, serial, parts, counts in block_runs(name, cases):
        if not differs(parts):
            continue
        env = qd._option_values(name, kwargs)
        fixed = [fixed_values(form, p, env) for p in parts]
        changed = sorted(k for k in fixed[0] if not qd._same([f[k] for f in fixed]))
        if changed:
            out.append(("fixed", changed))
            continue
        try:
            merged = qd._merge(form, parts, counts, "rows", env)
        except qd.MergeError as exc:
            out.append(("refused", str(exc)))
            continue
        a, b = numbers(serial), numbers(merged)
        out.append(("merges" if a.shape == b.shape and np.array_equal(a, b, equal_nan=True) else "numbers", None))
    return out


def test_a_per_frame_class_declared_whole_shows_that_its_blocks_do_not_merge_as_rows():
    """A class declared whole whose result is per frame: its blocks, merged as per-frame rows, hold
    a part without frames that differs between them (one computed over every frame read), are
    refused for a part the merge cannot join, or give other numbers than its run over every frame;
    blocks that merge into the whole run mean the class was declared whole in error, and its block
    runs are lost. Every part a block gives is in its declared form: a part left out of it is
    refused as undeclared, which shows nothing of the class."""
    cases = workloads()
    reasons = {name: why_whole(name, cases) for name in declared_classes() if per_frame_whole(name)}
    assert {n: r for n, r in reasons.items() if not r or ("merges", None) in r} == {}
    assert {n: r for n, r in reasons.items()
            if any(k == "refused" and "not in its declared form" in text for k, text in r)} == {}
    # The helix fit's helicity and J-coupling per residue are means over the frames read; the
    # helix orientation's tilt and rotation count from the run's first frame.
    assert ("fixed", ["helicity_fraction", "jca_ha"]) in reasons["PyHelixPlan"]
    assert ("numbers", None) in reasons["PyHelixOrientationPlan"]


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


def test_cells_the_blocks_give_in_other_forms_are_refused_not_joined():
    """The closest atoms' cells: a block of frames without one gives None where the run over every
    frame gives rows of NaN, and a block of rectangular cells three edges where a triclinic one among
    the run's frames gives six values per frame; blocks that disagree so are refused, naming the
    part, and never joined into a form the run would not give."""
    _, system, coords = workload()
    kwargs = {"target": system.select_indices([0]), "probe": system.select("all"), "n_solvents": 2}
    box = np.array([[26.0] * 3, [26.0] * 3, [0.0] * 3, [0.0] * 3])  # edges of 0: no cell

    def open_trajectory():
        return quor_py.PyTrajectory.from_numpy(coords[:4], box=box)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        parts = [qd.block_part("PyClosestCoordsPlan", kwargs, system, open_trajectory, b, "rows")
                 for b in ([0, 1], [2, 3])]
        serial = qd.block_part("PyClosestCoordsPlan", kwargs, system, open_trajectory, None, "rows")
    assert parts[1]["box"] is None and np.isnan(serial["box"][2:]).all()
    with pytest.raises(ValueError, match="its part box is None in some blocks and not in others"):
        qd.merge_blocks("PyClosestCoordsPlan", {}, parts, [2, 2])
    wider = {**parts[0], "box": np.hstack([parts[0]["box"], np.full((2, 3), 90.0, np.float32)])}
    with pytest.raises(ValueError, match=r"its part box has other sizes in each block: \[\(2, 3\), \(2, 6\)\]"):
        qd.merge_blocks("PyClosestCoordsPlan", {}, [parts[0], wider], [2, 2])
    assert qd.merge_blocks("PyClosestCoordsPlan", {}, [parts[0], parts[0]], [2, 2])["box"].shape == (4, 3)
