// Whole molecules across periodic boundaries.

#include "vorn_cg/trajectory/whole.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/ascii_text.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_cg/error.hpp"
#include "vorn_structure/amber_topology.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/projection.hpp"

namespace vorn_cg {

namespace {

// Puts the smaller index first, so (5,2) and (2,5) become the same pair. Sorting has to precede
// std::unique, which only drops equal neighbours.
void normalise(Connections& pairs) {
    for (auto& [a, b] : pairs)
        if (b < a) std::swap(a, b);
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}


// The comparison is exact, so `format` must already be in lower case.
bool reads_bonds_with_molecule_reader(const std::string& format) {
    static const char* const kFormats[] = {"pdb", "brk",    "ent",     "pqr",      "gro",    "g96",
                                           "lmp", "crd",    "mol2",    "txyz",     "pdbqt",  "tinker",
                                           "lammps", "gromos96", "lammps-data", "arc"};
    return std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
}

// Stands in for real bonds by linking each atom to the next one in the selection, or in the whole
// trajectory without a selection. Indices {4, 2, 7} give (2,4) and (2,7); fewer than two indices
// give no pair.
Connections chain_connections(const NativeTrajectoryOptions& options, std::size_t atom_count) {
    std::vector<std::size_t> indices;
    if (options.atom_indices) {
        indices = *options.atom_indices;
    } else {
        indices.resize(atom_count);
        for (std::size_t i = 0; i < atom_count; ++i) indices[i] = i;
    }
    for (std::size_t index : indices)
        if (index >= atom_count)
            throw CgError("trajectory_source.atom_indices contains index " + std::to_string(index) +
                          " but trajectory has " + std::to_string(atom_count) + " atoms");
    Connections out;
    for (std::size_t k = 1; k < indices.size(); ++k)
        out.emplace_back(std::min(indices[k - 1], indices[k]), std::max(indices[k - 1], indices[k]));
    return out;
}

}  // namespace

// Constraints hold beads together as bonds do, so both count. Each virtual site is tied to all its
// defining beads, since otherwise a site without bonds would stay in its own image while its
// molecule is moved.
Connections bonded_whole_connections(const BondedTermSet& terms) {
    Connections out;
    for (const auto* groups : {&terms.bonds, &terms.constraints})
        for (const auto& group : *groups)
            for (const auto& member : group.members) out.emplace_back(member[0], member[1]);
    for (const auto& site : terms.virtual_sites)
        for (std::size_t bead : site.defining_beads) out.emplace_back(site.site, bead);
    normalise(out);
    return out;
}

// Without a topology the result is empty, which make_whole_by_bonded_connectivity answers by
// returning the points unchanged. The chain fallback applies only once a topology is named.
Connections resolve_source_whole_connections(const NativeTrajectoryOptions& options, std::size_t atom_count) {
    if (!options.topology) return {};
    const std::string& path = *options.topology;
    std::string format;
    // An explicit format wins over the file name; a blank one counts as not given.
    if (options.topology_format && !quor_core::trim_ascii(*options.topology_format).empty()) {
        format = quor_core::ascii_lower(*options.topology_format);
    } else {
        const std::string extension = std::filesystem::path(path).extension().string();
        // extension() keeps the dot, so "a.PRMTOP" yields "prmtop", and a name ending in a bare
        // dot leaves the format empty.
        if (extension.size() > 1) format = quor_core::ascii_lower(std::string_view(extension).substr(1));
    }

    Connections bonds;
    // The "top" format is shared by GROMACS and AMBER files, so this check must come before the
    // prmtop branch, which takes every other "top" file.
    if (format == "top" && vorn_structure::is_gromacs_topology_file(path)) {
        try {
            const quor_core::System system = vorn_structure::read_system_auto(path, "top").system;
            for (const auto& [a, b] : system.bonds())
                bonds.emplace_back(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
        } catch (const std::exception& e) {
            throw CgError("failed to read GROMACS topology bonds", e.what());
        }
    } else if (format == "prmtop" || format == "top") {
        try {
            for (const auto& [a, b] : vorn_structure::read_prmtop_topology(path).bonds)
                bonds.emplace_back(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
        } catch (const std::exception& e) {
            throw CgError("failed to read prmtop topology bonds", e.what());
        }
    } else if (reads_bonds_with_molecule_reader(format)) {
        try {
            for (const auto& [a, b] : vorn_structure::read_molecule(path, format, false, false, std::nullopt).bonds)
                bonds.emplace_back(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
        } catch (const std::exception& e) {
            throw CgError("failed to read topology bonds", e.what());
        }
    }
    // Covers a format no branch reads as well as a topology that lists no bonds.
    if (bonds.empty()) return chain_connections(options, atom_count);
    // Bonds use the topology's numbering, so a topology with more atoms than the trajectory is
    // caught here when a bond reaches past the end: with 10 atoms, bond 4-10 throws.
    for (const auto& [a, b] : bonds)
        if (a >= atom_count || b >= atom_count)
            throw CgError("topology bond " + std::to_string(a) + "-" + std::to_string(b) + " exceeds trajectory atom count " +
                          std::to_string(atom_count));
    normalise(bonds);
    return bonds;
}

// Walks each connected group depth first from its lowest atom, which keeps its position, and
// places every other atom at the minimum image relative to the neighbour it was reached from. The
// result may lie outside the box. Connected atoms must be less than half a box apart, or the
// nearest image is the wrong one. Atoms without connections stay where they are.
std::vector<quor_core::Row3> make_whole_by_bonded_connectivity(const std::vector<quor_core::Row3>& points,
                                                               const Connections& connections,
                                                               const quor_core::FrameBox& box) {
    if (points.empty() || connections.empty() || box.kind == quor_core::FrameBox::Kind::None) return points;
    const std::size_t n = points.size();
    std::vector<std::vector<std::size_t>> neighbours(n);
    for (const auto& [a, b] : connections) {
        if (a >= n || b >= n)
            throw CgError("whole-trajectory connection " + std::to_string(a) + "-" + std::to_string(b) +
                          " exceeds coordinate count " + std::to_string(n));
        neighbours[a].push_back(b);
        neighbours[b].push_back(a);
    }
    std::vector<quor_core::Row3> out = points;
    std::vector<char> visited(n, 0);
    std::vector<std::size_t> stack;
    try {
        for (std::size_t root = 0; root < n; ++root) {
            if (visited[root]) continue;
            // Atoms are marked when pushed, not when popped, so rings and repeated connections
            // cannot place an atom twice.
            visited[root] = 1;
            stack.push_back(root);
            while (!stack.empty()) {
                const std::size_t t = stack.back();
                stack.pop_back();
                for (std::size_t m : neighbours[t]) {
                    if (visited[m]) continue;
                    // The start is the already moved position and the target the original one, so
                    // shifts carry along the chain. In a box of 10, atoms at 9.5, 0.5 and 1.5
                    // become 9.5, 10.5 and 11.5; starting from the original 0.5 would leave the
                    // third at 1.5, torn from the second.
                    const auto& from = out[t];
                    const auto& to = points[m];
                    const quor_core::Vec3d d = quor_core::minimum_image_vector(
                        {from[0], from[1], from[2]}, {to[0], to[1], to[2]}, box, 1.0);
                    for (int k = 0; k < 3; ++k) out[m][k] = from[k] + static_cast<float>(d[k]);
                    visited[m] = 1;
                    stack.push_back(m);
                }
            }
        }
    } catch (const quor_core::TrajError& e) {
        throw CgError("failed to make trajectory whole", e.what());
    }
    return out;
}

// Runs the three-column version on the first three values of each row and copies the fourth
// through unchanged, so row order and count are kept.
std::vector<quor_core::Row4> make_source_whole_by_bonded_connectivity(std::span<const quor_core::Row4> points,
                                                                      const Connections& connections,
                                                                      const quor_core::FrameBox& box) {
    std::vector<quor_core::Row3> xyz(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) xyz[i] = {points[i][0], points[i][1], points[i][2]};
    const auto whole = make_whole_by_bonded_connectivity(xyz, connections, box);
    std::vector<quor_core::Row4> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) out[i] = {whole[i][0], whole[i][1], whole[i][2], points[i][3]};
    return out;
}

}  // namespace vorn_cg
