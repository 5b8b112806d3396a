#pragma once
// Molecule templates and the small operations that placement and optimisation share: a pose to
// atom positions, a random centre, a structure's constraint test, chain letters and snapshots of
// the partial system.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "atom_params.hpp"
#include "quor_core/chacha.hpp"
#include "quor_core/pbc.hpp"
#include "quor_core/quaternion.hpp"
#include "vorn_pack/config.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_pack {

using quor_core::Row3;
using vorn_structure::AtomRecord;
using Pose = std::array<float, 6>;  // centre x, y, z, then the Euler angles
using Clock = std::chrono::steady_clock;

struct MoleculeTemplate {
    std::vector<AtomRecord> atoms;
    std::vector<vorn_structure::BondPair> bonds;
    std::vector<std::uint64_t> ter_after;
    float radius = 0.0f;    // largest distance of an atom from the origin
    float diameter = 1.0f;  // largest distance between two atoms, 1 when that is 0
    std::int32_t min_resid = 1;
    std::int32_t resid_count = 1;
};

struct TemplateEntry {
    MoleculeTemplate templ;
    std::vector<AtomParams> atom_params;
    std::size_t maxmove = 1;
    std::int32_t resnumbers = 1;
    bool connect = true;
};

// Reads and prepares structure `s` of the configuration; its diameter is left to
// `measure_diameter`. Throws PackError.
TemplateEntry build_template_entry(const PackConfig& config, const StructureSpec& s);
void measure_diameter(MoleculeTemplate& t);

void apply_chain(std::span<AtomRecord> atoms, const StructureSpec& s, std::uint32_t molecule_number);

// Centre relative to the box's lower corner with every coordinate in [r, L - r). Throws
// PackError (InvalidConfig) "structure radius exceeds box size".
Row3 random_center(quor_core::ChaChaRng& rng, const Row3& box_size, float radius);
// A centre anywhere in [0, box size): in a periodic box a molecule free of constraints may cross
// the faces, since its images take part in the overlap test.
Row3 periodic_center(quor_core::ChaChaRng& rng, const Row3& box_size);
// Whether copies of `s` (of template radius `radius`) are centred anywhere in a periodic box: when
// no constraint holds them and the box is too short on some axis to keep the centre one radius
// from its faces. Molecules that fit keep that margin.
inline bool crosses_faces(const StructureSpec& s, bool periodic, const Row3& box_size, float radius) {
    if (!periodic || s.fixed || !s.constraints.empty() || !s.atom_constraints.empty()) return false;
    for (int k = 0; k < 3; ++k)
        if (box_size[k] <= 2.0f * radius) return true;
    return false;
}

// q applied to v in the packer's f32 arithmetic.
inline Row3 rotate(const quor_core::Quaternion& q, const Row3& v) {
    const float ux = q.x, uy = q.y, uz = q.z, w = q.w;
    const float uv = 2.0f * (ux * v[0] + uy * v[1] + uz * v[2]);
    const float s = w * w - (ux * ux + uy * uy + uz * uz);
    const float cx = uy * v[2] - uz * v[1];
    const float cy = uz * v[0] - ux * v[2];
    const float cz = ux * v[1] - uy * v[0];
    return {uv * ux + s * v[0] + 2.0f * w * cx, uv * uy + s * v[1] + 2.0f * w * cy, uv * uz + s * v[2] + 2.0f * w * cz};
}

void transform_positions_into(const TemplateEntry& entry, const quor_core::Quaternion& q, const Row3& center,
                              std::vector<Row3>& out);

// The bounding box of the `inside` regions of closed shapes (box, cube, sphere, ellipsoid) among
// the structures' own constraints, when there are any.
struct RegionBounds {
    Row3 lo;
    Row3 hi;
};
std::optional<RegionBounds> shape_bounds(const quor_core::ConstraintSpec& c);
std::optional<RegionBounds> inside_region_bounds(std::span<const StructureSpec> structures);

bool satisfies_structure_constraints(std::span<const Row3> positions, const StructureSpec& s,
                                     const std::optional<quor_core::PbcBox>& pbc);

// The partial system as it stands, for snapshots.
struct SystemView {
    const std::vector<AtomRecord>& atoms;
    const std::vector<vorn_structure::BondPair>& bonds;
    const std::vector<std::uint64_t>& ter;
    const Row3& box_size;
};

void maybe_write_snapshot(const PackConfig& config, const SystemView& system, Clock::time_point& clock);
void write_bad_snapshot(const PackConfig& config, const SystemView& system);
void maybe_write_gencan_snapshot(const PackConfig& config, const SystemView& system, float value,
                                 Clock::time_point& clock, float& best);

}  // namespace vorn_pack
