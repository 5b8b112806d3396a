"""PDBx/mmCIF reading and writing compared with gemmi: the MDAnalysisTests 4X8U extract, an
mmCIF file gemmi writes from a nucleic-acid PDB file (primed atom names, quoting), and files
we write read back by gemmi."""

import gzip
import json

import numpy as np
import pytest

import cgtool
from structtool import mda_file, run, run_error

gemmi = pytest.importorskip("gemmi")

COLUMNS = ["group_PDB", "type_symbol", "label_atom_id", "label_comp_id", "label_asym_id", "label_seq_id",
           "Cartn_x", "Cartn_y", "Cartn_z", "?auth_seq_id", "?auth_asym_id"]


def gemmi_rows(path):
    """The _atom_site rows as gemmi's CIF parser gives them, CIF quoting removed."""
    block = gemmi.cif.read(str(path)).sole_block()
    table = block.find("_atom_site.", COLUMNS)
    return [[gemmi.cif.as_string(row[i]) if row.has(i) else "" for i in range(len(COLUMNS))] for row in table]


def expected_atoms(rows):
    """What the reader makes of each row: label names, the author chain and sequence id (the label
    ones where the author ones are absent or '.'), else A and 1, HETATM kept."""
    out = []
    for group, element, name, resname, label_asym, seq, x, y, z, auth_seq, auth_asym in rows:
        resid = 1
        if auth_seq.lstrip("+-").isdigit():
            resid = int(auth_seq)
        elif seq.lstrip("+-").isdigit():
            resid = int(seq)
        asym = auth_asym if auth_asym not in ("", ".", "?") else label_asym
        out.append({
            "record_kind": "HETATM" if group.upper() == "HETATM" else "ATOM",
            "element": element, "name": name, "resname": resname, "chain": asym[0] if asym else "A",
            "resid": resid,
            "position": [float(np.float32(x)), float(np.float32(y)), float(np.float32(z))],
        })
    return out


def summary(atoms):
    keys = ["record_kind", "element", "name", "resname", "chain", "resid", "position"]
    return [{k: a[k] for k in keys} for a in atoms]


def test_reads_4x8u_like_gemmi():
    path = mda_file("4x8u.pdbx")
    ours = run("read", path)
    rows = gemmi_rows(path)
    assert len(rows) == 60
    assert summary(ours["atoms"]) == expected_atoms(rows)
    assert all(a["charge"] == 0.0 and a["segid"] == "" for a in ours["atoms"])
    assert ours["bonds"] == [] and ours["box"] is None


def test_reads_gemmi_written_nucleic_acid(tmp_path):
    """gemmi writes primed names such as O5' in quotes; every row reads back whole."""
    pdb = tmp_path / "1k5i.pdb"
    pdb.write_bytes(gzip.decompress(mda_file("analysis/1k5i_c36.pdb.gz").read_bytes()))
    st = gemmi.read_structure(str(pdb))
    st.setup_entities()
    cif = tmp_path / "1k5i.cif"
    st.make_mmcif_document().write_file(str(cif))
    rows = gemmi_rows(cif)
    assert any("'" in r[2] for r in rows)
    ours = run("read", cif)
    assert summary(ours["atoms"]) == expected_atoms(rows)


def test_written_file_reads_back_in_gemmi_and_ours(tmp_path):
    src = mda_file("4x8u.pdbx")
    out = tmp_path / "out.cif"
    result = run("write", src, out, "--box-lengths", "10 20 30", "--add-box-sides", "--margin", "2")
    assert result == {"path": str(out), "format": "cif", "fallback_applied": False}

    original = run("read", src)["atoms"]
    back = run("read", out)["atoms"]
    assert [(a["name"], a["element"], a["resname"], a["chain"], a["resid"]) for a in back] == \
        [(a["name"], a["element"], a["resname"], a["chain"], a["resid"]) for a in original]
    np.testing.assert_allclose([a["position"] for a in back], [a["position"] for a in original], atol=5e-4)
    assert all(a["record_kind"] == "ATOM" for a in back)

    st = gemmi.read_structure(str(out))
    assert (st.cell.a, st.cell.b, st.cell.c) == (12.0, 22.0, 32.0)
    assert (st.cell.alpha, st.cell.beta, st.cell.gamma) == (90.0, 90.0, 90.0)
    assert st.spacegroup_hm == "P 1"
    rows = gemmi_rows(out)
    assert summary(back) == expected_atoms(rows)


def test_nucleic_acid_names_survive_our_writer(tmp_path):
    """Primed names are quoted on writing, so gemmi and our reader both see O5'."""
    pdb = tmp_path / "1k5i.pdb"
    pdb.write_bytes(gzip.decompress(mda_file("analysis/1k5i_c36.pdb.gz").read_bytes()))
    out = tmp_path / "na.cif"
    run("write", pdb, out, "--in-format", "pdb")
    ours = run("read", out)["atoms"]
    names = [a["name"] for a in ours]
    assert "O5'" in names
    rows = gemmi_rows(out)
    assert [r[2] for r in rows] == names
    assert [r[4] for r in rows] == [a["chain"] for a in ours]


def test_no_atom_site_rows_is_a_parse_error(tmp_path):
    path = tmp_path / "cell_only.cif"
    path.write_text("data_x\n_cell.length_a 10.0\nloop_\n_entity.id\n1\n")
    assert run_error("read", path)["text"] == f"parse error: {path}: no atoms found in pdbx"


def gemmi_nmr_cif(tmp_path):
    st = gemmi.read_structure(str(mda_file("nmr_neopetrosiamide.pdb")))
    st.setup_entities()
    cif = tmp_path / "nmr.cif"
    st.make_mmcif_document().write_file(str(cif))
    return st, cif


def test_nmr_entry_reads_as_its_first_model(tmp_path):
    """gemmi writes the 24 models of an NMR entry into one _atom_site loop; the structure is the
    first model, as for the PDB file it came from."""
    st, cif = gemmi_nmr_cif(tmp_path)
    block = gemmi.cif.read(str(cif)).sole_block()
    models = [gemmi.cif.as_string(v) for v in block.find_values("_atom_site.pdbx_PDB_model_num")]
    assert len(set(models)) == 24
    rows = [r for r, m in zip(gemmi_rows(cif), models) if m == models[0]]
    ours = run("read", cif)
    assert summary(ours["atoms"]) == expected_atoms(rows)
    pdb = run("read", mda_file("nmr_neopetrosiamide.pdb"))["atoms"]
    assert len(ours["atoms"]) == st[0].count_atom_sites() == len(pdb)
    np.testing.assert_allclose([a["position"] for a in ours["atoms"]], [a["position"] for a in pdb], atol=1e-3)


def test_nmr_entry_maps_to_the_beads_of_its_first_model(tmp_path):
    """Every tool reading one structure gets the first model: the coarse-grained source mapping of
    the gemmi mmCIF gives the beads of the PDB file's first model."""
    _, cif = gemmi_nmr_cif(tmp_path)

    def beads(path):
        request = tmp_path / "request.json"
        request.write_text(json.dumps({"handoff": {"coordinates": str(path)}, "source": {"kind": "structure"},
                                       "polymer": {"enabled": True}}))
        return cgtool.run("srcmap", request)["beads"]

    ours, pdb = beads(cif), beads(mda_file("nmr_neopetrosiamide.pdb"))
    assert len(ours) == len(pdb) == 74
    assert [(b["name"], b["resid"], b["atom_indices"]) for b in ours] == \
        [(b["name"], b["resid"], b["atom_indices"]) for b in pdb]
    np.testing.assert_allclose([b["center"] for b in ours], [b["center"] for b in pdb], atol=1e-3)


@pytest.mark.parametrize("name", ["19hc.pdb.gz", "4E43.pdb"])
def test_alternate_locations_read_as_from_the_pdb(tmp_path, name):
    """Conformers A and B (77 atoms of 19hc, 34 of 4E43) in the mmCIF gemmi writes: the first of
    each is read, with its alternate location, as our PDB reader reads the PDB it came from."""
    source = mda_file(name)
    pdb = tmp_path / "entry.pdb"
    pdb.write_bytes(gzip.decompress(source.read_bytes()) if name.endswith(".gz") else source.read_bytes())
    st = gemmi.read_structure(str(pdb))
    st.setup_entities()
    cif = tmp_path / "entry.cif"
    st.make_mmcif_document().write_file(str(cif))
    alt = [gemmi.cif.as_string(v) for v in gemmi.cif.read(str(cif)).sole_block().find_values("_atom_site.label_alt_id")]
    assert alt.count("B") > 30
    from_pdb = run("read", pdb)["atoms"]
    from_cif = run("read", cif)["atoms"]
    assert len(from_cif) == len(from_pdb) == len(alt) - alt.count("B")
    # gemmi groups each chain's ligands and waters after its polymer: the same atoms, in its order.
    def atoms(read):
        return sorted((a["name"], a["resname"], *np.round(a["position"], 2).tolist(),
                       (a["details"] or {}).get("alt_loc") or " ") for a in read)

    assert atoms(from_cif) == atoms(from_pdb)
