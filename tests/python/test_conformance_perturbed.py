"""The conformance tables can fail.

With every result of this module perturbed (floats x 1.05 + 1.3, integers + 1, in arrays, tuples,
lists and dictionaries alike), every row of the MDAnalysisTests analysis table that claims a
quantity fails; the rows that claim a refusal (an error and its message) are named here and still
pass. Every row of the topology table fails when each position the readers give is 5 Å off, and
every row whose file holds a cell fails when the cell is. Every row of the MDTraj, ParmEd and
lipyphilic tables, and of the table of cpptraj's regression suite, fails with the plans' results, the
readers' data or the writers' input perturbed, but for the rows named here that claim an empty result or
a refusal; a row on a peer's file too large to carry skips and is not judged without the peer's
repository. The closing check of those tables fails on a suite test that is
neither a row nor an exclusion.
"""

from __future__ import annotations

import collections
import functools
import os
import re

import numpy as np
import pytest

import quor_py

import conformance
import test_conformance_analysis as analysis
import test_conformance_cpptraj as cpptraj
import test_conformance_lipyphilic as lipyphilic
import test_conformance_mdtraj as mdtraj
import test_conformance_parmed as parmed
import test_conformance_topology as topology

pytestmark = pytest.mark.filterwarnings("ignore")

# Rows that claim a refusal of this module, not a number: a perturbed result cannot reach them.
REFUSALS = {
    "lib/test_distances.py::test_minimize_vectors (triclinic box)",
    "analysis/test_persistencelength.py::TestSortBackbone::test_branches / test_circular",
    "analysis/test_helix_analysis.py ideal helix, CA trace without a range",
    "analysis/test_hydrogenbonds_analysis.py::TestHydrogenBondAnalysisEmptySelections::test_hbond_analysis / "
    "TestHydrogenBondAnalysisTIP3P_GuessAcceptors_GuessHydrogens_UseTopology_::test_no_hydrogens",
    "lib/test_distances.py::TestEmptyInputCoordinates / TestInputUnchanged (pair distances, minimum-image vectors, "
    "neighbour search)",
}


def perturbed(value):
    """The value with each number in it off: floats x 1.05 + 1.3, integers + 1; text, booleans and
    None as they are."""
    if value is None or isinstance(value, (bool, str, bytes)):
        return value
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "f":
            return value * 1.05 + 1.3
        if value.dtype.kind in "iu":
            return value + 1
        return value
    if isinstance(value, float):
        return value * 1.05 + 1.3
    if isinstance(value, int):
        return value + 1
    if isinstance(value, dict):
        return {k: perturbed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [perturbed(v) for v in value]
    if isinstance(value, tuple):
        return tuple(perturbed(v) for v in value)
    return value


def off(call):
    @functools.wraps(call)
    def wrapper(*args, **kwargs):
        return perturbed(call(*args, **kwargs))
    return wrapper


def off_input(call):
    """A writer that writes its frame's numbers perturbed."""
    @functools.wraps(call)
    def wrapper(self, path_or_frame, *args, **kwargs):
        if isinstance(path_or_frame, str):  # write_structure(path, coords, ...)
            return call(self, path_or_frame, perturbed(args[0]).astype(np.float32), *args[1:], **kwargs)
        return call(self, perturbed(path_or_frame).astype(np.float32), *args, **kwargs)
    return wrapper


def perturb_results(monkeypatch):
    """Every plan's `run` and every function of the module answers perturbed; readers (`open_*`)
    and the system's own data are left as they are, so that the inputs stay right."""
    for name in dir(quor_py):
        obj = getattr(quor_py, name)
        if isinstance(obj, type):
            if callable(getattr(obj, "run", None)) and name != "PyFrameEditor":
                monkeypatch.setattr(obj, "run", off(obj.run))
        elif callable(obj) and not name.startswith(("_", "open_")):
            monkeypatch.setattr(quor_py, name, off(obj))


def perturb_readers(monkeypatch):
    """What the readers give is off: a system's positions and atom table, a trajectory's frames."""
    for cls, names in ((quor_py.PySystem, ("positions0", "atom_table")),
                       (quor_py.PyTrajectory, ("read_chunk", "read_frames", "read_frame_range"))):
        for name in names:
            monkeypatch.setattr(cls, name, off(getattr(cls, name)))


def perturb_writers(monkeypatch):
    """What the writers write is off."""
    monkeypatch.setattr(quor_py.PyTrajectoryWriter, "write_frame", off_input(quor_py.PyTrajectoryWriter.write_frame))
    monkeypatch.setattr(quor_py.PyStructureWriter, "write_structure", off_input(quor_py.PyStructureWriter.write_structure))


def fresh_tables(monkeypatch):
    """The tables' caches of inputs and results emptied for the perturbed run: a result that a row
    of the same table computed earlier in this process must not stand in for the perturbed one."""
    for table in (analysis, mdtraj, lipyphilic, parmed, cpptraj):
        if isinstance(getattr(table, "_cache", None), dict):
            monkeypatch.setattr(table, "_cache", {})


@pytest.fixture
def perturbed_module(monkeypatch):
    fresh_tables(monkeypatch)
    perturb_results(monkeypatch)


def outcome(check):
    try:
        check()
    except pytest.skip.Exception:  # a peer's file too large to carry, without the peer's repository
        return "skipped"
    except Exception:  # an assertion, or a perturbed value the row could not use: the row failed
        return "failed"
    return "passed"


def test_every_analysis_row_claiming_a_quantity_fails_when_the_results_are_off(perturbed_module):
    ids = {p.id for p in analysis.ROWS}
    assert REFUSALS <= ids, sorted(REFUSALS - ids)
    passing = {p.id for p in analysis.ROWS if outcome(p.values[0]) == "passed"}
    assert passing == REFUSALS, {"pass though off": sorted(passing - REFUSALS), "refusals failing": sorted(REFUSALS - passing)}


def shifted_reader(run, dx=5.0, cell=None):
    """The table's structure reader with each position `dx` Å off and, with `cell`, each cell edge
    `cell` times as long."""
    def read(*args):
        out = run(*args)
        if args and args[0] == "read":
            for atom in out["atoms"]:
                atom["position"] = [c + dx for c in atom["position"]]
            if cell is not None and out.get("box") is not None:
                out["box"] = (np.asarray(out["box"], dtype=float) * cell).tolist()
        return out
    return read


POSITION_ROWS = [r for r in topology.ROWS if r.fmt != "prmtop"]  # AMBER topologies hold no coordinates


@pytest.mark.parametrize("row", POSITION_ROWS, ids=[f"{r.datafile}:{r.source}" for r in POSITION_ROWS])
def test_every_topology_row_fails_on_positions_off(tmp_path, monkeypatch, row):
    monkeypatch.setattr(topology, "run", shifted_reader(topology.run))
    # (LAMMPS atoms are matched to the peer's by position: there the match itself fails.)
    with pytest.raises((AssertionError, KeyError)):
        topology.test_topology_conformance(tmp_path, row)


def test_every_topology_row_of_a_file_with_a_cell_fails_on_the_cell_off(tmp_path, monkeypatch):
    monkeypatch.setattr(topology, "run", shifted_reader(topology.run, dx=0.0, cell=1.01))
    with_cell = [r for r in POSITION_ROWS if topology.cell_of(topology.run("read", topology.local_copy(tmp_path, r.datafile),
                                                                           "--format", r.fmt)["box"]) is not None]
    assert len(with_cell) >= 5
    for row in with_cell:
        with pytest.raises(AssertionError):
            topology.test_topology_conformance(tmp_path, row)


# Rows of the other suites' tables that claim no event at all (numbers perturbed in an empty result
# are still none) or a refusal of this module.
EMPTY_RESULTS = {
    "test_dssp.py::test_5",
    "test_flip_flop.py::TestFlipFlop::test_flip_flop_framecut14",
    "test_flip_flop.py::TestFlipFlop::test_flip_flop_same_leaflet",
    "test_pdb.py::test_write_large",
    "test_pdb.py::test_write_large_2",
}


@pytest.mark.parametrize("table", [mdtraj, parmed, lipyphilic, cpptraj], ids=lambda t: t.__name__)
def test_every_row_of_the_other_suites_fails_when_results_readers_or_writers_are_off(table, tmp_path):
    takes_path = "tmp_path" in table.test_conformance.__code__.co_varnames[: table.test_conformance.__code__.co_argcount]
    passing = {p.id for p in table.ROWS}
    skipped = set()  # rows on a peer's file not carried: not judged
    for perturb in (perturb_results, perturb_readers, perturb_writers):
        with pytest.MonkeyPatch.context() as monkeypatch:
            fresh_tables(monkeypatch)
            perturb(monkeypatch)
            for p in table.ROWS:
                if p.id in passing:
                    got = outcome(lambda: p.values[0](tmp_path) if takes_path else p.values[0]())
                    if got != "passed":
                        passing.discard(p.id)
                    if got == "skipped":
                        skipped.add(p.id)
    assert passing == (EMPTY_RESULTS & {p.id for p in table.ROWS}) - skipped, " | ".join(sorted(passing))


@pytest.mark.parametrize("table", [mdtraj, parmed, lipyphilic], ids=lambda t: t.__name__)
def test_the_name_check_fails_on_a_suite_test_that_is_neither_row_nor_exclusion(table):
    names = conformance.suite_test_names(table.NAMES)
    conformance.check_closed(table.TABLE, table.EXCLUDED, names)
    # A test the suite gains.
    with pytest.raises(AssertionError, match="test_module_new.py::test_case_new"):
        conformance.check_closed(table.TABLE, table.EXCLUDED, names | {"test_module_new.py::test_case_new"})
    # An exclusion taken out: its tests are named.
    whole = {m for m, t, _ in table.EXCLUDED if conformance.WHOLE in t}
    dropped = next(e for e in table.EXCLUDED if e[0] not in whole)
    rest = [e for e in table.EXCLUDED if e is not dropped]
    left = conformance.uncovered(table.TABLE, rest, names)
    assert left and set(left) <= {f"{dropped[0]}::{t}" for t in dropped[1]}
    # A row taken out.
    counts = collections.Counter(conformance.base_name(p.id) for p in table.ROWS + table.FOUND_FAULTS)
    lone = next(p for p in table.ROWS if counts[conformance.base_name(p.id)] == 1
                and not any(conformance.base_name(p.id).startswith(m + "::") and
                            (conformance.WHOLE in t or conformance.base_name(p.id).split("::", 1)[1] in t)
                            for m, t, _ in table.EXCLUDED))
    fewer = conformance.Register()
    fewer.rows = [p for p in table.ROWS if p is not lone]
    fewer.faults = list(table.FOUND_FAULTS)
    assert conformance.uncovered(fewer, table.EXCLUDED, names) == [conformance.base_name(lone.id)]


# Each names file is the script's list of the suite at the commit its header names: of the suite's own
# test modules carried under tests/data/<peer>/suite/, and of the peer's repository where
# $QUOR_PEER_REPOS gives it (whose modules the carried list then names, each by its blob id).
NAMES_SOURCES = [(mdtraj, "mdtraj/mdtraj", "tests", "MDTraj"), (parmed, "ParmEd/ParmEd", "test", "ParmEd"),
                 (lipyphilic, "p-j-smith/lipyphilic", "tests", "lipyphilic")]


@pytest.mark.parametrize("table,slug,folder,label", NAMES_SOURCES, ids=[s[3] for s in NAMES_SOURCES])
def test_each_names_file_is_the_suites_own_list_at_its_commit(table, slug, folder, label):
    with open(table.NAMES) as f:
        text = f.read()
    commit = re.match(r"# test functions of \S+ at commit ([0-9a-f]{40}) ", text).group(1)
    names = conformance.script("suite_test_names")
    carried = os.path.join(os.path.basename(os.path.dirname(table.NAMES)), "suite")
    head, entries = conformance.carried_list(carried)
    assert (head["commit"], head["folder"]) == (commit, folder + "/")
    sources = {path: conformance.carried_bytes(carried, path).decode() for path in entries}
    assert names.render(label, commit, folder, names.names_of_modules(sources)) == text
    repo = conformance.peer_repository(slug)
    if repo is not None:
        assert names.render(label, commit, folder, names.suite_test_names(repo, commit, folder)) == text
        assert sorted(folder + "/" + p for p in entries) == sorted(names.suite_modules(repo, commit, folder))
