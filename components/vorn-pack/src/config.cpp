#include "vorn_pack/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "quor_core/error.hpp"
#include "quor_core/ascii_text.hpp"
#include "vorn_common/record.hpp"
#include "vorn_common/record_policies.hpp"
#include "vorn_common/work_count.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_pack {

std::string default_shape() { return "orthorhombic"; }

std::optional<std::string> coordinate_reach_problem(std::string_view what, double value) {
    if (std::fabs(value) <= kMaxCoordinateAngstrom) return std::nullopt;
    char text[320];
    std::snprintf(text, sizeof text,
                  "%.*s %g A lies beyond %g A from the origin, where single-precision coordinates are spaced more "
                  "than the 0.001 A the output files write and molecules lose their shape",
                  static_cast<int>(what.size()), what.data(), value, static_cast<double>(kMaxCoordinateAngstrom));
    return text;
}

}  // namespace vorn_pack

// The records of other components that a packing configuration holds, read as generic values (a
// repeated key refused) and checked by their own readers.
template <>
struct vorn_common::JsonCodec<quor_core::ConstraintSpec> {
    using value_type = quor_core::ConstraintSpec;
    static value_type read(JsonReader& r) {
        const nlohmann::json generic = r.read_value_unique_keys();
        try {
            return quor_core::constraint_from_json(generic);
        } catch (const quor_core::JsonReadError& e) {
            r.fail(e.what());
        } catch (const quor_core::TrajError& e) {
            r.fail(e.message());
        }
    }
    static void emit(JsonTextWriter& w, const value_type& v) { quor_core::append_constraint_json(w.text(), v); }
};

template <>
struct vorn_common::JsonCodec<vorn_structure::OutputSpec> {
    using value_type = vorn_structure::OutputSpec;
    static value_type read(JsonReader& r) {
        const nlohmann::json generic = r.read_value_unique_keys();
        try {
            return vorn_structure::output_spec_from_json(generic);
        } catch (const vorn_structure::StructureError& e) {
            r.fail(e.message());
        }
    }
    static void emit(JsonTextWriter& w, const value_type& v) {
        w.begin_object();
        w.key("path");
        w.string(v.path);
        w.key("format");
        w.string(v.format);
        w.key("scale");
        JsonCodec<std::optional<float>>::emit(w, v.scale);
        w.end_object();
    }
};

namespace vorn_pack {

// The JSON form of a packing configuration: every record in the object form (keys in any order,
// unknown keys skipped, a repeated key refused) or the array form (values in declared order, the
// optional ones may be left off the end, one too many is "invalid length"); written compact with
// every key in declared order, absent values as null, 32-bit floats in their own shortest digits.
namespace {

using vorn_common::RecordField;
using vorn_common::WriteWhen;

template <class R, class T>
RecordField<R> required(const char* key, T R::*member) {
    return vorn_common::required_field<vorn_common::JsonCodec<T>, R>(key, member, WriteWhen::NullIfAbsent);
}

// A key that may be left out: the member keeps the value the record starts with (absent, or the
// member's own default).
template <class R, class T>
RecordField<R> optional(const char* key, T R::*member) {
    return vorn_common::defaulted_field<vorn_common::JsonCodec<T>, R>(key, member, nullptr, WriteWhen::NullIfAbsent);
}

}  // namespace

VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, BoxSpec, required("size", &R::size), optional("shape", &R::shape))
VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, AtomOverride, required("indices", &R::indices),
                        optional("radius", &R::radius), optional("fscale", &R::fscale),
                        optional("short_radius", &R::short_radius), optional("short_radius_scale", &R::short_radius_scale))
VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, AtomConstraintSpec, required("indices", &R::indices),
                        required("constraint", &R::constraint))
VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, StructureSpec,
                        required("path", &R::path), optional("count", &R::count), optional("name", &R::name),
                        optional("topology", &R::topology), optional("restart_from", &R::restart_from),
                        optional("restart_to", &R::restart_to), optional("fixed_eulers", &R::fixed_eulers), optional("chain", &R::chain),
                        optional("changechains", &R::changechains), optional("segid", &R::segid), optional("connect", &R::connect),
                        vorn_common::also_named(optional("format", &R::format), "filetype"), optional("rotate", &R::rotate),
                        optional("fixed", &R::fixed), optional("positions", &R::positions), optional("translate", &R::translate),
                        optional("center", &R::center), optional("min_distance", &R::min_distance),
                        optional("resnumbers", &R::resnumbers), optional("maxmove", &R::maxmove), optional("nloop", &R::nloop),
                        optional("nloop0", &R::nloop0), optional("constraints", &R::constraints), optional("radius", &R::radius),
                        optional("fscale", &R::fscale), optional("short_radius", &R::short_radius),
                        optional("short_radius_scale", &R::short_radius_scale), optional("atom_overrides", &R::atom_overrides),
                        optional("atom_constraints", &R::atom_constraints), optional("rot_bounds", &R::rot_bounds))
VORN_RECORD_DESCRIPTION(vorn_common::counted_array_record, PackConfig,
                        required("box", &R::box), required("structures", &R::structures), optional("seed", &R::seed),
                        optional("max_attempts", &R::max_attempts), optional("min_distance", &R::min_distance),
                        optional("filetype", &R::filetype), optional("add_box_sides", &R::add_box_sides),
                        optional("add_box_sides_fix", &R::add_box_sides_fix), optional("add_amber_ter", &R::add_amber_ter),
                        optional("amber_ter_preserve", &R::amber_ter_preserve), optional("hexadecimal_indices", &R::hexadecimal_indices),
                        optional("ignore_conect", &R::ignore_conect), optional("non_standard_conect", &R::non_standard_conect),
                        optional("pbc", &R::pbc), optional("pbc_min", &R::pbc_min), optional("pbc_max", &R::pbc_max),
                        optional("maxit", &R::maxit), optional("nloop", &R::nloop), optional("nloop0", &R::nloop0),
                        optional("avoid_overlap", &R::avoid_overlap), optional("packall", &R::packall), optional("check", &R::check),
                        optional("sidemax", &R::sidemax), optional("discale", &R::discale), optional("precision", &R::precision),
                        optional("chkgrad", &R::chkgrad), optional("iprint1", &R::iprint1), optional("iprint2", &R::iprint2),
                        optional("gencan_maxit", &R::gencan_maxit), optional("gencan_step", &R::gencan_step),
                        optional("use_short_tol", &R::use_short_tol), optional("short_tol_dist", &R::short_tol_dist),
                        optional("short_tol_scale", &R::short_tol_scale), optional("movefrac", &R::movefrac),
                        optional("movebadrandom", &R::movebadrandom), optional("disable_movebad", &R::disable_movebad),
                        optional("maxmove", &R::maxmove), optional("randominitialpoint", &R::randominitialpoint),
                        optional("fbins", &R::fbins), optional("writeout", &R::writeout), optional("writebad", &R::writebad),
                        optional("restart_from", &R::restart_from), optional("restart_to", &R::restart_to),
                        optional("relax_steps", &R::relax_steps), optional("relax_step", &R::relax_step),
                        vorn_common::also_named(optional("write_crd", &R::write_crd), "writecrd"), optional("output", &R::output))

namespace {

// ---------------------------------------------------------------------------------------------
// Validation.


[[noreturn]] void reject(const char* message) { throw PackError::invalid(message); }

void check_constraint(const quor_core::ConstraintSpec& c) {
    try {
        c.validate();
    } catch (const quor_core::TrajError& e) {
        throw PackError::from(e);
    }
}

void validate_structure(const StructureSpec& s, const PackConfig& config) {
    if (s.count == 0) reject("structure count must be > 0");
    if (s.positions && s.fixed_eulers && s.positions->size() != s.fixed_eulers->size()) {
        reject("fixed_eulers length must match positions length");
    }
    if (s.rot_bounds) {
        for (const auto& pair : *s.rot_bounds) {
            if (pair[0] > pair[1]) reject("rotation bounds must satisfy min <= max");
        }
    }
    if (s.resnumbers && (*s.resnumbers < 0 || *s.resnumbers > 3)) reject("resnumbers must be 0, 1, 2, or 3");
    if (s.maxmove && *s.maxmove == 0) reject("structure maxmove must be > 0");
    if (s.nloop && *s.nloop == 0) reject("structure nloop must be > 0");
    if (s.nloop0 && *s.nloop0 == 0) reject("structure nloop0 must be > 0");
    if (s.chain && s.chain->empty()) reject("chain cannot be empty");
    if (s.chain && s.changechains) reject("changechains and chain are not compatible");
    if (s.segid && s.segid->empty()) reject("segid cannot be empty");
    if (s.fixed && s.count != 1 && !s.positions && !s.restart_from && !config.restart_from) {
        reject("fixed structures with count>1 require positions or restart_from");
    }
    if (s.fixed && s.count != 1 && s.positions && s.positions->size() != s.count) {
        reject("fixed positions length must match count");
    }
    if (s.positions && s.restart_from) reject("structure cannot use positions and restart_from together");
    for (const auto& c : s.constraints) check_constraint(c);
    for (const auto& ac : s.atom_constraints) {
        if (ac.indices.empty()) reject("atom constraint indices must be non-empty");
        if (std::find(ac.indices.begin(), ac.indices.end(), std::size_t{0}) != ac.indices.end()) {
            reject("atom constraint indices must be 1-based");
        }
        check_constraint(ac.constraint);
    }
}

}  // namespace

PackConfig pack_config_from_json(std::string_view text) {
    try {
        return vorn_common::read_json_document<PackConfig>(text, vorn_common::kValueFaultsNamePath);
    } catch (const vorn_common::RecordReadError& e) {
        throw ConfigJsonError(e.what());
    }
}

std::string pack_config_to_json(const PackConfig& config) {
    return vorn_common::write_json_text(config, false, vorn_common::FloatText::PlainF32, 1024);
}

void PackConfig::validate() const {
    if (structures.empty()) reject("structures list is empty");
    if (pbc_min.has_value() != pbc_max.has_value()) reject("pbc_min and pbc_max must be provided together");
    if (pbc_min && pbc_max) {
        for (int k = 0; k < 3; ++k) {
            if ((*pbc_min)[k] >= (*pbc_max)[k]) reject("pbc_max must be greater than pbc_min");
        }
        // The corners become the box size: both, and their difference, must be finite.
        for (int k = 0; k < 3; ++k) {
            if (!std::isfinite((*pbc_max)[k] - (*pbc_min)[k])) reject("pbc_min and pbc_max must be finite");
        }
    }
    for (float l : box.size) {
        if (l <= 0.0f) reject("box size must be positive");
    }
    for (float l : box.size) {
        if (!std::isfinite(l)) reject("box size must be finite");
    }
    // Where molecules can be put: the box from the origin, or between the periodic corners.
    static constexpr const char* kAxis[] = {"[0]", "[1]", "[2]"};
    for (int k = 0; k < 3; ++k) {
        if (auto problem = coordinate_reach_problem(std::string("box.size") + kAxis[k], box.size[k])) reject(problem->c_str());
        if (pbc_min)
            if (auto problem = coordinate_reach_problem(std::string("pbc_min") + kAxis[k], (*pbc_min)[k])) reject(problem->c_str());
        if (pbc_max)
            if (auto problem = coordinate_reach_problem(std::string("pbc_max") + kAxis[k], (*pbc_max)[k])) reject(problem->c_str());
    }
    // A fixed molecule is kept where it is put: its place must be within reach too.
    for (std::size_t i = 0; i < structures.size(); ++i) {
        if (!structures[i].positions) continue;
        const auto& positions = *structures[i].positions;
        for (std::size_t j = 0; j < positions.size(); ++j)
            for (int k = 0; k < 3; ++k)
                if (auto problem = coordinate_reach_problem("structures[" + std::to_string(i) + "].positions[" + std::to_string(j) +
                                                                "]" + kAxis[k],
                                                            positions[j][k]))
                    reject(problem->c_str());
    }
    const std::string shape = quor_core::ascii_lower(box.shape);
    if (shape != "cubic" && shape != "orthorhombic") {
        reject("only orthorhombic boxes are supported (cubic is accepted as an alias)");
    }
    if (sidemax && *sidemax <= 0.0f) reject("sidemax must be > 0");
    if (sidemax) {
        for (float l : box.size) {
            if (l > *sidemax) reject("box size exceeds sidemax");
        }
    }
    if (maxit && *maxit == 0) reject("maxit must be > 0");
    if (nloop && *nloop == 0) reject("nloop must be > 0");
    if (nloop0 && *nloop0 == 0) reject("nloop0 must be > 0");
    if (discale && *discale <= 0.0f) reject("discale must be a positive scale");
    if (precision && *precision <= 0.0f) reject("precision must be a positive tolerance");
    if (gencan_step && *gencan_step <= 0.0f) reject("gencan_step must be a positive value");
    if (gencan_maxit && *gencan_maxit == 0) reject("gencan_maxit must be > 0");
    if (min_distance && *min_distance <= 0.0f) reject("min_distance must be positive");
    if (short_tol_dist && *short_tol_dist <= 0.0f) reject("short_tol_dist must be positive");
    if (min_distance && short_tol_dist && *short_tol_dist > *min_distance) reject("short_tol_dist must be <= tolerance");
    if (short_tol_scale && *short_tol_scale <= 0.0f) reject("short_tol_scale must be positive");
    if (movefrac && (*movefrac <= 0.0f || *movefrac > 1.0f)) reject("movefrac must be in (0, 1]");
    if (maxmove && *maxmove == 0) reject("maxmove must be > 0");
    if (fbins && *fbins < 1.0f) reject("fbins must be >= 1.0");
    if (writeout && *writeout <= 0.0f) reject("writeout must be a positive number of seconds");
    if (relax_step && *relax_step <= 0.0f) reject("relax_step must be a positive value");
    if (relax_steps && *relax_steps > kMaxRelaxSteps)
        throw PackError::invalid("relax_steps " + std::to_string(*relax_steps) + " exceeds the limit of " + std::to_string(kMaxRelaxSteps));
    // Every molecule holds at least one atom: more molecules than the atom budget cannot be packed.
    // The field named is the structure's own when it alone is beyond the budget.
    vorn_common::WorkCount molecules;
    std::string field = "structures[].number";
    for (std::size_t s = 0; s < structures.size(); ++s) {
        if (structures[s].count > kMaxPackedAtoms) field = "structures[" + std::to_string(s) + "].number";
        molecules += vorn_common::WorkCount(structures[s].count);
    }
    if (auto message = vorn_common::over_budget(molecules, kMaxPackedAtoms, field, "molecules"))
        throw PackError::invalid(*message);
    if (output) {
        try {
            output->validate();
        } catch (const vorn_structure::StructureError& e) {
            throw PackError::from(e);
        }
    }
    for (std::size_t i = 0; i < structures.size(); ++i) {
        try {
            validate_structure(structures[i], *this);
        } catch (const PackError& e) {
            // The refusal names the structure it is about.
            throw PackError(e.kind(), e.message() + " (structures[" + std::to_string(i) + "]: " + structures[i].path + ")");
        }
    }
}

PackConfig PackConfig::normalized() const {
    PackConfig c = *this;
    c.validate();
    c.box.shape = quor_core::ascii_lower(c.box.shape);
    if (c.box.shape == "cubic") c.box.shape = "orthorhombic";
    if (c.pbc_min && c.pbc_max) {
        for (int k = 0; k < 3; ++k) c.box.size[k] = (*c.pbc_max)[k] - (*c.pbc_min)[k];
        c.pbc = true;
    }
    const std::size_t n = c.structures.size();
    if (!c.seed) c.seed = 1234567;
    if (!c.max_attempts) c.max_attempts = 100000;
    if (!c.min_distance) c.min_distance = 2.0f;
    if (!c.nloop0) c.nloop0 = 20 * n;
    if (!c.nloop) c.nloop = 200 * n;
    if (!c.precision) c.precision = 0.01f;
    if (!c.movefrac) c.movefrac = 0.05f;
    if (!c.discale) c.discale = 1.1f;
    if (!c.fbins) c.fbins = 1.7320508f;
    if (!c.relax_steps) c.relax_steps = 0;
    if (!c.relax_step) c.relax_step = 0.5f;
    if (!c.gencan_maxit) c.gencan_maxit = c.maxit ? *c.maxit : 20;
    if (c.output) c.output->format = c.output->resolved_format();
    return c;
}

}  // namespace vorn_pack
