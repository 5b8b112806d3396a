"""The plan classes the module exports and a way to build each from its signature alone: the
tests that hold a property over every plan class take their members from here."""

from __future__ import annotations

import inspect
import re

import numpy as np

import quor_py
import quor_py_distributed


def split_outside_brackets(text: str, sep: str) -> list[str]:
    """The parts of `text` between the `sep` characters that no bracket encloses, stripped."""
    parts, depth, part = [], 0, ""
    for ch in text + sep:
        if ch == sep and depth == 0:
            parts.append(part.strip())
            part = ""
            continue
        depth += ch in "([{"
        depth -= ch in ")]}"
        part += ch
    return parts


def union_members(annotation: str) -> list[str]:
    """The members of a union annotation other than None."""
    return [m for m in split_outside_brackets(annotation, "|") if m != "None"]


def plan_classes():
    return [n for n in quor_py.__all__ if n.startswith("Py") and n.endswith("Plan")]


# Classes whose arguments name no atom: they read whole frames and have nothing to check.
NO_ATOMS = {"PyRotatePlan", "PyScalePlan", "PyTransformPlan", "PyTransformTrajectoryPlan", "PyTranslatePlan",
            "PyVolumePlan", "PyLipidFlipFlopPlan"}

# Parameters that take a PySelection, by name.
SELECTIONS = {"selection", "sel_a", "sel_b", "sel_c", "sel_d", "target", "probe", "donors", "acceptors",
              "receptor", "ligand", "top_selection", "bottom_selection", "center_selection", "solute_selection",
              "water_selection", "lipid_selection", "reference_selection", "membrane_selection",
              "height_selection", "upper_selection", "lower_selection", "rotate_selection", "ca_selection",
              "atom_a", "atom_b"}


def plan_arguments(name, sel, index, n_charges, given=None):
    """The constructor arguments of class `name`: every required parameter, each naming atoms up to
    atom `index` where it names atoms at all (index lists hold 0, 1, 2 and `index`); `n_charges`
    charges where charges are asked for. Values in `given` stand in for any of these and are
    passed on as well."""
    groups = [(sel, sel, sel, sel)]
    idx = [0, index]
    by_name = {"bins": 8, "r_max": 5.0, "n_axes": 1, "point": (0.0, 0.0, 0.0), "n_solvents": 1,
               "charges": [0.0] * n_charges, "temperature": 300.0, "groups": groups, "mode": "dist",
               "dist_cutoff": 3.0, "delta": 0.1, "rclust_cat": 3.0, "rclust_ani": 3.0, "repeats": (1, 1, 1),
               "angle": 10.0, "cutoff": 3.0, "q_bins": 4, "q_max": 5.0, "leaflets": np.ones((1, 3), np.int8),
               "tail_indices": idx, "head_indices": [1, index], "pairs": [(0, index)],
               "oxygen_indices": [index], "hydrogen1_indices": [1], "hydrogen2_indices": [2],
               "atom1_indices": [index], "atom2_indices": [1], "atom3_indices": [2],
               "commands": [([0], [index], False, "none", False)], "box_unit": (1.0, 0.0, 0.0),
               "region_size": (5.0, 5.0, 5.0), "eigenvectors": [0.0] * 3, "n_components": 1, "n_features": 3}
    overrides = {
        "PyRotAcfPlan": {"orientation": [1, 2]},
        "PySetDihedralPlan": {"target": 60.0}, "PySetDihedralTrajectoryPlan": {"target": 60.0},
        "PyPairListDistancePlan": {"pairs": np.array([[0, index]], dtype=np.int64)},
        "PyMultiDistancePlan": {"sel_a": [[0]], "sel_b": [[index]]},
        "PyMultiAnglePlan": {"sel_a": [[0]], "sel_b": [[index]], "sel_c": [[1]]},
        "PyProjectionPlan": {"eigenvectors": [0.0] * 3 * 3, "n_features": 9},
        "PyGistGridPlan": {"orientation_valid": [True], "spacing": 1.0},
        "PyGistDirectPlan": {"orientation_valid": [True], "water_offsets": [0, 3], "water_atoms": [index, 1, 2],
                             "solute_indices": [0], "sigmas": [0.0] * n_charges, "epsilons": [0.0] * n_charges,
                             "exceptions": [], "spacing": 1.0, "cutoff": 5.0, "periodic": False},
    }
    sig = inspect.signature(getattr(quor_py, name))
    kwargs = {}
    for p in sig.parameters.values():
        if p.default is not inspect.Parameter.empty or p.name in (given or {}):
            continue
        if name in overrides and p.name in overrides[name]:
            kwargs[p.name] = overrides[name][p.name]
        elif p.name in SELECTIONS:
            kwargs[p.name] = sel
        else:
            kwargs[p.name] = by_name[p.name]
    kwargs.update({k: v for k, v in overrides.get(name, {}).items() if k not in kwargs and k not in (given or {})})
    kwargs.update(given or {})
    return kwargs


def typed_parameters(name):
    """The parameters of class `name`'s constructor with their annotations, from the typed signature
    the module gives its stub generator: {parameter: annotation}."""
    return quor_py_distributed.parameter_types(name)


def selection_parameters(name):
    """The parameters of class `name` that take PySelection objects (alone, optional or in tuples)."""
    return {k: a for k, a in typed_parameters(name).items() if "quor_py.PySelection" in a}


def workload_arguments(name, system):
    """Arguments that give class `name` a run of some length on the protein-like system of
    cpu_interrupt.workload (N, CA, C, O residues, the last ones named SOL, in a cubic cell: 600
    atoms in 26 Å, or more at the same density), where the plan_arguments values give it nothing
    to do or a plan refuses them."""
    n_atoms = system.n_atoms()
    n_res = n_atoms // 4
    leaflets = np.array([[1] if r % 2 == 0 else [-1] for r in range(n_res)], np.int8)
    identity = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
    grid = {"box_unit": (1.0, 1.0, 1.0), "region_size": (8.0, 8.0, 8.0), "center_selection": system.select("resid 1")}
    rows = {
        "PyProjectionPlan": {"eigenvectors": [0.1] * 3 * n_atoms, "n_features": 3 * n_atoms},
        "PyTranslatePlan": {"delta": (1.0, 0.0, 0.0)},
        "PyTransformPlan": {"rotation": identity, "translation": (0.0, 0.0, 0.0)},
        "PyTransformTrajectoryPlan": {"rotation": identity, "translation": (0.0, 0.0, 0.0)},
        "PyRotatePlan": {"rotation": identity},
        "PyScalePlan": {"scale": 1.0},
        "PyRandomizeIonsPlan": {"selection": system.select("resid 1-3")},
        "PyRandomizeIonsTrajectoryPlan": {"selection": system.select("resid 1-3")},
        "PyHelixOrientationPlan": {"ca_selection": system.select("name CA")},
        "PyIonPairCorrelationPlan": {"group_types": [r % 2 for r in range(n_res)]},
        # N and O of each residue charged, alternate residues of either sign: a pair list of n_atoms^2 / 8.
        "PySaltBridgePlan": {"charges": [(1.0 if (i // 4) % 2 == 0 else -1.0) if i % 4 in (0, 3) else 0.0
                                         for i in range(n_atoms)]},
        "PyWaterCountPlan": grid, "PyCountInVoxelPlan": grid, "PyDensityPlan": grid, "PyVolmapPlan": grid,
        "PyFreeVolumePlan": grid,
        "PyHydrophobicDefectPlan": {"z_bounds": (0.0, 26.0)},
        "PyLipidAreaPlan": {"leaflets": leaflets},
        "PyLipidMembraneThicknessPlan": {"leaflets": leaflets},
        "PyLipidRegistrationPlan": {"leaflets": leaflets},
        "PyLipidFlipFlopPlan": {"leaflets": np.repeat(leaflets, 64, axis=1)},
        "PyEquipartitionPlan": {"frames_are_velocities": True},
        "PyPersistenceLengthPlan": {"selection": system.select("resname ALA")},
    }
    return rows.get(name, {})


def enumerated_values(name, parameter, kwargs):
    """The values a text option of class `name` takes, as its refusal of another value lists them
    (or, where the refusal names none, as its option's words quote them); [] for free text."""
    cls = getattr(quor_py, name)
    try:
        cls(**{**kwargs, parameter: "?unlisted?"})
        return []
    except Exception as e:  # noqa: BLE001 - the refusal's words are what is read
        message = str(e)
    values = re.findall(r"'([^']+)'", message.split("must be", 1)[1]) if "must be" in message else []
    for lead in ("one of", "(use"):
        if not values and lead in message:
            values = [w.strip(" ')") for w in re.split(r",|\bor\b", message.split(lead, 1)[1].split(";")[0])]
    if not values:
        values = re.findall(r'"([^"]+)"', cls._declaration["options"].get(parameter, ""))
    return [v for v in values if v and v != "?unlisted?"]


def option_settings(name, kwargs):
    """Every value of each enumerated option of class `name` and each boolean flipped, one at a
    time, after its defaults ({}): the settings a property is held over."""
    params = inspect.signature(getattr(quor_py, name)).parameters
    out = [{}]
    for k, annotation in typed_parameters(name).items():
        if annotation == "bool":
            default = params[k].default
            out.append({k: not default if isinstance(default, bool) else True})
        elif annotation in ("str", "str | None"):
            out += [{k: v} for v in enumerated_values(name, k, kwargs) if v != params[k].default]
    return out
