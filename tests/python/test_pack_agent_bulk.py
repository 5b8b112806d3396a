"""Bulk packings through pack_agent_run: the packing's progress events follow the optimisation, and a
packing that is not solved still writes its best state (and only the coordinates), which
MDAnalysis reads back whole."""

import json
import os
import pathlib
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
