/*
 * Turns the text of a packing input into a PackConfig, one line at a time, and refuses it with a
 * PackError at the first line it can't read. Each line loses its comment and outer blanks, is
 * split into words and goes to a handler chosen by what is open at that moment: nothing, a
 * structure, or an atoms block inside one. InpState carries that position from line to line, with
 * the configuration being filled and the union of the `inside` regions. A structure reaches the
 * configuration only when it is closed, by its `end` line, by the next `structure` line or by the
 * end of the text. The required settings are checked after the last line, so their place in the
 * text is free.
 */
#include "vorn_pack/inp.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "pack_ops.hpp"
#include "quor_core/text_scan.hpp"
#include "text_util.hpp"
#include "vorn_pack/error.hpp"
#include "quor_core/math.hpp"

namespace vorn_pack {

using quor_core::ConstraintMode;
using quor_core::ConstraintSpec;
using Tokens = std::span<const std::string_view>;

// Takes an optional so that callers can ask for a word past the end of the line and get "missing
// value" here instead of testing the length themselves.
float parse_f32(std::optional<std::string_view> token) {
    if (!token) throw PackError::parse("missing value");
    if (auto v = detail::read_f32(*token)) {
        // inf, nan and numbers beyond single precision mean nothing in a packing input.
        if (!std::isfinite(*v)) throw PackError::parse("value must be finite: " + std::string(*token));
        return *v;
    }
    throw PackError::parse("invalid float: " + std::string(*token));
}

std::int64_t parse_i64(std::optional<std::string_view> token) {
    if (!token) throw PackError::parse("missing value");
    if (auto v = detail::read_i64(*token)) return *v;
    throw PackError::parse("invalid integer: " + std::string(*token));
}

namespace {

std::optional<std::string_view> token_at(Tokens t, std::size_t i) {
    if (i < t.size()) return t[i];
    return std::nullopt;
}

float real_at(Tokens t, std::size_t i) { return parse_f32(token_at(t, i)); }

// Zero is refused along with negatives, and the sign is tested before the cast, so a negative
// number can't turn into a huge unsigned one.
std::uint64_t positive_at(Tokens t, std::size_t i) {
    const std::int64_t v = parse_i64(token_at(t, i));
    if (v <= 0) throw PackError::parse("value must be positive");
    return static_cast<std::uint64_t>(v);
}

std::optional<std::string> optional_text_at(Tokens t, std::size_t i) {
    if (i < t.size()) return std::string(t[i]);
    return std::nullopt;
}

// A bare keyword counts as yes. With a word present, only "yes" in any letter case gives true;
// every other word gives false and is no error.
bool yes_word_at(Tokens t, std::size_t i) { return i >= t.size() || detail::ascii_lower(t[i]) == "yes"; }

// Expects the word in lower case, as handle_line passes it. An empty result is no error: it tells
// the level handlers that the line is not a constraint and they should go on to their other
// keywords.
std::optional<ConstraintMode> constraint_mode(std::string_view word) {
    if (word == "inside") return ConstraintMode::Inside;
    if (word == "outside") return ConstraintMode::Outside;
    if (word == "above" || word == "over") return ConstraintMode::Above;
    if (word == "below") return ConstraintMode::Below;
    return std::nullopt;
}

// Far beyond the atom count of any template the packer can place, small enough that the index
// lists of a configuration stay a few tens of megabytes.
constexpr std::uint64_t kMaxAtomIndices = 4'000'000;

// Where the parser stands between two lines. An engaged `structure` means its block is open, and
// `atom_indices` holds the selection of the current atoms block, copied into each constraint or
// override that uses it.
struct InpState {
    PackConfig config;
    std::optional<StructureSpec> structure;
    bool centre_asked = false;  // the open structure names `center`
    bool atoms_open = false;
    std::vector<std::size_t> atom_indices;
    std::optional<RegionBounds> region;
    std::uint64_t indices_listed = 0;

    // Every atom index the atoms blocks put into the configuration counts against one budget, so
    // that a range such as "atoms 1 400000000" is refused before its list is built.
    void charge_indices(std::uint64_t n) {
        // Written as a subtraction so that a huge n can't overflow a sum; the right side can't
        // wrap because indices_listed never passes the limit. With 3,999,999 listed, one more
        // index is accepted and two are refused.
        if (n > kMaxAtomIndices - indices_listed) {
            throw PackError::parse("atoms blocks select more than " + std::to_string(kMaxAtomIndices) + " atom indices");
        }
        indices_listed += n;
    }

    void close_structure() {
        // Packmol keeps a fixed molecule's own coordinates, turned about the origin and moved,
        // unless `center` asks for its centroid to be placed.
        if (structure && structure->fixed && !centre_asked) structure->center = false;
        if (structure) config.structures.push_back(std::move(*structure));
        // Moving out of an optional leaves it engaged, so without the reset the emptied structure
        // would still count as open and be added again at the next close. With none open the whole
        // method changes nothing but the flag, and callers need not check first.
        structure.reset();
        centre_asked = false;
    }
    void close_atoms() {
        atoms_open = false;
        atom_indices.clear();
    }

    // Grows the region to the smallest axis-aligned box that holds both: 0 to 10 joined with 15 to
    // 20 gives 0 to 20, gap included.
    void merge_region(const RegionBounds& r) {
        if (!region) {
            region = r;
            return;
        }
        for (int k = 0; k < 3; ++k) {
            region->lo[k] = std::fmin(region->lo[k], r.lo[k]);
            region->hi[k] = std::fmax(region->hi[k], r.hi[k]);
        }
    }
};

// The format is whatever follows the last dot, in lower case, so "out.PDB" gives "pdb"; a path
// with no dot is taken as pdb.
std::string output_format(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "pdb";
    return detail::ascii_lower(path.substr(dot + 1));
}

// Returns false for a keyword it doesn't know and leaves the error to handle_line. t[0] is the
// keyword, so arguments start at 1.
bool top_level(InpState& st, const std::string& kw, Tokens t) {
    PackConfig& c = st.config;
    if (kw == "tolerance") {
        c.min_distance = real_at(t, 1);
    } else if (kw == "seed") {
        // -1 asks for a seed from the clock, in whole seconds, so two runs within the same second
        // get the same one. Other negative values become 0.
        const std::int64_t v = parse_i64(token_at(t, 1));
        if (v == -1) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
            c.seed = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
        } else {
            c.seed = v <= 0 ? 0 : static_cast<std::uint64_t>(v);
        }
    } else if (kw == "output") {
        if (t.size() < 2) throw PackError::parse("output requires path");
        c.output = vorn_structure::OutputSpec{std::string(t[1]), output_format(t[1]), std::nullopt};
    } else if (kw == "filetype") {
        c.filetype = optional_text_at(t, 1);
    } else if (kw == "maxit") {
        c.maxit = positive_at(t, 1);
        // One keyword sets both limits, so they stay equal after a `maxit` line.
        c.gencan_maxit = c.maxit;
    } else if (kw == "nloop") {
        c.nloop = positive_at(t, 1);
    } else if (kw == "nloop0") {
        c.nloop0 = positive_at(t, 1);
    } else if (kw == "pbc") {
        // Words equal to "none" are dropped before the values are counted. Three values are the
        // upper corner of a box that starts at the origin, so "pbc 30 30 40" spans 0 0 0 to 30 30
        // 40; six are the lower corner, then the upper. Four or five are refused, and values after
        // the sixth are read but not used.
        std::vector<float> values;
        for (std::size_t i = 1; i < t.size(); ++i) {
            if (detail::ascii_lower(t[i]) == "none") continue;
            values.push_back(parse_f32(t[i]));
        }
        if (values.size() == 3) {
            c.pbc_min = Xyz{0.0f, 0.0f, 0.0f};
            c.pbc_max = Xyz{values[0], values[1], values[2]};
        } else if (values.size() >= 6) {
            c.pbc_min = Xyz{values[0], values[1], values[2]};
            c.pbc_max = Xyz{values[3], values[4], values[5]};
        } else {
            throw PackError::parse("pbc requires 3 or 6 values");
        }
        c.pbc = true;
    } else if (kw == "precision") {
        c.precision = real_at(t, 1);
    } else if (kw == "discale") {
        c.discale = real_at(t, 1);
    } else if (kw == "sidemax") {
        c.sidemax = real_at(t, 1);
    } else if (kw == "movefrac") {
        c.movefrac = real_at(t, 1);
    } else if (kw == "fbins") {
        c.fbins = real_at(t, 1);
    } else if (kw == "writeout") {
        c.writeout = real_at(t, 1);
    } else if (kw == "short_tol_dist") {
        c.short_tol_dist = real_at(t, 1);
    } else if (kw == "short_tol_scale") {
        c.short_tol_scale = real_at(t, 1);
    } else if (kw == "iprint1") {
        // The cast through 32 unsigned bits keeps the low half of the number: -1 stays -1, and
        // 4294967297 becomes 1.
        c.iprint1 = static_cast<std::int32_t>(static_cast<std::uint32_t>(parse_i64(token_at(t, 1))));
    } else if (kw == "iprint2") {
        c.iprint2 = static_cast<std::int32_t>(static_cast<std::uint32_t>(parse_i64(token_at(t, 1))));
    } else if (kw == "restart_from") {
        c.restart_from = optional_text_at(t, 1);
    } else if (kw == "restart_to") {
        c.restart_to = optional_text_at(t, 1);
    } else if (kw == "writecrd") {
        c.write_crd = optional_text_at(t, 1);
    } else if (kw == "add_box_sides") {
        c.add_box_sides = true;
        if (t.size() > 1) {
            // The probe makes the number optional: a following word that isn't one is passed over
            // and only the flag is set. parse_f32 then reads it again to apply the finite check.
            if (detail::read_f32(t[1])) c.add_box_sides_fix = parse_f32(t[1]);
        }
    } else if (kw == "avoid_overlap") {
        c.avoid_overlap = yes_word_at(t, 1);
    } else if (kw == "check") {
        c.check = true;
    } else if (kw == "chkgrad") {
        c.chkgrad = true;
    } else if (kw == "packall") {
        c.packall = true;
    } else if (kw == "writebad") {
        c.writebad = true;
    } else if (kw == "movebadrandom") {
        c.movebadrandom = true;
    } else if (kw == "disable_movebad") {
        c.disable_movebad = true;
    } else if (kw == "randominitialpoint") {
        c.randominitialpoint = true;
    } else if (kw == "ignore_conect") {
        c.ignore_conect = true;
    } else if (kw == "non_standard_conect") {
        c.non_standard_conect = true;
    } else if (kw == "add_amber_ter") {
        c.add_amber_ter = true;
    } else if (kw == "amber_ter_preserve") {
        c.amber_ter_preserve = true;
    } else if (kw == "hexadecimal_indices") {
        c.hexadecimal_indices = true;
    } else if (kw == "use_short_tol") {
        c.use_short_tol = true;
    } else {
        return false;
    }
    return true;
}

// Reads an axis, a centre and a half-width in degrees, and keeps them as an interval in radians.
void constrain_rotation(StructureSpec& s, Tokens t) {
    if (t.size() < 4) throw PackError::parse("constrain_rotation requires axis center delta");
    const float center = parse_f32(t[2]);
    const float delta = parse_f32(t[3]);
    const std::string axis = detail::ascii_lower(t[1]);
    // The bounds are not in x, y, z order: x goes to entry 2, y to entry 0 and z to entry 1. Code
    // that reads rot_bounds has to use the same order.
    std::size_t pair = 0;
    if (axis == "x" || axis == "1") {
        pair = 2;
    } else if (axis == "y" || axis == "2") {
        pair = 0;
    } else if (axis == "z" || axis == "3") {
        pair = 1;
    } else {
        throw PackError::parse("invalid rotation axis");
    }
    constexpr float pi = quor_core::kPi<float>;
    // The first such line opens all three angles to a full turn, so axes that are never named stay
    // free. Later lines replace just their own entry, and the last line for an axis wins.
    if (!s.rot_bounds) s.rot_bounds = RotBounds{{{-pi, pi}, {-pi, pi}, {-pi, pi}}};
    const float c = center * quor_core::kPi<float> / 180.0f;
    // The absolute value keeps the lower bound from passing the upper. A centre of 180 with a
    // delta of 20 gives about 2.793 to 3.491; the interval is not wrapped back into -pi to pi.
    const float d = std::fabs(delta) * quor_core::kPi<float> / 180.0f;
    (*s.rot_bounds)[pair] = {c - d, c + d};
}

// Needs an open structure. Some keywords, such as nloop, filetype and restart_from, exist at both
// levels; handle_line asks here first, so inside a structure they set the structure's own value.
bool structure_level(InpState& st, const std::string& kw, Tokens t) {
    StructureSpec& s = *st.structure;
    if (kw == "number") {
        s.count = positive_at(t, 1);
    } else if (auto mode = constraint_mode(kw)) {
        ConstraintSpec c = parse_shape_constraint(*mode, t);
        s.constraints.push_back(c);
        if (kw == "inside") {
            // Just the `inside` shapes count towards the region, and one for which shape_bounds
            // gives nothing leaves it as it was. Constraints on single atoms don't take part.
            if (auto r = shape_bounds(c)) st.merge_region(*r);
        }
    } else if (kw == "fixed") {
        if (t.size() < 4) throw PackError::parse("fixed requires x y z");
        const Xyz position{parse_f32(t[1]), parse_f32(t[2]), parse_f32(t[3])};
        Xyz angles{0.0f, 0.0f, 0.0f};
        // The angles are read only when all three are there; with one or two of them the line is
        // accepted and the angles stay zero.
        if (t.size() >= 7) angles = {parse_f32(t[4]), parse_f32(t[5]), parse_f32(t[6])};
        s.fixed = true;
        // Positions and angles are appended in pairs, so entry i of one list belongs to entry i of
        // the other. Each further `fixed` line adds another placement.
        if (!s.positions) s.positions.emplace();
        if (!s.fixed_eulers) s.fixed_eulers.emplace();
        s.positions->push_back(position);
        s.fixed_eulers->push_back(angles);
    } else if (kw == "center" || kw == "centerofmass") {
        s.center = true;
        // Remembered apart from s.center because close_structure clears that for a fixed
        // structure. This way `center` and `fixed` may come in either order.
        st.centre_asked = true;
    } else if (kw == "translate") {
        if (t.size() < 4) throw PackError::parse("translate requires x y z");
        s.translate = Xyz{parse_f32(t[1]), parse_f32(t[2]), parse_f32(t[3])};
    } else if (kw == "rotate") {
        s.rotate = true;
    } else if (kw == "norotate") {
        s.rotate = false;
    } else if (kw == "constrain_rotation") {
        constrain_rotation(s, t);
    } else if (kw == "maxmove") {
        s.maxmove = positive_at(t, 1);
    } else if (kw == "nloop") {
        s.nloop = positive_at(t, 1);
    } else if (kw == "nloop0") {
        s.nloop0 = positive_at(t, 1);
    } else if (kw == "resnumbers") {
        s.resnumbers = static_cast<std::int32_t>(static_cast<std::uint32_t>(parse_i64(token_at(t, 1))));
    } else if (kw == "chain") {
        s.chain = optional_text_at(t, 1);
    } else if (kw == "segid") {
        s.segid = optional_text_at(t, 1);
    } else if (kw == "changechains") {
        s.changechains = true;
    } else if (kw == "connect") {
        s.connect = yes_word_at(t, 1);
    } else if (kw == "radius") {
        s.radius = real_at(t, 1);
    } else if (kw == "fscale") {
        s.fscale = real_at(t, 1);
    } else if (kw == "short_radius") {
        s.short_radius = real_at(t, 1);
    } else if (kw == "short_radius_scale") {
        s.short_radius_scale = real_at(t, 1);
    } else if (kw == "restart_from") {
        s.restart_from = optional_text_at(t, 1);
    } else if (kw == "restart_to") {
        s.restart_to = optional_text_at(t, 1);
    } else if (kw == "filetype") {
        s.format = optional_text_at(t, 1);
    } else {
        return false;
    }
    return true;
}

// Unlike the structure level, an unknown keyword is refused at once and not offered to top_level,
// so global settings can't stand inside an open atoms block.
void atoms_level(InpState& st, const std::string& kw, Tokens t) {
    StructureSpec& s = *st.structure;
    if (auto mode = constraint_mode(kw)) {
        ConstraintSpec c = parse_shape_constraint(*mode, t);
        if (st.atom_indices.empty()) throw PackError::parse("atoms block missing indices");
        // Each constraint stores its own copy of the selection, so each copy is charged: three
        // constraints on a block of 1000 atoms cost 3000.
        st.charge_indices(st.atom_indices.size());
        s.atom_constraints.push_back(AtomConstraintSpec{st.atom_indices, c});
        return;
    }
    if (kw == "radius" || kw == "fscale" || kw == "short_radius" || kw == "short_radius_scale") {
        const float value = real_at(t, 1);
        AtomOverride o;
        // Words after the value name the atoms for this line alone: "radius 1.5 3 4" touches atoms
        // 3 and 4 whatever the block selects. Without them the block's selection is copied and
        // charged.
        for (std::size_t i = 2; i < t.size(); ++i) o.indices.push_back(positive_at(t, i));
        if (o.indices.empty()) {
            if (st.atom_indices.empty()) throw PackError::parse("atoms block missing indices");
            st.charge_indices(st.atom_indices.size());
            o.indices = st.atom_indices;
        }
        if (kw == "radius") {
            o.radius = value;
        } else if (kw == "fscale") {
            o.fscale = value;
        } else if (kw == "short_radius") {
            o.short_radius = value;
        } else {
            o.short_radius_scale = value;
        }
        s.atom_overrides.push_back(std::move(o));
        return;
    }
    throw PackError::parse("unknown atoms keyword " + kw);
}

// The number of words decides the meaning. One index selects one atom, two are the ends of an
// inclusive range in either order, and three or more are a plain list: "atoms 3 7" selects five
// atoms, "atoms 3 7 9" selects three.
void atoms_line(InpState& st, Tokens t) {
    std::vector<std::size_t> indices;
    if (t.size() < 2) throw PackError::parse("atoms block missing indices");
    if (t.size() == 2) {
        indices.push_back(positive_at(t, 1));
    } else if (t.size() == 3) {
        const std::uint64_t a = positive_at(t, 1);
        const std::uint64_t b = positive_at(t, 2);
        // Charged before the loop so that a huge range fails without allocating. Both ends are at
        // least 1 and fit a signed 64-bit number, so the count can't overflow.
        st.charge_indices(std::max(a, b) - std::min(a, b) + 1);
        for (std::uint64_t i = std::min(a, b); i <= std::max(a, b); ++i) indices.push_back(i);
    } else {
        for (std::size_t i = 1; i < t.size(); ++i) indices.push_back(positive_at(t, i));
    }
    // The state changes only once the whole line has been read. A new atoms line replaces the
    // selection of the one before, with or without an `end atoms` between them.
    st.atoms_open = true;
    st.atom_indices = std::move(indices);
}

// Needs at least one word. Keywords are lowered here once, which the comparisons in the level
// handlers rely on; arguments such as paths keep their case.
void handle_line(InpState& st, Tokens t) {
    const std::string kw = detail::ascii_lower(t[0]);
    if (kw == "end" && t.size() > 1) {
        const std::string what = detail::ascii_lower(t[1]);
        if (what == "structure") {
            st.close_structure();
            // Ending a structure also ends its atoms block, so `end atoms` may be left out.
            st.close_atoms();
            return;
        }
        if (what == "atoms") {
            st.close_atoms();
            return;
        }
    }
    if (kw == "structure") {
        if (t.size() < 2) throw PackError::parse("structure requires a path");
        // Stores the structure still open, if there is one, before the new one takes its place;
        // otherwise a structure without its `end` line would be lost.
        st.close_structure();
        StructureSpec s;
        s.path = std::string(t[1]);
        st.structure = std::move(s);
        st.close_atoms();
        return;
    }
    if (kw == "atoms") {
        atoms_line(st, t);
        return;
    }
    // Has to come before the atoms_open test: an atoms line sets that flag without asking for a
    // structure, while atoms_level dereferences one.
    if (!st.structure) {
        if (!top_level(st, kw, t)) throw PackError::parse("unrecognized keyword: " + kw);
        return;
    }
    if (st.atoms_open) {
        atoms_level(st, kw, t);
        return;
    }
    if (structure_level(st, kw, t)) return;
    // Global keywords are accepted between the lines of a structure too, and set the configuration
    // as they would outside it.
    if (!top_level(st, kw, t)) throw PackError::parse("unrecognized keyword: " + kw);
}

}  // namespace

// Words 0 and 1 are the mode keyword and the shape, and the numbers follow from word 2. Words
// beyond those a shape needs are ignored.
ConstraintSpec parse_shape_constraint(ConstraintMode mode, Tokens t) {
    namespace sh = quor_core::shape;
    if (t.size() < 2) throw PackError::parse("constraint shape missing");
    const std::string word = detail::ascii_lower(t[1]);
    // Counts words, not numbers, so a box with six numbers needs 8. It must run before num, which
    // indexes the line without a check of its own.
    auto need = [&](std::size_t n, const char* message) {
        if (t.size() < n) throw PackError::parse(message);
    };
    auto num = [&](std::size_t k) { return parse_f32(t[2 + k]); };
    ConstraintSpec c;
    c.mode = mode;
    if (word == "box") {
        need(8, "box requires min and max");
        c.shape = sh::Box{{num(0), num(1), num(2)}, {num(3), num(4), num(5)}};
    } else if (word == "cube") {
        need(6, "cube requires center x y z side");
        // Packmol's cube starts at its lowest corner; the constraint keeps its centre.
        const quor_core::Row3 corner{num(0), num(1), num(2)};
        const float side = num(3);
        // A corner at 0 0 0 with side 10 is stored as centre 5 5 5.
        const float half = side * 0.5f;
        c.shape = sh::Cube{{corner[0] + half, corner[1] + half, corner[2] + half}, side};
    } else if (word == "sphere") {
        need(6, "sphere requires center and radius");
        c.shape = sh::Sphere{{num(0), num(1), num(2)}, num(3)};
    } else if (word == "ellipsoid") {
        need(9, "ellipsoid requires center and radii");
        c.shape = sh::Ellipsoid{{num(0), num(1), num(2)}, {num(3), num(4), num(5)}};
    } else if (word == "cylinder") {
        need(10, "cylinder requires base, axis, radius, height");
        c.shape = sh::Cylinder{{num(0), num(1), num(2)}, {num(3), num(4), num(5)}, num(6), num(7)};
    } else if (word == "plane") {
        need(6, "plane requires nx ny nz d");
        const float nx = num(0);
        const float ny = num(1);
        const float nz = num(2);
        const float d = num(3);
        // The input gives the plane as nx*x + ny*y + nz*z = d, and the shape wants a point on it.
        // The normal times d over its squared length is the point nearest the origin: normal 0 0 2
        // with d 10 gives s = 4 and point 0 0 5. A squared length of 1e-8 or less would make the
        // division meaningless, so the point stays at 0 0 d. The normal is stored with the length
        // it was given.
        const float s = (nx * nx + ny * ny) + nz * nz;
        quor_core::Row3 point{0.0f, 0.0f, d};
        if (s > 1e-8f) point = {nx * d / s, ny * d / s, nz * d / s};
        c.shape = sh::Plane{point, {nx, ny, nz}};
    } else if (word == "xygauss") {
        need(8, "xygauss requires x y sx sy z0 amp");
        c.shape = sh::XyGauss{{num(0), num(1)}, {num(2), num(3)}, num(4), num(5)};
    } else {
        throw PackError::parse("unsupported constraint shape: " + word);
    }
    return c;
}

PackConfig parse_packmol_inp(std::string_view text) {
    // Paths and names are copied into the configuration and its JSON text as they stand.
    if (!quor_core::valid_utf8(text)) throw PackError::parse("input is not valid UTF-8");
    InpState st;
    // Set before the first line is read, so that input lines can override them. The unit box stays
    // when there is neither a pbc line nor a bounded `inside` region.
    st.config.non_standard_conect = true;
    st.config.avoid_overlap = true;
    st.config.add_box_sides = false;
    st.config.box.size = {1.0f, 1.0f, 1.0f};

    std::size_t start = 0;
    std::size_t line_number = 0;
    while (start <= text.size()) {
        ++line_number;
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A comment sign counts anywhere, even within a word, and the rest of the line is dropped
        // before it is split.
        const std::size_t comment = line.find_first_of("#!");
        if (comment != std::string_view::npos) line = line.substr(0, comment);
        line = detail::trim_unicode(line);
        // Blank and comment-only lines stop here, which guarantees the tokens[0] used below. They
        // still count in line_number, so errors name the line as an editor shows it.
        if (line.empty()) {
            if (end == text.size()) break;
            continue;
        }
        const std::vector<std::string_view> tokens = detail::split_unicode_ws(line);
        try {
            handle_line(st, tokens);
        } catch (const PackError& e) {
            // The refusal names the line, its keyword and the structure it belongs to.
            const std::string keyword = detail::ascii_lower(tokens[0]);
            std::string where = " (line " + std::to_string(line_number) + ", keyword " + keyword;
            // When a `structure` line itself fails, the one still open is the previous structure,
            // so its path is left out of the message.
            if (st.structure && keyword != "structure") where += ", structure " + st.structure->path;
            throw PackError(e.kind(), e.message() + where + ")");
        }
        if (end == text.size()) break;
    }
    // Adds a structure that the text leaves open at its end.
    st.close_structure();
    if (!st.config.min_distance) throw PackError::parse("tolerance not set in input");
    if (!st.config.output) throw PackError::parse("output not set in input");
    // Without a pbc line the system is closed, as in Packmol: the regions only size the box. The
    // run places molecules over the regions themselves, wherever they lie.
    if (!st.config.pbc && st.region) {
        // Only the extent is kept: a region from -10 to 30 gives a side of 40.
        for (int k = 0; k < 3; ++k) st.config.box.size[k] = st.region->hi[k] - st.region->lo[k];
    }
    // The config is a member of a local, which the language would copy on return, so the move is
    // spelled out.
    return std::move(st.config);
}

}  // namespace vorn_pack
