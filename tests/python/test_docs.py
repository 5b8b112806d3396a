"""The user guide: the generated reference is current and complete for every name in __all__, its
option notes name real parameters, and the worked examples run as written."""
import os
import re
import subprocess
import sys
import textwrap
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
    (lambda e: e.pop("PySystem"), "guide entries missing for ['PySystem']"),
    (lambda e: e.__setitem__("PyNoSuchPlan", ("x", {}, None)), "entries for unknown names ['PyNoSuchPlan']"),
    (lambda e: e.__setitem__("PyRgPlan", ("x", {}, None)), "entries for unknown names ['PyRgPlan']"),
    (lambda e: e["open_trajectory_auto"][1].__setitem__("formt", "typo"), "open_trajectory_auto: options ['formt']"),
    (lambda e: e.__setitem__("PySystem", ("x", {}, "no_such_analysis")), "no analysis 'no_such_analysis'"),
    (lambda e: e["open_trajectory_auto"][1].__setitem__("format", ""),
     "open_trajectory_auto: option 'format' has no meaning"),
])
def test_reference_refuses_a_missing_entry_or_an_unknown_option(monkeypatch, change, message):
    # A plan class's words are its declaration's; an entry for one is refused as a second copy.
    entries = {k: (v[0], dict(v[1]), v[2]) for k, v in guide_entries.E.items()}
    change(entries)
    monkeypatch.setattr(guide_entries, "E", entries)
    with pytest.raises(gen_guide.GuideError, match=re.escape(message)):
        gen_guide.render(quor_py)


@pytest.mark.parametrize("change, message", [
    (lambda d: d["options"].__setitem__("mass_weigted", "typo"), "PyRgPlan: options ['mass_weigted']"),
    (lambda d: d.__setitem__("analysis", "no_such_analysis"), "no analysis 'no_such_analysis'"),
    (lambda d: d["options"].__setitem__("mass_weighted", ""), None),
])
def test_reference_refuses_a_declaration_s_unknown_option_or_analysis(monkeypatch, change, message):
    # The words a plan class's declaration gives are held to its signature and the catalog; an
    # option without words of its own takes the shared ones.
    real = gen_guide.declaration

    def changed(module, name):
        d = real(module, name)
        if name != "PyRgPlan":
            return d
        d = {**d, "options": dict(d["options"])}
        change(d)
        return d

    monkeypatch.setattr(gen_guide, "declaration", changed)
    if message is None:
        assert "| `mass_weighted` | `None` | weight centres by atomic mass |" in gen_guide.render(quor_py)
        return
    with pytest.raises(gen_guide.GuideError, match=re.escape(message)):
        gen_guide.render(quor_py)


def test_reference_takes_a_plan_class_s_family_from_its_declaration(monkeypatch):
    # A plan class is listed under the area its declaration names; every other name needs a family.
    text = gen_guide.render(quor_py)
    stats = text.split("## Structural statistics", 1)[1].split("\n## ", 1)[0]
    assert quor_py.PyRmsfPlan._declaration["area"] == "stats" and "### PyRmsfPlan" in stats
    families = dict(guide_entries.FAMILY)
    families.pop("PySystem")
    monkeypatch.setattr(guide_entries, "FAMILY", families)
    with pytest.raises(gen_guide.GuideError, match=re.escape("no declaration and no family for ['PySystem']")):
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


def page_blocks(page):
    """The Python blocks of a page, in order."""
    return re.findall(r"^```python\n(.*?)^```", (ROOT / page).read_text(), re.S | re.M)


def seed_inputs(block, tmp):
    """The files a recipe takes from its reader, as the page describes them: cobrotoxin from the
    MDAnalysisTests data (its run as `run.xtc`, its structure as PDB and GRO; waters removed for the
    pack agent's protein), and a bilayer as `cg_build_run` writes it."""
    import shutil

    from trajtool import mdanalysis_data

    mda = pytest.importorskip("MDAnalysis")
    pdb, xtc = mdanalysis_data("cobrotoxin.pdb"), mdanalysis_data("cobrotoxin.xtc")
    shutil.copy(xtc, tmp / "run.xtc")
    lines = [line for line in open(pdb) if not line.startswith(("MODEL", "ENDMDL"))]
    if "pack_agent_run" in block:
        lines = [line for line in lines if not (line.startswith(("ATOM", "HETATM")) and line[17:20] in ("SOL", "HOH")
                                                or line[17:20] in (" NA", " CL"))]
    (tmp / "protein.pdb").write_text("".join(lines))
    if ".gro" in block:
        u = mda.Universe(str(pdb))
        for name in ("protein.gro", "conf.gro"):
            u.atoms.write(str(tmp / name))
    if "complex.parm7" in block:
        # The AMBER recipe's complex: cpptraj's FabI with NAD and triclosan in a truncated octahedron.
        from amber_complex import fabi_files
        parm, nc = fabi_files()
        shutil.copy(parm, tmp / "complex.parm7")
        shutil.copy(nc, tmp / "run.nc")
    if "bilayer.gro" in block:
        request = quor_py.cg_build_example()
        request["outputs"] = {"coordinates": str(tmp / "bilayer.gro"), "topology": str(tmp / "bilayer.top"),
                              "manifest": str(tmp / "bilayer.json")}
        import json
        assert quor_py.cg_build_run(json.dumps(request))[0] == 0


PAGES = ("docs/guide.md", "README.md")
GUIDE_BLOCKS = [(page, k, block) for page in PAGES for k, block in enumerate(page_blocks(page))]

# What a block's script does after the block, in its own process and only there (not in the
# processes that Dask's workers start, which import the script as "__mp_main__"): the checks of
# page_block_checks on the block's names.
CHECKS = """

if __name__ == "__main__":
    import sys as _sys
    _sys.path.insert(0, {tests!r})
    import page_block_checks as _checks
    _checks.check(globals(), {block!r})
"""


@pytest.fixture(scope="module")
def block_runs(tmp_path_factory):
    """Every block saved as a script in a folder of its own, with the inputs its page names, and run
    there as `python block.py` in a process of its own; the runs go on side by side."""
    from concurrent.futures import ThreadPoolExecutor

    env = dict(os.environ, PYTHONPATH=str(Path(quor_py.__file__).resolve().parent))
    scripts = {}
    for page, k, block in GUIDE_BLOCKS:
        folder = tmp_path_factory.mktemp(f"{Path(page).stem}-{k}")
        seed_inputs(block, folder)
        script = folder / "block.py"
        script.write_text(block + CHECKS.format(tests=str(Path(__file__).resolve().parent), block=block))
        scripts[(page, k)] = script

    def run(script):
        return subprocess.run([sys.executable, script.name], cwd=script.parent, env=env, capture_output=True,
                              text=True, timeout=900)

    # Two at a time at least; the Dask blocks start two to four worker processes each.
    pool = ThreadPoolExecutor(max_workers=max(2, min(8, (os.cpu_count() or 2) // 2)))
    futures = {key: pool.submit(run, script) for key, script in scripts.items()}
    yield futures
    pool.shutdown(wait=True)


@pytest.mark.parametrize("page, k, block", GUIDE_BLOCKS, ids=[f"{p}-{k}" for p, k, _ in GUIDE_BLOCKS])
def test_every_recipe_of_the_guide_and_the_readme_runs_as_a_script(page, k, block, block_runs):
    # Each block runs on its own, as a user saves it and runs it (`python x.py`), on the inputs its
    # page names; blocks that hand the module's output to a peer are checked against the module.
    proc = block_runs[(page, k)].result()
    assert proc.returncode == 0, f"{page} block {k}:\n{block}\n{proc.stderr[-6000:]}"


def test_a_dask_block_without_its_guard_fails_as_a_script(tmp_path):
    # What the guard of the Dask blocks keeps from happening: a script that starts a LocalCluster at
    # its top level starts it again in every worker, and the run fails.
    pytest.importorskip("distributed")
    block = next(b for p, _, b in GUIDE_BLOCKS if p == "README.md" and "LocalCluster" in b)
    body = block.split('if __name__ == "__main__":', 1)[1].split("\n", 1)[1]
    unguarded = block.split('if __name__ == "__main__":', 1)[0] + textwrap.dedent(body)
    (tmp_path / "block.py").write_text(unguarded)
    env = dict(os.environ, PYTHONPATH=str(Path(quor_py.__file__).resolve().parent))
    proc = subprocess.run([sys.executable, "block.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode != 0 and "bootstrapping phase" in proc.stderr
