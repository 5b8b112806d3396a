"""The module surface: registration order, text signatures and factory-only classes."""

from __future__ import annotations

import inspect
from pathlib import Path

import pytest

import quor_py
from test_py_analysis import ANALYSIS_NAMES
from test_py_correlation import CORRELATION_NAMES
from test_py_geometry import GEOMETRY_NAMES, TRANSFORM_NAMES


def with_inserted(names, after, inserted):
    """`names` with `inserted` placed right after `after` (at the front when `after` is None)."""
    at = 0 if after is None else names.index(after) + 1
    return [*names[:at], *inserted, *names[at:]]


# The solvent classes sit among the correlation and the membrane classes.
CORRELATION_ALL = with_inserted(with_inserted(CORRELATION_NAMES, "PyBundlePlan", ["PyWaterOrderPlan", "PyHydrationOrderPlan"]),
                                "PyHelixOrientationPlan", ["PySolventOrientationPlan", "PySolventPolarizationPlan"])
ANALYSIS_ALL = with_inserted(with_inserted(ANALYSIS_NAMES, "mode_trajout_array", ["PyHydrophobicDefectPlan"]),
                             "PyLinearDensityPlan", ["PyPotentialPlan"])

ALL = ["build_profile", "gpu_support", "PySystem", "PySelection", "PyTrajectory", "PyTrajectoryWriter",
       "open_trajectory_auto", "resolve_trajectory_format",
       "PyRgPlan", "PyRadgyrPlan", "PyRadgyrTensorPlan", "PyShapeDescriptorsPlan", "PyRmsdPlan", "PySymmRmsdPlan",
       "PyDistanceRmsdPlan", "PyPairwiseRmsdPlan",
       "PyTrajectoryClusterPlan", "PyMatrixPlan", "PyPcaPlan", "PyAnalyzeModesPlan",
       "PyStructureWriter", "PyFrameEditor",
       *GEOMETRY_NAMES, *TRANSFORM_NAMES,
       "PySuperposeTransform", "PyFixImageBondsTransform", "PyCenterTransform", "PyImageTransform",
       "PyAutoImageTransform", "PyUnwrapTransform", *CORRELATION_ALL,
       *ANALYSIS_ALL,
       "PyPersistenceLengthPlan", "pack_from_json", "pack_from_inp", "pack_config_from_inp", "pack_config_normalize_json",
       "build_agent_schema", "build_agent_example", "build_agent_example_bundle", "build_agent_write_example_bundle",
       "build_agent_capabilities", "build_agent_inspect_source", "build_agent_validate", "build_agent_run",
       "pack_agent_schema", "pack_agent_example", "pack_agent_capabilities", "pack_resolve_chemistry",
       "pack_agent_validate", "pack_agent_run",
       "cg_agent_schema", "cg_agent_example", "cg_agent_capabilities", "cg_agent_validate", "cg_agent_run",
       "cg_backmap_schema", "cg_backmap_capabilities", "cg_backmap_validate", "cg_backmap_run",
       "cg_forcefield_inspect", "cg_forcefield_install",
       "cg_build_schema", "cg_build_example", "cg_build_capabilities", "cg_build_validate", "cg_build_run",
       "cg_simulate_schema", "cg_simulate_example", "cg_simulate_capabilities", "cg_simulate_validate", "cg_simulate_plan", "cg_simulate_status",
       "crank_delta", "rotdif_fit", "gist_apply_pme_scaling", "pack_write_output", "pep_build", "pep_mutate",
       "vorn_md_agent_contract_catalog", "vorn_md_agent_plan_schema", "vorn_md_agent_capabilities",
       "vorn_md_agent_generate_template", "vorn_md_agent_normalize_request", "vorn_md_agent_validate_request",
       "vorn_md_agent_schema", "vorn_md_agent_validate_result", "vorn_md_agent_validate_event",
       "vorn_md_agent_render_plots", "vorn_md_agent_lint_selection", "vorn_md_agent_suggest_analyses",
       "qm_cli"]

SIGNATURES = {
    "open_trajectory_auto": "open_trajectory_auto(path, system, format=None, length_scale=None)",
    "resolve_trajectory_format": "resolve_trajectory_format(path, format=None)",
    "rotdif_fit": "rotdif_fit(time, data, fit_component='p2', fit_window=None)",
    "crank_delta": "crank_delta(data0, data1, mode='distance')",
    "pack_from_json": "pack_from_json(json)",
    "pack_from_inp": "pack_from_inp(path)",
    "pack_config_from_inp": "pack_config_from_inp(path)",
    "pack_config_normalize_json": "pack_config_normalize_json(json)",
    "build_agent_schema": "build_agent_schema(kind='request')",
    "build_agent_example": "build_agent_example(mode='random_walk', bundle_path='source.bundle.json')",
    "build_agent_example_bundle": "build_agent_example_bundle()",
    "build_agent_write_example_bundle": "build_agent_write_example_bundle(path)",
    "build_agent_capabilities": "build_agent_capabilities()",
    "build_agent_inspect_source": "build_agent_inspect_source(path)",
    "build_agent_validate": "build_agent_validate(json)",
    "build_agent_run": "build_agent_run(json, stream_ndjson=False, *, verbose=False)",
    "pack_agent_schema": "pack_agent_schema(kind='request')",
    "pack_agent_example": "pack_agent_example(mode='solute_solvate')",
    "pack_agent_capabilities": "pack_agent_capabilities()",
    "pack_resolve_chemistry": "pack_resolve_chemistry(json)",
    "pack_agent_validate": "pack_agent_validate(json)",
    "pack_agent_run": "pack_agent_run(json, stream_ndjson=False, *, verbose=False)",
    "cg_agent_schema": "cg_agent_schema(kind='request')",
    "cg_agent_example": "cg_agent_example()",
    "cg_agent_capabilities": "cg_agent_capabilities()",
    "cg_agent_validate": "cg_agent_validate(json)",
    "cg_agent_run": "cg_agent_run(json, stream_ndjson=False, *, verbose=False)",
    "cg_backmap_schema": "cg_backmap_schema(kind='request')",
    "cg_backmap_capabilities": "cg_backmap_capabilities()",
    "cg_backmap_validate": "cg_backmap_validate(json)",
    "cg_backmap_run": "cg_backmap_run(json)",
    "cg_forcefield_inspect": "cg_forcefield_inspect(kind='martini3')",
    "cg_forcefield_install": "cg_forcefield_install(dest, kind='martini3', overwrite=False)",
    "cg_build_schema": "cg_build_schema(kind='request')",
    "cg_build_example": "cg_build_example()",
    "cg_build_capabilities": "cg_build_capabilities()",
    "cg_build_validate": "cg_build_validate(json)",
    "cg_build_run": "cg_build_run(json, stream_ndjson=False, *, verbose=False)",
    "cg_simulate_schema": "cg_simulate_schema(kind='request')",
    "cg_simulate_example": "cg_simulate_example(engine='gromacs')",
    "cg_simulate_capabilities": "cg_simulate_capabilities()",
    "cg_simulate_validate": "cg_simulate_validate(json)",
    "cg_simulate_plan": "cg_simulate_plan(json, engine=None)",
    "cg_simulate_status": "cg_simulate_status(run_dir)",
    "pack_write_output": "pack_write_output(result, format, path, scale, add_box_sides, box_sides_fix, write_conect, "
                         "hexadecimal_indices)",
    "gist_apply_pme_scaling": "gist_apply_pme_scaling(energy_sw_direct, energy_ww_direct, direct_sw_total, "
                              "direct_ww_total, direct_sw_frame, direct_ww_frame, pme_sw_frame, pme_ww_frame, "
                              "frame_offsets, frame_cells, frame_sw, frame_ww)",
    "pep_build": "pep_build(sequence=None, three_letter=None, json_path=None, output=None, format=None, oxt=False, "
                 "preset=None, phi=None, psi=None, omega=None, detect_ss=False)",
    "pep_mutate": "pep_mutate(input_path=None, sequence=None, three_letter=None, mutations=None, output=None, "
                  "format=None, oxt=False, preset=None, detect_ss=False)",
    "vorn_md_agent_contract_catalog": "vorn_md_agent_contract_catalog()",
    "vorn_md_agent_plan_schema": "vorn_md_agent_plan_schema(name)",
    "vorn_md_agent_capabilities": "vorn_md_agent_capabilities()",
    "vorn_md_agent_generate_template": "vorn_md_agent_generate_template(analysis_name, fill_defaults=False)",
    "vorn_md_agent_normalize_request": "vorn_md_agent_normalize_request(json, strip_unknown=False)",
    "vorn_md_agent_validate_request": "vorn_md_agent_validate_request(json, strict=False, check_selections=False)",
    "vorn_md_agent_schema": "vorn_md_agent_schema(kind='request')",
    "vorn_md_agent_validate_result": "vorn_md_agent_validate_result(json)",
    "vorn_md_agent_validate_event": "vorn_md_agent_validate_event(json)",
    "vorn_md_agent_render_plots": "vorn_md_agent_render_plots(json, out_dir=None)",
    "vorn_md_agent_lint_selection": "vorn_md_agent_lint_selection(expr, field_type='selection', system_path=None)",
    "vorn_md_agent_suggest_analyses": "vorn_md_agent_suggest_analyses(goal, provided_fields=None, top_n=5)",
    "qm_cli": "qm_cli(argv)",
    "PySystem.from_file": "from_file(path, format=None)",
    "PySystem.from_arrays": "from_arrays(atom_table, positions0=None)",
    "PySystem.select": "select(self, /, expr)",
    "PySystem.select_indices": "select_indices(self, /, indices)",
    "PySystem.n_atoms": "n_atoms(self, /)",
    "PySystem.atom_table": "atom_table(self, /)",
    "PySystem.positions0": "positions0(self, /)",
    "PyTrajectory.from_numpy": "from_numpy(coords, box=None, time_ps=None)",
    "PyTrajectory.open_dcd": "open_dcd(path, system, length_scale=None)",
    **{f"PyTrajectory.open_{k}": f"open_{k}(path, system)"
       for k in ("xtc", "gro", "g96", "tng", "h5md", "cpt", "trr", "pdb", "pdbqt")},
    "PyTrajectory.n_atoms": "n_atoms(self, /)",
    "PyTrajectory.count_frames": "count_frames(self, /, chunk_frames=None)",
    "PyTrajectory.reset": "reset(self, /)",
    "PyTrajectory.read_frames": "read_frames(self, /, frame_indices, chunk_frames=None, include_box=True, "
                                "include_box_matrix=True, include_time=False, include_velocities=False, "
                                "include_forces=False, include_lambda=False)",
    "PyTrajectory.read_frame_range": "read_frame_range(self, /, begin, end, step, chunk_frames=None, "
                                     "include_box=True, include_box_matrix=True, include_time=False, "
                                     "include_velocities=False, include_forces=False, include_lambda=False)",
    "PyTrajectory.read_chunk": "read_chunk(self, /, max_frames=None, include_box=True, include_box_matrix=True, "
                               "include_time=True, atom_indices=None, include_velocities=False, "
                               "include_forces=False, include_lambda=False)",
    "PyTrajectory.read_chunk_into": "read_chunk_into(self, /, coords, box_out=None, time_out=None, max_frames=None, "
                                    "atom_indices=None)",
    "PyTrajectoryWriter.open": "open(path, format, n_atoms, n_frames=None, netcdf_double=False, netcdf_hdf5=False)",
    "PyTrajectoryWriter.write_frame": "write_frame(self, /, coords, box_lengths=None, box_matrix=None, step=None, "
                                      "time_ps=None, velocities=None, forces=None, lambda_value=None)",
    "PyTrajectoryWriter.flush": "flush(self, /)",
    "PyStructureWriter.open": "open(topology_path, n_atoms, topology_format=None)",
    "PyStructureWriter.write_structure": "write_structure(self, /, path, coords, box_lengths=None, box_matrix=None, "
                                         "frame_index=0, time_ps=None)",
    "PyPersistenceLengthPlan.run": "run(self, /, traj, system, chunk_frames=None, device='auto', verbose=False)",
    "PyFrameEditor.run": "run(topology_path, traj_path, out_path, begin=0, end=None, step=1, index=None, "
                         "topology_format=None, traj_format=None, traj_length_scale=None, chunk_frames=None, "
                         "transforms=None)",
    "PyRgPlan": "PyRgPlan(selection, mass_weighted=None)",
    "PyRadgyrPlan": "PyRadgyrPlan(selection, mass_weighted=True, include_max=False, include_axes=False, "
                    "include_tensor=False)",
    "PyRadgyrTensorPlan": "PyRadgyrTensorPlan(selection, mass_weighted=False)",
    "PyShapeDescriptorsPlan": "PyShapeDescriptorsPlan(selection, mass_weighted=False)",
    "PyRmsdPlan": "PyRmsdPlan(selection, reference='topology', align=True)",
    "PySymmRmsdPlan": "PySymmRmsdPlan(selection, reference='topology', align=True, symmetry_groups=None, "
                      "max_permutations=4096)",
    "PyDistanceRmsdPlan": "PyDistanceRmsdPlan(selection, reference='topology', pbc='none')",
    "PyPairwiseRmsdPlan": "PyPairwiseRmsdPlan(selection, metric='rms', pbc='none')",
    **{f"{c}.run": "run(self, /, traj, system, chunk_frames=None, device='auto', frame_indices=None, verbose=False)"
       for c in ("PyRgPlan", "PyRadgyrPlan", "PyRadgyrTensorPlan", "PyShapeDescriptorsPlan", "PyRmsdPlan",
                 "PySymmRmsdPlan", "PyPairwiseRmsdPlan")},
    "PyDistanceRmsdPlan.run": "run(self, /, traj, system, chunk_frames=None, device='auto', verbose=False)",
}


def test_registration_order():
    assert quor_py.__all__ == ALL
    assert quor_py.build_profile == "release" and quor_py.gpu_support is True
    assert quor_py.__version__ == "0.1.0"


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    obj = quor_py
    for part in name.split("."):
        obj = getattr(obj, part)
    text = SIGNATURES[name]
    assert text.split("(", 1)[0] + str(inspect.signature(obj)) == text
    if inspect.isclass(obj):  # a class's own documentation body is empty; its signature is in tp_doc
        assert obj.__doc__ == ""
    else:
        assert obj.__doc__.split("(", 1)[0] == name.rsplit(".", 1)[-1]


@pytest.mark.parametrize("cls", ["PySystem", "PySelection", "PyTrajectory", "PyTrajectoryWriter",
                                 "PyStructureWriter", "PyFrameEditor"])
def test_factory_only_classes_refuse_construction(cls):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        getattr(quor_py, cls)()


def test_bound_methods_and_stubs():
    traj = quor_py.PyTrajectory.from_numpy(__import__("numpy").zeros((2, 3), dtype="float32"))
    assert str(inspect.signature(traj.count_frames)) == "(chunk_frames=None)"
    stub = Path(quor_py.__file__).with_name("quor_py.pyi")
    if stub.exists():  # generated next to the module by the build
        text = stub.read_text()
        assert "def read_chunk_into(self, coords:" in text and "class PyFrameEditor" in text
        assert Path(quor_py.__file__).with_name("py.typed").exists()
