"""The user guide: the generated reference is current and complete for every name in __all__, its
option notes name real parameters, and the worked examples run as written."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quor_py

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))

import gen_guide  # noqa: E402
import guide_entries  # noqa: E402


def test_reference_is_current_and_covers_every_name():
    text = gen_guide.render(quor_py)
    assert (ROOT / "docs" / "reference.md").read_text() == text, "run scripts/gen_guide.py"
    headings = set(re.findall(r"^### (\w+)$", text, re.M))
    public = {n for n in quor_py.__all__ if n not in ("build_profile", "gpu_support")}
    assert headings == public


@pytest.mark.parametrize("change, message", [
    (lambda e: e.pop("PyRdfPlan"), "guide entries missing for ['PyRdfPlan']"),
    (lambda e: e.__setitem__("PyNoSuchPlan", ("stats", "x", {}, None)), "entries for unknown names ['PyNoSuchPlan']"),
    (lambda e: e["PyRgPlan"][2].__setitem__("mass_weigted", "typo"), "PyRgPlan: options ['mass_weigted']"),
    (lambda e: e.__setitem__("PyRgPlan", ("stats", "x", {}, "no_such_analysis")), "no analysis 'no_such_analysis'"),
    (lambda e: e["PyRdfPlan"][2].__setitem__("raw_rdf", ""), "PyRdfPlan: option 'raw_rdf' has no meaning"),
])
def test_reference_refuses_a_missing_entry_or_an_unknown_option(monkeypatch, change, message):
    entries = {k: (v[0], v[1], dict(v[2]), v[3]) for k, v in guide_entries.E.items()}
    change(entries)
    monkeypatch.setattr(guide_entries, "E", entries)
    with pytest.raises(gen_guide.GuideError, match=re.escape(message)):
        gen_guide.render(quor_py)


def test_examples_page_runs():
    pytest.importorskip("MDAnalysisTests")
    text = (ROOT / "docs" / "examples.md").read_text()
    blocks = re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)
    assert len(blocks) >= 10
    code = "\n".join(blocks)
    env = dict(os.environ, PYTHONPATH=str(Path(quor_py.__file__).resolve().parent))
    proc = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


def test_examples_peer_equivalents_run():
    """The peer calls shown beside the examples run against the pinned MDAnalysis, MDTraj and lipyphilic."""
    for peer in ("MDAnalysisTests", "MDAnalysis", "mdtraj", "lipyphilic"):
        pytest.importorskip(peer)
    text = (ROOT / "docs" / "examples.md").read_text()
    blocks = re.findall(r"^```py\n(.*?)^```", text, re.S | re.M)
    assert blocks
    code = "import MDAnalysis as mda\nfrom MDAnalysisTests.datafiles import *\n" + "\n".join(blocks)
    proc = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
