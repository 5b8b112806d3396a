// The backmap run: the plan from the request or its file, frames inline or streamed from a
// trajectory, unwrapping, reconstruction, quality gates, the output files and the minimisation
// hand-off.

#include "vorn_cg/backmap/contract.hpp"

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/frame.hpp"
#include "quor_io/formats.hpp"
#include "quor_io/reader.hpp"
#include "vorn_cg/trajectory/mapping.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_common/record.hpp"
#include "vorn_structure/coordinate_columns.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace vorn_cg::backmap_contract {

namespace vc = vorn_common;
namespace fs = std::filesystem;
using backmap::BackmapDiagnostics;
using backmap::BackmapPlan;

namespace {

using Box = std::array<Vec3, 3>;

// Every file of a run is staged and put in place once the last one is whole (`StagedOutputs`): a
// run that fails part-way leaves the files of an earlier run as they were and none of its own.
void write_text_file(vc::StagedOutputs& outputs, const fs::path& path, const std::string& text) {
    try {
        outputs.write(path, text);
    } catch (const vc::FileError& e) {
        throw CgError(e.what());
    }
}

// The scratch file a trajectory writer fills for `path`.
fs::path trajectory_file(vc::StagedOutputs& outputs, const fs::path& path) {
    try {
        return outputs.stage(path);
    } catch (const vc::FileError& e) {
        throw CgError(e.what());
    }
}

void commit_outputs(vc::StagedOutputs& outputs) {
    try {
        outputs.commit();
    } catch (const vc::FileError& e) {
        throw CgError(e.what());
    }
}

// A link to a folder not made yet makes that folder.
void create_output_directory(const fs::path& dir) {
    try {
        vc::make_output_folder(dir);
    } catch (const vc::FileError& e) {
        throw CgError(e.what());
    }
}

// A coordinate the PDB or GRO columns cannot hold would shift the rest of its line: the first
// frame, which those files hold, is checked before either is written, and the file named.
void check_columns(const std::vector<std::string>& formats, const std::vector<Vec3>& positions,
                   const std::vector<backmap::BackmapAtomMetadata>& atoms, const fs::path& dir, const std::string& stem) {
    for (const std::string& format : formats) {
        if (format != "pdb" && format != "gro") continue;
        const bool pdb = format == "pdb";
        const vorn_structure::CoordinateColumns& columns = pdb ? vorn_structure::kPdbColumns : vorn_structure::kGroColumns;
        const double scale = pdb ? 1.0 : 0.1;  // ångström to the file's unit, as the writer converts
        for (std::size_t i = 0; i < std::min(positions.size(), atoms.size()); ++i)
            for (int k = 0; k < 3; ++k)
                if (auto what = vorn_structure::coordinate_fault(i, atoms[i].name, k, positions[i][k] * scale, columns, 3))
                    throw CgError(vorn_structure::ColumnFault{std::nullopt, std::move(*what)}.message((dir / (stem + "." + format)).string()));
    }
}

// A folder the run made is taken back when the run fails (only while it is empty).
struct FolderCleanup {
    std::optional<fs::path> folder;
    bool done = false;
    explicit FolderCleanup(const fs::path& dir) {
        std::error_code probe;
        if (!fs::exists(dir, probe)) folder = vc::output_target(dir);  // for a link, the folder it names
    }
    ~FolderCleanup() {
        std::error_code ec;
        if (!done && folder) fs::remove(*folder, ec);
    }
};

quor_core::FrameBox writer_box(const Box& box) {
    quor_core::Mat3f m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = static_cast<float>(box[r][c]);
    return quor_core::FrameBox::triclinic(m);
}

std::optional<Box> frame_box_matrix(const quor_core::FrameBox& box) {
    using Kind = quor_core::FrameBox::Kind;
    if (box.kind == Kind::Orthorhombic)
        return Box{Vec3{box.lengths[0], 0.0, 0.0}, Vec3{0.0, box.lengths[1], 0.0}, Vec3{0.0, 0.0, box.lengths[2]}};
    if (box.kind == Kind::Triclinic) {
        Box out{};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) out[r][c] = box.matrix[r][c];
        return out;
    }
    return std::nullopt;
}

backmap::FrameResult rebuild(backmap::PreparedPlan& plan, const Frame& frame, std::size_t index) {
    try {
        return plan.execute_frame(frame);
    } catch (const backmap::BackmapError& e) {
        throw CgError("frame " + std::to_string(index) + ": " + e.what());
    }
}

nlohmann::json frames_json(const std::vector<std::vector<Vec3>>& frames) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& frame : frames) {
        nlohmann::json rows = nlohmann::json::array();
        for (const Vec3& p : frame) rows.push_back({p[0], p[1], p[2]});
        out.push_back(std::move(rows));
    }
    return out;
}

BackmapArtifactRecord record_of(const std::string& format, const fs::path& path) {
    return {"backmapped_" + format, path.string()};
}

std::vector<quor_core::Row3> single_precision(const std::vector<Vec3>& positions) { return backmap::to_f32(positions); }

// The xtc or dcd output at `path`, filling the scratch file staged for it; DCD announces `frames`.
std::unique_ptr<quor_io::TrajWriter> open_trajectory_writer(vc::StagedOutputs& staged, const fs::path& path,
                                                            const std::string& format, std::size_t atoms,
                                                            std::size_t frames) {
    const fs::path scratch = trajectory_file(staged, path);
    // The XDR writer takes UTF-8 names only; it opens the file at once.
    if (format == "xtc") return quor_io::create_writer(format, vc::Utf8FileName(scratch).path(), atoms);
    return quor_io::create_writer(format, scratch, atoms, {.dcd_frames = frames});
}

// Frames given in the request, all held in memory.
BackmapResult run_frames(const BackmapRequest& request, const BackmapPlan& plan, const fs::path& dir, const std::string& stem) {
    BackmapResult result;
    std::vector<Frame> frames;
    frames.reserve(request.frames.size());
    for (const Frame& frame : request.frames)
        frames.push_back(request.make_whole ? make_whole_cg(frame, plan, request.box_vectors) : frame);
    backmap::PreparedPlan prepared(plan);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        quor_core::poll_cancel();
        backmap::FrameResult frame = rebuild(prepared, frames[i], i);
        enforce_quality(request, i, frame.diagnostics, result.warnings);
        result.coordinates.push_back(std::move(frame.coordinates));
        result.diagnostics.push_back(frame.diagnostics);
    }
    result.atom_metadata = plan.atom_metadata_in_output_order();

    const BackmapOutput& output = request.output;
    if (!output.formats.empty() || output.minimization_handoff) {
        if (!result.coordinates.empty()) check_columns(output.formats, result.coordinates.front(), result.atom_metadata, dir, stem);
        FolderCleanup folder(dir);
        create_output_directory(dir);
        vc::StagedOutputs staged;
        const quor_core::FrameBox box = request.box_vectors ? writer_box(*request.box_vectors) : quor_core::FrameBox::none();
        try {
        for (const std::string& format : output.formats) {
            const fs::path path = dir / (stem + "." + format);
            if (format == "json") {
                const nlohmann::json document{{"schema_version", kResultSchemaVersion},
                                              {"coordinates", frames_json(result.coordinates)},
                                              {"diagnostics", vc::write_generic(result.diagnostics)},
                                              {"atom_metadata", vc::write_generic(result.atom_metadata)}};
                write_text_file(staged, path, vc::render_pretty_json(document));
            } else if (format == "pdb") {
                write_text_file(staged, path, backmap::pdb_text(result.coordinates.front(), result.atom_metadata, request.box_vectors));
            } else if (format == "gro") {
                write_text_file(staged, path, backmap::gro_text(result.coordinates.front(), result.atom_metadata, request.box_vectors));
            } else if (format == "xtc" || format == "dcd") {
                auto writer = open_trajectory_writer(staged, path, format, result.atom_metadata.size(), result.coordinates.size());
                for (std::size_t i = 0; i < result.coordinates.size(); ++i) {
                    const auto rows = single_precision(result.coordinates[i]);
                    quor_io::WriterFrame frame;
                    frame.coords = rows;
                    frame.box = box;
                    frame.step = i;
                    writer->write_frame(frame);
                }
                writer->flush();
            }
            result.artifacts.push_back(record_of(format, path));
        }
        } catch (const quor_core::TrajError& e) {
            throw CgError(staged.named(e.message()));  // the writer named the scratch file it filled
        }
        append_minimization_handoff(output.minimization_handoff, dir, stem, result.diagnostics, result.artifacts, staged);
        commit_outputs(staged);
        folder.done = true;
    }
    result.frame_count = result.diagnostics.size();
    if (!request.include_coordinates) result.coordinates.clear();
    return result;
}

// Frames streamed from a trajectory file chunk by chunk; XTC and DCD frames are written as they
// are rebuilt.
BackmapResult run_trajectory(const BackmapRequest& request, const BackmapPlan& plan, const fs::path& dir, const std::string& stem) {
    BackmapResult result;
    const std::unique_ptr<quor_io::TrajReader> reader = open_request_trajectory(request, plan);
    const std::size_t required = plan_bead_count(plan);
    const auto& formats = request.output.formats;
    const bool want_xtc = std::find(formats.begin(), formats.end(), "xtc") != formats.end();
    const bool want_dcd = std::find(formats.begin(), formats.end(), "dcd") != formats.end();
    if (want_dcd && !reader->n_frames_hint())
        throw CgError("streaming DCD output requires an input frame-count hint; use XTC output");
    FolderCleanup folder(dir);
    create_output_directory(dir);
    vc::StagedOutputs staged;
    result.atom_metadata = plan.atom_metadata_in_output_order();
    const std::size_t atoms = result.atom_metadata.size();
    std::unique_ptr<quor_io::TrajWriter> xtc;
    std::unique_ptr<quor_io::TrajWriter> dcd;
    // The writers name the scratch files they fill; a failure names the output.
    const auto named = [&](const quor_core::TrajError& e) { return CgError(staged.named(e.message())); };
    try {
        if (want_xtc) xtc = open_trajectory_writer(staged, dir / (stem + ".xtc"), "xtc", atoms, 0);
        if (want_dcd) dcd = open_trajectory_writer(staged, dir / (stem + ".dcd"), "dcd", atoms, *reader->n_frames_hint());
    } catch (const quor_core::TrajError& e) {
        throw named(e);
    }

    const std::size_t chunk = request.chunk_frames ? std::max<std::uint64_t>(*request.chunk_frames, 1) : 64;
    quor_core::FrameChunkBuilder builder(required, chunk);
    builder.include_box = true;
    builder.include_time = true;
    std::optional<std::vector<Vec3>> first;
    std::optional<Box> first_box;
    std::size_t g = 0;
    Frame beads(required);
    backmap::PreparedPlan prepared(plan);
    try {
    while (true) {
        if (reader->read_chunk(chunk, builder) == 0) break;
        const quor_core::FrameChunk frames = builder.finish_take();
        for (std::size_t k = 0; k < frames.n_frames; ++k) {
            // A stop between frames: the staged files and the created folder go as on a failure.
            quor_core::poll_cancel();
            const auto rows = frames.frame(k);
            for (std::size_t b = 0; b < required; ++b) {
                beads[b] = {rows[b][0], rows[b][1], rows[b][2]};
                if (!std::isfinite(beads[b][0]) || !std::isfinite(beads[b][1]) || !std::isfinite(beads[b][2]))
                    throw CgError(non_finite_bead_message(request, g, b));
            }
            const quor_core::FrameBox frame_box = frames.box_of(k);
            if (request.make_whole) {
                const std::optional<Box> unwrap = request.box_vectors ? request.box_vectors : frame_box_matrix(frame_box);
                if (!unwrap) throw CgError("make_whole requires frame or request box metadata");
                beads = make_whole_cg(beads, plan, unwrap);
            }
            backmap::FrameResult frame = rebuild(prepared, beads, g);
            enforce_quality(request, g, frame.diagnostics, result.warnings);
            const quor_core::FrameBox box = request.box_vectors ? writer_box(*request.box_vectors) : frame_box;
            if (xtc || dcd) {
                const auto rows32 = single_precision(frame.coordinates);
                // The frame keeps the trajectory's time; without one the writer takes the frame index.
                std::optional<float> time;
                if (frames.time_ps && k < frames.time_ps->size()) time = (*frames.time_ps)[k];
                quor_io::WriterFrame out;
                out.coords = rows32;
                out.box = box;
                out.step = g;
                out.time = time;
                if (xtc) xtc->write_frame(out);
                if (dcd) dcd->write_frame(out);
            }
            if (!first) {
                // The structure files hold the first frame, in the frame's own box.
                check_columns(formats, frame.coordinates, result.atom_metadata, dir, stem);
                first = frame.coordinates;
                first_box = request.box_vectors ? request.box_vectors : frame_box_matrix(frame_box);
            }
            if (request.include_coordinates) result.coordinates.push_back(std::move(frame.coordinates));
            result.diagnostics.push_back(frame.diagnostics);
            ++g;
        }
        builder.reset(required, chunk);
    }
    if (xtc) xtc->flush();
    if (dcd) dcd->flush();
    xtc.reset();  // closed before the files are put in place
    dcd.reset();
    } catch (const quor_core::TrajError& e) {
        throw named(e);
    }
    if (!first) throw CgError("trajectory contains no frames");
    result.frame_count = g;

    for (const std::string& format : formats) {
        const fs::path path = dir / (stem + "." + format);
        if (format == "json") {
            const nlohmann::json document{{"schema_version", kResultSchemaVersion},
                                          {"frame_count", g},
                                          {"atom_count", atoms},
                                          {"diagnostics", vc::write_generic(result.diagnostics)}};
            write_text_file(staged, path, vc::render_pretty_json(document));
        } else if (format == "pdb") {
            write_text_file(staged, path, backmap::pdb_text(*first, result.atom_metadata, first_box));
        } else if (format == "gro") {
            write_text_file(staged, path, backmap::gro_text(*first, result.atom_metadata, first_box));
        }
        result.artifacts.push_back(record_of(format, path));
    }
    append_minimization_handoff(request.output.minimization_handoff, dir, stem, result.diagnostics, result.artifacts, staged);
    commit_outputs(staged);
    folder.done = true;
    return result;
}

// The text of an error as the contract reports it: the outermost message only.
std::string outermost(const std::exception& e) {
    if (const auto* cg = dynamic_cast<const CgError*>(&e); cg != nullptr && !cg->context().empty()) return cg->context();
    if (const auto* traj = dynamic_cast<const quor_core::TrajError*>(&e); traj != nullptr) return traj->message();
    return e.what();
}

// The stretched bonds of every frame, for the minimisation to repair.
nlohmann::json stretched_bonds_json(const std::vector<BackmapDiagnostics>& diagnostics) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t f = 0; f < diagnostics.size(); ++f)
        for (const auto& b : diagnostics[f].stretched_bonds)
            out.push_back({{"frame", f},
                           {"atom_i", b.atom_i},
                           {"atom_j", b.atom_j},
                           {"source_atom_i", b.source_atom_i ? nlohmann::json(*b.source_atom_i) : nlohmann::json(nullptr)},
                           {"source_atom_j", b.source_atom_j ? nlohmann::json(*b.source_atom_j) : nlohmann::json(nullptr)},
                           {"length_angstrom", b.length},
                           {"target_angstrom", b.target}});
    return out;
}

}  // namespace

void append_minimization_handoff(bool enabled, const fs::path& dir, const std::string& stem,
                                 const std::vector<BackmapDiagnostics>& diagnostics, std::vector<BackmapArtifactRecord>& artifacts,
                                 vc::StagedOutputs& outputs) {
    if (!enabled) return;
    const fs::path path = dir / (stem + "_minimization_handoff.json");
    nlohmann::json coordinates = nullptr;
    for (const BackmapArtifactRecord& record : artifacts) {
        if (record.kind == "backmapped_pdb" || record.kind == "backmapped_gro") {
            coordinates = record.path;
            break;
        }
    }
    const nlohmann::json document{
        {"schema_version", kHandoffSchemaVersion},
        {"status", "required"},
        {"reason", "backmapping produces initialization coordinates; force-field minimization is required before production dynamics"},
        {"recommended_inputs",
         {{"coordinates", coordinates},
          {"topology_from_original_aa_model", true},
          {"hydrogen_policy",
           "existing source hydrogens are reconstructed when present in the plan; missing hydrogens must be added by the "
           "selected AA force-field preparation tool before minimization"}}},
        {"quality", vc::write_generic(diagnostics)},
        {"stretched_bond_bound_angstrom", backmap::kStretchedBondBound},
        {"stretched_bonds", stretched_bonds_json(diagnostics)}};
    write_text_file(outputs, path, vc::render_pretty_json(document));
    artifacts.push_back({"minimization_handoff_json", path.string()});
}

namespace {

fs::path output_dir(const BackmapRequest& request) {
    return request.output.out_dir ? fs::path(*request.output.out_dir) : fs::path(".");
}

std::string output_stem(const BackmapRequest& request) {
    return request.output.prefix ? *request.output.prefix : std::string("backmapped");
}

// The run of a request whose plan is loaded and checked against it.
BackmapResult run_with_plan(const BackmapRequest& request, const BackmapPlan& plan) {
    const fs::path dir = output_dir(request);
    const std::string stem = output_stem(request);
    BackmapResult result = request.trajectory_path ? run_trajectory(request, plan, dir, stem) : run_frames(request, plan, dir, stem);
    result.atom_count = result.atom_metadata.size();
    result.status = result.warnings.empty() ? "completed" : "completed_with_warnings";
    return result;
}

}  // namespace

void check_structure_columns(const BackmapRequest& request, const BackmapPlan& plan) {
    const auto& formats = request.output.formats;
    if (std::none_of(formats.begin(), formats.end(), [](const std::string& f) { return f == "pdb" || f == "gro"; })) return;
    // The first frame, as the run takes it: from the request or the trajectory's first frame,
    // unwrapped with the box the run uses.
    Frame beads;
    if (!request.trajectory_path) {
        if (request.frames.empty()) return;
        beads = request.make_whole ? make_whole_cg(request.frames.front(), plan, request.box_vectors) : request.frames.front();
    } else {
        const std::unique_ptr<quor_io::TrajReader> reader = open_request_trajectory(request, plan);
        const std::size_t required = plan_bead_count(plan);
        quor_core::FrameChunkBuilder builder(required, 1);
        builder.include_box = true;
        if (reader->read_chunk(1, builder) == 0) return;  // the run refuses an empty trajectory itself
        const quor_core::FrameChunk frames = builder.finish_take();
        const auto rows = frames.frame(0);
        beads.resize(required);
        for (std::size_t b = 0; b < required; ++b) beads[b] = {rows[b][0], rows[b][1], rows[b][2]};
        if (request.make_whole) {
            const std::optional<Box> unwrap = request.box_vectors ? request.box_vectors : frame_box_matrix(frames.box_of(0));
            if (!unwrap) throw CgError("make_whole requires frame or request box metadata");
            beads = make_whole_cg(beads, plan, unwrap);
        }
    }
    backmap::PreparedPlan prepared(plan);
    const backmap::FrameResult frame = rebuild(prepared, beads, 0);
    check_columns(formats, frame.coordinates, plan.atom_metadata_in_output_order(), output_dir(request), output_stem(request));
}

BackmapResult run_request(BackmapRequest request) {
    const BackmapPlan plan = load_request_plan(request);
    check_plan_for_request(request, plan);
    return run_with_plan(request, plan);
}

std::pair<int, nlohmann::json> run_request_json(std::string_view text) {
    std::string message;
    try {
        std::optional<BackmapPlan> plan;
        const BackmapRequest request = read_valid_request(text, &plan);
        return {0, result_json(run_with_plan(request, *plan))};
    } catch (const std::exception& e) {
        message = outermost(e);
    }
    return {1, nlohmann::json{{"schema_version", kResultSchemaVersion},
                              {"status", "failed"},
                              {"error", {{"code", "vorn_cg.backmap_failed"}, {"message", message}}}}};
}

}  // namespace vorn_cg::backmap_contract
