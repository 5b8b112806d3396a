// The capabilities document of the agent: a fixed description of its documents, inputs, tuning,
// mapping, checks and outputs, with the example requests and the backmapping capabilities
// embedded. Built anew on every call; it depends on nothing outside the module.

#include "vorn_cg/agent/contract/documents.hpp"
#include "vorn_cg/backmap/contract.hpp"

namespace vorn_cg::agent::agent_contract {

namespace {

const char* const kInputs = R"json({
  "accepted_source_kinds": {
    "coordinates_topology": {
      "example": "examples().coordinates_topology_to_cg",
      "optional": ["source.target_selection"],
      "required": ["source.coordinates", "source.topology"]
    },
    "coordinates_topology_charge_manifest": {
      "example": "examples().coordinates_topology_charge_manifest_to_cg",
      "optional": ["source.target_selection"],
      "required": ["source.coordinates", "source.topology", "source.charge_manifest"]
    },
    "polymer_build_manifest": {
      "example": "examples().polymer_build_manifest_to_cg",
      "optional": ["source.target_selection"],
      "required": ["source.path"]
    },
    "polymer_pack_manifest": {
      "example": "examples().polymer_pack_manifest_to_cg",
      "optional": ["source.target_selection"],
      "required": ["source.path"]
    },
    "source_manifest": {
      "example": "examples().source_manifest_to_cg",
      "optional": ["source.target_selection"],
      "required": ["source.path"]
    },
    "structure": {
      "example": "examples().structure_to_cg",
      "optional": ["source.format", "source.selection", "bonding", "chemistry_hints", "chemistry_policy", "polymer"],
      "required": ["source.coordinates"]
    }
  },
  "bonding": {
    "policy": "bonding.source supports explicit_topology, infer_from_coordinates, or template; bonding.on_ambiguous supports warn or error",
    "structure_default": "source.kind=structure may infer bonds from coordinates when no explicit bonds/topology are present; inference is reported in result.mapping_summary and warnings"
  },
  "chemistry_hints": {
    "policy": "chemistry_policy.hint_mode accepts validate, fill_missing, prefer_hint, or prefer_geometry; current auto mode records hints/provenance and uses geometry unless explicit template/ndx mapping is requested. Prefer a curated mapping.template with mapping.template_policy=assignment_only when the hint/template should be the mapping authority.",
    "smiles_validation": "SMILES hints are parsed and compared against source geometry aromatic six-ring perception; hint/geometry conflicts are emitted as vorn_cg.chemistry_hint_geometry_conflict warnings or errors according to chemistry_policy.on_conflict",
    "status": "accepted_reported_and_validated",
    "supported_kinds": ["smiles", "template", "inline_graph"],
    "supported_scopes": ["molecule", "repeat_unit", "residue", "residue_role"]
  },
  "forcefield": {
    "accepted_kinds": ["martini3"],
    "accepted_sources": ["bundled", "path"],
    "artifacts": ["forcefield_manifest_json", "forcefield_directory"],
    "bundled": "forcefield.source=bundled uses the pinned Martini3 snapshot shipped under vorn-cg assets; no network fetch occurs during validate or run",
    "cli": "vorn-cg forcefield inspect --kind martini3; vorn-cg forcefield install --kind martini3 --dest forcefields/martini3",
    "include_files": "optional list of relative files to include before the generated molecule ITP; defaults to martini_v3.0.0.itp",
    "materialize": "copy writes a deterministic forcefields/martini3 bundle plus vorn_cg_forcefield_manifest.json under output.out_dir; none is accepted only with source=path",
    "path": "forcefield.source=path + forcefield.path uses a user/project-local Martini3 directory with the expected files",
    "preferred_field": "forcefield"
  },
  "identity_fields": {
    "mapping.ndx": "Gromacs NDX bead mapping for source-driven or reference-only grouped bonded workflows",
    "mapping.template": "known or generated vorn-cg.mapping_template.v1 path for mapping.mode=template",
    "repeat_smiles": "polymer repeat-unit template input",
    "requires_one_of": ["smiles", "repeat_smiles", "source", "trajectory_source with mapping.mode=ndx"],
    "smiles": "small molecule template input",
    "source": "built-system handoff input"
  },
  "polymer_policy": {
    "default": "source.kind=structure is standalone unless polymer.enabled=true or mapping.strategy=polymer_residue_graph",
    "end_group_policy": ["preserve", "map_as_repeat"],
    "result": "result.mapping_summary and provenance report role assignment and per-residue bead counts",
    "role_mode": ["infer", "explicit"]
  },
  "reference_metrics": {
    "accepted_kinds": ["json"],
    "json_shape": {
      "artifacts": [{"kind": "artifact kind", "path": "optional relative/absolute path"}],
      "metrics": {"metric_name": "number"}
    },
    "namespace": "optional prefix applied as namespace.metric_name",
    "preferred_field": "reference_source.metrics",
    "semantics": "consumer-owned metric sidecars are merged into result.reference.metrics; use this for exact Gromacs/OpenMM/xTB analyses when those should be authoritative. Native trajectory extraction emits rg_mean_nm and standard Shrake-Rupley sasa_mean_nm2/sasa_std_nm2 metrics. External candidate scoring compares rg_mean_nm and sasa*_mean_nm2 when both reference and candidate metrics are available, and applies a large finite penalty when a declared reference metric is missing from candidate results."
  },
  "reference_targets": {
    "accepted_kinds": ["gromacs_topology", "gromacs_itp"],
    "precomputed": "reference_source.kind=precomputed + reference_source.precomputed.target_set loads an existing ReferenceTargetSet JSON without rerunning trajectory mapping",
    "preferred_field": "reference_source.bonded_terms",
    "reference_only_ndx": "trajectory_source + mapping.mode=ndx + reference_source.bonded_terms can map an AA/fine-grained trajectory into CG reference targets without smiles/repeat_smiles/source",
    "required": ["reference_source.bonded_terms.path", "reference_source.bonded_terms.molecule_type"],
    "semantics": "derive grouped constraint/bond/angle/dihedral reference distributions from the mapped reference trajectory using the supplied CG topology/ITP",
    "transforms": "reference_source.transform supports bonded reference bond_scaling, min_bond_length_nm, specific_bond_lengths_nm, and rg_offset_nm"
  },
  "source_selection_semantics": {
    "default": "when source.selection/source.target_selection is omitted, source-driven mapping uses every atom and residue in the resolved source coordinates",
    "execution_scope": "source-driven auto/template mapping currently builds residue-aware CG topology from the selected/default coordinate scope; manifest examples omit target_selection to select the full polymer handoff",
    "provenance": "aa_to_cg_mapping_provenance records selection policy, selected atom/residue counts, terminal roles, residue names/counts, repeat hint, chemistry hints, and atom-to-bead links",
    "selection": "source.selection is the preferred agent-facing field; source.target_selection remains accepted for compatibility. It must be a valid vorn-md topology selection expression, for example 'resname PAA' or 'chain A'; the literal string 'polymer' is not a selector"
  },
  "topology": "used to validate solvated external trajectories and resolve target_selection",
  "trajectory_mapping": {
    "environment_selection": "accepted for future solvent/environment metadata; mapping currently uses target_selection or atom_indices",
    "formats_tested": ["dcd", "xtc", "gro", "g96", "cpt", "h5md", "tng", "trr", "pdb", "pdbqt"],
    "make_whole": "optional boolean; when true, mapped CG coordinates are repaired across periodic boundaries using constraint/bond connectivity before reference bonded distributions are accumulated",
    "preferred_field": "trajectory_source",
    "sasa": "optional Shrake-Rupley SASA config: probe_radius_nm, n_sphere_points, radii_nm, and fallback_radius_nm. Defaults use the reference-compatible 0.26 nm probe and topology-derived vdW radii when topology is readable and atom-count compatible; a candidate trajectory whose extraction names no radii_nm is measured with the reference's bead radii.",
    "target_description": "topology plus vorn-md selection expressions or explicit atom indices"
  },
  "xtb": {
    "env": ["PATH", "OMP_NUM_THREADS"],
    "executable_detection": "PATH lookup for xtb",
    "gfn": ["gfnff", "gfn0", "gfn1", "gfn2"],
    "reference_source": "reference_source.kind=xtb can initiate xTB optimization/MD"
  }
})json";

const char* const kOptimization = R"json({
  "bo": {
    "acquisition": "log_expected_improvement by default; expected_improvement is also accepted",
    "algorithm": "gp_expected_improvement",
    "checkpoint_interval_evaluations": "save checkpoint after this many additional objective evaluations",
    "checkpoint_path": "optional JSON checkpoint path for long BO runs",
    "method": "set optimization.method to bayesian_optimization or bo",
    "n_candidates": "optional positive acquisition candidate count",
    "n_startup_trials": "optional positive Latin-hypercube warmup count",
    "resume_from_checkpoint": "resume matching checkpoint state, including RNG state and evaluator signature"
  },
  "defaults": {"max_evaluations": 32, "method": "bayesian_optimization", "seed": 42},
  "empty_stats_behavior": "returns skipped report when no bonded reference statistics are available",
  "fitting_modes": {
    "auto": "default behavior: if a json_file evaluator or managed runner has candidate_extraction, require candidate_trajectory and score extracted candidate targets/Rg/SASA in vorn-cg; otherwise use external evaluator/runner when provided, distribution_fit when reference targets exist, or stats-proxy BO/PSO",
    "direct_statistics": "do not run BO/PSO; assign equilibrium values from mapped AA bonded statistics and estimate force constants from inverse fluctuations",
    "distribution_fit": "optimize equilibrium value/phase and force constant parameters per selected grouped reference target against mapped AA reference distributions with EMD scoring",
    "external_evaluator": "delegate candidate CG simulation/scoring to optimization.evaluator or optimization.runner and use returned objective/candidate_targets/candidate_trajectory",
    "simulation_fit": "strict simulation-backed mode; requires evaluator.json_file.candidate_extraction or runner.candidate_extraction and candidate_trajectory results, ignores runner objective, and scores extracted candidate bonded targets plus Rg/SASA metrics in vorn-cg"
  },
  "initial_parameters": {
    "examples": ["bond.middle.M0_AR1__M0_SO2_length_nm", "bond.middle.M0_AR1__M0_SO2_force", "angle.middle.M0_A__M0_B__M1_A_angle_deg", "dihedral.middle.M0_A__M0_B__M1_A__M1_B_force"],
    "field": "optimization.initial_parameters",
    "partial": "partial maps are allowed; missing parameters are filled from the parameter-space midpoint",
    "semantics": "optional map from generated parameter name to initial value; used as the first BO/PSO initial guess before midpoint/random proposals",
    "validation": "unknown parameter names fail before optimization starts; finite values are clamped to generated bounds"
  },
  "managed_runner": {
    "command": "vorn-cg writes martini_openmm_runner_spec.json under output.out_dir/<runner.work_dir> and invokes python -m vorn_md.cg_martini_openmm_evaluator for each candidate",
    "dependency": "optional Python runtime dependency: martini-openmm plus openmm; core vorn-md imports do not require it",
    "direct_cli": "vorn-cg runner martini-openmm --gro system.gro --top system.top --outdir run01 --eq-ns 50 --prod-ns 1000 --platform CUDA --device 0",
    "field": "optimization.runner",
    "inputs": ["gro", "top", "optional template_dir", "optional replacements", "optional protocol"],
    "kind": "martini_openmm",
    "protocol": "minimize, NPT equilibration, and optional NPT/NVT production with platform, precision, device, timestep, cutoff, reporting, defines, epsilon_r, and dry_run controls",
    "template_replacements": "candidate named parameters replace placeholders like {{bond.group_1_length_nm}} in copied template files; explicit replacements can restrict parameter/file/format"
  },
  "method_aliases": {"bo": "bayesian_optimization"},
  "methods": ["bayesian_optimization", "pso"],
  "metric_scoring": {
    "field": "optimization.metric_scoring",
    "missing_metric_penalty": "positive finite penalty applied per required or reference-declared metric missing from candidate results; default 1e6",
    "require_rg": "when true, missing reference or candidate Rg is penalized",
    "require_sasa": "when true, missing reference or candidate SASA is penalized",
    "rg_weight": "non-negative multiplier for normalized rg_mean_nm residual; default 1.0",
    "sasa_weight": "non-negative multiplier for normalized sasa*_mean_nm2 residual; default 1.0"
  },
  "objective": "bonded_parameter_parity",
  "pso": {
    "advanced": {
      "checkpoint_interval_evaluations": "save checkpoint after this many additional objective evaluations",
      "checkpoint_path": "optional JSON checkpoint path for long PSO runs",
      "discrete_probability_dilation": "enable fst-pso smooth-ramp sharpening before categorical sampling",
      "discrete_probability_dilation_alpha": "smooth-ramp exponent; fst-pso commonly uses 8",
      "fuzzy_adapt_cognitive": "allow fuzzy rules to update cognitive factor",
      "fuzzy_adapt_inertia": "allow fuzzy rules to update inertia",
      "fuzzy_adapt_max_velocity": "allow fuzzy rules to update maximum velocity multiplier",
      "fuzzy_adapt_min_velocity": "allow fuzzy rules to update minimum velocity multiplier",
      "fuzzy_adapt_social": "allow fuzzy rules to update social factor",
      "fuzzy_self_tuning": "enable FST-style fuzzy adaptation of inertia/cognitive/social/min/max velocity controls",
      "linear_population_decrease": "experimental FST-style population decrease across the evaluation budget",
      "max_iterations_without_global_best": "stop after this many iterations without global best improvement",
      "reboot_after_local_stall_iterations": "local stall threshold before restart",
      "reboot_stalled_particles": "restart particles that fail to improve their local best for the configured threshold",
      "restart_strategy": "random or recombine; recombine restarts stalled particles from elite personal-best positions using an FST-style combine operator while preserving the max_evaluations budget",
      "resume_from_checkpoint": "resume matching checkpoint state, including swarm and RNG state"
    },
    "discrete_choices": "the optimizer API supports fst-pso style categorical search: each choice set is expanded into a probability segment of the particle position, and choice indices are sampled from it before the objective is evaluated",
    "swarm_size": "optional particle count override; default uses int(10 + 2*sqrt(dimensions))"
  },
  "runner_contract": {
    "candidate_extraction_config": {
      "bonded_terms": "optional Gromacs topology/ITP source for grouped constraint/bond/angle/dihedral candidate target extraction",
      "field": "optimization.evaluator.json_file.candidate_extraction or optimization.runner.candidate_extraction",
      "optional_reader_fields": ["format", "topology", "topology_format", "start", "stop", "stride", "length_scale", "target_selection", "atom_indices", "mass_weighted", "make_whole", "chunk_frames", "sasa"],
      "required_for_candidate_trajectory": ["mapping.bead_names", "mapping.atom_indices", "connections or bonded_terms"]
    },
    "engine_boundary": "OpenMM, Gromacs, xTB, or user scripts own simulation; vorn-cg exchanges candidate parameters, reference targets, candidate targets or candidate trajectory paths, metrics, and status",
    "request_fields": ["candidate", "reference_targets when available"],
    "request_schema": "vorn-cg.objective-request.v1",
    "result_fields": {
      "candidate_targets": "optional ReferenceTargetSet JSON for candidate CG simulation distributions; when objective is omitted, vorn-cg scores this against reference_targets with bonded EMD plus available Rg/SASA metric residuals",
      "candidate_trajectory": "optional object with path and optional mapped_trajectory_name; when evaluator candidate_extraction is configured, vorn-cg maps/extracts targets and trajectory metrics from this trajectory using the same TargetExtractor path as ReferenceProvider",
      "metrics": "optional finite numeric map copied into optimizer evaluation records",
      "objective": "optional finite scalar objective; used directly when supplied except in simulation_fit or auto+candidate_extraction scoring",
      "status": "completed, failed_simulation, failed_extraction, timed_out, or invalid_parameters"
    },
    "result_schema": "vorn-cg.objective-result.v1"
  },
  "sample_policy": {
    "allow_single_frame": "set true only for smoke tests or geometry-center checks",
    "min_samples_per_term": "default 2",
    "on_insufficient_samples": "warn by default; error fails production fitting when any selected term has fewer than min_samples_per_term samples"
  },
  "sources": {
    "aa_trajectory": {
      "artifacts": ["coarse_grained_trajectory", "reference_targets_json", "bonded_parameter_map_json", "bonded_optimization_report"],
      "example": "examples().aa_trajectory_tuning",
      "reference_targets": "optional reference_source.bonded_terms.path + molecule_type derives grouped bonded targets from the CG topology/ITP",
      "required": ["smiles/repeat_smiles or mapping.mode=ndx", "trajectory_source.path", "optimization.enabled=true", "optimization.source=aa_trajectory"],
      "selection": "same as external_trajectory"
    },
    "external_trajectory": {
      "artifacts": ["coarse_grained_trajectory", "reference_targets_json", "bond_stats_json", "bonded_stats_json", "bonded_optimization_report"],
      "example": "examples().grouped_bonded_reference_only",
      "pbc": "set trajectory_source.make_whole=true for connectivity-based periodic repair of CG reference bonded targets",
      "reference_targets": "optional reference_source.bonded_terms selects topology-defined grouped terms instead of graph-derived bonds only",
      "required": ["smiles/repeat_smiles or mapping.mode=ndx", "trajectory_source.path"],
      "selection": "trajectory_source.target_selection or trajectory_source.atom_indices selects the mapped solute; omit only for single-molecule trajectories",
      "units": {"length_scale": "multiply input coordinates by this value before writing CG output; use 10.0 for nm-to-Angstrom input when needed"}
    },
    "precomputed_reference_with_runner": {
      "required": ["smiles/repeat_smiles or source mapping", "reference_source.kind=precomputed", "reference_source.precomputed.target_set", "optimization.evaluator.kind=json_file or optimization.runner.kind=martini_openmm"],
      "runner_result": "runner may return objective directly, candidate_targets for immediate vorn-cg EMD scoring, or candidate_trajectory when evaluator-side extraction context is configured; auto mode uses simulation-backed scoring when candidate_extraction is present",
      "semantics": "use existing ReferenceTargetSet JSON as the reference and delegate candidate simulation to a consumer-owned JSON-file runner or the managed Martini/OpenMM runner"
    },
    "xtb": {
      "artifacts": ["xtb_optimized_xyz", "xtb_reference_trajectory", "reference_targets_json", "bonded_optimization_report"],
      "example": "examples().xtb_tuning",
      "required": ["smiles or repeat_smiles", "reference_source.kind=xtb", "optimization.enabled=true", "optimization.source=xtb"],
      "units": {"dump_fs": "fs", "temperature_k": "K", "time_ps": "ps", "timestep_fs": "fs"}
    }
  },
  "status": "implemented",
  "terms": ["bonds", "angles", "dihedrals"],
  "unit_policy": {
    "generated_bond_reference_units": "nm",
    "gromacs_rendering": "bond equilibrium values are converted to nm from the declared reference target units when writing topology files"
  }
})json";

// The template policy is described twice, under modes.template and under template_policy, and
// kInputs also recommends assignment_only for curated templates, so a change of its meaning
// touches three places. Four of the implemented_outputs (mapping_template_json, backmap_plan_json,
// aa_to_cg_mapping_provenance and simulation_readiness_json) appear again in the outputs array
// that capabilities() builds; the other five, such as residue_to_bead_map, are named only here.
// The switches, for example dihedrals_default_enabled, are real JSON booleans, so quoting one
// would change its type for a reader.
const char* const kPolymerMapping = R"json({
  "bead_count_guards": {
    "field": "mapping.expected_beads_per_role",
    "mismatch_policy": "mapping.on_bead_count_mismatch supports error or warn and emits vorn_cg.bead_count_mismatch with residue role/count details",
    "roles": ["head", "middle", "tail", "standalone"]
  },
  "bonded_classing": {
    "default": {"mode": "auto", "source": "template_role_order"},
    "field": "mapping.bonded_classing",
    "modes": {
      "auto": "derive grouped BondedTermSet classes from head/middle/tail role, template bead names, relative residue offset, and canonical forward/reverse ordering",
      "explicit": "use user/agent supplied zero-based CG bead member classes and apply on_unclassified auto/singleton/drop/error",
      "patch": "start from auto classes, then merge, split, or rename selected class labels"
    },
    "validation": ["member index range", "term tuple length", "duplicate member policy", "class label existence in patch mode", "non-empty classes", "explicit members present in generated CG bonded graph", "on_unclassified=error coverage"]
  },
  "chemistry_generalization_limits": {
    "auto_mapping_strengths": ["connected residue graph partitioning", "functional-group preservation for carboxylate/carboxylic acid, amide-like, sulfone/sulfonate-like, and phosphate-like groups", "terminal-aware head/middle/tail residue roles"],
    "requires_template_or_manual_review": ["ambiguous residue atom names", "crosslinked or network polymers", "branched polymers without clear residue order", "metals/coordination chemistry", "charged groups outside implemented functional-group detectors", "multi-component residues where one residue is not one repeat unit"],
    "template_required_when": "auto mapping does not preserve intended chemistry, source residue atom names must match a curated mapping, or reproducibility across related polymers is required",
    "tested_auto_classes": ["PAA-like vinyl polymers with carboxylic acid/carboxylate groups", "PES-like aromatic sulfone/ether repeat units", "small organic SMILES examples"]
  },
  "execution_status": "built-system source handoffs execute in auto mode and emit reusable mapping templates; template mode replays generated/curated residue-role atom-name mappings; ndx mode consumes Gromacs NDX bead sections",
  "implemented_outputs": ["mapping_template_json", "backmap_plan_json", "repeat_unit_bead_template", "head_middle_tail_bead_templates", "residue_to_bead_map", "bead_connectivity_across_residues", "cg_topology_for_chain", "aa_to_cg_mapping_provenance", "simulation_readiness_json"],
  "modes": {
    "auto": "shared graph mapper fed by either SMILES or source coordinates/topology; source mode adds residue roles, templates, and provenance",
    "ndx": "read Gromacs NDX bead sections as explicit AA-to-CG atom groups, preserving split mappings",
    "template": "replay a vorn-cg.mapping_template.v1 file against source residue atom names; mapping.template_policy=strict_graph validates elements/local_bonds/connected groups, while assignment_only replays atom-name assignments, bead types, features, charges, and role templates without graph-derived local-bond failures"
  },
  "multi_residue_templates": true,
  "simulation_readiness": {
    "coordinate_unwrap_default": true,
    "default_exclusions_mode": "explicit_all_intra",
    "dihedrals_default_enabled": false,
    "reports": ["explicit exclusion policy", "dihedral emission policy", "max bonded distance before/after CG PDB unwrap"]
  },
  "status": "implemented_auto_template_and_ndx_modes",
  "supported_handoff_schemas": ["vorn-build.manifest.v1", "vorn-pack manifest", "coordinates_topology"],
  "template_policy": {
    "assignment_only": "treat the template as the mapping authority and skip graph-derived local_bonds/connected checks after atom names resolve",
    "default": "strict_graph",
    "strict_graph": "validate template elements, local_bonds, and connected bead groups against target source geometry"
  },
  "terminal_aware_polymers": true
})json";

}  // namespace

// Assembles one JSON object from three sources: short values written inline, the three literals
// above parsed into subtrees, and the results of two other functions. It takes no arguments and
// reads no request, so what it reports does not vary with the caller's input, and an entry such as
// the xtb executable check describes a check without running it. Nothing is caught here: if a
// parse or one of the two calls throws, the exception reaches the caller and the partly filled
// document is discarded.
nlohmann::json capabilities() {
    // Starts as an explicit empty object, since a default-constructed value would be null until
    // the first keyed assignment. nlohmann::json keeps object keys sorted, so the order of the
    // assignments below does not show in the serialized text: backmapping is set last but is
    // written first, and schema_version comes after polymer_mapping. Statements can therefore be
    // regrouped freely, but a reader cannot be promised this order of sections. Arrays do keep the
    // order in which they are written.
    nlohmann::json doc = nlohmann::json::object();
    // The version of this document, and the same text as the three contract versions two lines
    // below. They are separate literals, so raising the version means editing all four. The
    // schemas named inside the parsed sections, such as vorn-cg.objective-request.v1 and
    // vorn-cg.mapping_template.v1, carry their own version numbers and do not follow this one.
    doc["schema_version"] = "vorn-cg.agent.v1";
    doc["tool"] = "vorn-cg";
    // The shape of the braces decides the JSON type. Each inner list here has two elements and
    // begins with a string, so nlohmann::json builds an object with the keys event, request and
    // result. If one inner list gained a third element, or began with something other than a
    // string, the whole value would silently become an array of arrays, and a lookup by key such
    // as contracts.request would no longer work.
    doc["contracts"] = {{"event", "vorn-cg.agent.v1"}, {"request", "vorn-cg.agent.v1"}, {"result", "vorn-cg.agent.v1"}};
    // The literal is checked only when this line runs: a trailing comma, a comment or a missing
    // quote still compiles, then throws nlohmann::json::parse_error and makes the entire call
    // fail, not just this section. A key repeated within one object raises no error; the later
    // value replaces the earlier one. After editing a literal, call capabilities() once to prove
    // that it parses. Parsing also makes the section a real subtree, whereas assigning the pointer
    // directly would store one long string.
    doc["inputs"] = nlohmann::json::parse(kInputs);
    // Parsing keeps the JSON types, which matters most in this section. defaults.max_evaluations
    // and defaults.seed arrive as the numbers 32 and 42, while limits such as the 1e6
    // missing-metric penalty or the default of 2 samples per term exist only inside descriptive
    // strings and cannot be read as numbers. The values are typed into the literal and not taken
    // from a constant, so changing a default in the optimizer calls for an edit here as well.
    doc["optimization"] = nlohmann::json::parse(kOptimization);
    // Stored under polymer_mapping, apart from the polymer_policy entry inside inputs: that one
    // covers the request fields for roles and end groups, this one the mapping modes, guards and
    // outputs. The two share vocabulary, such as the head, middle and tail roles, so a renamed
    // role has to be followed through both literals.
    doc["polymer_mapping"] = nlohmann::json::parse(kPolymerMapping);
    // A flat list of strings becomes a JSON array, because its elements are not two-element lists
    // as in contracts. Mind the commas when adding a line: C++ joins adjacent string literals, so
    // a missing one still compiles and fuses two checks into a single entry, leaving eight where
    // there should be nine. The entries are sentences for a reader, not identifiers to match
    // against the outcome of a validation.
    doc["validation_checks"] = {"source files exist",
                                "coordinate atom count can be read",
                                "topology atom count can be read when supported",
                                "coordinate/topology atom counts match",
                                "target_selection is evaluated when a topology is available",
                                "template-mode replay preconditions are reported",
                                "bonded stats path preconditions are reported",
                                "xtb executable availability is reported when requested",
                                "optimization runtime/cost estimate is reported"};
    // The trajectory entry spells out the extensions that map_native_trajectory_with_terms is
    // documented to write, in the same order: xtc, dcd, gro, g96, cpt, trr, h5md. Supporting
    // another output format therefore changes this string, and with it the name that a consumer
    // may be comparing. The artifact lists under optimization.sources call the same kind of output
    // plain coarse_grained_trajectory, so the two cannot be joined by equal names. The array is
    // also not a union of those lists: xtb_optimized_xyz and xtb_reference_trajectory, for
    // example, appear only there.
    doc["outputs"] = {"martini_bead_mapping_json",
                      "mapping_template_json",
                      "backmap_plan_json",
                      "coarse_grained_pdb",
                      "optional_coarse_grained_trajectory_xtc_dcd_gro_g96_cpt_trr_h5md",
                      "reference_targets_json",
                      "bond_stats_json",
                      "bonded_stats_json",
                      "bonded_parameter_map_json",
                      "bonded_optimization_report",
                      "aa_to_cg_mapping_provenance",
                      "simulation_readiness_json",
                      "martini_topology_itp",
                      "martini_topology_top"};
    // Descriptive text only. The value that a request has to use is martini3, listed in
    // inputs.forcefield.accepted_kinds, and the key differs too: force_field with an underscore
    // here, forcefield in the inputs section. Code that selects a force field should read the
    // latter.
    doc["force_field"] = "Martini 3 coarse-grained bead assignment";
    // Embeds the example requests by value, so one document carries both the descriptions and the
    // samples. The parsed sections point to samples with strings such as examples().xtb_tuning;
    // these are plain text that parsing does not resolve, so a lookup has to take the part after
    // the dot. Renaming a sample means searching the literals above for its old name.
    doc["examples"] = example_requests();
    // The qualifier is essential: inside this namespace a bare capabilities() would name the
    // function being defined and recurse without end. The result is nested under its own key and
    // not merged into the top level, so a key that it shares with this document, if there is one,
    // cannot overwrite an entry set above.
    doc["backmapping"] = backmap_contract::capabilities();
    // Returned by value, so the caller owns the whole tree and may edit or trim it without
    // changing what the next call returns. The cost is that the three literals are parsed again
    // each time; a caller that needs the document repeatedly can keep its own copy.
    return doc;
}

}  // namespace vorn_cg::agent::agent_contract
