#include "vorn_pack/config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "quor_core/error.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_common/json_reader.hpp"
#include "vorn_common/json_text.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_pack {

std::string default_shape() { return "orthorhombic"; }

namespace {

using vorn_common::JsonNumber;
using vorn_common::JsonReader;
using Next = JsonReader::Next;

// Every reader and writer overload, declared up front so that the templates below see them all.
void read_value(bool& out, JsonReader& r);
void read_value(std::string& out, JsonReader& r);
void read_value(float& out, JsonReader& r);
void read_value(std::uint64_t& out, JsonReader& r);
void read_value(std::int32_t& out, JsonReader& r);
template <std::size_t N>
void read_value(std::array<float, N>& out, JsonReader& r);
void read_value(RotBounds& out, JsonReader& r);
template <class T>
void read_value(std::optional<T>& out, JsonReader& r);
template <class T>
void read_value(std::vector<T>& out, JsonReader& r);
void read_value(quor_core::ConstraintSpec& out, JsonReader& r);
void read_value(vorn_structure::OutputSpec& out, JsonReader& r);
void read_value(BoxSpec& out, JsonReader& r);
void read_value(AtomOverride& out, JsonReader& r);
void read_value(AtomConstraintSpec& out, JsonReader& r);
void read_value(StructureSpec& out, JsonReader& r);
void write_value(std::string& out, bool v);
void write_value(std::string& out, const std::string& v);
void write_value(std::string& out, float v);
void write_value(std::string& out, std::uint64_t v);
void write_value(std::string& out, std::int32_t v);
template <std::size_t N>
void write_value(std::string& out, const std::array<float, N>& v);
void write_value(std::string& out, const RotBounds& v);
template <class T>
void write_value(std::string& out, const std::optional<T>& v);
template <class T>
void write_value(std::string& out, const std::vector<T>& v);
void write_value(std::string& out, const quor_core::ConstraintSpec& v);
void write_value(std::string& out, const vorn_structure::OutputSpec& v);
void write_value(std::string& out, const BoxSpec& v);
void write_value(std::string& out, const AtomOverride& v);
void write_value(std::string& out, const AtomConstraintSpec& v);
void write_value(std::string& out, const StructureSpec& v);

// ---------------------------------------------------------------------------------------------
// Reading one value by the field's type.

void read_value(bool& out, JsonReader& r) { out = r.read_bool("a boolean"); }
void read_value(std::string& out, JsonReader& r) { out = r.read_string("a string"); }

void read_value(float& out, JsonReader& r) {
    const JsonNumber n = r.read_number("f32");
    switch (n.kind) {
        case JsonNumber::Kind::Unsigned: out = static_cast<float>(n.u); break;
        case JsonNumber::Kind::Negative: out = static_cast<float>(n.i); break;
        case JsonNumber::Kind::Float: out = static_cast<float>(n.f); break;
    }
}

template <class I>
I read_integer(JsonReader& r, const char* type_name) {
    const JsonNumber n = r.read_number(type_name);
    if (n.kind == JsonNumber::Kind::Float) {
        r.fail("invalid type: " + vorn_common::describe_json_number(n) + ", expected " + type_name);
    }
    const bool fits = n.kind == JsonNumber::Kind::Unsigned
                          ? n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())
                          : std::is_signed_v<I> && n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
    if (!fits) r.fail("invalid value: " + vorn_common::describe_json_number(n) + ", expected " + type_name);
    return n.kind == JsonNumber::Kind::Unsigned ? static_cast<I>(n.u) : static_cast<I>(n.i);
}

void read_value(std::uint64_t& out, JsonReader& r) { out = read_integer<std::uint64_t>(r, "u64"); }
void read_value(std::int32_t& out, JsonReader& r) { out = read_integer<std::int32_t>(r, "i32"); }

// A fixed-length array: every element read, then the count checked.
template <class T, std::size_t N>
void read_fixed(std::array<T, N>& out, JsonReader& r) {
    const std::string expected = "an array of length " + std::to_string(N);
    if (r.peek() != Next::Array) r.fail_invalid_type(expected);
    r.begin_array();
    std::size_t count = 0;
    while (r.next_element()) {
        r.push(count);
        T element{};
        read_value(element, r);
        if (count < N) out[count] = element;
        r.pop();
        ++count;
    }
    if (count != N) r.fail("invalid length " + std::to_string(count) + ", expected " + expected);
}

template <std::size_t N>
void read_value(std::array<float, N>& out, JsonReader& r) {
    read_fixed(out, r);
}
void read_value(RotBounds& out, JsonReader& r) { read_fixed(out, r); }

template <class T>
void read_value(std::optional<T>& out, JsonReader& r) {
    if (r.peek() == Next::Null) {
        r.read_null();
        out.reset();
        return;
    }
    T inner{};
    read_value(inner, r);
    out = std::move(inner);
}

template <class T>
void read_value(std::vector<T>& out, JsonReader& r) {
    if (r.peek() != Next::Array) r.fail_invalid_type("a sequence");
    r.begin_array();
    out.clear();
    for (std::size_t i = 0; r.next_element(); ++i) {
        r.push(i);
        T element{};
        read_value(element, r);
        out.push_back(std::move(element));
        r.pop();
    }
}

// An object of another component's record as a generic value, members collected as they come so
// that a repeated key is reported here (the generic value could not hold it).
nlohmann::json read_generic_record(JsonReader& r) {
    if (r.peek() != Next::Object) return r.read_value();
    nlohmann::json o = nlohmann::json::object();
    r.begin_object();
    std::string key;
    while (r.next_key(key)) {
        if (o.contains(key)) r.fail("duplicate field `" + key + "`");
        o[key] = r.read_value();
    }
    return o;
}

void read_value(quor_core::ConstraintSpec& out, JsonReader& r) {
    const nlohmann::json generic = read_generic_record(r);
    try {
        out = quor_core::constraint_from_json(generic);
    } catch (const quor_core::JsonReadError& e) {
        r.fail(e.what());
    } catch (const quor_core::TrajError& e) {
        r.fail(e.message());
    }
}

void read_value(vorn_structure::OutputSpec& out, JsonReader& r) {
    const nlohmann::json generic = read_generic_record(r);
    try {
        out = vorn_structure::output_spec_from_json(generic);
    } catch (const vorn_structure::StructureError& e) {
        r.fail(e.message());
    }
}

// ---------------------------------------------------------------------------------------------
// Writing one value.

void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_value(std::string& out, const std::string& v) { out += vorn_common::quote_json_string(v); }
void write_value(std::string& out, float v) { quor_core::append_json_f32(out, v); }
void write_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void write_value(std::string& out, std::int32_t v) { out += std::to_string(v); }

template <std::size_t N>
void write_value(std::string& out, const std::array<float, N>& v) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ',';
        write_value(out, v[i]);
    }
    out += ']';
}

void write_value(std::string& out, const RotBounds& v) {
    out += '[';
    for (std::size_t i = 0; i < 3; ++i) {
        if (i) out += ',';
        write_value(out, v[i]);
    }
    out += ']';
}

template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "null";
        return;
    }
    write_value(out, *v);
}

template <class T>
void write_value(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write_value(out, v[i]);
    }
    out += ']';
}

void write_value(std::string& out, const quor_core::ConstraintSpec& v) { quor_core::append_constraint_json(out, v); }

void write_value(std::string& out, const vorn_structure::OutputSpec& v) {
    out += "{\"path\":";
    write_value(out, v.path);
    out += ",\"format\":";
    write_value(out, v.format);
    out += ",\"scale\":";
    write_value(out, v.scale);
    out += '}';
}

// ---------------------------------------------------------------------------------------------
// Records: each described once by its field table, which drives reading and writing.

template <class R>
struct Field {
    std::string_view key;
    std::string_view alias;  // empty: none
    bool required;
    void (*read)(R&, JsonReader&);
    void (*write)(std::string&, const R&);
};

#define VORN_PACK_FIELD(R, member, alias, required)                                                  \
    Field<R> {                                                                                       \
        #member, alias, required, [](R& r, JsonReader& v) { read_value(r.member, v); },          \
            [](std::string& o, const R& r) { write_value(o, r.member); }                             \
    }
#define OPT(R, member) VORN_PACK_FIELD(R, member, "", false)
#define REQ(R, member) VORN_PACK_FIELD(R, member, "", true)

template <class R>
struct RecordDesc;

template <>
struct RecordDesc<BoxSpec> {
    static constexpr std::string_view name = "BoxSpec";
    static inline const std::vector<Field<BoxSpec>> fields{REQ(BoxSpec, size), OPT(BoxSpec, shape)};
};

template <>
struct RecordDesc<AtomOverride> {
    static constexpr std::string_view name = "AtomOverride";
    static inline const std::vector<Field<AtomOverride>> fields{
        REQ(AtomOverride, indices), OPT(AtomOverride, radius), OPT(AtomOverride, fscale),
        OPT(AtomOverride, short_radius), OPT(AtomOverride, short_radius_scale)};
};

template <>
struct RecordDesc<AtomConstraintSpec> {
    static constexpr std::string_view name = "AtomConstraintSpec";
    static inline const std::vector<Field<AtomConstraintSpec>> fields{REQ(AtomConstraintSpec, indices),
                                                                      REQ(AtomConstraintSpec, constraint)};
};

template <>
struct RecordDesc<StructureSpec> {
    using S = StructureSpec;
    static constexpr std::string_view name = "StructureSpec";
    static inline const std::vector<Field<S>> fields{
        REQ(S, path),          OPT(S, count),        OPT(S, name),          OPT(S, topology),
        OPT(S, restart_from),  OPT(S, restart_to),   OPT(S, fixed_eulers),  OPT(S, chain),
        OPT(S, changechains),  OPT(S, segid),        OPT(S, connect),       VORN_PACK_FIELD(S, format, "filetype", false),
        OPT(S, rotate),        OPT(S, fixed),        OPT(S, positions),     OPT(S, translate),
        OPT(S, center),        OPT(S, min_distance), OPT(S, resnumbers),    OPT(S, maxmove),
        OPT(S, nloop),         OPT(S, nloop0),       OPT(S, constraints),   OPT(S, radius),
        OPT(S, fscale),        OPT(S, short_radius), OPT(S, short_radius_scale), OPT(S, atom_overrides),
        OPT(S, atom_constraints), OPT(S, rot_bounds)};
};

template <>
struct RecordDesc<PackConfig> {
    using C = PackConfig;
    static constexpr std::string_view name = "PackConfig";
    static inline const std::vector<Field<C>> fields{
        REQ(C, box),           REQ(C, structures),       OPT(C, seed),           OPT(C, max_attempts),
        OPT(C, min_distance),  OPT(C, filetype),         OPT(C, add_box_sides),  OPT(C, add_box_sides_fix),
        OPT(C, add_amber_ter), OPT(C, amber_ter_preserve), OPT(C, hexadecimal_indices), OPT(C, ignore_conect),
        OPT(C, non_standard_conect), OPT(C, pbc),        OPT(C, pbc_min),        OPT(C, pbc_max),
        OPT(C, maxit),         OPT(C, nloop),            OPT(C, nloop0),         OPT(C, avoid_overlap),
        OPT(C, packall),       OPT(C, check),            OPT(C, sidemax),        OPT(C, discale),
        OPT(C, precision),     OPT(C, chkgrad),          OPT(C, iprint1),        OPT(C, iprint2),
        OPT(C, gencan_maxit),  OPT(C, gencan_step),      OPT(C, use_short_tol),  OPT(C, short_tol_dist),
        OPT(C, short_tol_scale), OPT(C, movefrac),       OPT(C, movebadrandom),  OPT(C, disable_movebad),
        OPT(C, maxmove),       OPT(C, randominitialpoint), OPT(C, fbins),        OPT(C, writeout),
        OPT(C, writebad),      OPT(C, restart_from),     OPT(C, restart_to),     OPT(C, relax_steps),
        OPT(C, relax_step),    VORN_PACK_FIELD(C, write_crd, "writecrd", false), OPT(C, output)};
};

#undef OPT
#undef REQ
#undef VORN_PACK_FIELD

template <class R>
void read_record(R& out, JsonReader& r) {
    const auto& fields = RecordDesc<R>::fields;
    const std::string struct_name = "struct " + std::string(RecordDesc<R>::name);
    out = R{};
    const Next next = r.peek();
    if (next == Next::Object) {
        r.begin_object();
        std::vector<bool> seen(fields.size(), false);
        std::string key;
        while (r.next_key(key)) {
            std::size_t k = 0;
            while (k < fields.size() && fields[k].key != key && (fields[k].alias.empty() || fields[k].alias != key)) ++k;
            if (k == fields.size()) {
                r.skip_value();
                continue;
            }
            if (seen[k]) r.fail("duplicate field `" + std::string(fields[k].key) + "`");
            seen[k] = true;
            r.push(std::string(fields[k].key));
            fields[k].read(out, r);
            r.pop();
        }
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k].required && !seen[k]) r.fail("missing field `" + std::string(fields[k].key) + "`");
        }
        return;
    }
    if (next == Next::Array) {
        std::size_t needed = 0;
        for (std::size_t k = 0; k < fields.size(); ++k) {
            if (fields[k].required) needed = k + 1;
        }
        auto bad_length = [&](std::size_t n) {
            r.fail("invalid length " + std::to_string(n) + ", expected " + struct_name + " with " +
                   std::to_string(fields.size()) + " elements");
        };
        r.begin_array();
        std::size_t n = 0;
        while (n < fields.size() && r.next_element()) {
            r.push(n);
            fields[n].read(out, r);
            r.pop();
            ++n;
        }
        if (n == fields.size() && r.next_element()) bad_length(n + 1);
        if (n < needed) bad_length(n);
        return;
    }
    r.fail_invalid_type(struct_name);
}

void read_value(BoxSpec& out, JsonReader& r) { read_record(out, r); }
void read_value(AtomOverride& out, JsonReader& r) { read_record(out, r); }
void read_value(AtomConstraintSpec& out, JsonReader& r) { read_record(out, r); }
void read_value(StructureSpec& out, JsonReader& r) { read_record(out, r); }

template <class R>
void write_record(std::string& out, const R& r) {
    out += '{';
    bool first = true;
    for (const auto& field : RecordDesc<R>::fields) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += field.key;
        out += "\":";
        field.write(out, r);
    }
    out += '}';
}

void write_value(std::string& out, const BoxSpec& v) { write_record(out, v); }
void write_value(std::string& out, const AtomOverride& v) { write_record(out, v); }
void write_value(std::string& out, const AtomConstraintSpec& v) { write_record(out, v); }
void write_value(std::string& out, const StructureSpec& v) { write_record(out, v); }

// ---------------------------------------------------------------------------------------------
// Validation.

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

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
    PackConfig config;
    try {
        JsonReader reader(text);
        read_record(config, reader);
        reader.finish();
    } catch (const vorn_common::RecordReadError& e) {
        throw ConfigJsonError(e.what());
    }
    return config;
}

std::string pack_config_to_json(const PackConfig& config) {
    std::string out;
    out.reserve(1024);
    write_record(out, config);
    return out;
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
    const std::string shape = ascii_lower(box.shape);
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
    if (output) {
        try {
            output->validate();
        } catch (const vorn_structure::StructureError& e) {
            throw PackError::from(e);
        }
    }
    for (const auto& s : structures) validate_structure(s, *this);
}

PackConfig PackConfig::normalized() const {
    PackConfig c = *this;
    c.validate();
    c.box.shape = ascii_lower(c.box.shape);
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
