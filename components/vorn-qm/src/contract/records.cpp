#include "vorn_qm/records.hpp"

#include "vorn_common/record_policies.hpp"

namespace vorn_qm {

using vorn_common::defaulted_field;
using vorn_common::JsonCodec;
using vorn_common::ListCodec;
using vorn_common::optional_field;
using vorn_common::required_field;
using vorn_common::U128Codec;
using vorn_common::UnknownKeys;
using vorn_common::UsizeCodec;
using vorn_common::WriteWhen;

namespace {

constexpr WriteWhen kNull = WriteWhen::NullIfAbsent;

// Request-side records refuse undeclared and repeated members, read the positional array form,
// and publish "default": null for their optional members.
template <class R>
RecordDescription<R> closed(std::string name) {
    RecordDescription<R> d;
    d.name = std::move(name);
    d.unknown_keys = UnknownKeys::Refuse;
    d.array_form = true;
    d.optional_default_null = true;
    return d;
}

// Output records: written, never read back; no defaults and no "additionalProperties" published.
template <class R>
RecordDescription<R> open(std::string name) {
    RecordDescription<R> d;
    d.name = std::move(name);
    d.unknown_keys = UnknownKeys::Skip;
    return d;
}

using vorn_common::field_defaults::value;

}  // namespace

namespace contract {

using U64List = ListCodec<UsizeCodec>;

const RecordDescription<MoleculeSource>& describe_record(std::type_identity<MoleculeSource>) {
    using R = MoleculeSource;
    static const auto d = [] {
        auto d = closed<R>("MoleculeSource");
        d.fields = {
            defaulted_field("kind", &R::kind, value<std::string>("file")),
            optional_field("path", &R::path, kNull),
            optional_field("format", &R::format, kNull),
            optional_field("topology", &R::topology, kNull),
            optional_field("trajectory", &R::trajectory, kNull),
            optional_field("selection", &R::selection, kNull),
            optional_field("environment_selection", &R::environment_selection, kNull),
            defaulted_field<U64List>("frames", &R::frames, [] { return std::vector<std::uint64_t>{}; }),
        };
        return d;
    }();
    return d;
}

const RecordDescription<QmMoleculeSpec>& describe_record(std::type_identity<QmMoleculeSpec>) {
    using R = QmMoleculeSpec;
    static const auto d = [] {
        auto d = closed<R>("QmMoleculeSpec");
        d.fields = {
            required_field("source", &R::source),
            required_field("charge", &R::charge),
            required_field("multiplicity", &R::multiplicity),
            defaulted_field("units", &R::units, value<std::string>("angstrom")),
        };
        return d;
    }();
    return d;
}

const RecordDescription<QmEngineSpec>& describe_record(std::type_identity<QmEngineSpec>) {
    using R = QmEngineSpec;
    static const auto d = [] {
        auto d = closed<R>("QmEngineSpec");
        d.fields = {
            required_field("name", &R::name),
            defaulted_field("mode", &R::mode, value<std::string>("cli")),
            optional_field("executable", &R::executable, kNull),
            defaulted_field("version_policy", &R::version_policy, value<std::string>("record")),
            defaulted_field("settings", &R::settings, [] { return JsonMap{}; }),
        };
        return d;
    }();
    return d;
}

const RecordDescription<QmConvergenceSpec>& describe_record(std::type_identity<QmConvergenceSpec>) {
    using R = QmConvergenceSpec;
    static const auto d = [] {
        auto d = closed<R>("QmConvergenceSpec");
        d.fields = {
            optional_field("energy_tol", &R::energy_tol, kNull),
            optional_field("gradient_tol", &R::gradient_tol, kNull),
            optional_field("max_iterations", &R::max_iterations, kNull),
        };
        return d;
    }();
    return d;
}

const RecordDescription<QmTaskSpec>& describe_record(std::type_identity<QmTaskSpec>) {
    using R = QmTaskSpec;
    static const auto d = [] {
        auto d = closed<R>("QmTaskSpec");
        d.fields = {
            required_field("kind", &R::kind),
            required_field("method", &R::method),
            optional_field("basis", &R::basis, kNull),
            optional_field("charge_model", &R::charge_model, kNull),
            defaulted_field("properties", &R::properties, [] { return std::vector<std::string>{}; }),
            defaulted_field("convergence", &R::convergence, [] { return QmConvergenceSpec{}; }),
        };
        return d;
    }();
    return d;
}

const RecordDescription<QmRuntimeSpec>& describe_record(std::type_identity<QmRuntimeSpec>) {
    using R = QmRuntimeSpec;
    static const auto d = [] {
        auto d = closed<R>("QmRuntimeSpec");
        d.fields = {
            defaulted_field("work_dir", &R::work_dir, value<std::string>("results/qm/work")),
            optional_field("threads", &R::threads, kNull),
            optional_field("memory_mb", &R::memory_mb, kNull),
            optional_field("scratch_dir", &R::scratch_dir, kNull),
            defaulted_field("keep_raw", &R::keep_raw, value(true)),
        };
        return d;
    }();
    return d;
}

const RecordDescription<QmOutputSpec>& describe_record(std::type_identity<QmOutputSpec>) {
    using R = QmOutputSpec;
    static const auto d = [] {
        auto d = closed<R>("QmOutputSpec");
        d.fields = {
            defaulted_field("out_dir", &R::out_dir, value<std::string>("results/qm")),
            defaulted_field("write_json", &R::write_json, value(true)),
            defaulted_field("write_npz", &R::write_npz, value(false)),
            defaulted_field("write_xyz", &R::write_xyz, value(false)),
        };
        return d;
    }();
    return d;
}

const RecordDescription<QmValidationSpec>& describe_record(std::type_identity<QmValidationSpec>) {
    using R = QmValidationSpec;
    static const auto d = [] {
        auto d = closed<R>("QmValidationSpec");
        d.fields = {defaulted_field("depth", &R::depth, value<std::string>("shallow"))};
        return d;
    }();
    return d;
}

const RecordDescription<QmRequest>& describe_record(std::type_identity<QmRequest>) {
    using R = QmRequest;
    static const auto d = [] {
        auto d = closed<R>("QmRequest");
        d.fields = {
            defaulted_field("schema_version", &R::schema_version, value<std::string>(kAgentSchema)),
            optional_field("request_id", &R::request_id, kNull),
            required_field("engine", &R::engine),
            required_field("molecule", &R::molecule),
            required_field("task", &R::task),
            defaulted_field("runtime", &R::runtime, [] { return QmRuntimeSpec{}; }),
            defaulted_field("output", &R::output, [] { return QmOutputSpec{}; }),
            defaulted_field("validation", &R::validation, [] { return QmValidationSpec{}; }),
        };
        return d;
    }();
    return d;
}

const RecordDescription<OrcaSettings>& describe_record(std::type_identity<OrcaSettings>) {
    using R = OrcaSettings;
    static const auto d = [] {
        auto d = closed<R>("OrcaSettings");
        d.fields = {
            defaulted_field("keywords", &R::keywords, [] { return std::vector<std::string>{}; }),
            defaulted_field("blocks", &R::blocks, [] { return JsonMap{}; }),
            defaulted_field("export_molden", &R::export_molden, value(false)),
            optional_field("basename", &R::basename, kNull),
            optional_field("moinp", &R::moinp, kNull),
            optional_field("orca_2mkl_executable", &R::orca_2mkl_executable, kNull),
            optional_field("orca_directory", &R::orca_directory, kNull),
        };
        return d;
    }();
    return d;
}

const RecordDescription<ChargeProjectionRuleInput>& describe_record(std::type_identity<ChargeProjectionRuleInput>) {
    using R = ChargeProjectionRuleInput;
    static const auto d = [] {
        auto d = closed<R>("ChargeProjectionRuleInput");
        d.fields = {
            required_field<UsizeCodec>("source_atom", &R::source_atom),
            required_field<U64List>("target_atoms", &R::target_atoms),
            defaulted_field("weights", &R::weights, [] { return std::vector<double>{}; }),
        };
        return d;
    }();
    return d;
}

const RecordDescription<ChargeDeployableSetInput>& describe_record(std::type_identity<ChargeDeployableSetInput>) {
    using R = ChargeDeployableSetInput;
    static const auto d = [] {
        auto d = closed<R>("ChargeDeployableSetInput");
        d.fields = {
            required_field("name", &R::name),
            required_field<U64List>("atom_indices", &R::atom_indices),
            optional_field("role", &R::role, kNull),
        };
        return d;
    }();
    return d;
}

const RecordDescription<ChargeProjectionSettings>& describe_record(std::type_identity<ChargeProjectionSettings>) {
    using R = ChargeProjectionSettings;
    static const auto d = [] {
        auto d = closed<R>("ChargeProjectionSettings");
        d.fields = {
            required_field("policy", &R::policy),
            optional_field("retained_source_policy", &R::retained_source_policy, kNull),
            defaulted_field("redistribution", &R::redistribution, [] { return std::vector<ChargeProjectionRuleInput>{}; }),
            defaulted_field("deployable_sets", &R::deployable_sets, [] { return std::vector<ChargeDeployableSetInput>{}; }),
        };
        return d;
    }();
    return d;
}

const RecordDescription<MultiwfnSettings>& describe_record(std::type_identity<MultiwfnSettings>) {
    using R = MultiwfnSettings;
    static const auto d = [] {
        auto d = closed<R>("MultiwfnSettings");
        d.fields = {
            optional_field("input_file", &R::input_file, kNull),
            optional_field("gas_input_file", &R::gas_input_file, kNull),
            optional_field("solvent_input_file", &R::solvent_input_file, kNull),
            optional_field("delta", &R::delta, kNull),
            optional_field("charge_projection", &R::charge_projection, kNull),
            optional_field("lib_dir", &R::lib_dir, kNull),
            optional_field("multiwfn_path", &R::multiwfn_path, kNull),
            optional_field("grid_quality", &R::grid_quality, kNull),
            optional_field("menu_script", &R::menu_script, kNull),
            optional_field("menu_script_file", &R::menu_script_file, kNull),
            defaulted_field("expected_outputs", &R::expected_outputs, [] { return std::vector<std::string>{}; }),
        };
        return d;
    }();
    return d;
}

const RecordDescription<Resp2Settings>& describe_record(std::type_identity<Resp2Settings>) {
    using R = Resp2Settings;
    static const auto d = [] {
        auto d = closed<R>("Resp2Settings");
        d.fields = {defaulted_field("delta", &R::delta, value(0.5))};
        return d;
    }();
    return d;
}

const RecordDescription<Resp2WorkflowSettings>& describe_record(std::type_identity<Resp2WorkflowSettings>) {
    using R = Resp2WorkflowSettings;
    static const auto d = [] {
        auto d = closed<R>("Resp2WorkflowSettings");
        d.fields = {
            defaulted_field("qm_engine", &R::qm_engine, value<std::string>("orca")),
            defaulted_field("fit_engine", &R::fit_engine, value<std::string>("multiwfn")),
            optional_field("orca_executable", &R::orca_executable, kNull),
            optional_field("orca_2mkl_executable", &R::orca_2mkl_executable, kNull),
            optional_field("orca_directory", &R::orca_directory, kNull),
            optional_field("multiwfn_executable", &R::multiwfn_executable, kNull),
            required_field("gas", &R::gas),
            required_field("solution", &R::solution),
            defaulted_field("resp2", &R::resp2, [] { return Resp2Settings{}; }),
            optional_field("charge_projection", &R::charge_projection, kNull),
        };
        return d;
    }();
    return d;
}

const RecordDescription<QmArtifact>& describe_record(std::type_identity<QmArtifact>) {
    using R = QmArtifact;
    static const auto d = [] {
        auto d = open<R>("QmArtifact");
        d.fields = {required_field("path", &R::path), required_field("format", &R::format), required_field("kind", &R::kind)};
        return d;
    }();
    return d;
}

const RecordDescription<QmEngineSummary>& describe_record(std::type_identity<QmEngineSummary>) {
    using R = QmEngineSummary;
    static const auto d = [] {
        auto d = open<R>("QmEngineSummary");
        d.fields = {required_field("name", &R::name), optional_field("version", &R::version, kNull),
                    optional_field("command", &R::command, kNull)};
        return d;
    }();
    return d;
}

const RecordDescription<QmTaskSummary>& describe_record(std::type_identity<QmTaskSummary>) {
    using R = QmTaskSummary;
    static const auto d = [] {
        auto d = open<R>("QmTaskSummary");
        d.fields = {required_field("kind", &R::kind), required_field("method", &R::method),
                    optional_field("basis", &R::basis, kNull)};
        return d;
    }();
    return d;
}

const RecordDescription<QmResultSummary>& describe_record(std::type_identity<QmResultSummary>) {
    using R = QmResultSummary;
    static const auto d = [] {
        auto d = open<R>("QmResultSummary");
        d.fields = {
            optional_field("energy_hartree", &R::energy_hartree, kNull),
            optional_field("converged", &R::converged, kNull),
            optional_field<UsizeCodec>("n_atoms", &R::n_atoms, kNull),
            optional_field<U128Codec>("wall_time_ms", &R::wall_time_ms, kNull),
        };
        return d;
    }();
    return d;
}

const RecordDescription<QmResultEnvelope>& describe_record(std::type_identity<QmResultEnvelope>) {
    using R = QmResultEnvelope;
    static const auto d = [] {
        auto d = open<R>("QmResultEnvelope");
        d.fields = {
            required_field("schema_version", &R::schema_version),
            required_field("status", &R::status),
            required_field("exit_code", &R::exit_code),
            optional_field("request_id", &R::request_id, kNull),
            required_field("engine", &R::engine),
            required_field("task", &R::task),
            required_field("summary", &R::summary),
            required_field("properties", &R::properties),
            required_field("artifacts", &R::artifacts),
            required_field("warnings", &R::warnings),
            required_field<U128Codec>("elapsed_ms", &R::elapsed_ms),
        };
        return d;
    }();
    return d;
}

const RecordDescription<JobManifest>& describe_record(std::type_identity<JobManifest>) {
    using R = JobManifest;
    static const auto d = [] {
        auto d = open<R>("JobManifest");
        d.fields = {
            required_field("schema_version", &R::schema_version),
            optional_field("request_id", &R::request_id, kNull),
            required_field("engine", &R::engine),
            required_field("task", &R::task),
            required_field("molecule", &R::molecule),
            required_field("artifacts", &R::artifacts),
            required_field("provenance", &R::provenance),
        };
        return d;
    }();
    return d;
}

const RecordDescription<EspManifest>& describe_record(std::type_identity<EspManifest>) {
    using R = EspManifest;
    static const auto d = [] {
        auto d = open<R>("EspManifest");
        d.fields = {
            required_field("schema_version", &R::schema_version),
            optional_field("grid_path", &R::grid_path, kNull),
            optional_field("grid_format", &R::grid_format, kNull),
            required_field("potential_unit", &R::potential_unit),
            required_field("coordinate_unit", &R::coordinate_unit),
            optional_field<UsizeCodec>("point_count", &R::point_count, kNull),
            required_field("provenance", &R::provenance),
        };
        return d;
    }();
    return d;
}

const RecordDescription<CubeManifest>& describe_record(std::type_identity<CubeManifest>) {
    using R = CubeManifest;
    static const auto d = [] {
        auto d = open<R>("CubeManifest");
        d.fields = {
            required_field("schema_version", &R::schema_version),
            required_field("property", &R::property),
            required_field("grid_path", &R::grid_path),
            required_field("grid_format", &R::grid_format),
            required_field("coordinate_unit", &R::coordinate_unit),
            optional_field("value_unit", &R::value_unit, kNull),
            optional_field<UsizeCodec>("point_count", &R::point_count, kNull),
            required_field("provenance", &R::provenance),
        };
        return d;
    }();
    return d;
}

const RecordDescription<ChargeDeployableSet>& describe_record(std::type_identity<ChargeDeployableSet>) {
    using R = ChargeDeployableSet;
    static const auto d = [] {
        auto d = open<R>("ChargeDeployableSet");
        d.fields = {
            required_field("name", &R::name),
            required_field<U64List>("atom_indices", &R::atom_indices),
            required_field("charges_e", &R::charges_e),
            optional_field("role", &R::role, kNull),
        };
        d.optional_default_null = true;
        return d;
    }();
    return d;
}

const RecordDescription<ChargeRedistributionRule>& describe_record(std::type_identity<ChargeRedistributionRule>) {
    using R = ChargeRedistributionRule;
    static const auto d = [] {
        auto d = open<R>("ChargeRedistributionRule");
        d.fields = {
            required_field<UsizeCodec>("source_atom", &R::source_atom),
            required_field<U64List>("target_atoms", &R::target_atoms),
            required_field("weights", &R::weights),
            required_field("source_charge_e", &R::source_charge_e),
        };
        return d;
    }();
    return d;
}

const RecordDescription<ChargeProjectionManifest>& describe_record(std::type_identity<ChargeProjectionManifest>) {
    using R = ChargeProjectionManifest;
    static const auto d = [] {
        auto d = open<R>("ChargeProjectionManifest");
        d.fields = {
            required_field("policy", &R::policy),
            defaulted_field("projected_charges_e", &R::projected_charges_e, [] { return std::vector<double>{}; }),
            defaulted_field("deployable_sets", &R::deployable_sets, [] { return std::vector<ChargeDeployableSet>{}; }),
            defaulted_field("redistribution", &R::redistribution, [] { return std::vector<ChargeRedistributionRule>{}; }),
            defaulted_field("provenance", &R::provenance, [] { return JsonMap{}; }),
        };
        d.array_form = true;
        return d;
    }();
    return d;
}

const RecordDescription<ChargeManifest>& describe_record(std::type_identity<ChargeManifest>) {
    using R = ChargeManifest;
    static const auto d = [] {
        auto d = open<R>("ChargeManifest");
        d.fields = {
            required_field("schema_version", &R::schema_version),
            required_field("model", &R::model),
            required_field("charge_unit", &R::charge_unit),
            optional_field("total_charge_e", &R::total_charge_e, kNull),
            required_field("atom_charges_e", &R::atom_charges_e),
            optional_field("atom_labels", &R::atom_labels),
            optional_field("projection", &R::projection),
            required_field("provenance", &R::provenance),
        };
        d.array_form = true;
        return d;
    }();
    return d;
}

const RecordDescription<PolymerChargeManifest>& describe_record(std::type_identity<PolymerChargeManifest>) {
    using R = PolymerChargeManifest;
    static const auto d = [] {
        auto d = open<R>("PolymerChargeManifest");
        d.fields = {
            required_field("schema_version", &R::schema_version),
            required_field("source_charge_manifest", &R::source_charge_manifest),
            required_field("source_model", &R::source_model),
            required_field("repeat_set", &R::repeat_set),
            required_field<UsizeCodec>("repeat_count", &R::repeat_count),
            required_field("terminal_policy", &R::terminal_policy),
            required_field("charge_unit", &R::charge_unit),
            required_field("total_charge_e", &R::total_charge_e),
            required_field("repeat_charges_e", &R::repeat_charges_e),
            required_field("atom_charges_e", &R::atom_charges_e),
            defaulted_field("provenance", &R::provenance, [] { return JsonMap{}; }),
        };
        return d;
    }();
    return d;
}

const RecordDescription<VornBuildChargeAtom>& describe_record(std::type_identity<VornBuildChargeAtom>) {
    using R = VornBuildChargeAtom;
    static const auto d = [] {
        auto d = open<R>("VornBuildChargeAtom");
        d.fields = {required_field<UsizeCodec>("index", &R::index), required_field("charge_e", &R::charge_e)};
        return d;
    }();
    return d;
}

const RecordDescription<VornBuildChargeManifest>& describe_record(std::type_identity<VornBuildChargeManifest>) {
    using R = VornBuildChargeManifest;
    static const auto d = [] {
        auto d = open<R>("VornBuildChargeManifest");
        d.fields = {
            required_field("schema_version", &R::schema_version),
            required_field("net_charge_e", &R::net_charge_e),
            required_field<UsizeCodec>("atom_count", &R::atom_count),
            required_field("atom_charges", &R::atom_charges),
            required_field("partial_charges", &R::partial_charges),
            defaulted_field("provenance", &R::provenance, [] { return JsonMap{}; }),
        };
        return d;
    }();
    return d;
}

}  // namespace contract

namespace engines {

const RecordDescription<EngineProbe>& describe_record(std::type_identity<EngineProbe>) {
    using R = EngineProbe;
    static const auto d = [] {
        auto d = open<R>("EngineProbe");
        d.fields = {
            required_field("engine", &R::engine),
            required_field("installed", &R::installed),
            optional_field("executable_path", &R::executable_path, kNull),
            optional_field("version", &R::version, kNull),
            required_field("license_status", &R::license_status),
            required_field("supported_tasks", &R::supported_tasks),
            required_field("warnings", &R::warnings),
        };
        return d;
    }();
    return d;
}

const RecordDescription<EngineCapabilities>& describe_record(std::type_identity<EngineCapabilities>) {
    using R = EngineCapabilities;
    static const auto d = [] {
        auto d = open<R>("EngineCapabilities");
        d.fields = {
            required_field("schema_version", &R::schema_version),
            required_field("engines", &R::engines),
            required_field("supported_tasks", &R::supported_tasks),
        };
        return d;
    }();
    return d;
}

}  // namespace engines
}  // namespace vorn_qm
