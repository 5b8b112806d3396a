#pragma once
// The packer's configuration: the box, the structures to pack and every engine setting, its JSON
// form (read with path-free, position-carrying errors; written compactly in declared field order)
// and the one normalisation gate every run passes first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quor_core/constraints.hpp"
#include "vorn_structure/records.hpp"

namespace vorn_pack {

using Xyz = std::array<float, 3>;
using RotBounds = std::array<std::array<float, 2>, 3>;

// "orthorhombic": the shape of a box that names none.
std::string default_shape();

struct BoxSpec {
    Xyz size{};
    std::string shape = default_shape();

    bool operator==(const BoxSpec&) const = default;
};

struct AtomOverride {
    std::vector<std::size_t> indices;  // 1-based atom numbers
    std::optional<float> radius;
    std::optional<float> fscale;
    std::optional<float> short_radius;
    std::optional<float> short_radius_scale;

    bool operator==(const AtomOverride&) const = default;
};

struct AtomConstraintSpec {
    std::vector<std::size_t> indices;  // 1-based atom numbers
    quor_core::ConstraintSpec constraint;

    bool operator==(const AtomConstraintSpec&) const = default;
};

struct StructureSpec {
    std::string path;
    std::size_t count = 1;
    std::optional<std::string> name;
    std::optional<std::string> topology;
    std::optional<std::string> restart_from;
    std::optional<std::string> restart_to;
    std::optional<std::vector<Xyz>> fixed_eulers;
    std::optional<std::string> chain;
    bool changechains = false;
    std::optional<std::string> segid;
    bool connect = true;
    std::optional<std::string> format;  // JSON alias "filetype"
    bool rotate = true;
    bool fixed = false;
    std::optional<std::vector<Xyz>> positions;
    std::optional<Xyz> translate;
    bool center = true;
    std::optional<float> min_distance;
    std::optional<std::int32_t> resnumbers;
    std::optional<std::size_t> maxmove;
    std::optional<std::size_t> nloop;
    std::optional<std::size_t> nloop0;
    std::vector<quor_core::ConstraintSpec> constraints;
    std::optional<float> radius;
    std::optional<float> fscale;
    std::optional<float> short_radius;
    std::optional<float> short_radius_scale;
    std::vector<AtomOverride> atom_overrides;
    std::vector<AtomConstraintSpec> atom_constraints;
    std::optional<RotBounds> rot_bounds;

    bool operator==(const StructureSpec&) const = default;
};

// Size limits of one packing run, far above any system worth packing (a few million atoms) and
// small enough that its working arrays fit in memory.
inline constexpr std::uint64_t kMaxPackedAtoms = 20'000'000;
inline constexpr std::uint64_t kMaxRelaxSteps = 1'000'000;
// Positions are single precision: up to 10,000 A from the origin neighbouring values lie less than
// 0.001 A apart (the finest figure the output formats write), so a molecule keeps its bond lengths
// to that figure; much further out its atoms fall onto a coarse lattice and the molecule loses its
// shape. Every place a molecule can be put (the box, the periodic corners, the inside regions)
// stays within this distance of the origin.
inline constexpr float kMaxCoordinateAngstrom = 10'000.0f;

// Nothing when a place `value` A from the origin keeps molecules intact; otherwise "<what> <value> A
// lies beyond 10000 A from the origin, where ...", naming the figure and why.
std::optional<std::string> coordinate_reach_problem(std::string_view what, double value);

struct PackConfig {
    BoxSpec box;
    std::vector<StructureSpec> structures;
    std::optional<std::uint64_t> seed;
    std::optional<std::size_t> max_attempts;
    std::optional<float> min_distance;
    std::optional<std::string> filetype;
    bool add_box_sides = true;
    std::optional<float> add_box_sides_fix;
    bool add_amber_ter = false;
    bool amber_ter_preserve = false;
    bool hexadecimal_indices = false;
    bool ignore_conect = false;
    bool non_standard_conect = false;
    bool pbc = false;
    std::optional<Xyz> pbc_min;
    std::optional<Xyz> pbc_max;
    std::optional<std::size_t> maxit;
    std::optional<std::size_t> nloop;
    std::optional<std::size_t> nloop0;
    bool avoid_overlap = true;
    bool packall = false;
    bool check = false;
    std::optional<float> sidemax;
    std::optional<float> discale;
    std::optional<float> precision;
    bool chkgrad = false;
    std::optional<std::int32_t> iprint1;
    std::optional<std::int32_t> iprint2;
    std::optional<std::size_t> gencan_maxit;
    std::optional<float> gencan_step;
    bool use_short_tol = false;
    std::optional<float> short_tol_dist;
    std::optional<float> short_tol_scale;
    std::optional<float> movefrac;
    bool movebadrandom = false;
    bool disable_movebad = false;
    std::optional<std::size_t> maxmove;
    bool randominitialpoint = false;
    std::optional<float> fbins;
    std::optional<float> writeout;
    bool writebad = false;
    std::optional<std::string> restart_from;
    std::optional<std::string> restart_to;
    std::optional<std::size_t> relax_steps;
    std::optional<float> relax_step;
    std::optional<std::string> write_crd;  // JSON alias "writecrd"
    std::optional<vorn_structure::OutputSpec> output;

    // A completed copy: validated, box shape canonical, periodic corners turned into the box
    // size, every engine default filled in. Throws PackError for the first broken rule.
    PackConfig normalized() const;
    // Throws PackError (InvalidConfig unless an outside validator's kind says otherwise) for the
    // first broken rule.
    void validate() const;

    bool operator==(const PackConfig&) const = default;
};

// A JSON text that does not form a configuration. what() is the message followed by
// " at line L column C".
class ConfigJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws PackError for the first fault of the configuration's files, before anything is read or
// written: an existing input that is not a readable regular file (Io), an output that names an
// input by any spelling or link (InvalidConfig), an output that cannot be written (Io).
void check_pack_files(const PackConfig& config);

// Reads a configuration from JSON text (an object, or an array of the fields in declared order).
PackConfig pack_config_from_json(std::string_view text);
// Compact JSON: every field in declared order, unset values as null.
std::string pack_config_to_json(const PackConfig& config);

}  // namespace vorn_pack
