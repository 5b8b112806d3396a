"""What the reference guide says about the names of quor_py that are not plan classes (the
systems, readers and writers, array functions, tools and the contract's functions): what each
computes, what its options mean, its result's form and the analysis of the contract's catalog it
corresponds to; and the words many entries share (FAMILIES, COMMON_OPTIONS, WHOLE_FIRST). A plan
class says all of this beside its definition, in its declaration (the class's `_declaration`), and
has no entry here. Signatures and types are never written here; scripts/gen_guide.py takes them from
the module and its stub. Lengths are in ångström, times in picoseconds and angles in degrees unless
an entry says otherwise.

Each entry: name -> (what it computes, {option: meaning}, catalog analysis or None); FAMILY gives
each entry's family.
"""

CORE, ARRAYS, GEOMETRY, STATS, TRANSPORT, PROTEIN, MEMBRANE, SOLVENT, TOOLS, CONTRACT = (
    "core", "arrays", "geometry", "stats", "transport", "protein", "membrane", "solvent", "tools", "contract")

FAMILIES = {
    CORE: "Systems, selections, trajectories and files",
    GEOMETRY: "Geometry and transforms",
    STATS: "Structural statistics",
    TRANSPORT: "Time correlation and transport",
    PROTEIN: "Proteins",
    MEMBRANE: "Membranes and densities",
    SOLVENT: "Solvent",
    ARRAYS: "Array functions (NumPy in, NumPy out)",
    TOOLS: "Preparation tools",
    CONTRACT: "The analysis contract (for agents)",
}

PBC = "\"none\" or \"orthorhombic\" (the minimum image: per axis in a rectangular box, the shortest image in a triclinic cell)"
MW = "weight centres by atomic mass"
TOOL_VERBOSE = "True (a keyword): show the progress events as the tool emits them (a tqdm bar where tqdm is installed, else a line on standard error), with or without stream_ndjson; the result is the same"
LS = "factor applied to coordinates before the analysis (for example 10.0 for nanometre input)"
CORR = {"lag_mode": "how lags are chosen: None is \"auto\" (FFT over every lag when the trajectory tells its frame count ahead of the run and the series fits `memory_budget_bytes`, else multi-tau rows), or \"multi_tau\", \"ring\" or \"fft\"", "max_lag": "largest lag in frames; None is 100,000 (fewer where `memory_budget_bytes` bounds the ring's history). In \"ring\" mode every lag from 1 up to it is a row and a lag the run does not reach reads NaN, so a 10-frame run without `max_lag` gives 100,000 rows, the last 99,991 NaN: give `max_lag` (at most the frames read less one) for a short run",
        "multi_tau_m": "multiple-tau correlator block size", "multi_tau_levels": "multiple-tau levels"}
DT = "(cut1, stride1, cut2, stride2): lags above cut2 are kept when they are multiples of stride2, lags above cut1 when multiples of stride1; in ring and multi-tau modes a lag left out reads NaN, in FFT mode it has no row"


E = {
    # ---- core -------------------------------------------------------------------------------------
    "PySystem": ("A topology: atoms, residues, bonds and reference coordinates. Made by `PySystem.from_file(path)` or `PySystem.from_arrays(atom_table)`; `select(expr)` compiles a selection. A `.top` file is read as an AMBER topology when it has `%FLAG` sections and otherwise as a GROMACS topology, preprocessed as grompp does (its includes, conditional blocks and macros; a directive grompp refuses, as `#elif`, `#if` or an include without quotes, is refused naming its file and line, and so is a charge or mass that is no finite number): the molecules of `[ molecules ]` in order, each atom's element the one its atom type's atomic number names (none for a dummy of number 0), else guessed from its name, bonds and constraints as bonds, no coordinates. A topology names no chains: the atoms of a molecule type named as pdb2gmx names a chain (`Protein_chain_B`) are of that chain, as GROMACS's editconf and MDAnalysis read them from the run input; water, ions and other molecule types are of none, so `chain B` selects chain B of a pdb2gmx system. An element guessed from a name is one that molecular structures hold (up to bismuth, and thorium and uranium); inside standard residues only H, C, N, O, S and P are read, so the dummy masses of `pdb2gmx -vsite hydrogens` (MN1, MCB1, ...) and TIP4P's MW take no element, as an AMBER topology's extra points (atomic number 0, OPC's EPW) do, weigh what the file gives (nothing in a GRO or PDB, their own mass in a topology) and are left out of element selections, so a GRO or PDB of such a system weighs what its run input weighs. An element column whose text names no element of the table (OpenMM's `EP` of a virtual site, gemmi's `X`, `M`, `Du`) gives none, and the name is not read in its place, as OpenMM reads those files; so does the first letter of a prmtop extra point without ATOMIC_NUMBER (EPW's E). Deuterium `D` and tritium `T` are elements (masses 2.014 and 3.016). A read that leaves atoms without an element warns once, naming them.", {}, None),
    "PySelection": ("A compiled atom selection of one system; `indices` gives its atoms as a read-only int64 NumPy array, made once per selection: in ascending order for `select(expr)`, in the order given, repeats kept, for `select_indices(list)`.", {}, None),
    "PyTrajectory": ("An open trajectory reader, one pass at a time: `open_xtc`, `open_dcd`, ... or `open_trajectory_auto`; `read_chunk`, `read_frames`, `read_frame_range`, `read_chunk_into`, `count_frames`, `reset`; `add_transforms(transforms, system)` appends transforms (PySuperposeTransform, PyFixImageBondsTransform, PyCenterTransform, PyImageTransform, PyAutoImageTransform, PyUnwrapTransform) that rewrite every chunk as it is read, before any plan or read sees it, and `transforms()` lists them. Each frame keeps its box: \"box\" holds the edges of orthorhombic cells, and with a triclinic cell in the chunk each frame's edges and angles (a, b, c, alpha, beta, gamma in degrees, as MDAnalysis's `dimensions`), \"box_matrix\" the box vectors; in a chunk where some frames have one, both hold a row of NaN for a frame without a cell.", {}, None),
    "PyTrajectoryWriter": ("Writes frames to a trajectory file (`open(path, format, n_atoms)`, `write_frame`, `flush`, `close`), filled beside it and put in place whole. `write_frame`'s `box_lengths` takes three edges or, as a frame dictionary's \"box\" gives a triclinic cell, six values (a, b, c, alpha, beta, gamma in degrees). `write_frame` refuses velocities, forces or a lambda the format does not store: DCD and XTC store none of them, GRO and GROMOS96 velocities, CPT velocities and lambda, H5MD, TNG and NetCDF velocities and forces, TRR all three. NetCDF (\"nc\", \"ncdf\", \"netcdf\") is written in single precision in the 64-bit-offset layout unless `open` is given `netcdf_double=True` or `netcdf_hdf5=True` (the HDF5-based NetCDF-4 layout).", {}, None),
    "open_trajectory_auto": ("Opens a trajectory, choosing the reader from the file name unless `format` is given.", {"format": "reader name, e.g. \"xtc\", \"dcd\", \"netcdf\" or \"mdcrd\" (mdcrd takes its atom count from `system`, and the cell angles of its box lines from the system's AMBER topology: every angle the beta of BOX_DIMENSIONS, as cpptraj reads it, a rectangular box without one)", "length_scale": "DCD only: factor on coordinates"}, None),
    "resolve_trajectory_format": ("The format name `open_trajectory_auto` would use for `path`.", {}, None),
    "PyStructureWriter": ("Writes single structures (PDB, GRO, ...) with the topology of a file.", {}, None),
    "PyFrameEditor": ("`PyFrameEditor.run(...)` copies a frame range or one frame of a trajectory to a new file; its topology is a PDB, PDBQT or GRO file, and `transforms` (a chain, as `PyTrajectory.add_transforms` takes it) rewrites the frames before they are written. A frame range written to `x.pdb` or `x.gro` gives one file a frame, `x_0.pdb`, `x_1.pdb`, ... (no `x.pdb`); a TNG copy that starts past frame 0 is read by GROMACS and this module but not by MDAnalysis's TNG reader, which fails on GROMACS's own TNG of such frames too. A copy to the end of a file cut inside a frame holds the whole frames before the cut and warns (UserWarning).", {}, None),
    # ---- stats ------------------------------------------------------------------------------------
    # ---- geometry ---------------------------------------------------------------------------------
    "PySuperposeTransform": ("Superposes every frame as it is read (`traj.add_transforms`): the frames PySuperposeTrajectoryPlan returns, bit for bit, one chunk at a time. With `reference=\"frame0\"` the reference is the first frame the chain reads after `add_transforms` or `reset()`, and `stateful` is True.", {"selection": "atoms fitted", "reference": "\"topology\" (the system's own coordinates) or \"frame0\" (the first frame of the pass)", "mass": "mass-weighted fit", "norotate": "translate only"}, None),
    "PyFixImageBondsTransform": ("Makes the molecules of the selection whole, each moved so that its centre of mass lies in the cell, as every frame is read: the frames PyFixImageBondsTrajectoryPlan returns, bit for bit.", {"selection": "atoms whose molecules are made whole"}, None),
    "PyCenterTransform": ("Moves every frame, as it is read, so that the selection's centre lies on the target: the frames PyCenterTrajectoryOutputPlan returns, bit for bit.", {"selection": "atoms whose centre is moved", "mode": "\"box\", \"origin\" or \"point\"", "point": "(x, y, z)", "mass_weighted": MW}, None),
    "PyImageTransform": ("Wraps each selected atom into the cell as every frame is read: the frames PyImageTrajectoryPlan returns, bit for bit.", {"selection": "atoms wrapped"}, None),
    "PyAutoImageTransform": ("Makes every molecule whole and places it compact around the selection as every frame is read (autoimage, the convention of PyAutoImagePlan): the frames PyAutoImageTrajectoryPlan returns, bit for bit, with no frames x atoms x 3 result.", {"selection": "the anchor"}, None),
    "PyUnwrapTransform": ("Follows the selected atoms across the periodic faces from frame to frame, as MDAnalysis's NoJump does (in each frame's own cell, by whole cell vectors, to within half a cell of the last unwrapped position; axes without a length and frames without a box keep the positions as read). `stateful` is True: each frame depends on every frame before it since the pass began (at the first read after `add_transforms` or `reset()`), so the frames cannot be split into blocks read apart, and a frame list reads the frames it skips through the chain.", {"selection": "atoms unwrapped"}, None),
    # ---- transport --------------------------------------------------------------------------------
    # ---- protein ----------------------------------------------------------------------------------
    # ---- solvent ----------------------------------------------------------------------------------
    # ---- membrane ---------------------------------------------------------------------------------
    # ---- arrays -----------------------------------------------------------------------------------
    "lowestcurve_array": ("Bins x by `step` and averages the `points` lowest y values per bin; returns (2, bins): row 0 each bin's lower edge, row 1 its mean, in the units of x and y.", {"xy": "(2, N) or (N, 2)", "points": "values averaged per bin", "step": "bin width"}, None),
    "apply_orthorhombic_pbc_vectors": ("Wraps vectors (frames x 3) to their minimum image in the box lengths of each frame (the unit of the input).", {}, None),
    "fluct_aggregate_array": ("Aggregates per-atom values by atom, residue or the whole mask; returns (rows, 2): the atom index, residue id or mask number and the mean value (the unit of `values`).", {"mode": "\"byatom\", \"byres\" or \"bymask\"", "resids": "residue id per value (byres)"}, None),
    "pair_distances_array": ("All pair distances of N points (condensed, N(N-1)/2, i < j in row order), in the unit of the coordinates.", {"box_lengths": "(3,) box lengths"}, None),
    "closest_gather_array": ("Gathers the kept atoms' coordinates per frame: frames x kept x 3.", {"keep_idx": "(frames, kept) atom indices"}, None),
    "array_autocorrelation": ("Autocorrelation of a float32 series over lags.", {"normalize": "divide by lag 0"}, None),
    "array_cross_correlation": ("Cross-correlation of two float32 series over lags τ = 0, 1, …: C(τ) = ⟨b(t) a(t + τ)⟩ for a = `series_a` and b = `series_b`, the mean over the n − τ pairs, with `series_b` at the earlier time and `series_a` at the later (tidynamics' `correlation(series_b, series_a)` at lags from 0; its `correlation(series_a, series_b)` is the other order).", {"normalize": "divide by lag 0"}, None),
    "array_time_correlation": ("Time correlation of vectors with Legendre order `order`.", {"order": "Legendre order (1 or 2)", "normalize": "divide by lag 0"}, None),
    "transition_stats_array": ("4-state transition counts and probabilities at a lag; returns (counts 4 x 4, probabilities 4 x 4), row the state before, column the state after.", {"codes": "(frames, torsions) state codes", "lag": "lag in frames"}, None),
    "velocity_differences_array": ("Finite-difference velocities from coordinates: frame f + 1 minus frame f over its time step (coordinate unit per time unit), frames - 1 x atoms x 3.", {"dt_steps": "time step per frame", "fallback_dt": "step when dt is missing"}, None),
    "binned_statistic_2d_array": ("2-D binned statistic of values; returns (statistic, counts).", {"statistic": "\"mean\", \"sum\" or \"count\""}, None),
    "nearest_fill_grid_array": ("Fills NaN cells of a grid from their nearest filled cell.", {"tile": "treat the grid as periodic"}, None),
    "lipid_neighbour_composition_array": ("Counts neighbours of each label from adjacency matrices: frames x residues x labels, the count of each residue's neighbours that carry each entry of `label_values`.", {}, None),
    "lipid_scd_chunk_array": ("Order parameter of bond vectors against an axis; returns (values, valid).", {}, None),
    "haar_details_array": ("Haar wavelet detail coefficients of a series: levels x (values / 2), level k in row k - 1, left-aligned and padded with zeros, in the unit of the series.", {}, None),
    "mode_corr_array": ("Correlation of atom-pair displacements along modes: pairs x modes.", {}, None),
    "mode_trajout_array": ("Frames moving the average structure along one mode: nframes x atoms x 3 coordinates (the unit of `average_coords`).", {"pcmin": "lowest projection", "pcmax": "highest projection", "nframes": "frames", "factor": "scale on the mode"}, None),
    "crank_delta": ("Crankshaft differences data1 - data0 of two angle or distance series, same shape; in \"angle\" mode wrapped to [-180, 180) degrees.", {"mode": "\"distance\" or \"angle\""}, None),
    "rotdif_fit": ("Fits a rotational diffusion decay to correlation data; returns (D, tau, slope, intercept, points used): D in 1 per time unit of `time`, tau = 1/(6D) for \"p2\" or 1/(2D) for \"p1\" in that time unit.", {"fit_component": "\"p1\" or \"p2\"", "fit_window": "(start, end) in time units"}, None),
    "gist_apply_pme_scaling": ("Rescales GIST direct energies to PME totals per frame; returns the rescaled (solute-water, water-water) grids, shaped as `energy_sw_direct`, in its energy unit.", {}, None),
    # ---- tools ------------------------------------------------------------------------------------
    "pack_from_json": ("Runs the packer on a JSON configuration text; returns the result document (coordinates, box, statistics).", {"json": "configuration as JSON text"}, None),
    "pack_from_inp": ("Runs the packer on a packmol-style input file; returns the result dictionary, as `pack_from_json` does.", {"path": "input file"}, None),
    "pack_config_from_inp": ("Reads a packmol-style input file; returns the configuration as a dictionary (the JSON form `pack_from_json` takes).", {}, None),
    "pack_config_normalize_json": ("Normalises a packer configuration JSON text; returns the normalised configuration as a dictionary.", {}, None),
    "build_agent_schema": ("JSON Schema of a polymer builder document kind, as a dict.", {"kind": "\"request\", \"source_bundle\" (or \"source\"), \"topology_graph\", ..."}, None),
    "build_agent_example": ("A ready-to-edit example polymer build request for a source bundle file, as a dict.", {"mode": "example kind: \"random_walk\", \"aligned\", \"extended\", \"ensemble\", \"sequence\", \"block\", \"random\", \"star\", \"branched\" or \"graph\"", "bundle_path": "source bundle file named by the request (read only for its id)"}, None),
    "build_agent_example_bundle": ("A complete example polymer source bundle, as a dict.", {}, None),
    "build_agent_write_example_bundle": ("Writes the example source bundle and its four training files (PDB, prmtop, charge manifest, placeholder force field) beside it; returns the bundle.", {"path": "bundle file to write; its folder is created when missing"}, None),
    "build_agent_capabilities": ("What the polymer builder's contract offers, as a dict: document versions, modes, policies and flags.", {}, None),
    "build_agent_inspect_source": ("Checks a polymer source bundle against its artefact files; returns (exit code, report) with every error and warning.", {"path": "source bundle file"}, None),
    "build_agent_validate": ("Validates a polymer build request against its source bundle; returns (exit code, document): 0 and the request as the run will see it (normalised, seeded, paths resolved), or 2 and every error.", {"json": "build request text (\"vorn-build.agent.v1\")"}, None),
    "build_agent_run": ("Runs a polymer build request end to end: chain, clean-up, quality check and every artefact (coordinates, topology graph, AMBER inpcrd and prmtop, charge and build manifests; the build manifest names its files relative to its own folder); returns (exit code, document): 0 ok, 3 salvaged, 2 refused before building, 4 failed.", {"json": "build request text (\"vorn-build.agent.v1\")", "stream_ndjson": "write one JSON progress event per line on standard error", "verbose": TOOL_VERBOSE}, None),
    "pack_agent_schema": ("JSON Schema (draft 7) of a pack agent document, as a dict.", {"kind": "\"request\", \"result\" or \"event\""}, None),
    "pack_agent_example": ("An example pack request for one build mode, as a dict.", {"mode": "\"solute_solvate\", \"polymer_build_handoff\", \"components_amorphous_bulk\" or \"components_backbone_aligned_bulk\""}, None),
    "pack_agent_capabilities": ("What pack requests may use, as a dict: modes, inputs, formats, and the ion species and salts of the registries.", {}, None),
    "pack_resolve_chemistry": ("Answers a box, water and ion-count question from a JSON text without packing; returns a dict of volumes, salt formula units, ion counts, neutralisation and template files.", {}, None),
    "pack_agent_validate": ("Checks a pack request as a run would, without packing or writing; returns (exit code, validation document) with the normalised request, the resolved inputs and the warnings.", {"json": "the request as JSON text"}, None),
    "pack_agent_run": ("Runs a pack request end to end: packs, writes the coordinates, the MD-ready package and the manifest (which names its files relative to its own folder); returns (exit code, envelope).", {"json": "the request as JSON text", "stream_ndjson": "write one progress event per line to standard error", "verbose": TOOL_VERBOSE}, None),
    "cg_agent_schema": ("JSON Schema (draft 7) of a coarse-grained agent request, result or progress event, as a dict.", {"kind": "\"request\", \"result\" or \"event\""}, None),
    "cg_agent_example": ("An example coarse-grained agent request, as a dict: benzene from SMILES with every output switched on and tuning present but off.", {}, None),
    "cg_agent_capabilities": ("What coarse-grained agent requests may use, as a dict: inputs, source kinds, reference sources, tuning, mapping modes, checks, outputs, the fourteen example requests and the backmapping capabilities.", {}, None),
    "cg_agent_validate": ("Checks a coarse-grained agent request without running it: the first broken rule, else the preflight report of named checks on its files and tools; returns (exit code, document).", {"json": "the request as JSON text"}, None),
    "cg_agent_run": ("Runs a coarse-grained agent request: maps the molecule, source or trajectory onto Martini beads, gathers reference data, tunes bonded parameters when asked and writes the coordinates, topologies and documents; returns (exit code, result document).", {"json": "the request as JSON text", "stream_ndjson": "write the start and end events, one line each, to standard error", "verbose": TOOL_VERBOSE}, None),
    "cg_backmap_schema": ("JSON Schema (draft 7) of a coarse-grained backmap request or result, as a dict.", {"kind": "\"request\" or \"result\""}, None),
    "cg_backmap_capabilities": ("What backmap requests may use, as a dict: plan and frame inputs, output formats, quality gates.", {}, None),
    "cg_backmap_validate": ("Checks a backmap request JSON text as the run would: reads the plan (inline or `plan_path`) and, when one is named, every frame of `trajectory_path`, and refuses what the run would refuse (a missing or unreadable file, a bead count that does not match the plan, a bead that is not a finite number); writes nothing. Returns (0, report) or (2, report with the first broken rule).", {}, None),
    "cg_backmap_run": ("Rebuilds atoms from coarse-grained frames with a backmap plan, applies the quality gates and writes the requested files; returns (0, result) or (1, failure).", {}, None),
    "cg_forcefield_inspect": ("The manifest of the carried coarse-grained force-field files, as a dict: names, sizes and SHA-256 digests, licence and default include.", {"kind": "force-field kind (\"martini3\")"}, None),
    "cg_forcefield_install": ("Writes the carried force-field files and their manifest into a directory; returns the installed manifest.", {"dest": "directory to fill (created when missing)", "kind": "force-field kind (\"martini3\")", "overwrite": "replace files already there"}, None),
    "cg_build_schema": ("JSON Schema of the coarse-grained membrane build request, result or progress event, as a dict.", {"kind": "\"request\", \"result\" or \"event\""}, None),
    "cg_build_example": ("An example membrane build request, as a dict: one bilayer with an exclusion and a hole, ions, water and three output paths.", {}, None),
    "cg_build_capabilities": ("What membrane build requests may use, as a dict: features, lipid, solute, solvent and ion libraries, and the charge and solvation rules.", {}, None),
    "cg_build_validate": ("Reads, expands and validates a membrane build request without building; returns (exit code, report with the normalised request).", {"json": "request text"}, None),
    "cg_build_run": ("Builds a coarse-grained membrane system from a JSON request and writes its files; returns (exit code, result). Progress events go to standard error with `stream_ndjson`.", {"json": "request text", "stream_ndjson": "write BuildStarted, ChargeResolved and BuildComplete lines to standard error", "verbose": TOOL_VERBOSE}, None),
    "cg_simulate_schema": ("JSON Schema (draft 7) of a coarse-grained simulate document kind, as a dict.", {"kind": "\"request\", \"plan\", \"result\", \"manifest\" or \"status\""}, None),
    "cg_simulate_example": ("An example coarse-grained simulate request for one engine, as a dict.", {"engine": "\"gromacs\" or \"openmm\""}, None),
    "cg_simulate_capabilities": ("What the simulate contract covers, as a dict: engines, execution modes, commands and outputs.", {}, None),
    "cg_simulate_validate": ("Validates a simulate request JSON text; returns (exit code, report).", {"json": "request as JSON text"}, None),
    "cg_simulate_plan": ("Plans the stages and commands of a simulate request without running them; returns (exit code, plan or error).", {"json": "request as JSON text", "engine": "engine replacing the request's own"}, None),
    "cg_simulate_status": ("Reports what a simulation run directory holds, from its mdrun logs read whole and its checkpoints (links followed once, without loops): each stage is in `completed_stages` (the log's last start ends in \"Finished mdrun\"), `stopped_stages` (finished early by `-maxh` or a signal; restartable), `running_stages` (no end yet, and written to in the last 20 minutes or held open by the process the log names), `interrupted_stages` (no end, and the process the log names is gone from this machine, for a log on a local file system; else not written to for 20 minutes: killed or crashed) or `failed_stages` (a fatal error). A run continued with `-noappend` writes part files (`md.part0002.log`, ...): they belong to their stage (`md`), whose state is that of its last part; `last_checkpoint` is the newest checkpoint that is not a `_prev` backup. Returns (exit code, status): status \"error\" when a stage failed or was interrupted, else \"running\", \"stopped\" or \"ok\"; exit code 0 only for \"ok\", else 2.", {"run_dir": "run directory"}, None),
    "pack_write_output": ("Writes a packing result to a file (PDB, XYZ, ...); returns a dict of the \"path\" written, its \"format\" and whether a \"fallback_applied\".", {"result": "the packer's result dictionary", "format": "output format", "scale": "coordinate factor", "add_box_sides": "write the box", "box_sides_fix": "added to the box sides", "write_conect": "write CONECT records", "hexadecimal_indices": "PDB serials past 99999 and residue numbers past 9999 in hexadecimal (186A0, 2710, as VMD writes them), those below in decimal"}, None),
    "pep_build": ("Builds a peptide from a one-letter or three-letter sequence or a JSON specification file and writes it (PDB on standard output without `output` and `format`; otherwise the format from `format` or the path's extension). Heavy atoms of two residues closer than 2.5 Å give a UserWarning naming the closest pair; the structure is still written. Returns None.", {"sequence": "one-letter sequence", "three_letter": "three-letter sequence (takes precedence over `sequence`)", "json_path": "specification file (takes precedence over both sequences)", "output": "output path", "format": "output format", "oxt": "add the terminal OXT atom", "preset": "backbone preset (takes precedence over `phi`/`psi`)", "phi": "backbone phi in degrees (with `psi`)", "psi": "backbone psi in degrees (with `phi`)", "omega": "peptide omega in degrees", "detect_ss": "bridge cysteines whose SG atoms are under 2.5 Å apart (named CYX, written as bond records: PDB CONECT, mmCIF `_struct_conn`, MOL2 bonds), for tleap and OpenMM; leave it off for `gmx pdb2gmx`, which links CYS pairs by distance itself and none named CYX"}, None),
    "pep_mutate": ("Mutates residues of a peptide read from a structure file (one compressed with gzip or bzip2 read as the file it holds) and writes the result (the disulfides the file lists as bonds between SG atoms or in SSBOND records written back as bonds; a residue named CYX without a bridge, the waters left out and a bridge to a symmetry mate, which is written as no bond, each give a UserWarning naming them); a new side chain keeps the residue's handedness and stands in a fixed conformation, and one closer than 2.5 Å to another residue gives a UserWarning naming the closest pair. Returns None.", {"input_path": "structure to mutate", "sequence": "one-letter target sequence", "three_letter": "three-letter target sequence", "mutations": "mutation specifications such as \"Q6A\", numbered by position (the residues from 1 in file order, caps left out), not by residue number", "output": "output path", "format": "output format", "oxt": "add the terminal OXT atom", "preset": "backbone preset", "detect_ss": "bridge cysteines whose SG atoms are under 2.5 Å apart (named CYX, written as bond records), for tleap and OpenMM; off, the bridges the input lists as bonds between SG atoms are kept under the input's names and written as bond records, and `gmx pdb2gmx` links CYS pairs by distance itself"}, None),
    "qm_cli": ("Runs the vorn-qm command line with an argument list (the first item is the program name); returns the exit status.", {}, None),
    # ---- contract ---------------------------------------------------------------------------------
    "vorn_md_agent_contract_catalog": ("The catalog of the contract's analyses, their fields and outputs, as a dict. Its lengths are in nm (a field's `unit`), while the plan classes take Å: a catalog `dist_cutoff` of 0.35 is `dist_cutoff=3.5` for `PyHbondPlan`.", {}, None),
    "vorn_md_agent_plan_schema": ("The request fields of one analysis, as a dict: name, description, aliases, fields, examples and input requirements.", {"name": "analysis name"}, None),
    "vorn_md_agent_capabilities": ("What this build can do (devices, formats, analyses), as a dict; \"not_runnable\" maps the analyses a request cannot run to what is missing.", {}, None),
    "vorn_md_agent_generate_template": ("A request template for one analysis, as a dict (the request document).", {"fill_defaults": "fill optional fields with their defaults"}, None),
    "vorn_md_agent_normalize_request": ("Normalises a request JSON text; returns the normalised request as a dict.", {"strip_unknown": "drop unknown keys"}, None),
    "vorn_md_agent_validate_request": ("Validates a request JSON text; returns a dict with \"valid\", \"status\", the \"errors\" and \"warnings\" found and the \"normalized_request\".", {"strict": "refuse unknown keys", "check_selections": "parse the selections"}, None),
    "vorn_md_agent_schema": ("JSON Schema of a contract document kind, as a dict.", {"kind": "\"request\", \"result\", \"event\", ..."}, None),
    "vorn_md_agent_validate_result": ("Validates a result JSON text; returns a dict with \"valid\", \"status\", \"errors\", \"warnings\" and the \"normalized_result\".", {}, None),
    "vorn_md_agent_validate_event": ("Validates an event JSON text; returns a dict with \"valid\", \"status\", \"errors\", \"warnings\" and the \"normalized_event\".", {}, None),
    "vorn_md_agent_render_plots": ("Renders a result's recommended plots as SVG; returns the plot manifest dict (\"artifacts\", \"plot_count\", \"skipped\", \"status\").", {"out_dir": "directory for the files"}, None),
    "vorn_md_agent_lint_selection": ("Checks a selection text for a field, optionally against a system file; returns a dict with \"valid\", \"error\" and, against a system, the matched and total atom counts.", {"field_type": "field kind", "system_path": "topology to test against"}, None),
    "vorn_md_agent_suggest_analyses": ("Ranks analyses for a goal text; returns a dict with the \"goal\", the ranked \"candidates\" and \"total_analyses\".", {"provided_fields": "fields the caller has", "top_n": "how many to return"}, None),
}

# The sentence of the entries of the plans whose declaration says their result needs whole molecules
# (they take positions as read, and a run whose first frame cuts a molecule of the plan's atoms
# warns once); scripts/gen_guide.py adds it where the entry does not say so already.
WHOLE_FIRST = ("Positions are taken as read: frames whose molecules the cell cuts (a GROMACS XTC, `trjconv -pbc "
               "atom`) must be made whole first, as the guide's recipe does (Analyses on periodic frames); a run "
               "whose first frame cuts a molecule of the plan's atoms warns once (RuntimeWarning).")
# The same for a plan that takes each step between two of its atoms at its shortest image with `pbc`.
WHOLE_WITHOUT_IMAGES = ("Without `pbc`, positions are taken as read: frames whose molecules the cell cuts (a GROMACS XTC, "
                        "`trjconv -pbc atom`) must be made whole first, as the guide's recipe does (Analyses on periodic "
                        "frames), or run with `pbc`, which takes each step between two atoms at its shortest image in "
                        "the cell; a run without `pbc` whose first frame cuts a molecule of the plan's atoms warns once "
                        "(RuntimeWarning).")



# The family of each entry whose class declares none (plan classes take theirs from their declaration).
FAMILY = {
    "PySystem": CORE, "PySelection": CORE, "PyTrajectory": CORE, "PyTrajectoryWriter": CORE,
    "open_trajectory_auto": CORE, "resolve_trajectory_format": CORE, "PyStructureWriter": CORE, "PyFrameEditor": CORE,
    "lowestcurve_array": ARRAYS, "apply_orthorhombic_pbc_vectors": ARRAYS, "fluct_aggregate_array": ARRAYS,
    "pair_distances_array": ARRAYS, "closest_gather_array": ARRAYS, "array_autocorrelation": ARRAYS,
    "array_cross_correlation": ARRAYS, "array_time_correlation": ARRAYS, "transition_stats_array": ARRAYS,
    "velocity_differences_array": ARRAYS, "binned_statistic_2d_array": ARRAYS, "nearest_fill_grid_array": ARRAYS,
    "lipid_neighbour_composition_array": ARRAYS, "lipid_scd_chunk_array": ARRAYS, "haar_details_array": ARRAYS,
    "mode_corr_array": ARRAYS, "mode_trajout_array": ARRAYS, "crank_delta": ARRAYS, "rotdif_fit": ARRAYS,
    "gist_apply_pme_scaling": ARRAYS,
    "pack_from_json": TOOLS, "pack_from_inp": TOOLS, "pack_config_from_inp": TOOLS,
    "pack_config_normalize_json": TOOLS, "build_agent_schema": TOOLS, "build_agent_example": TOOLS,
    "build_agent_example_bundle": TOOLS, "build_agent_write_example_bundle": TOOLS, "build_agent_capabilities": TOOLS,
    "build_agent_inspect_source": TOOLS, "build_agent_validate": TOOLS, "build_agent_run": TOOLS,
    "pack_agent_schema": TOOLS, "pack_agent_example": TOOLS, "pack_agent_capabilities": TOOLS,
    "pack_resolve_chemistry": TOOLS, "pack_agent_validate": TOOLS, "pack_agent_run": TOOLS, "cg_agent_schema": TOOLS,
    "cg_agent_example": TOOLS, "cg_agent_capabilities": TOOLS, "cg_agent_validate": TOOLS, "cg_agent_run": TOOLS,
    "cg_backmap_schema": TOOLS, "cg_backmap_capabilities": TOOLS, "cg_backmap_validate": TOOLS,
    "cg_backmap_run": TOOLS, "cg_forcefield_inspect": TOOLS, "cg_forcefield_install": TOOLS, "cg_build_schema": TOOLS,
    "cg_build_example": TOOLS, "cg_build_capabilities": TOOLS, "cg_build_validate": TOOLS, "cg_build_run": TOOLS,
    "cg_simulate_schema": TOOLS, "cg_simulate_example": TOOLS, "cg_simulate_capabilities": TOOLS,
    "cg_simulate_validate": TOOLS, "cg_simulate_plan": TOOLS, "cg_simulate_status": TOOLS, "pack_write_output": TOOLS,
    "pep_build": TOOLS, "pep_mutate": TOOLS, "qm_cli": TOOLS,
    "vorn_md_agent_contract_catalog": CONTRACT, "vorn_md_agent_plan_schema": CONTRACT,
    "vorn_md_agent_capabilities": CONTRACT, "vorn_md_agent_generate_template": CONTRACT,
    "vorn_md_agent_normalize_request": CONTRACT, "vorn_md_agent_validate_request": CONTRACT,
    "vorn_md_agent_schema": CONTRACT, "vorn_md_agent_validate_result": CONTRACT,
    "vorn_md_agent_validate_event": CONTRACT, "vorn_md_agent_render_plots": CONTRACT,
    "vorn_md_agent_lint_selection": CONTRACT, "vorn_md_agent_suggest_analyses": CONTRACT,
    "PySuperposeTransform": GEOMETRY, "PyFixImageBondsTransform": GEOMETRY, "PyCenterTransform": GEOMETRY,
    "PyImageTransform": GEOMETRY, "PyAutoImageTransform": GEOMETRY, "PyUnwrapTransform": GEOMETRY,
}

# What each class's run returns: a dtype and a shape, a tuple of such, or (for the trajectory
# forms and dictionaries) the arrays of some of its keys. Shapes are Python expressions over
# `frames` (frames the run read), `atoms` (atoms of the system), `n(x)` (atoms of the selection
# x, or items of the list x), `residues(x)` (residues holding atoms of x), `prod(x)` and the
# constructor's other arguments by name; any other name (events, slices, nx) is a size the data
# decide, the same wherever it appears in one result. scripts/gen_guide.py writes them as each entry's
# "Returns" line; tests/python/test_py_reference_returns.py runs every class against them.
TRAJ = "trajectory dictionary: \"coords\" float32 (frames, {n}, 3) in Å, \"box\" and \"time_ps\" per frame"
R = {
}
R.update({
})
# The other families. `types(x)` is the number of group types a `group_types` list gives (1 without it).
F32, U32, U64 = "float32", "uint32", "uint64"


def lipids(rows):
    """The lipid matrix dictionary: one row per lipid (or per quantity), one column per frame."""
    return ("dict", {"values": (F32, f"({rows}, frames)"), "residue_ids": ("list[int]", rows),
                     "frames": ("list[int]", "frames"), "kind": ("str", None)})


def pair_histogram(bins):
    return ("when", [
        ("output_distribution and compact_output", ("tuple", [(F32, "(kept,)"), (F32, "(kept,)"), (F32, "(kept,)"),
                                                              (U64, "(kept,)"), ("int", None)])),
        ("output_distribution", ("tuple", [(F32, f"({bins},)"), (F32, f"({bins},)"), (F32, f"({bins},)"),
                                           (U64, f"({bins},)"), ("int", None)])),
        (None, ("tuple", [(F32, f"({bins},)"), (U64, f"({bins},)")]))])


R.update({
    # ---- structural statistics
    # ---- the superposition classes beside the correlation classes
    # ---- time correlation and transport
    # ---- proteins
    # ---- solvent
    # ---- membranes and densities
    # ---- array functions
    "lowestcurve_array": (F32, "(2, bins)"),
    "apply_orthorhombic_pbc_vectors": ("float64", "(n(vectors), 3)"),
    "fluct_aggregate_array": ("when", [("mode == 'bymask'", (F32, "(1, 2)")), ("mode == 'byres'", (F32, "(groups, 2)")),
                                       (None, (F32, "(n(values), 2)"))]),
    "pair_distances_array": ("float64", "(n(coords) * (n(coords) - 1) // 2,)"),
    "closest_gather_array": (F32, "(n(coords), keep_idx.shape[1], 3)"),
    "array_autocorrelation": (F32, "(n(series),)"),
    "array_cross_correlation": (F32, "(n(series_a),)"),
    "array_time_correlation": (F32, "(n(vectors),)"),
    "transition_stats_array": ("tuple", [("float64", "(4, 4)"), ("float64", "(4, 4)")]),
    "velocity_differences_array": ("float64", "(n(coords) - 1, coords.shape[1], 3)"),
    "binned_statistic_2d_array": ("tuple", [(F32, "(n(x_edges) - 1, n(y_edges) - 1)"),
                                            ("int64", "(n(x_edges) - 1, n(y_edges) - 1)")]),
    "nearest_fill_grid_array": (F32, "(grid.shape[0], grid.shape[1])"),
    "lipid_neighbour_composition_array": ("int32", "(matrix.shape[0], matrix.shape[1], n(label_values))"),
    "lipid_scd_chunk_array": ("tuple", [(F32, "(n(coords), n(idx_a))"), ("int64", "(n(coords), n(idx_a))")]),
    "haar_details_array": (F32, "(levels, n(series) // 2)"),
    "mode_corr_array": (F32, "(n(pairs), n(vecs))"),
    "mode_trajout_array": ("float64", "(nframes, n(average_coords), 3)"),
    "crank_delta": ("float64", "(n(data0), data0.shape[1])"),
    "rotdif_fit": ("tuple", [("float", None), ("float", None), ("float", None), ("float", None), ("int", None)]),
    "gist_apply_pme_scaling": ("tuple", [("float64", "(energy_sw_direct.shape[0], energy_sw_direct.shape[1])"),
                                         ("float64", "(energy_sw_direct.shape[0], energy_sw_direct.shape[1])")]),
})
RETURNS = R

# Meanings of options that many entries share, used where an entry gives none of its own.
COMMON_OPTIONS = {
    "selection": "the atoms the plan analyses (a PySelection of the run's system)",
    "sel_a": "first selection (site or group A)",
    "sel_b": "second selection (site or group B)",
    "sel_c": "third selection (site C)",
    "sel_d": "fourth selection (site D)",
    "target": "the atoms searched around",
    "probe": "the atoms searched for (for example the solvent)",
    "solute_selection": "the solute's atoms",
    "mass_weighted": MW,
    "pbc": PBC,
    "length_scale": LS,
    "max_lag": CORR["max_lag"],
    "multi_tau_m": CORR["multi_tau_m"],
    "multi_tau_levels": CORR["multi_tau_levels"],
    "lag_mode": CORR["lag_mode"],
    "memory_budget_bytes": "memory the stored series may take before the plan falls back to multi-tau rows",
    "dt_decimation": DT,
    "group_types": "per-group type ids",
    "frame_indices": "the frames to analyse (0-based), None for every frame",
    "verbose": "True: show the frames as the run passes them (a tqdm bar where tqdm is installed, else a line on standard error); the result is the same",
    "max_frames": "stop after this many frames (None: no limit)",
    "json": "the request as a JSON text",
    "path": "file path",
    "coords": "coordinates, frames x atoms x 3",
    "box_lengths": "box lengths per frame (frames x 3)",
    "series": "the series, one value (or vector) per frame",
    "residue_area": "add the per-residue areas and residue ids (sasa only)",
}

# Meanings of options of single entries, kept here beside the shared ones.
MORE_OPTIONS = {
    "open_trajectory_auto": {"system": "the system whose atoms the trajectory holds"},
    "resolve_trajectory_format": {"format": "reader name; None chooses from the file name"},
    "apply_orthorhombic_pbc_vectors": {"vectors": "difference vectors, frames x 3"},
    "fluct_aggregate_array": {"values": "one value per atom", "indices": "the atom index of each value"},
    "pair_distances_array": {"coords": "N points, N x 3"},
    "closest_gather_array": {"coords": "coordinates, frames x atoms x 3"},
    "array_autocorrelation": {"series": "one value per frame"},
    "array_cross_correlation": {"series_a": "first series, one value per frame",
                                "series_b": "second series, as long as the first"},
    "array_time_correlation": {"vectors": "one vector per frame, frames x 3"},
    "velocity_differences_array": {"coords": "coordinates, frames x atoms x 3"},
    "binned_statistic_2d_array": {"x": "first coordinate of each value", "y": "second coordinate of each value", "values": "the values binned",
                                  "x_edges": "bin edges along x", "y_edges": "bin edges along y"},
    "nearest_fill_grid_array": {"grid": "2-D grid with NaN cells"},
    "lipid_neighbour_composition_array": {"matrix": "adjacency matrices, frames x residues x residues", "labels": "label of each residue",
                                          "label_values": "the labels counted"},
    "lipid_scd_chunk_array": {"coords": "coordinates, frames x atoms x 3", "idx_a": "first atom of each bond", "idx_b": "second atom of each bond",
                              "axis": "reference axis (3,)", "box_lengths": "box lengths per frame (with pbc)"},
    "haar_details_array": {"series": "one value per frame"},
    "mode_corr_array": {"vecs": "mode vectors, modes x 3 atoms", "average_coords": "average structure, atoms x 3",
                        "pairs": "atom pairs, pairs x 2"},
    "mode_trajout_array": {"average_coords": "average structure, atoms x 3", "mode_vec": "the mode, 3 x atoms values"},
    "pack_config_from_inp": {"path": "the packmol-style input file"},
    "pack_config_normalize_json": {"json": "the configuration as a JSON text"},
    "pack_resolve_chemistry": {"json": "the question as a JSON text"},
    "cg_backmap_validate": {"json": "the backmap request as a JSON text"},
    "cg_backmap_run": {"json": "the backmap request as a JSON text"},
    "crank_delta": {"data0": "first series", "data1": "second series, same shape"},
    "rotdif_fit": {"time": "lag times", "data": "correlation values, one column per component"},
    "gist_apply_pme_scaling": {"energy_sw_direct": "direct solute-water energies per voxel", "energy_ww_direct": "direct water-water energies per voxel",
                               "direct_sw_total": "direct solute-water total", "direct_ww_total": "direct water-water total",
                               "direct_sw_frame": "direct solute-water total per frame", "direct_ww_frame": "direct water-water total per frame",
                               "pme_sw_frame": "PME solute-water total per frame", "pme_ww_frame": "PME water-water total per frame",
                               "frame_offsets": "where each frame's cells start", "frame_cells": "voxel of each recorded cell",
                               "frame_sw": "solute-water energy of each recorded cell", "frame_ww": "water-water energy of each recorded cell"},
    "pack_write_output": {"path": "the file written"},
    "vorn_md_agent_generate_template": {"analysis_name": "the catalog analysis"},
    "vorn_md_agent_normalize_request": {"json": "the request as a JSON text"},
    "vorn_md_agent_validate_request": {"json": "the request as a JSON text"},
    "vorn_md_agent_validate_result": {"json": "the result as a JSON text"},
    "vorn_md_agent_validate_event": {"json": "the event as a JSON text"},
    "vorn_md_agent_render_plots": {"json": "the result as a JSON text"},
    "vorn_md_agent_lint_selection": {"expr": "the selection text"},
    "vorn_md_agent_suggest_analyses": {"goal": "what the analysis is for, in words"},
    "qm_cli": {"argv": "the arguments, program name first"},
}
