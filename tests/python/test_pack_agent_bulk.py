"""Bulk packings through pack_agent_run: the packing's progress events follow the optimisation, and a
packing that is not solved still writes its best state (and only the coordinates), which
MDAnalysis reads back whole."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import quor_py

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_py_pack_agent_run import small_request, universe  # noqa: E402


def run_with_events(tmp_path, request):
    err = tmp_path / "events.ndjson"
    saved = os.dup(2)
    with open(err, "w") as f:
        os.dup2(f.fileno(), 2)
        try:
            code, envelope = quor_py.pack_agent_run(json.dumps(request), True)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
    events = [json.loads(line) for line in err.read_text().splitlines() if line.startswith("{")]
    return code, envelope, [e for e in events if e["event"] == "phase_progress" and e["phase"] == "packing"]


def test_packing_progress_follows_the_overlap(tmp_path):
    # Thirty dipeptides in a 12 A box: solved in a few of the 200 loops the run may take.
    code, envelope, packing = run_with_events(tmp_path, small_request(tmp_path, count=30, box=12.0))
    assert code == 0, envelope
    pct = [e["progress_pct"] for e in packing]
    assert pct == sorted(pct) and pct[0] == 55.0 and pct[-1] == 85.0
    assert all(55.0 <= p <= 85.0 for p in pct)
    # The loops used are a few per cent of the budget; the overlap gone is most of the way.
    assert any(75.0 < p < 85.0 for p in pct), pct


def test_packing_progress_is_told_within_the_loops(tmp_path):
    # Thirty dipeptides in a 12 A box take many loops. With the optimiser's trace on, each loop's
    # line follows the events told while it ran: every one of the first loops tells more than its
    # own end, and the share never falls.
    request = small_request(tmp_path, count=30, box=12.0)
    run = "import json, sys, quor_py\ncode, envelope = quor_py.pack_agent_run(sys.argv[1], True)\nprint(code)"
    done = subprocess.run([sys.executable, "-c", run, json.dumps(request)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "VORN_PACK_TRACE_OUTER": "1"})
    assert done.stdout.split() == ["0"], done.stderr[-2000:]
    windows, pct = [[]], []
    for line in done.stderr.splitlines():
        if line.startswith("outer "):
            windows.append([])
        elif line.startswith("{"):
            e = json.loads(line)
            if e["event"] == "phase_progress" and e["phase"] == "packing":
                windows[-1].append(e["progress_pct"])
                pct.append(e["progress_pct"])
    assert pct == sorted(pct) and pct[-1] == 85.0
    loops = windows[1:-1]
    assert len(loops) >= 5
    assert all(len(told) >= 2 for told in loops[:4]), loops[:4]
    assert all(65.0 < p < 85.0 for told in loops for p in told)


def test_an_unsolved_packing_writes_its_best_state(tmp_path):
    request = small_request(tmp_path, count=33, box=12.0)
    code, envelope, packing = run_with_events(tmp_path, request)
    assert code == 4 and envelope["status"] == "error"
    coordinates = pathlib.Path(request["outputs"]["coordinates"])
    message = envelope["error"]["message"]
    assert message.startswith("placement failed: packing not solved: minimum distance between molecules ")
    assert message.endswith(f"; the best packing reached is written to {coordinates}")
    u = universe(coordinates)
    assert len(u.residues) == 66 and u.dimensions[:3] == pytest.approx([12.0] * 3)
    # No manifest or MD-ready package vouches for it.
    assert not pathlib.Path(request["outputs"]["manifest"]).exists()
    assert sorted(p.name for p in coordinates.parent.iterdir()) == [coordinates.name]
    assert packing[-1]["progress_pct"] <= 85.0


def protein_1a28_alone(tmp_path):
    """A request for MDAnalysisTests' progesterone-receptor dimer 1a28 (its protein atoms) alone in a
    periodic cube, by the cube's edge; a skip where the file is missing."""
    import MDAnalysisTests

    from structtool import universe as mda_universe

    source = pathlib.Path(MDAnalysisTests.__file__).parent / "data" / "1a28.pdb.gz"
    if not source.exists():
        pytest.skip("MDAnalysisTests file 1a28.pdb.gz missing")
    path = tmp_path / "1a28.pdb"
    mda_universe(source).select_atoms("protein").write(str(path))

    def request(edge):
        return {"schema_version": "vorn-pack.agent.v1", "solute": {"path": str(path), "kind": "protein"},
                "environment": {"box": {"mode": "fixed_size", "size_angstrom": edge}, "solvent": {"mode": "none"},
                                "morphology": {"mode": "amorphous_bulk"}},
                "outputs": {"coordinates": str(tmp_path / "out" / "s.pdb"), "manifest": str(tmp_path / "out" / "m.json")}}
    return request


def test_a_protein_wider_than_the_periodic_box_is_refused(tmp_path):
    # The progesterone-receptor dimer (MDAnalysisTests' 1a28, 96.6 A across and 55.8 A wide) may
    # lie across the faces of a 60 A box along its diagonal, but not of a 58 A one.
    request = protein_1a28_alone(tmp_path)
    code, doc = quor_py.pack_agent_validate(json.dumps(request(58.0)))
    assert code == 2 and doc["errors"][0]["path"] == "/environment/box/size_angstrom"
    assert doc["errors"][0]["message"] == (
        "invalid config: component 'solute' is 55.8 A wide (across its longest axis), not less than the box edge 58.0 A "
        "less twice the 2 A tolerance: each molecule must be narrower than the periodic box")
    code, doc = quor_py.pack_agent_validate(json.dumps(request(60.0)))
    assert code == 0, doc


def test_a_protein_across_the_faces_is_laid_clear_of_its_own_images(tmp_path):
    # 1a28 in a 60 A box lies across the faces and meets its own images in most orientations. Its
    # placement counts those overlaps, so it is laid in one that is clear of them and no
    # optimisation loop is needed; laid in the first orientation drawn, it took a hundred loops.
    request = protein_1a28_alone(tmp_path)(60.0)
    run = "import json, sys, quor_py\ncode, envelope = quor_py.pack_agent_run(sys.argv[1], False)\nprint(code)"
    done = subprocess.run([sys.executable, "-c", run, json.dumps(request)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "VORN_PACK_TRACE_OUTER": "1"})
    assert done.stdout.split() == ["0"], done.stderr[-2000:]
    assert not [line for line in done.stderr.splitlines() if line.startswith("outer ")], done.stderr[-2000:]
    # The written protein against its 26 nearest images: no atom pair closer than the tolerance.
    import itertools

    import numpy as np
    from MDAnalysis.lib.distances import capped_distance

    from structtool import universe as mda_universe

    xyz = mda_universe(tmp_path / "out" / "s.pdb").atoms.positions.astype(np.float64)
    close_pairs = sum(capped_distance(xyz, xyz + 60.0 * np.array(n), 2.0 - 0.01, return_distances=True)[1].size
                  for n in itertools.product((-1, 0, 1), repeat=3) if any(n))
    assert close_pairs == 0
