// The pack run driver and the validation entry.

#include "pipeline_parts.hpp"

#include "vorn_pack/agent/events.hpp"
#include "vorn_pack/agent/handoff.hpp"
#include "vorn_pack/agent/validation.hpp"
#include "vorn_pack/pack.hpp"

#include <vorn_common/files.hpp>
#include <vorn_common/record.hpp>
#include <vorn_structure/dispatch.hpp>
#include <vorn_structure/error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <tuple>

namespace vorn_pack::agent {

namespace {

void ensure_parent(const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw PackError::io(parent.string() + ": " + ec.message());
}

template <class R>
std::string pretty_document(const R& record) {
    try {
        return shared_contract::to_pretty_text(record);
    } catch (const std::exception& e) {
        throw PackError::parse(e.what());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The run driver and the validation entry

std::optional<std::uint64_t> eta_ms(std::uint64_t elapsed_ms, float progress_pct) {
    if (std::isnan(progress_pct) || progress_pct < 0.0f) return std::nullopt;
    if (progress_pct >= 100.0f) return 0;
    const double p = progress_pct;
    return pipeline_saturating_round((100.0 - p) / p * static_cast<double>(elapsed_ms));
}

std::string common_output_dir(const std::string& coordinates, const std::string& manifest) {
    auto parent = [](const std::string& path) {
        fs::path p = fs::path(path).parent_path();
        return p.empty() ? fs::path(".") : p;
    };
    const fs::path a = parent(coordinates);
    const fs::path b = parent(manifest);
    return (a.lexically_normal() == b.lexically_normal() ? a : b).string();
}

namespace {

// The error envelope of a failed run or validation; a failure tied to a request member keeps its
// pointer.
shared_contract::RunErrorEnvelope failure_envelope(std::optional<std::string> run_id, const PackError& error) {
    auto envelope = shared_contract::error_to_envelope(std::move(run_id), error);
    if (const auto* field = dynamic_cast<const RequestFieldError*>(&error)) {
        envelope.error.path = field->pointer();
        envelope.errors = {envelope.error};
    }
    return envelope;
}

// Any other failure (memory exhausted, a length beyond a container's reach, a text that cannot be
// written as JSON) still ends in an envelope, as a runtime failure.
shared_contract::RunErrorEnvelope unexpected_envelope(std::optional<std::string> run_id, const std::exception& error) {
    shared_contract::RunErrorEnvelope envelope;
    envelope.run_id = std::move(run_id);
    envelope.exit_code = 4;
    const std::string what = dynamic_cast<const std::bad_alloc*>(&error) ? "out of memory" : error.what();
    envelope.error = shared_contract::to_error("E_RUNTIME_EXEC", std::nullopt, "runtime error: " + what);
    envelope.errors = {envelope.error};
    return envelope;
}

class RunClock {
public:
    std::uint64_t elapsed_ms() const {
        const auto d = std::chrono::steady_clock::now() - start_;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

nlohmann::json envelope_value(const auto& envelope, const char* fallback) {
    try {
        return shared_contract::to_value(envelope);
    } catch (const std::exception&) {
        return nlohmann::json{{"status", fallback}};
    }
}

// Whether the packing reached a solution: the smallest distance between molecules (under the
// periodic box) within `precision` of the tolerance, and every constraint met.
bool solved(const PackSummary& summary) {
    const float overlap = summary.tolerance - summary.min_distance;
    return !(overlap > summary.precision || summary.max_constraint > summary.precision);
}

// Chain molecules (a protein, a polymer: more than one residue) must stay apart from each other
// and from everything else for readers that group atoms by chain and residue (pdb2gmx, for one,
// joins a chain and the waters that follow it without a TER; gemmi merges whatever shares a chain
// identifier). A TER record ends every chain of such a molecule. When the system holds several,
// each of their chains gets its own chain identifier (A-Z, a-z, 0-9 in turn, in file order) and
// their residue numbers continue through the file like the packer's own numbering of repeated
// molecules; a single chain molecule (a solvated protein) keeps its identifiers. Every other
// component (each co-solute, the solvent, the ions) gets an identifier of its own that no chain
// uses, the first free ones in file order. When there are more chains than identifiers, the
// components' identifiers are kept for them and the chains take the others in turn, again from A:
// chains that share an identifier are told apart by their residue numbers (which never repeat in
// the file) and their TER records.
constexpr std::string_view kChainIds = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void assign_chain_identifiers(vorn_structure::PackOutput& packed, const std::vector<std::size_t>& molecule_structures,
                              std::size_t solvent_begin, std::size_t ions_begin) {
    struct Molecule {
        std::size_t begin, end;
        std::size_t residues;
        std::size_t structure;
    };
    const auto structure_of = [&](const vorn_structure::AtomRecord& a) {
        const auto m = static_cast<std::size_t>(a.mol_id) - 1;
        return m < molecule_structures.size() ? molecule_structures[m] : std::size_t{0};
    };
    auto same_residue = [](const vorn_structure::AtomRecord& a, const vorn_structure::AtomRecord& b) {
        return a.chain == b.chain && a.resid == b.resid && a.resname == b.resname;
    };
    auto& atoms = packed.atoms;
    std::vector<Molecule> molecules;
    for (std::size_t i = 0; i < atoms.size();) {
        std::size_t j = i + 1, residues = 1;
        for (; j < atoms.size() && atoms[j].mol_id == atoms[i].mol_id; ++j)
            if (!same_residue(atoms[j], atoms[j - 1])) ++residues;
        molecules.push_back({i, j, residues, structure_of(atoms[i])});
        i = j;
    }
    // The components that are no chains, keyed by structure (the ions share one key), in file order.
    constexpr std::size_t kIons = std::numeric_limits<std::size_t>::max();
    std::set<std::size_t> chain_structures;
    for (const Molecule& m : molecules)
        if (m.residues > 1 && m.structure < solvent_begin) chain_structures.insert(m.structure);
    const auto component_key = [&](const Molecule& m) -> std::optional<std::size_t> {
        if (m.structure >= ions_begin && m.structure >= solvent_begin) return kIons;
        if (m.structure >= solvent_begin || !chain_structures.contains(m.structure)) return m.structure;
        return std::nullopt;
    };
    std::vector<std::size_t> components;
    for (const Molecule& m : molecules)
        if (const auto key = component_key(m); key && std::find(components.begin(), components.end(), *key) == components.end())
            components.push_back(*key);

    const auto chain_molecules =
        std::count_if(molecules.begin(), molecules.end(), [&](const Molecule& m) { return !component_key(m) && m.residues > 1; });
    const bool renumber = chain_molecules > 1;
    std::size_t chains_needed = 0;
    if (renumber)
        for (const Molecule& m : molecules) {
            if (component_key(m) || m.residues < 2) continue;
            std::set<char32_t> own;
            for (std::size_t i = m.begin; i < m.end; ++i) own.insert(atoms[i].chain);
            chains_needed += own.size();
        }
    const std::size_t pool = chains_needed + components.size() > kChainIds.size()
                                 ? std::max<std::size_t>(1, kChainIds.size() - std::min(components.size(), kChainIds.size()))
                                 : kChainIds.size();
    std::int64_t next_resid = 1;
    std::size_t next_chain = 0;
    std::vector<std::int64_t> first_resid(molecules.size());
    for (std::size_t k = 0; k < molecules.size(); ++k) {
        const Molecule& m = molecules[k];
        first_resid[k] = next_resid;
        std::set<std::int32_t> distinct;
        std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
        for (std::size_t i = m.begin; i < m.end; ++i) {
            distinct.insert(atoms[i].resid);
            lowest = std::min(lowest, atoms[i].resid);
        }
        if (m.residues > 1 && !component_key(m)) {
            std::map<char32_t, char32_t> chain_of;
            for (std::size_t i = m.begin; i < m.end; ++i) {
                auto& a = atoms[i];
                const char32_t original = a.chain;
                if (renumber) {
                    const auto [it, fresh] = chain_of.try_emplace(original, U' ');
                    if (fresh) it->second = static_cast<unsigned char>(kChainIds[next_chain++ % pool]);
                    a.chain = it->second;
                    a.resid = static_cast<std::int32_t>(std::min<std::int64_t>(a.resid - std::int64_t{lowest} + next_resid,
                                                                               std::numeric_limits<std::int32_t>::max()));
                }
                if (i + 1 == m.end || atoms[i + 1].chain != original) packed.ter_after.push_back(i);
            }
        }
        next_resid += static_cast<std::int64_t>(distinct.size());
    }
    std::sort(packed.ter_after.begin(), packed.ter_after.end());
    packed.ter_after.erase(std::unique(packed.ter_after.begin(), packed.ter_after.end()), packed.ter_after.end());

    // Each component: the first identifier no chain and no earlier component uses. Should none be
    // left (a single molecule that uses them all keeps its own), it shares one in turn and its
    // residues are numbered on through the file, so no two residues of one identifier share a number.
    std::set<char32_t> taken;
    for (const Molecule& m : molecules)
        if (!component_key(m))
            for (std::size_t i = m.begin; i < m.end; ++i) taken.insert(atoms[i].chain);
    std::size_t shared = 0;
    for (const std::size_t key : components) {
        std::optional<char32_t> own;
        for (const char c : kChainIds)
            if (taken.insert(static_cast<unsigned char>(c)).second) {
                own = static_cast<unsigned char>(c);
                break;
            }
        const bool renumber_component = !own;
        const char32_t chain = own ? *own : static_cast<unsigned char>(kChainIds[shared++ % kChainIds.size()]);
        for (std::size_t k = 0; k < molecules.size(); ++k) {
            const Molecule& m = molecules[k];
            if (component_key(m) != key) continue;
            std::int64_t resid = first_resid[k];
            for (std::size_t i = m.begin; i < m.end; ++i) {
                auto& a = atoms[i];
                const bool next_residue = i + 1 < m.end && !same_residue(atoms[i + 1], a);
                a.chain = chain;
                if (renumber_component)
                    a.resid = static_cast<std::int32_t>(std::min<std::int64_t>(resid, std::numeric_limits<std::int32_t>::max()));
                if (next_residue) ++resid;
            }
        }
    }
}

// A write that failed, as the request names the output: the scratch file the output was staged
// in is shown by the output's own name, the error is the output field's, and a message that names
// no file is put after the output's name.
RequestFieldError output_write_error(std::string message, const std::string& scratch, const std::string& target, std::string pointer) {
    return RequestFieldError(PackError::io(vorn_common::staged_write_message(std::move(message), scratch, target)), std::move(pointer));
}

shared_contract::RunSuccessEnvelope run_body(const BuildRequest& request, const std::string& run_id, bool stream, const RunClock& clock) {
    auto event = [&](RunEvent e) { emit_event(e, stream); };
    auto started = [&](const char* phase) { event(PhaseStarted{run_id, phase, clock.elapsed_ms()}); };
    auto progress = [&](const char* phase, float pct, std::optional<std::string> artifact = std::nullopt) {
        const auto t = clock.elapsed_ms();
        event(PhaseProgress{run_id, phase, pct, t, eta_ms(t, pct), std::move(artifact)});
    };
    auto completed = [&](const char* phase, std::optional<std::string> artifact = std::nullopt) {
        event(PhaseCompleted{run_id, phase, clock.elapsed_ms(), std::move(artifact)});
    };
    const auto catalog = chemistry_catalog_for_request(request.environment.ions);
    started("world_build");
    progress("world_build", 10.0f);
    auto [config, resolution] = build_pack_config(request, catalog);
    check_components_fit_box(request, resolution);
    completed("world_build", resolution.built_solute_artifact ? std::optional(resolution.built_solute_artifact->path) : std::nullopt);
    if (request.environment.solvent.mode == "explicit") {
        started("solvation");
        progress("solvation", 25.0f);
        completed("solvation");
    }
    const auto salt = normalized_salt_with(request.environment.ions, catalog);
    if (salt || neutralize_requested(request)) {
        started("ionization");
        progress("ionization", 40.0f);
        completed("ionization");
    }
    started("packing");
    progress("packing", 55.0f);
    PackSummary summary;
    // The packing's own progress between the 55 % of its start and the 85 % of its output:
    // placement up to 65 % (each twentieth of the molecules), then the optimisation up to 85 %, by
    // a share that every step of the optimiser moves by 1/160 of what is left of the way (a run
    // of a few loops of 20 steps gets about half way by them alone), and that jumps to the share
    // of its loop budget used, or to how far the deepest overlap (or constraint violation) has
    // come down from the first one towards the precision on a log scale, when either is ahead.
    // The optimiser reports every step and ticks at every evaluation and re-placed molecule; an
    // event goes out when half a second has passed since the last, or at a step that moves the
    // share by half a per cent. No time is forecast from them.
    StreamEmitter packer;
    float packing_pct = 55.0f;
    std::uint64_t last_told_ms = clock.elapsed_ms();
    double share = 0.0, first_gap = -1.0;
    bool optimising = false;
    const auto optimisation_pct = [&] { return 65.0 + 20.0 * share; };
    const double precision = config.precision.value_or(0.01f);
    const auto tell = [&](double pct) {
        packing_pct = std::clamp(static_cast<float>(pct), packing_pct, 85.0f);
        last_told_ms = clock.elapsed_ms();
        event(PhaseProgress{run_id, "packing", packing_pct, last_told_ms, std::nullopt, std::nullopt});
    };
    packer.progress = [&](PackPhase phase, double fraction) {
        if (phase == PackPhase::CorePlacement) return tell(55.0 + 10.0 * fraction);
        share = std::max(share, fraction);
        tell(optimisation_pct());
    };
    packer.step = [&](float max_overlap, float max_constraint) {
        optimising = true;
        const double gap = std::max(static_cast<double>(max_overlap), static_cast<double>(max_constraint));
        if (std::isfinite(gap) && gap > precision) {
            if (first_gap < 0.0) first_gap = gap;
            if (first_gap > precision)
                share = std::max(share, std::clamp(std::log(first_gap / gap) / std::log(first_gap / precision), 0.0, 0.99));
        }
        share += std::max(0.99 - share, 0.0) / 160.0;
        // Told on the clock, or sooner when the share has moved by half a per cent.
        const double pct = optimisation_pct();
        if (clock.elapsed_ms() - last_told_ms >= 500 || pct >= packing_pct + 0.5) tell(pct);
    };
    // Between steps (placement, re-placements, the evaluations of one step) the share stands
    // where it is, told again on the same clock.
    packer.tick = [&] {
        if (clock.elapsed_ms() - last_told_ms >= 500) tell(optimising ? optimisation_pct() : packing_pct);
    };
    auto packed = run_with_stream(config, packer, &summary);
    // A packing that is not solved is still written, as the best state reached, for a minimiser to
    // finish; the run fails with what is left and where that state is, and writes no manifest.
    const bool packing_solved = solved(summary);
    resolution.molecule_structures = summary.molecule_structures;
    assign_chain_identifiers(packed, summary.molecule_structures, resolution.solvent_structures_begin,
                             resolution.solvent_structures_begin + (resolution.water_count > 0 ? 1 : 0));
    // Every output is written beside its target first and put in place only when all are written,
    // so a write that fails part-way leaves no output of the run behind.
    ensure_parent(request.outputs.coordinates);
    if (!config.output) throw PackError::invalid("missing output spec");
    const std::string& coordinates_target = config.output->path;
    auto coordinates = std::make_unique<vorn_common::StagedOutputs>();
    vorn_structure::OutputWriteResult written;
    std::string coordinates_scratch, pdb_scratch;
    try {
        vorn_structure::OutputSpec scratch_spec = *config.output;
        scratch_spec.path = coordinates->stage(config.output->path).string();
        pdb_scratch = scratch_spec.path;
        written = vorn_structure::write_output(packed, scratch_spec, config.add_box_sides, request.outputs.write_conect, false,
                                               config.add_box_sides_fix.value_or(0.0f));
        coordinates_scratch = written.path;
        if (written.path != scratch_spec.path) {
            // The PDB columns could not hold the system and mmCIF was written instead, beside the
            // scratch file: that file is staged for the mmCIF name beside the target.
            auto fallback = std::make_unique<vorn_common::StagedOutputs>();
            const std::string target = vorn_structure::fallback_mmcif_path(config.output->path);
            // That file is held to the rules of every output: it may not name an input or another output.
            if (auto error = coordinates_fallback_error(request, target)) {
                std::error_code ec;
                fs::remove(written.path, ec);
                throw RequestFieldError(error->code == "E_OUTPUT_WRITE" ? PackError::io(error->message) : PackError::invalid(error->message),
                                        error->path.value_or("/outputs/coordinates"));
            }
            coordinates_scratch = fallback->stage(target).string();
            std::error_code ec;
            fs::rename(written.path, coordinates_scratch, ec);
            if (ec) {
                fs::remove(written.path, ec);
                throw output_write_error(ec.message(), {}, target, "/outputs/coordinates");
            }
            coordinates = std::move(fallback);
            written.path = target;
        } else {
            written.path = config.output->path;
        }
    } catch (const vorn_structure::StructureError& e) {
        // A system too large for PDB columns is written as mmCIF beside the scratch file, which the
        // staging does not know of: a write that fails part-way must not leave it behind.
        const std::string fallback = pdb_scratch.empty() ? std::string() : vorn_structure::fallback_mmcif_path(pdb_scratch);
        std::error_code ec;
        if (!fallback.empty() && fallback != pdb_scratch && fs::exists(fallback, ec)) {
            fs::remove(fallback, ec);
            if (e.kind() == vorn_structure::StructureError::Kind::Io)
                throw output_write_error(e.message(), fallback, vorn_structure::fallback_mmcif_path(coordinates_target),
                                         "/outputs/coordinates");
        }
        if (e.kind() == vorn_structure::StructureError::Kind::Io)
            throw output_write_error(e.message(), pdb_scratch, coordinates_target, "/outputs/coordinates");
        throw PackError::from(e);
    } catch (const vorn_common::FileError& e) {
        throw output_write_error(e.what(), {}, e.path().empty() ? coordinates_target : e.path(), "/outputs/coordinates");
    }
    if (!packing_solved) {
        try {
            coordinates->commit();
        } catch (const vorn_common::FileError& e) {
            throw output_write_error(e.what(), {}, e.path().empty() ? written.path : e.path(), "/outputs/coordinates");
        }
        throw PackError::placement(summary.describe() + "; the best packing reached is written to " + written.path);
    }
    progress("packing", 85.0f, written.path);
    completed("packing", written.path);
    started("manifest");
    progress("manifest", 95.0f, request.outputs.manifest);
    const std::string package_path = resolved_md_package_path(request.outputs);
    const auto package = build_md_ready_package(request, resolution, written.path, written.format, package_path);
    const std::string package_text = pretty_document(with_paths_relative_to_package(package, package_path)) + "\n";
    const std::optional<std::string> package_digest = "sha256:" + sha256_hex(package_text);
    // The coordinates are digested where they were written, before they are put in place.
    const auto manifest = build_manifest(request, catalog, config, resolution, packed.atoms.size(), written.path,
                                         written.format, package_path, package_digest, file_digest(coordinates_scratch));
    try {
        vorn_common::StagedOutputs documents;
        documents.write(package_path, package_text);
        documents.write(request.outputs.manifest, pretty_document(with_paths_relative_to_manifest(manifest, request.outputs.manifest)) + "\n");
        coordinates->commit();
        documents.commit();
    } catch (const vorn_common::FileError& e) {
        // The output the failed file is: the coordinates, the package or the manifest.
        const std::pair<std::string, const char*> outputs[] = {
            {written.path, "/outputs/coordinates"}, {package_path, "/outputs/md_package"}, {request.outputs.manifest, "/outputs/manifest"}};
        const char* pointer = "/outputs";
        for (const auto& [path, field] : outputs)
            if (!e.path().empty() && vorn_common::same_file(path, e.path())) {
                pointer = field;
                break;
            }
        throw output_write_error(e.what(), {}, e.path(), pointer);
    }
    completed("manifest", request.outputs.manifest);

    shared_contract::RunSuccessEnvelope envelope;
    envelope.run_id = run_id;
    envelope.output_dir = common_output_dir(written.path, request.outputs.manifest);
    envelope.artifacts = {written.path, request.outputs.manifest, package_path};
    envelope.summary = manifest.summary;
    envelope.manifest_path = request.outputs.manifest;
    envelope.warnings = resolution.warnings;
    if (written.fallback_applied)
        // PDB's columns hold residue numbers up to 9,999 and serials up to 99,999: a larger system is
        // written as mmCIF under the requested name with .cif, which the caller must look for there.
        envelope.warnings.push_back(shared_contract::to_warning(
            "W_COORDINATES_WRITTEN_AS_MMCIF", "/outputs/coordinates",
            "the system does not fit PDB's columns (residue numbers above 9,999 or atom serials above 99,999): "
            "the coordinates were written as mmCIF to " + written.path + " instead of " + coordinates_target));
    return envelope;
}

}  // namespace

namespace {

// The read request, or the envelope of its refusal; a failure of the reading itself becomes one too.
std::variant<BuildRequest, shared_contract::RunErrorEnvelope> read_request(std::string_view text) {
    try {
        return load_agent_request(text);
    } catch (const PackError& e) {
        return failure_envelope(std::nullopt, e);
    } catch (const std::exception& e) {
        return unexpected_envelope(std::nullopt, e);
    }
}

template <class Envelope>
Envelope with_unknown_keys(Envelope envelope, const std::vector<ErrorDetail>& unknown) {
    envelope.warnings.insert(envelope.warnings.begin(), unknown.begin(), unknown.end());
    return envelope;
}

}  // namespace

AgentAnswer run_request_json(std::string_view text, bool stream) {
    const RunClock clock;
    auto loaded = read_request(text);
    if (auto* rejected = std::get_if<shared_contract::RunErrorEnvelope>(&loaded)) {
        emit_event(RunFailed{"vorn-pack-run", clock.elapsed_ms(), *rejected}, stream);
        return {rejected->exit_code, envelope_value(*rejected, "error")};
    }
    const BuildRequest& request = std::get<BuildRequest>(loaded);
    std::string run_id;
    if (request.run_id) {
        run_id = *request.run_id;
    } else {
        try {
            run_id = hash_value(request).substr(0, 12);
        } catch (const std::exception&) {
            run_id = std::string("vorn-pack-run").substr(0, 12);
        }
    }
    emit_event(RunStarted{run_id, 0}, stream);
    // The request's files are checked before anything is read or written; a refusal ends the run
    // like any later failure, under the run's id.
    if (auto error = request_files_error(request)) {
        shared_contract::RunErrorEnvelope rejected;
        rejected.run_id = run_id;
        rejected.exit_code = error->code == "E_OUTPUT_WRITE" ? 4 : 2;
        rejected.error = *error;
        rejected.errors = {std::move(*error)};
        emit_event(RunFailed{run_id, clock.elapsed_ms(), rejected}, stream);
        return {rejected.exit_code, envelope_value(rejected, "error")};
    }
    const std::vector<ErrorDetail> unknown = shared_contract::unknown_key_warnings<BuildRequest>(text);
    try {
        auto envelope = with_unknown_keys(run_body(request, run_id, stream, clock), unknown);
        emit_event(RunCompleted{run_id, clock.elapsed_ms(), envelope}, stream);
        return {0, envelope_value(envelope, "ok")};
    } catch (const PackError& e) {
        auto envelope = with_unknown_keys(failure_envelope(run_id, e), unknown);
        emit_event(RunFailed{run_id, clock.elapsed_ms(), envelope}, stream);
        return {envelope.exit_code, envelope_value(envelope, "error")};
    } catch (const std::exception& e) {
        auto envelope = with_unknown_keys(unexpected_envelope(run_id, e), unknown);
        emit_event(RunFailed{run_id, clock.elapsed_ms(), envelope}, stream);
        return {envelope.exit_code, envelope_value(envelope, "error")};
    }
}

AgentAnswer validate_request_json(std::string_view text) {
    const std::vector<ErrorDetail> unknown = shared_contract::unknown_key_warnings<BuildRequest>(text);
    auto failure = [&](const shared_contract::RunErrorEnvelope& envelope) {
        nlohmann::json errors = nlohmann::json::array();
        for (const auto& e : envelope.errors) errors.push_back(shared_contract::to_value(e));
        nlohmann::json warnings = nlohmann::json::array();
        // A key refused as an error (a removed feature) is not warned about as well.
        for (const auto& w : unknown)
            if (std::none_of(envelope.errors.begin(), envelope.errors.end(), [&](const ErrorDetail& e) { return e.path == w.path; }))
                warnings.push_back(shared_contract::to_value(w));
        for (const auto& w : envelope.warnings) warnings.push_back(shared_contract::to_value(w));
        return AgentAnswer{envelope.exit_code, {{"schema_version", kAgentSchemaVersion},
                                                {"status", "error"},
                                                {"valid", false},
                                                {"errors", errors},
                                                {"warnings", warnings}}};
    };
    auto loaded = read_request(text);
    if (const auto* rejected = std::get_if<shared_contract::RunErrorEnvelope>(&loaded)) return failure(*rejected);
    const BuildRequest& request = std::get<BuildRequest>(loaded);
    if (auto error = request_files_error(request)) {
        shared_contract::RunErrorEnvelope rejected;
        rejected.run_id = request.run_id;
        rejected.exit_code = error->code == "E_OUTPUT_WRITE" ? 4 : 2;
        rejected.errors = {std::move(*error)};
        return failure(rejected);
    }
    std::vector<ResolvedComponent> components;
    std::optional<NormalizedSaltSpec> salt;
    try {
        components = resolve_components(request);
        const auto catalog = shared_chemistry_catalog_for_request(request.environment.ions);
        salt = normalized_salt_with(request.environment.ions, *catalog);
        // The run's size limits are checked here too, on the system the run would build: a request
        // valid here is not refused by the run for its size. The configuration's other checks stay
        // the run's (neutralisation without charges, for one, is reported in the summary below).
        try {
            check_components_fit_box(request, build_pack_config(request, *catalog).second);
        } catch (const RequestFieldError&) {
            throw;
        } catch (const PackError&) {
        }
    } catch (const PackError& e) {
        return failure(failure_envelope(request.run_id, e));
    } catch (const std::exception& e) {
        return failure(unexpected_envelope(request.run_id, e));
    }
    ResolvedInputsSummary s;
    s.component_inventory_count = components.size();
    std::set<std::string> graph_versions, manifest_versions, kinds;
    std::uint64_t instances = 0;
    for (const auto& c : components) {
        instances += c.count;
        if (c.graph) graph_versions.insert(c.graph->schema_version.text());
        if (c.polymer_build_handoff && c.polymer_build_handoff->manifest_version)
            manifest_versions.insert(*c.polymer_build_handoff->manifest_version);
        kinds.insert(c.charge_source_kinds.begin(), c.charge_source_kinds.end());
        if (!c.net_charge_e) s.neutralization_preconditions.missing_charge_components.push_back(c.name);
        if (c.source_kind == "polymer_build") s.polymer_build_handoff_present = true;
        if (c.graph) s.topology_graph_present = true;
    }
    s.component_instance_count = instances;
    if (kinds.size() == 1) s.charge_source_kind = *kinds.begin();
    else if (kinds.size() > 1) s.charge_source_kind = "mixed";
    s.charge_source_kinds.assign(kinds.begin(), kinds.end());
    s.neutralization_preconditions.requested = neutralize_requested(request);
    s.neutralization_preconditions.satisfied =
        !s.neutralization_preconditions.requested || s.neutralization_preconditions.missing_charge_components.empty();
    s.morphology_mode = request.environment.morphology.mode;
    s.polymer_build_manifest_version = one_or_many_strings(manifest_versions);
    s.topology_graph_version = one_or_many_strings(graph_versions);
    s.output_format = resolved_output_format(request.outputs);
    s.md_package = resolved_md_package_path(request.outputs);
    s.write_conect = request.outputs.write_conect;
    s.preserve_topology_graph = request.outputs.preserve_topology_graph;
    if (salt) s.salt = SaltSummary{salt->name, salt->formula, salt->species, salt->molar};

    shared_contract::ValidateSuccessEnvelope envelope;
    envelope.normalized_request = request;
    envelope.resolved_inputs = std::move(s);
    try {
        envelope.warnings = collect_warnings(request, resolve_components(request));
    } catch (const PackError&) {
    }
    envelope = with_unknown_keys(std::move(envelope), unknown);
    try {
        return {0, shared_contract::to_value(envelope)};
    } catch (const std::exception& e) {
        return failure(unexpected_envelope(request.run_id, e));
    }
}

}  // namespace vorn_pack::agent
