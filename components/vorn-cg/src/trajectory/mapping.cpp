// Trajectory reader opening and atomistic trajectory mapping onto beads.

#include "vorn_cg/trajectory/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/system.hpp"
#include "quor_core/ascii_text.hpp"
#include "quor_io/formats.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_cg/trajectory/bonded.hpp"
#include "vorn_cg/trajectory/virtual_sites.hpp"
#include "vorn_cg/trajectory/whole.hpp"
#include "vorn_structure/projection.hpp"

namespace vorn_cg {

namespace {

using quor_core::Row3;
using quor_core::TrajError;

// Radius in nanometres that resolve_radii falls back to when the requested fallback is zero,
// negative or not finite.
constexpr double kDefaultFallbackRadiusNm = 0.235;
// Frames read per chunk when the options give no chunk size. It bounds how many frames are held at
// once; frame selection and the step numbers do not depend on it.
constexpr std::size_t kDefaultChunkFrames = 128;

// The bead trajectory formats written, and the atomistic ones read.
constexpr std::string_view kWrittenFormats[] = {"xtc", "trr", "dcd", "gro", "g96", "cpt", "h5md"};
// Entries must be lower case and without a dot, because they are compared exactly with what
// format_token returns. tng, pdb, pdbqt and xyz can be read but are absent from the written list.
constexpr std::string_view kReadFormats[] = {"dcd", "xtc", "trr", "tng",   "h5md", "gro",
                                             "g96", "cpt", "pdb", "pdbqt", "xyz"};

bool listed(std::span<const std::string_view> names, std::string_view token) {
    return std::find(names.begin(), names.end(), token) != names.end();
}

// The open bead trajectory.
using NativeWriter = std::unique_ptr<quor_io::TrajWriter>;

// The folders on the way to `output` are made as for every output (a link into a folder not made
// yet included).
// Inside a run's output scope the writer fills a scratch file staged for `output`.
NativeWriter create_writer(const std::filesystem::path& target, std::size_t atoms) {
    // The token comes from the requested target, before `output` may be replaced by a staged path,
    // so the name of a scratch file has no say in the format.
    const std::string token = format_token(target, std::nullopt);
    std::filesystem::path output = target;
    try {
        if (vorn_common::StagedOutputs* run = vorn_common::scoped_outputs()) output = run->stage(target);
        else vorn_common::make_output_folders(target);
    } catch (const vorn_common::FileError& e) {
        throw CgError(e.what());
    }
    if (!listed(kWrittenFormats, token))
        throw CgError("unsupported mapped trajectory output format: " + token + "; expected xtc, dcd, gro, g96, cpt, trr, or h5md");
    try {
        // The XDR writers take UTF-8 names only; a scratch file in a folder named otherwise is
        // reached through a descriptor (the writer opens it at once).
        if (token == "xtc" || token == "trr")
            return quor_io::create_writer(token, vorn_common::Utf8FileName(output).path(), atoms);
        return quor_io::create_writer(token, output, atoms);
    } catch (const TrajError& e) {
        throw CgError(e.what());
    }
}

// Lets TrajError through; the mapping loop turns it into CgError. `step` is the frame's number in
// the source trajectory, not a count of frames written, so a strided output keeps the original
// numbering.
void write_frame(quor_io::TrajWriter& writer, const std::vector<Row3>& coords, const quor_core::FrameBox& box,
                 std::size_t step, std::optional<float> time) {
    quor_io::WriterFrame frame;
    frame.coords = coords;
    frame.box = box;
    frame.step = step;
    frame.time = time;
    writer.write_frame(frame);
}

// Turns any standard exception of the reader into a CgError led by `context`, which tells the user
// whether the selection or the mass weighting needed the topology.
quor_core::System read_topology(const std::string& path, const std::optional<std::string>& format, const char* context) {
    try {
        return vorn_structure::read_system_auto(path, format).system;
    } catch (const std::exception& e) {
        throw CgError(context, e.what());
    }
}

// Selections and masses are indexed by atom number, so a topology with another atom count would
// silently refer to the wrong atoms. Run this before using per-atom data of a topology together
// with trajectory rows.
void check_topology_atoms(const quor_core::System& system, std::size_t atoms) {
    if (system.n_atoms() != atoms)
        throw CgError("topology atom count " + std::to_string(system.n_atoms()) + " does not match trajectory atom count " +
                      std::to_string(atoms));
}

// Builds the list of target atoms, as trajectory atom numbers. Explicit indices win over a
// selection, and with neither the list is every atom in order. Explicit indices keep their order
// and their duplicates, because the mapping refers to positions in this list.
std::vector<std::size_t> resolve_source_indices(const NativeTrajectoryOptions& options, std::size_t atoms) {
    if (options.atom_indices) {
        if (options.atom_indices->empty()) throw CgError("trajectory_source.atom_indices must not be empty");
        for (std::size_t index : *options.atom_indices)
            if (index >= atoms)
                throw CgError("trajectory_source.atom_indices contains index " + std::to_string(index) +
                              " but trajectory has " + std::to_string(atoms) + " atoms");
        return *options.atom_indices;
    }
    if (!options.target_selection) {
        std::vector<std::size_t> all(atoms);
        for (std::size_t i = 0; i < atoms; ++i) all[i] = i;
        return all;
    }
    if (!options.topology) throw CgError("trajectory_source.target_selection requires topology");
    auto system = read_topology(*options.topology, options.topology_format, "failed to read topology for trajectory selection");
    check_topology_atoms(system, atoms);
    quor_core::Selection selection;
    try {
        selection = system.select(*options.target_selection);
    } catch (const TrajError& e) {
        throw CgError("invalid trajectory_source.target_selection", e.what());
    }
    if (selection.size() == 0) throw CgError("trajectory_source.target_selection selected no atoms");
    // Copied into a vector of its own, since both the selection and the system end with this
    // function.
    return {selection.view().begin(), selection.view().end()};
}

// Bead mappings count positions within the target atoms, while frames are indexed by trajectory
// atom. With source {10, 11, 15}, a bead {0, 2} becomes {10, 15}, and position 3 throws. Bead
// order and atom order are kept, which the per-atom weights rely on.
std::vector<std::vector<std::size_t>> translate_mapping(const BeadMapping& mapping, const std::vector<std::size_t>& source) {
    std::vector<std::vector<std::size_t>> out;
    out.reserve(mapping.atom_indices.size());
    for (const auto& bead : mapping.atom_indices) {
        auto& atoms = out.emplace_back();
        atoms.reserve(bead.size());
        for (std::size_t position : bead) {
            if (position >= source.size())
                throw CgError("mapping atom index " + std::to_string(position) + " is outside selected target atom count " +
                              std::to_string(source.size()));
            atoms.push_back(source[position]);
        }
    }
    return out;
}

// Picks one source of radii for the whole run: the explicit list, else the topology's atoms, else
// the bead names. Explicit values are checked strictly and throw, whereas the other two sources
// fill gaps with the fallback radius.
std::vector<double> resolve_radii(const NativeTrajectoryOptions& options, const BeadMapping& mapping,
                                  const std::vector<std::vector<std::size_t>>& beads, std::size_t mapped, std::size_t atoms) {
    const double requested = options.sasa.fallback_radius_nm;
    const double fallback = std::isfinite(requested) && requested > 0.0 ? requested : kDefaultFallbackRadiusNm;
    const std::size_t physical = mapping.bead_names.size();
    std::vector<double> radii;
    if (options.sasa.radii_nm) {
        radii = *options.sasa.radii_nm;
        // Either length is accepted because virtual sites may be left out. With 3 physical beads
        // and 5 mapped coordinates, a list of 3 passes and the last two entries are filled with
        // the fallback at the end.
        if (radii.size() != mapped && radii.size() != physical)
            throw CgError("trajectory_source.sasa.radii_nm length must match mapped coordinate count " + std::to_string(mapped) +
                          " or physical bead count " + std::to_string(physical));
        for (std::size_t k = 0; k < radii.size(); ++k)
            if (!std::isfinite(radii[k]) || !(radii[k] > 0.0))
                throw CgError("trajectory_source.sasa.radii_nm[" + std::to_string(k) + "] must be finite and greater than zero");
    } else {
        std::optional<quor_core::System> system;
        if (options.topology) {
            // An unreadable topology or one with a different atom count is not an error here,
            // unlike in read_topology: radii can still be derived without it.
            try {
                system = vorn_structure::read_system_auto(*options.topology, options.topology_format).system;
                if (system->n_atoms() != atoms) system.reset();
            } catch (const std::exception&) {
                system.reset();  // the radii then come from the bead names
            }
        }
        if (system) {
            for (const auto& bead : beads) {
                double sum = 0.0;
                for (std::size_t atom : bead) {
                    const double r = system_atom_vdw_radius_nm(*system, atom).value_or(fallback);
                    // Cubes are summed so that the bead gets the radius of a sphere whose volume
                    // equals the sum of its atoms' volumes, overlap not deducted. Two atoms of
                    // 0.17 nm give cbrt(2 * 0.004913), about 0.214 nm.
                    if (std::isfinite(r) && r > 0.0) sum += r * r * r;
                }
                radii.push_back(!bead.empty() && sum > 0.0 ? std::cbrt(sum) : fallback);
            }
        } else {
            for (const auto& name : mapping.bead_names) radii.push_back(radius_from_exact_element_name_nm(name).value_or(fallback));
        }
    }
    if (radii.size() < mapped) radii.resize(mapped, fallback);
    return radii;
}

// Both members are indexed by bead: per_atom[b][k] is the weight of atom beads[b][k], and
// bead_masses[b] is the sum of that bead's weights.
struct BeadWeights {
    std::vector<std::vector<float>> per_atom;  // parallel to the translated bead lists
    std::vector<double> bead_masses;
};

// An atom listed by several beads has its mass split evenly between them, so the total mass is not
// counted twice. An atom of mass 12 in two beads adds 6 to each. The shares must be counted over
// all beads before the first weight is formed.
BeadWeights resolve_bead_weights(const NativeTrajectoryOptions& options, const std::vector<std::vector<std::size_t>>& beads,
                                 std::size_t atoms) {
    if (!options.topology) throw CgError("mass-weighted bead centers require topology");
    const auto system = read_topology(*options.topology, options.topology_format, "failed to read topology for mass-weighted mapping");
    check_topology_atoms(system, atoms);
    std::vector<std::size_t> shares(atoms, 0);
    for (const auto& bead : beads)
        for (std::size_t atom : bead)
            if (atom < atoms) ++shares[atom];
    const auto& masses = system.atoms().masses;
    BeadWeights out;
    for (const auto& bead : beads) {
        auto& weights = out.per_atom.emplace_back();
        double total = 0.0;
        for (std::size_t atom : bead) {
            const float m = atom < masses.size() ? masses[atom] : 0.0f;
            // A missing, zero, negative or non-finite mass counts as 1, so a bead with atoms does
            // not end up with zero total weight, which would leave its centre at the origin.
            const float w = std::isfinite(m) && m > 0.0f ? m : 1.0f;
            const std::size_t share = atom < atoms && shares[atom] > 0 ? shares[atom] : 1;
            weights.push_back(w / static_cast<float>(share));
            total += static_cast<double>(weights.back());
        }
        out.bead_masses.push_back(total);
    }
    return out;
}

// `values` must hold an entry for each group, as it is indexed by group number without a check.
// Groups without members are dropped, so positions in the result can differ from group numbers.
template <class Series, class Group>
std::vector<Series> make_series(const std::vector<Group>& groups, const GroupSeries& values) {
    std::vector<Series> out;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& group = groups[g];
        if (group.members.empty()) continue;
        Series s;
        s.label = group.label;
        const auto& first = group.members.front();
        s.bead_i = first[0];
        s.bead_j = first[1];
        // Decided at compile time by whether the series type has the field, which lets one
        // template serve bonds, angles and dihedrals without reading past the end of a two-member
        // tuple.
        if constexpr (requires { s.bead_k; }) s.bead_k = first[2];
        if constexpr (requires { s.bead_l; }) s.bead_l = first[3];
        s.members = group.members;
        // Copied, not moved: the caller still needs the same values for the bonded statistics.
        s.values = values[g];
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

// A format that is blank after trimming counts as not given, and the file name decides. "run.XTC"
// gives "xtc" and "a.b.gro" gives "gro"; ".xtc", "run." and "run" have no usable extension and
// throw.
std::string format_token(const std::filesystem::path& path, const std::optional<std::string>& format) {
    if (format && !quor_core::trim_ascii(*format).empty()) return quor_core::ascii_lower(quor_core::trim_ascii(*format));
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return quor_core::ascii_lower(std::string_view(name).substr(dot + 1));
    throw CgError("trajectory format could not be inferred from path");
}

// Without a length scale, 1.0 is passed on. The format is checked against the list first, so an
// unknown one is reported as a CgError before the path is opened.
std::unique_ptr<quor_io::TrajReader> open_reader(const std::filesystem::path& path, const std::optional<std::string>& format,
                                                 std::optional<float> length_scale) {
    const std::string token = format_token(path, format);
    if (!listed(kReadFormats, token)) throw CgError("unsupported trajectory format: " + token);
    try {
        return quor_io::open_reader(token, path, {.dcd_length_scale = length_scale.value_or(1.0f)});
    } catch (const TrajError& e) {
        throw CgError(e.what());
    }
}

// Everything that depends only on the options is resolved before the loop, so bad settings fail
// before any frame is read. Each selected frame then goes through the same steps: make atoms
// whole, form centres, place virtual sites, make beads whole, measure, write. Series and
// statistics are assembled once the writer is closed.
NativeTrajectoryMapping map_native_trajectory_with_terms(const std::filesystem::path& path,
                                                         const std::optional<std::filesystem::path>& output,
                                                         const BeadMapping& mapping, const BondedTermSet& terms,
                                                         const NativeTrajectoryOptions& options) {
    auto reader = open_reader(path, options.format, options.length_scale);
    const std::size_t atoms = reader->n_atoms();
    const auto source = resolve_source_indices(options, atoms);
    const auto beads = translate_mapping(mapping, source);

    const std::size_t physical = mapping.bead_names.size();
    std::size_t mapped = physical;
    // Virtual sites may be numbered beyond the physical beads. With 4 beads and sites 4 and 6 the
    // mapped count is 7, so index 5 is included as well.
    for (const auto& site : terms.virtual_sites) mapped = std::max(mapped, site.site + 1);

    const auto radii = resolve_radii(options, mapping, beads, mapped, atoms);
    // Zero sphere points switches the surface area off. Otherwise the points are generated once
    // and reused for each frame.
    const std::size_t sphere_count = options.sasa.n_sphere_points;
    const auto sphere = sphere_count > 0 ? unit_sphere_points(sphere_count) : std::vector<std::array<double, 3>>{};

    // Without mass weighting both optionals stay empty: the centres become plain averages, and the
    // virtual site and gyration calls receive no masses.
    std::optional<BeadWeights> weights;
    if (options.mass_weighted) weights = resolve_bead_weights(options, beads, atoms);
    std::optional<std::vector<double>> bead_masses;
    if (weights) bead_masses = weights->bead_masses;

    Connections source_connections;
    // These bonds name positions in the target atom list, so they go through `source` to become
    // trajectory atom numbers, smaller one first. With source {10, 11, 15}, bond (2, 0) becomes
    // (10, 15).
    if (options.make_whole && options.whole_bonds) {
        // Bonds of atoms the trajectory does not hold join nothing in it.
        for (const auto& [a, b] : *options.whole_bonds)
            if (a < source.size() && b < source.size())
                source_connections.emplace_back(std::min(source[a], source[b]), std::max(source[a], source[b]));
    } else if (options.make_whole) {
        source_connections = resolve_source_whole_connections(options, atoms);
    }

    // A requested chunk size of 0 is raised to 1, since a read that returns no frames is what ends
    // the loop.
    const std::size_t chunk_frames = options.chunk_frames ? std::max<std::size_t>(*options.chunk_frames, 1) : kDefaultChunkFrames;
    quor_core::FrameChunkBuilder builder(atoms, chunk_frames);
    builder.include_box = true;
    builder.include_time = true;

    NativeWriter writer;
    if (output) writer = create_writer(*output, mapped);
    // A checkpoint holds one frame.
    const bool one_frame_output = writer && format_token(*output, std::nullopt) == "cpt";

    // One slot per group, in the order of the terms; the accumulate calls and make_series match
    // series to groups by that index alone.
    GroupSeries constraint_values = empty_bond_group_values(terms.constraints.size());
    GroupSeries bond_values = empty_bond_group_values(terms.bonds.size());
    GroupSeries angle_values = empty_angle_group_values(terms.angles.size());
    GroupSeries dihedral_values = empty_dihedral_group_values(terms.dihedrals.size());
    // Summed sines and cosines, kept because dihedrals wrap around. For 179 and -179 degrees the
    // plain mean is 0, while the sums are about (0, -2), which points to 180.
    DihedralUnitSeries dihedral_sums(terms.dihedrals.size(), {0.0, 0.0});
    RunningMetricStats rg_stats, sasa_stats;
    Connections bead_connections;
    if (options.make_whole) bead_connections = bonded_whole_connections(terms);

    const std::size_t start = options.start.value_or(0);
    // A stride of 0 is treated as 1, which also keeps the remainder below from dividing by zero.
    const std::size_t stride = std::max<std::size_t>(options.stride.value_or(1), 1);
    NativeTrajectoryMapping result;
    std::size_t frames_seen = 0;
    std::vector<Row3> centres;
    std::vector<Row3> scaled;
    std::vector<double> sasa_radii;
    while (true) {
        quor_core::FrameChunk chunk;
        try {
            if (reader->read_chunk(chunk_frames, builder) == 0) break;
            chunk = builder.finish_take();
        } catch (const TrajError& e) {
            throw CgError(e.what());
        }
        for (std::size_t t = 0; t < chunk.n_frames; ++t) {
            quor_core::poll_cancel();
            // Frame number within the whole trajectory: with chunks of 128, t = 2 in the second
            // chunk is frame 130.
            const std::size_t g = frames_seen + t;
            // `start` is tested first so that g - start cannot wrap around. `stop` is exclusive:
            // start 10, stride 5 and stop 21 select frames 10, 15 and 20.
            if (g < start || (options.stop && g >= *options.stop) || (g - start) % stride != 0) continue;

            std::span<const quor_core::Row4> rows = chunk.frame(t);
            const quor_core::FrameBox box = chunk.box_of(t);
            // Declared outside the branch because `rows` may be pointed at it and is read until
            // the centres are done.
            std::vector<quor_core::Row4> whole_rows;
            if (options.make_whole && !source_connections.empty()) {
                whole_rows = make_source_whole_by_bonded_connectivity(rows, source_connections, box);
                rows = whole_rows;
            }

            // Reset for each frame, as the steps below modify or replace the vector. A bead
            // without usable atoms keeps the origin.
            centres.assign(beads.size(), Row3{0.0f, 0.0f, 0.0f});
            for (std::size_t b = 0; b < beads.size(); ++b) {
                float sx = 0.0f, sy = 0.0f, sz = 0.0f, sw = 0.0f;
                for (std::size_t k = 0; k < beads[b].size(); ++k) {
                    const std::size_t atom = beads[b][k];
                    if (atom >= rows.size()) continue;
                    // `k` is the position in the bead's list, not the atom number, matching how
                    // the weights were stored.
                    const float w = weights ? weights->per_atom[b][k] : 1.0f;
                    sx += w * rows[atom][0];
                    sy += w * rows[atom][1];
                    sz += w * rows[atom][2];
                    sw += w;
                }
                if (sw > 0.0f) centres[b] = {sx / sw, sy / sw, sz / sw};
            }
            // Sites are placed from the finished bead centres, so this must follow the loop above.
            // It comes before the beads are made whole, so that sites are part of the coordinates
            // handed to that step, and before anything is measured or written.
            apply_virtual_sites(centres, terms, bead_masses);
            if (options.make_whole) centres = make_whole_by_bonded_connectivity(centres, bead_connections, box);
            if (!result.first_frame) result.first_frame = centres;

            // The factor 0.1 takes coordinates to nanometres, the unit of the radii. The bonded
            // values further down are measured on the unscaled centres. A frame for which no
            // radius is returned adds no sample.
            if (const auto rg = radius_of_gyration(centres, bead_masses)) rg_stats.push(*rg * 0.1);
            if (sphere_count > 0) {
                // Limits the surface area to physical beads, leaving out sites numbered after
                // them, and keeps the index within both the centres and the radii.
                const std::size_t n = std::min({centres.size(), physical, radii.size()});
                scaled.resize(n);
                for (std::size_t i = 0; i < n; ++i)
                    scaled[i] = {centres[i][0] * 0.1f, centres[i][1] * 0.1f, centres[i][2] * 0.1f};
                sasa_radii.assign(radii.begin(), radii.begin() + static_cast<std::ptrdiff_t>(n));
                if (const auto area = shrake_rupley_sasa_with_points(scaled, sasa_radii, sphere, options.sasa.probe_radius_nm))
                    sasa_stats.push(*area);
            }

            accumulate_bond_group_values(constraint_values, terms.constraints, centres);
            accumulate_bond_group_values(bond_values, terms.bonds, centres);
            accumulate_angle_group_values(angle_values, terms.angles, centres);
            // This overload adds to the values and to the sine and cosine sums in one pass, so
            // both cover the same frames and members.
            accumulate_dihedral_group_values(dihedral_values, dihedral_sums, terms.dihedrals, centres);

            if (writer) {
                // Raised when a second selected frame arrives, as the number of selected frames is
                // not known beforehand.
                if (one_frame_output && result.frames_written > 0)
                    throw CgError(
                        "mapped trajectory output format cpt supports exactly one selected frame; use start/stop/stride to "
                        "select one frame");
                // Stays empty when the chunk carries no times or too few; the frame is still
                // written.
                std::optional<float> time;
                if (chunk.time_ps && t < chunk.time_ps->size()) time = (*chunk.time_ps)[t];
                try {
                    write_frame(*writer, centres, box, g, time);
                } catch (const TrajError& e) {
                    throw CgError(e.what());
                }
                ++result.frames_written;
            }
        }
        // Counts each frame read, selected or not, because the frame number is built from it. It
        // must be updated before the chunk is handed back.
        frames_seen += chunk.n_frames;
        // Avoids reading chunks that lie wholly beyond `stop`. The last chunk still counts in
        // full, so frames_read may exceed `stop`.
        if (options.stop && frames_seen >= *options.stop) break;
        // Hands the chunk back to the builder for reuse. Nothing may refer to its rows afterwards,
        // which holds because the views end with each frame's iteration.
        builder.reclaim(std::move(chunk));
    }
    result.frames_read = frames_seen;

    if (writer) {
        // Every writer is flushed here so that a failed final write is reported, not lost when the
        // writer is released.
        try {
            writer->flush();
        } catch (const TrajError& e) {
            throw CgError(e.what());
        }
        writer.reset();
    }

    // The series must be built before the statistics, because those move the bond, angle and
    // dihedral values away.
    result.series.constraints = make_series<BondValueSeries>(terms.constraints, constraint_values);
    result.series.bonds = make_series<BondValueSeries>(terms.bonds, bond_values);
    result.series.angles = make_series<AngleValueSeries>(terms.angles, angle_values);
    result.series.dihedrals = make_series<DihedralValueSeries>(terms.dihedrals, dihedral_values);
    // Only groups with exactly one member enter these statistics, as the single_* helpers drop the
    // rest. Constraints are not passed on here.
    result.bonded_stats = bonded_stats_from_values(single_bond_values(terms.bonds, std::move(bond_values)),
                                                   single_angle_values(terms.angles, std::move(angle_values)),
                                                   single_dihedral_values(terms.dihedrals, std::move(dihedral_values)),
                                                   single_dihedral_unit_sums(terms.dihedrals, dihedral_sums));
    result.rg = rg_stats.finish();
    result.sasa = sasa_stats.finish();
    // Reported only when the surface area was requested, and only for physical beads, in line with
    // the radii used in the loop.
    if (sphere_count > 0) result.sasa_radii_nm.assign(radii.begin(), radii.begin() + static_cast<std::ptrdiff_t>(std::min(physical, radii.size())));
    return result;
}

}  // namespace vorn_cg
