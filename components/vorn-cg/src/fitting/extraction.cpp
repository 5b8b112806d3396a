/*
 * Turns a trajectory, a stored target set or an xTB run into reference data: target distributions,
 * bonded statistics, metrics and a list of artifacts. The trajectory extractor does the main work
 * of mapping frames to beads, binning the values and writing the target set as JSON. The
 * trajectory provider wraps it and then merges metrics from outside JSON files, while the xTB
 * provider first runs its pipeline and hands the resulting file to the trajectory provider. The
 * precomputed provider reads no trajectory and fills its result from stored values. Failures to
 * read, parse or write the files handled here are thrown as CgError.
 */
#include "vorn_cg/fitting/extraction.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "vorn_cg/error.hpp"
#include "vorn_cg/trajectory/mapping.hpp"
#include "vorn_common/files.hpp"

namespace vorn_cg::reference {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The whole file, or the system error's text.
std::optional<std::string> read_text(const fs::path& path, std::string& error) {
    // nullopt means failure and is the only case that sets error; an empty file is a success and
    // returns an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Tests bad() and not fail(), since reaching the end of the file is the normal way for the
    // read to finish.
    if (in.bad()) {
        error = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    }
    return text;
}

// Written as every output is (staged among the run's outputs inside a run scope); the error names
// the file.
void write_text(const fs::path& path, const std::string& text) {
    // Translates the file layer's exception so that callers deal with CgError only.
    try {
        vorn_common::write_output_file(path, text);
    } catch (const vorn_common::FileError& e) {
        throw CgError(e.what());
    }
}

// Bond statistics of length series in nm: series without values are left out.
std::vector<BondStats> bond_stats_of(const std::vector<BondValueSeries>& series) {
    std::vector<BondStats> out;
    for (const BondValueSeries& s : series) {
        // Skipping empty series also keeps the divisions by n below from dividing by zero. The
        // output can therefore be shorter than the input, and entries are identified by their
        // beads, not by position.
        if (s.values.empty()) continue;
        const double n = static_cast<double>(s.values.size());
        double sum = 0.0;
        for (const double v : s.values) sum += v;
        const double mean = sum / n;
        double squares = 0.0;
        for (const double v : s.values) squares += (v - mean) * (v - mean);
        // The spread is the population form, divided by n and not n - 1. Lengths 0.4 and 0.6 give
        // a mean of 0.5, squares of 0.02 and a deviation of 0.1; a single value gives 0.
        out.push_back({s.bead_i, s.bead_j, mean, std::sqrt(squares / n), s.values.size()});
    }
    return out;
}

}  // namespace

TargetExtraction TrajectoryTargetExtractor::extract_targets(const TargetExtractionInput& input) const {
    std::optional<fs::path> mapped;
    if (input.mapped_trajectory_name) {
        const fs::path name(*input.mapped_trajectory_name);
        // A relative name is placed under out_dir, an absolute one is used as given. If no name is
        // set, mapped stays empty and no trajectory artifact is listed.
        mapped = name.is_absolute() ? name : input.out_dir / name;
    }
    // Explicit terms replace the derived ones completely; the connections are used only when no
    // terms are given.
    const BondedTermSet terms = input.bonded_terms
                                    ? *input.bonded_terms
                                    : BondedTermSet::from_connections(input.mapping.bead_names.size(), input.connections);
    NativeTrajectoryMapping mapping =
        map_native_trajectory_with_terms(trajectory_path_, mapped, input.mapping, terms, options_);

    TargetExtraction out;
    // The series must stay in mapping after this call, because the bond statistics further down
    // are computed from them again.
    out.target_set = ReferenceTargetSet::from_values_with_transform(mapping.series, kExtractionBins, input.transform);
    if (mapped) out.artifacts.push_back({*mapped, "coarse_grained_trajectory"});
    const fs::path targets_path = input.out_dir / (input.name + "_reference_targets.json");
    // The file is written before it is listed, so a failed write throws and no artifact names a
    // missing file.
    write_text(targets_path, write_target_set_json(out.target_set));
    out.artifacts.push_back({targets_path, "reference_targets_json"});

    if (mapping.rg) {
        // The offset moves the mean only, since adding a constant leaves the spread unchanged: a
        // mean of 1.20 with an offset of -0.05 is stored as 1.15, with rg_std_nm as measured.
        const double offset = input.transform && input.transform->rg_offset_nm ? *input.transform->rg_offset_nm : 0.0;
        out.metrics["rg_mean_nm"] = mapping.rg->mean + offset;
        out.metrics["rg_std_nm"] = mapping.rg->std;
        out.metrics["rg_samples"] = static_cast<double>(mapping.rg->samples);
    }
    if (mapping.sasa) {
        // The same three values are stored under both prefixes, for example "sasa_mean_nm2" and
        // "sasa_approx_mean_nm2", so a lookup by either name works.
        for (const char* prefix : {"sasa_", "sasa_approx_"}) {
            out.metrics[std::string(prefix) + "mean_nm2"] = mapping.sasa->mean;
            out.metrics[std::string(prefix) + "std_nm2"] = mapping.sasa->std;
            out.metrics[std::string(prefix) + "samples"] = static_cast<double>(mapping.sasa->samples);
        }
    }

    // Moved before the transform step, which then replaces only the bonds. Angle and dihedral
    // statistics stay as the mapping computed them.
    out.bonded_stats = std::move(mapping.bonded_stats);
    if (input.transform) {
        // Bond statistics follow the corrected lengths, in nm.
        const BondedValueSeries transformed = input.transform->apply(bonded_lengths_angstrom_to_nm(mapping.series));
        out.bonded_stats.bonds = bond_stats_of(transformed.bonds);
    }
    out.metadata = {"trajectory", trajectory_path_, mapping.frames_read, mapping.frames_written};
    out.first_frame_coordinates = std::move(mapping.first_frame);
    out.mapped_trajectory = mapped;
    if (mapping.sasa) out.sasa_radii_nm = std::move(mapping.sasa_radii_nm);
    return out;
}

// Adds to the caller's maps in source order, so a later source replaces an earlier metric of the
// same name, including one already measured from the trajectory. An error in one source throws
// after the sources before it have been merged.
void merge_metric_sources(const std::vector<ReferenceMetricSource>& sources, ReferenceMetricMap& metrics,
                          std::vector<ReferenceArtifact>& artifacts) {
    for (const ReferenceMetricSource& source : sources) {
        if (source.kind != "json")
            throw CgError("reference metric source kind '" + source.kind + "' is unsupported; expected json");
        std::string error;
        const auto text = read_text(source.path, error);
        if (!text) throw CgError("failed to read reference metric source " + quoted(source.path), error);
        nlohmann::json document;
        try {
            document = nlohmann::json::parse(*text);
        } catch (const nlohmann::json::exception& e) {
            throw CgError("failed to parse reference metric source " + quoted(source.path) + " as JSON", e.what());
        }
        const nlohmann::json* values = nullptr;
        if (document.is_object()) {
            const auto it = document.find("metrics");
            // Metrics may sit in a "metrics" object or at the top level. When the nested object
            // exists, numbers beside it are ignored; if "metrics" is something else, the top level
            // is read.
            values = it != document.end() && it->is_object() ? &*it : &document;
        } else {
            throw CgError("reference metric source " + quoted(source.path) +
                          " must be a JSON object or contain a metrics object");
        }
        const bool prefixed = source.namespace_ && !source.namespace_->empty();
        for (const auto& [key, value] : values->items()) {
            // Anything but a number is passed over without an error, so notes, flags and nested
            // objects can stand beside the metrics.
            if (key == "metrics" || key == "artifacts" || !value.is_number()) continue;
            const double number = value.get<double>();
            if (!std::isfinite(number)) continue;
            // With namespace "exp", key "rg" is stored as "exp.rg", which keeps sources with equal
            // keys apart. An empty namespace counts as none, so no leading dot appears.
            metrics[prefixed ? *source.namespace_ + "." + key : key] = number;
        }
        // Looked up in the whole document, not in values, so the list is found at the top level
        // even when the metrics are nested.
        const auto listed = document.find("artifacts");
        if (listed != document.end() && listed->is_array()) {
            const fs::path base = source.path.parent_path();
            for (const nlohmann::json& item : *listed) {
                if (!item.is_object()) continue;
                const auto path = item.find("path");
                const auto kind = item.find("kind");
                if (path == item.end() || kind == item.end() || !path->is_string() || !kind->is_string()) continue;
                const fs::path p(path->get<std::string>());
                // Relative paths are taken from the source file's directory: "a.xyz" listed in
                // "runs/ref.json" becomes "runs/a.xyz". A source given as a bare file name has no
                // parent, and the path is kept as written.
                artifacts.push_back({p.is_absolute() || base.empty() ? p : base / p, kind->get<std::string>()});
            }
        }
        artifacts.push_back({source.path, source.artifact_kind.value_or("reference_metrics_json")});
    }
}

// Rebuilds statistics from the mean, deviation and sample count stored with each target. A target
// with too few beads for its group is left out, which also keeps the indexing in range.
BondedStats bonded_stats_from_targets(const ReferenceTargetSet& set) {
    BondedStats out;
    for (const ReferenceDistributionTarget& t : set.bonds)
        if (t.beads.size() >= 2) out.bonds.push_back({t.beads[0], t.beads[1], t.mean, t.std, t.samples});
    for (const ReferenceDistributionTarget& t : set.angles)
        if (t.beads.size() >= 3) out.angles.push_back({t.beads[0], t.beads[1], t.beads[2], t.mean, t.std, t.samples});
    for (const ReferenceDistributionTarget& t : set.dihedrals)
        if (t.beads.size() >= 4)
            out.dihedrals.push_back({t.beads[0], t.beads[1], t.beads[2], t.beads[3], t.mean, t.std, t.samples});
    return out;
}

ReferenceData TrajectoryReferenceProvider::load_reference(const ReferenceLoadContext& context) const {
    const TrajectoryTargetExtractor extractor(options_, trajectory_path_);
    TargetExtraction extraction = extractor.extract_targets({context.name, context.out_dir, context.mapping,
                                                             context.connections, context.mapped_trajectory_name,
                                                             context.bonded_terms, context.transform});
    // Runs after the extraction so that values from the outside files take precedence over
    // measured ones.
    merge_metric_sources(context.metric_sources, extraction.metrics, extraction.artifacts);
    ReferenceData out;
    out.source_kind = source_kind_;
    out.bonded_stats = std::move(extraction.bonded_stats);
    out.artifacts = std::move(extraction.artifacts);
    out.metadata = std::move(extraction.metadata);
    out.target_set = std::move(extraction.target_set);
    out.first_frame_coordinates = std::move(extraction.first_frame_coordinates);
    out.sasa_radii_nm = std::move(extraction.sasa_radii_nm);
    out.mapped_trajectory = std::move(extraction.mapped_trajectory);
    out.metrics = std::move(extraction.metrics);
    return out;
}

ReferenceTargetSet read_precomputed_target_set(const fs::path& path) {
    std::string error;
    const auto text = read_text(path, error);
    if (!text) throw CgError("failed to read precomputed reference target set " + quoted(path), error);
    try {
        return read_target_set_json(*text);
    } catch (const std::exception& e) {
        // Wraps whatever the parser throws, so the error names the file as well as the cause.
        throw CgError("failed to parse precomputed reference target set " + quoted(path), e.what());
    }
}

ReferenceData PrecomputedStatsReferenceProvider::load_reference(const ReferenceLoadContext& context) const {
    ReferenceData out;
    out.source_kind = source_kind;
    // A set held in memory wins over the path, and the file is then not read. With neither,
    // out.target_set is left unset.
    if (target_set) {
        out.target_set = *target_set;
    } else if (target_set_path) {
        out.target_set = read_precomputed_target_set(*target_set_path);
    }
    // Given statistics are taken as a whole: if only bonds are filled, angles and dihedrals stay
    // empty and are not completed from the target set.
    const bool has_stats = !bonded_stats.bonds.empty() || !bonded_stats.angles.empty() || !bonded_stats.dihedrals.empty();
    if (has_stats) {
        out.bonded_stats = bonded_stats;
    } else if (out.target_set) {
        out.bonded_stats = bonded_stats_from_targets(*out.target_set);
    }
    if (target_set_path) out.artifacts.push_back({*target_set_path, "reference_targets_json"});
    merge_metric_sources(context.metric_sources, out.metrics, out.artifacts);
    out.first_frame_coordinates = first_frame_coordinates;
    // No trajectory was read, so there is no path and both frame counts are zero.
    out.metadata = {"precomputed_stats", std::nullopt, 0, 0};
    return out;
}

ReferenceData XtbReferenceProvider::load_reference(const ReferenceLoadContext& context) const {
    const fs::path work_dir = work_dir_.value_or(context.out_dir);
    const XtbPipelineOutput xtb = run_xtb_pipeline_with_config(context.name, smiles_, work_dir, config_);
    // Without a dynamics trajectory the optimised structure stands in as a trajectory, so the
    // steps after this are the same in both cases.
    const fs::path& mapped = xtb.trajectory ? *xtb.trajectory : xtb.optimized_xyz;
    // Both files xTB leaves are XYZ files, whatever their extension ("xtb.trj").
    NativeTrajectoryOptions options = options_;
    options.format = "xyz";
    ReferenceData out = TrajectoryReferenceProvider("xtb", mapped, options).load_reference(context);
    out.artifacts.push_back({xtb.optimized_xyz, "xtb_optimized_xyz"});
    if (xtb.trajectory) out.artifacts.push_back({*xtb.trajectory, "xtb_reference_trajectory"});
    // A failed dynamics run does not stop the load; the warning tells the user that the statistics
    // rest on a single structure.
    if (xtb.dynamics_failure)
        out.warnings.push_back(*xtb.dynamics_failure + ": the reference is the one optimised structure, without the "
                                                       "dynamics' sampling of its bonds, angles and dihedrals");
    out.source_kind = "xtb";
    out.metadata.mapped_by = "xtb_then_trajectory";
    return out;
}

}  // namespace vorn_cg::reference
