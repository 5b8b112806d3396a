"""The option rows of the reference say what the classes do: the values a text option takes are
those its row lists, a value the row marks as the default is the signature's, and the units a row
names are those the class computes in (the GIST energies against a NumPy pair sum taken in the
rows' own units; the radius of gyration against MDAnalysis)."""

from __future__ import annotations

import inspect
import re
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import cpu_interrupt
from planclasses import plan_arguments, plan_classes, workload_arguments
from trajtool import mdanalysis_data

quor_py = pytest.importorskip("quor_py")
ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import gen_guide  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore")

REFERENCE = (ROOT / "docs" / "reference.md").read_text()
# A quoted value, not one given to another option (`dimension="xy"`).
QUOTED = re.compile(r"""(?<![=\w])["']([A-Za-z0-9_+\-.:]+)["']""")
BOGUS = "no_such_value"


def option_rows(name):
    """{option: (default column, meaning)} of a class's table in the reference."""
    entry = REFERENCE.split(f"\n### {name}\n", 1)[1].split("\n### ", 1)[0]
    rows = re.findall(r"^\| `(\w+)` \| (.*?) \| (.*) \|$", entry, re.M)
    return {o: (d, m) for o, d, m in rows}


def refused_values(text):
    """The values a refusal names as the ones taken: quoted, or listed after "use" / "one of"."""
    quoted = QUOTED.findall(text)
    if quoted:
        return [v for v in quoted if v != BOGUS]
    listed = re.search(r"(?:use|one of) ([\w\-, ]+)", text)
    return [w for w in re.split(r",\s*|\s+or\s+|\s+", listed.group(1)) if w and w != "or"] if listed else []


def text_options():
    """(class, option, default) of every plan class option whose default is a text."""
    out = []
    for name in plan_classes():
        if getattr(getattr(quor_py, name), "_declaration", None) is None:
            continue
        for p in inspect.signature(getattr(quor_py, name)).parameters.values():
            if isinstance(p.default, str):
                out.append((name, p.name, p.default))
    return out


@pytest.fixture(scope="module")
def workload():
    _, system, _ = cpu_interrupt.workload(150, 2)
    return system


@pytest.mark.parametrize("name, option, default", text_options(), ids=[f"{n}.{o}" for n, o, _ in text_options()])
def test_a_text_option_s_row_lists_the_values_its_class_takes(name, option, default, workload):
    # A value the class refuses as no value of the option makes the option a choice of values: its
    # row lists them, the class takes each one listed, every value its refusal names is listed, and a
    # value the row marks "(default)" is the signature's default.
    system = workload
    cls = getattr(quor_py, name)
    base = plan_arguments(name, system.select("all"), 11, system.n_atoms(), workload_arguments(name, system))

    def refusal(value):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                cls(**{**base, option: value})
        except Exception as e:  # noqa: BLE001 - any refusal is what is compared
            return str(e)
        return None

    default_column, meaning = option_rows(name)[option]
    assert default_column == f"`{default!r}`"
    marked = re.findall(r"""["']([\w\-]+)["'] \(default\)""", meaning)
    assert marked in ([], [default]), f"{name}.{option}: row marks {marked} as the default, the class has {default!r}"
    bogus = refusal(BOGUS)
    if bogus is None:
        return  # free text (a selection, a path, a label): no values to list
    listed = QUOTED.findall(meaning)
    assert listed, f"{name}.{option}: the class takes only some values ({bogus}) and the row lists none: {meaning}"
    # A listed value passes the option's own check (another argument may still be missing for it).
    as_bogus = [v for v in listed if refusal(v) in (bogus, bogus.replace(BOGUS, v))]
    assert not as_bogus, f"{name}.{option}: the row lists {as_bogus}, which the class refuses: {bogus}"
    missing = [v for v in refused_values(bogus) if v not in listed]
    assert not missing, f"{name}.{option}: the class takes {missing}, which the row does not list"


def test_the_option_check_catches_a_row_that_lists_no_values(monkeypatch, workload):
    # The test above on a row as it was written before: "radius table" lists none of 'gb', 'parse',
    # 'vdw', and a row that lists a value the class refuses is caught too.
    for meaning, message in [("radius table", "the row lists none"),
                             ('"gb", "parse", "vdw" or "bondi"', "which the class refuses")]:
        monkeypatch.setattr(sys.modules[__name__], "REFERENCE",
                            REFERENCE.replace("| `radii_mode` | `'gb'` | " + option_rows("PySurfPlan")["radii_mode"][1],
                                              "| `radii_mode` | `'gb'` | " + meaning))
        with pytest.raises(AssertionError, match=message):
            test_a_text_option_s_row_lists_the_values_its_class_takes("PySurfPlan", "radii_mode", "gb", workload)


# ---- units --------------------------------------------------------------------------------------

# Each unit a row may name, as a factor from the unit the NumPy sum below is taken in.
LENGTH = {"nm": 1.0, "Å": 10.0}
ENERGY = {"kJ/mol": 1.0, "kcal/mol": 1.0 / 4.184}


def row_unit(meaning, units):
    """The unit a row names (its first mention in parentheses)."""
    found = re.search(r"\((" + "|".join(re.escape(u) for u in units) + r")\b", meaning)
    assert found, f"no unit of {sorted(units)} in {meaning!r}"
    return found.group(1)


def test_gist_direct_energies_in_the_units_its_rows_name():
    # Two SPC waters and a sodium ion (the solute), as a user following the option table gives
    # them: sigma, epsilon, cut-off, spacing and padding in the units the rows name, coordinates in
    # Å scaled by the `length_scale` the row gives for Å input. The solute-water energy is the NumPy
    # pair sum in nm and kJ/mol.
    rows = {o: m for o, (_, m) in option_rows("PyGistDirectPlan").items()}
    length = LENGTH[row_unit(rows["sigmas"], LENGTH)]
    energy = ENERGY[row_unit(rows["epsilons"], ENERGY)]
    for option in ("spacing", "cutoff", "padding"):
        assert row_unit(rows[option], LENGTH) == row_unit(rows["sigmas"], LENGTH)
    scale = float(re.search(r"([\d.]+) for Å input", rows["length_scale"]).group(1))
    # Na+ at the origin; water O, H, H twice (SPC: q -0.82, 0.41; sigma 0.316557 nm, eps 0.650194 kJ/mol).
    x = np.array([[0.0, 0.0, 0.0], [2.4, 0.0, 0.0], [2.9, 0.8, 0.0], [2.9, -0.8, 0.0],
                  [-0.3, 3.1, 0.2], [-1.1, 3.6, 0.2], [0.5, 3.6, 0.2]], dtype=np.float32)  # Å
    q = np.array([1.0, -0.82, 0.41, 0.41, -0.82, 0.41, 0.41])
    sigma_nm = np.array([0.333045, 0.316557, 0, 0, 0.316557, 0, 0])
    eps_kj = np.array([0.0115980, 0.650194, 0, 0, 0.650194, 0, 0])
    system = quor_py.PySystem.from_arrays({"name": ["NA", "OW", "HW1", "HW2", "OW", "HW1", "HW2"],
                                           "resid": [1, 2, 2, 2, 3, 3, 3]}, x.astype(np.float64))
    out = quor_py.PyGistDirectPlan(
        oxygen_indices=[1, 4], hydrogen1_indices=[2, 5], hydrogen2_indices=[3, 6], orientation_valid=[True, True],
        water_offsets=[0, 3, 6], water_atoms=[1, 2, 3, 4, 5, 6], solute_indices=[0], charges=list(q),
        sigmas=list(sigma_nm * length), epsilons=list(eps_kj * energy), exceptions=[], spacing=0.05 * length,
        cutoff=2.0 * length, periodic=False, padding=1.0 * length, length_scale=scale,
        record_pme_frame_totals=True).run(quor_py.PyTrajectory.from_numpy(x[None]), system, device="cpu")
    r = np.linalg.norm(x[1:].astype(np.float64) - x[0], axis=1) * 0.1  # nm
    sig = 0.5 * (sigma_nm[0] + sigma_nm[1:])
    eps = np.sqrt(eps_kj[0] * eps_kj[1:])
    lj = np.where(eps > 0, 4 * eps * ((sig / r) ** 12 - (sig / r) ** 6), 0.0)
    want = np.sum(138.935456 * q[0] * q[1:] / r + lj)
    np.testing.assert_allclose(out[14], [want], rtol=1e-5)


@pytest.mark.parametrize("mass_weighted, mda_weights", [(None, None), (False, None), (True, "mass")])
def test_rg_is_geometric_unless_mass_weighted_as_its_entry_says(mass_weighted, mda_weights):
    # PDB_small: 19.4946 Å geometric, MDAnalysis's mass-weighted radius_of_gyration 19.5574 Å.
    mda = pytest.importorskip("MDAnalysis")
    pdb = str(mdanalysis_data("adk_open.pdb"))
    u = mda.Universe(pdb)
    system = quor_py.PySystem.from_file(pdb)
    got = quor_py.PyRgPlan(system.select("all"), mass_weighted=mass_weighted).run(
        quor_py.open_trajectory_auto(pdb, system), system)
    x = u.atoms.positions.astype(np.float64)
    w = u.atoms.masses if mda_weights else np.ones(len(x))
    centre = np.average(x, axis=0, weights=w)
    want = np.sqrt(np.average(np.sum((x - centre) ** 2, axis=1), weights=w))
    np.testing.assert_allclose(got, [want], rtol=1e-5)
    if mda_weights:
        np.testing.assert_allclose(got, [u.atoms.radius_of_gyration()], rtol=1e-5)
    what = getattr(quor_py.PyRgPlan, "_declaration")["what"]
    assert what.startswith("Radius of gyration of the selection per frame (Å): geometric by default")


def test_length_units_of_a_class_s_rows_agree_with_its_scale():
    # Rows that name a length unit name the one their class works in: nm in a class whose
    # `length_scale` row gives 0.1 for Å input (its lengths are nm), Å in every other one.
    text = gen_guide.render(quor_py)
    for entry in text.split("\n### ")[1:]:
        name = entry.split("\n", 1)[0]
        rows = dict(re.findall(r"^\| `(\w+)` \| .*? \| (.*) \|$", entry, re.M))
        nm = "0.1 for Å input" in rows.get("length_scale", "")
        for option, meaning in rows.items():
            unit = re.search(r"\((Å|nm)\)|\((Å|nm):", meaning)
            if unit:
                assert (unit.group(1) or unit.group(2)) == ("nm" if nm else "Å"), (name, option, meaning)


def test_every_option_row_gives_its_class_s_default():
    # Every row of every plan class: the default column is the signature's default, a value the
    # words mark "(default)" is it, and a number the words give as "the default" or "default N" is
    # it (where the signature's default is a number; None stands for a default worked out in the run).
    checked = 0
    for name in plan_classes():
        if getattr(getattr(quor_py, name), "_declaration", None) is None:
            continue
        rows = option_rows(name)
        for p in inspect.signature(getattr(quor_py, name)).parameters.values():
            column, meaning = rows[p.name]
            assert column == ("required" if p.default is inspect.Parameter.empty else f"`{p.default!r}`"), (name, p.name)
            marked = re.findall(r"""["']([\w\-]+)["'] \(default\)""", meaning)
            assert marked in ([], [p.default]), (name, p.name, marked)
            stated = re.findall(r"\bdefault (\d+(?:\.\d+)?)\b", meaning)
            if stated and isinstance(p.default, (int, float)) and not isinstance(p.default, bool):
                assert all(float(v) == float(p.default) for v in stated), (name, p.name, stated, p.default)
            checked += 1
    assert checked
