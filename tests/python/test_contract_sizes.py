"""Sizes known before the work is done are refused before it: a peptide its output cannot hold, an
analysis whose bin count or grid step leaves no histogram to fill, and a force-field install that
the file-size limit stops, which keeps no cut file and says why."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import quor_py


def atom_records(path):
    with open(path) as f:
        return sum(1 for line in f if line.startswith(("ATOM", "HETATM")))


# (sequence, oxt, atoms the chain holds): Trp carries 14 atoms, Ala 5; the rows sit on either
# side of PDB's 99,999 atoms, and past its 9999 residue numbers with few atoms.
BUILDS = [
    ("W" * 7142 + "AA", True, 99_999),
    ("W" * 7142 + "AA", False, 99_998),
]
REFUSED = [
    ("W" * 7142 + "AAG", False, "100002 atoms exceed the PDB format's limit of 99999"),
    ("W" * 7142 + "AAA", True, "100004 atoms exceed the PDB format's limit of 99999"),
    ("G" * 10_000, False, "residue number 10000 exceeds the PDB format's range -999 to 9999"),
]


@pytest.mark.parametrize("sequence, oxt, atoms", BUILDS)
def test_a_chain_at_the_pdb_atom_limit_passes_the_count_and_holds_the_atoms_its_residues_give(tmp_path, sequence, oxt, atoms):
    # So long a strand leaves PDB's coordinate columns: the PDB writer refuses it for its
    # coordinates, not for its atom count, and mmCIF holds exactly the atoms counted beforehand.
    with pytest.raises(RuntimeError, match="outside the PDB format's coordinate range"):
        quor_py.pep_build(sequence=sequence, output=str(tmp_path / "chain.pdb"), oxt=oxt)
    out = tmp_path / "chain.cif"
    quor_py.pep_build(sequence=sequence, output=str(out), oxt=oxt)
    assert atom_records(out) == atoms


@pytest.mark.parametrize("sequence, oxt, message", REFUSED)
def test_a_chain_past_the_pdb_limit_is_refused_before_it_is_built(tmp_path, sequence, oxt, message):
    out = tmp_path / "chain.pdb"
    with pytest.raises(RuntimeError, match=message):
        quor_py.pep_build(sequence=sequence, output=str(out), oxt=oxt)
    assert list(tmp_path.iterdir()) == []
    # The same chain fits mmCIF (only the small ones are built here).
    if len(sequence) < 20_000:
        quor_py.pep_build(sequence=sequence, output=str(tmp_path / "chain.cif"), oxt=oxt)


LIMITED_BUILD = textwrap.dedent("""
    import resource, sys
    import quor_py
    resource.setrlimit(resource.RLIMIT_AS, (2_500_000_000, resource.RLIM_INFINITY))
    try:
        quor_py.pep_build(sequence="A" * 3_000_000, output=sys.argv[1])
    except (RuntimeError, MemoryError) as e:
        print(type(e).__name__, e)
""")


def test_a_chain_of_millions_of_residues_is_refused_from_its_count_within_a_small_address_space(tmp_path):
    # Built first, the chain would take gigabytes before the writer refused it (MemoryError here).
    run = subprocess.run([sys.executable, "-c", LIMITED_BUILD, str(tmp_path / "chain.pdb")], capture_output=True,
                         text=True, timeout=120)
    assert run.stdout.startswith("RuntimeError 15000000 atoms exceed the PDB format's limit of 99999"), run.stdout + run.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["chain\0cut.pdb", "chain\n.pdb"])
def test_a_peptide_output_whose_name_holds_a_nul_or_a_line_break_is_refused(tmp_path, name):
    with pytest.raises(RuntimeError, match=r"output holds a (NUL|line break)"):
        quor_py.pep_build(sequence="ACD", output=str(tmp_path / name))
    assert list(tmp_path.iterdir()) == []


def catalog_fields(predicate):
    """(analysis, field, spec) of every catalog field `predicate` takes, with the analysis's example."""
    catalog = quor_py.vorn_md_agent_contract_catalog()
    rows = []
    for entry in catalog["analyses"]:
        for field, spec in entry["fields"].items():
            if predicate(field, spec) and entry["examples"]:
                rows.append((entry["name"], field, entry["examples"][0]))
    return rows


def is_bin_count(field, spec):
    return field.endswith("bins") and spec["type"] == "integer" and spec["maximum"] is None


def is_grid_step(field, spec):
    return spec["type"] == "float" and (field in ("bin", "delta", "voxel_size") or field.endswith("spacing"))


def analysis_errors(example, field, value):
    analysis = dict(example, **{field: value})
    report = quor_py.vorn_md_agent_validate_request(
        json.dumps({"topology": "x.pdb", "trajectory": "x.xtc", "analyses": [analysis]}))
    return [(e["path"], e["message"]) for e in report["errors"] if e["path"] == f"analyses[0].{field}"]


@pytest.mark.parametrize("name, field, example", catalog_fields(is_bin_count))
def test_a_bin_count_past_memory_is_refused_at_validation(name, field, example):
    assert analysis_errors(example, field, 10**12) == [
        (f"analyses[0].{field}", "Value 1000000000000 above maximum 100000000")]
    assert analysis_errors(example, field, 100) == []


@pytest.mark.parametrize("name, field, example", catalog_fields(is_grid_step))
def test_a_grid_step_of_zero_is_refused_at_validation(name, field, example):
    assert analysis_errors(example, field, 0.0) == [
        (f"analyses[0].{field}", "Value 0 must be above 0: a grid step of zero holds no cell")]
    assert analysis_errors(example, field, 0.25) == []


def test_the_catalog_has_bin_counts_and_grid_steps():
    # The two tables above draw on the catalog: they must not come out empty.
    assert catalog_fields(is_bin_count) and catalog_fields(is_grid_step)


LIMITED_INSTALL = textwrap.dedent("""
    import json, resource, sys
    import quor_py
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
    try:
        quor_py.cg_forcefield_install(sys.argv[1], overwrite=True)
        print(json.dumps({"ok": True}))
    except RuntimeError as e:
        print(json.dumps({"ok": False, "message": str(e), "cause": repr(e.__cause__)}))
""")


def test_a_force_field_install_stopped_by_the_file_size_limit_says_why_and_keeps_no_cut_file(tmp_path):
    dest = tmp_path / "ff"
    quor_py.cg_forcefield_install(str(dest))
    whole = {p.name: p.read_bytes() for p in dest.iterdir()}
    largest = max(whole, key=lambda n: len(whole[n]))
    # A limit below the largest carried file, above the others: the install over the first one
    # stops at that file, which stays as it was; Python ignores SIGXFSZ, so the write fails.
    limit = max(len(b) for n, b in whole.items() if n != largest) + 1
    assert limit < len(whole[largest])
    run = subprocess.run([sys.executable, "-c", LIMITED_INSTALL, str(dest), str(limit)], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    outcome = json.loads(run.stdout.strip().splitlines()[-1])
    assert outcome["ok"] is False, outcome
    assert outcome["message"] == f"failed to write bundled forcefield file '{dest / largest}'"
    assert "File too large" in outcome["cause"]
    assert {p.name: p.read_bytes() for p in dest.iterdir()} == whole
