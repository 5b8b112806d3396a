/*
 * Reads, writes, validates and tests geometric constraints. One field table per shape drives both
 * directions of the JSON conversion, so input and output agree on names and counts. Both reading
 * functions reduce their input to a list of borrowed keys and value pointers for read_constraint,
 * which takes the mode, then the shape name, then that shape's fields. Reading does not call
 * validate, so a constraint can parse and still be refused there. contains judges one point
 * against a shape, and satisfies_constraints applies it, or a side test, to a set of points.
 */
#include "quor_core/constraints.hpp"

#include <charconv>
#include <cmath>

#include "quor_core/math.hpp"
#include <limits>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_core/error.hpp"

namespace quor_core {

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Field descriptions: each shape's JSON name and its fields in declared order, each field a run
// of 1, 2 or 3 floats. Reading and writing are both driven by these tables.

template <class S>
struct FieldDesc {
    std::string_view key;
    // Must equal the number of consecutive floats behind slot, since that many are read or written
    // through the pointer with no further check. A count of 1 also means a bare number in the JSON
    // instead of an array.
    int count;
    // Takes a mutable shape because reading stores through the pointer. The lambdas in the tables
    // capture nothing, so they convert to a plain function pointer and the tables can be
    // constexpr.
    float* (*slot)(S&);
};

// Has no general definition, so a shape added to ShapeSpec without a table of its own fails to
// compile.
template <class S>
struct ShapeDesc;

template <>
struct ShapeDesc<shape::Box> {
    static constexpr std::string_view name = "box";
    // This is the order in which fields are written and in which a missing one is reported; input
    // may list them in any order.
    static constexpr std::array<FieldDesc<shape::Box>, 2> fields{{
        {"min", 3, [](shape::Box& s) { return s.min.data(); }},
        {"max", 3, [](shape::Box& s) { return s.max.data(); }},
    }};
};
template <>
struct ShapeDesc<shape::Cube> {
    static constexpr std::string_view name = "cube";
    static constexpr std::array<FieldDesc<shape::Cube>, 2> fields{{
        {"center", 3, [](shape::Cube& s) { return s.center.data(); }},
        {"side", 1, [](shape::Cube& s) { return &s.side; }},
    }};
};
template <>
struct ShapeDesc<shape::Sphere> {
    static constexpr std::string_view name = "sphere";
    static constexpr std::array<FieldDesc<shape::Sphere>, 2> fields{{
        {"center", 3, [](shape::Sphere& s) { return s.center.data(); }},
        {"radius", 1, [](shape::Sphere& s) { return &s.radius; }},
    }};
};
template <>
struct ShapeDesc<shape::Ellipsoid> {
    static constexpr std::string_view name = "ellipsoid";
    static constexpr std::array<FieldDesc<shape::Ellipsoid>, 2> fields{{
        {"center", 3, [](shape::Ellipsoid& s) { return s.center.data(); }},
        {"radii", 3, [](shape::Ellipsoid& s) { return s.radii.data(); }},
    }};
};
template <>
struct ShapeDesc<shape::Cylinder> {
    static constexpr std::string_view name = "cylinder";
    static constexpr std::array<FieldDesc<shape::Cylinder>, 4> fields{{
        {"base", 3, [](shape::Cylinder& s) { return s.base.data(); }},
        {"axis", 3, [](shape::Cylinder& s) { return s.axis.data(); }},
        {"radius", 1, [](shape::Cylinder& s) { return &s.radius; }},
        {"height", 1, [](shape::Cylinder& s) { return &s.height; }},
    }};
};
template <>
struct ShapeDesc<shape::Plane> {
    static constexpr std::string_view name = "plane";
    static constexpr std::array<FieldDesc<shape::Plane>, 2> fields{{
        {"point", 3, [](shape::Plane& s) { return s.point.data(); }},
        {"normal", 3, [](shape::Plane& s) { return s.normal.data(); }},
    }};
};
template <>
struct ShapeDesc<shape::XyGauss> {
    static constexpr std::string_view name = "xygauss";
    static constexpr std::array<FieldDesc<shape::XyGauss>, 4> fields{{
        {"center", 2, [](shape::XyGauss& s) { return s.center.data(); }},
        {"sigma", 2, [](shape::XyGauss& s) { return s.sigma.data(); }},
        {"z0", 1, [](shape::XyGauss& s) { return &s.z0; }},
        {"amplitude", 1, [](shape::XyGauss& s) { return &s.amplitude; }},
    }};
};

// Indexed by the enum's numeric value and cast back from an index, so the order must follow
// ConstraintMode.
constexpr std::array<std::string_view, 5> kModeNames{"inside", "outside", "above", "below", "over"};
// Must follow the order of the alternatives in ShapeSpec, because shape_name looks names up by the
// variant's index and read_shape_tag returns a position in this array as that index.
constexpr std::array<std::string_view, 7> kShapeNames{
    ShapeDesc<shape::Box>::name,      ShapeDesc<shape::Cube>::name,  ShapeDesc<shape::Sphere>::name,
    ShapeDesc<shape::Ellipsoid>::name, ShapeDesc<shape::Cylinder>::name, ShapeDesc<shape::Plane>::name,
    ShapeDesc<shape::XyGauss>::name};

// ---------------------------------------------------------------------------------------------
// Number text: the shortest decimal that reads back to the same value, always with a fraction or
// an exponent ("2.0", "0.001", "1e+20", "1.5e-7"). Positional form is used while the decimal
// point lies within `max_int_digits` digits left of the first digit and fewer than `max_zeros`
// zeros right of it.

template <class F>
void append_shortest(std::string& out, F value, int max_int_digits, int max_zeros) {
    char buf[64];
    // Scientific form without a precision gives the fewest digits that read back exactly. A finite
    // value then has an 'e' in its text, which the splitting below relies on, so callers must keep
    // infinities and NaN away.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    if (!text.empty() && text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const std::size_t epos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    std::string_view etext = text.substr(epos + 1);
    // from_chars accepts a minus sign but not a plus.
    if (!etext.empty() && etext.front() == '+') etext.remove_prefix(1);
    std::from_chars(etext.data(), etext.data() + etext.size(), exp10);
    const int n = static_cast<int>(digits.size());
    // For 0.001 the digits are "1", exp10 is -3 and kk is -2, so two zeros follow the point. For
    // 12.5 the digits are "125" and kk is 2.
    const int kk = exp10 + 1;  // position of the decimal point relative to the first digit
    // A whole number: 1200 has digits "12" and kk 4, so two zeros are added and the text is
    // "1200.0". Zero has kk 1 and comes out as "0.0".
    if (kk >= n && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - n), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk <= 0 && kk > -max_zeros) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Too large or too small for positional form. With max_zeros 6, 1.5e-7 has kk -6, fails
        // the test above and keeps its exponent.
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += kk - 1 < 0 ? '-' : '+';
        out += std::to_string(std::abs(kk - 1));
    }
}


// Finite values only. The limits differ from those in append_json_f32, so 1e-6 appears as "1e-6"
// in messages but as "0.000001" in written constraints.
std::string f64_text(double v) {
    std::string s;
    append_shortest(s, v, 16, 5);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Reading.

[[noreturn]] void fail(std::string message) { throw JsonReadError(message); }

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// How a value met where something else was expected is described in messages.
std::string found(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float: {
            const double d = v.get<double>();
            return "floating point `" + (std::isfinite(d) ? f64_text(d) : std::string("null")) + "`";
        }
        case json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
    fail("invalid type: " + found(v) + ", expected " + std::string(expected));
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    std::string s = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) s += ", ";
        s += '`';
        s += names[i];
        s += '`';
    }
    return s;
}

float read_f32(const json& v) {
    switch (v.type()) {
        // Integers beyond a float's 24 significant bits are rounded without an error: 16777217
        // becomes 16777216.
        case json::value_t::number_integer: return static_cast<float>(v.get<std::int64_t>());
        case json::value_t::number_unsigned: return static_cast<float>(v.get<std::uint64_t>());
        case json::value_t::number_float: {
            // Beyond the float's range the value would become infinite, which no document holds.
            const double d = v.get<double>();
            if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
                fail("invalid value: " + found(v) + ", expected f32");
            return static_cast<float>(d);
        }
        default: invalid_type(v, "f32");
    }
}

void read_floats(const json& v, int count, float* dest) {
    if (count == 1) {
        *dest = read_f32(v);
        return;
    }
    const std::string expected = "an array of length " + std::to_string(count);
    if (!v.is_array()) invalid_type(v, expected);
    const std::size_t n = v.size();
    // Elements are read before an excess is noticed, so a wrong type among the first count
    // elements is reported ahead of a wrong length. [1, 2] for a count of 3 fills two floats and
    // then fails with "invalid length 2".
    for (int i = 0; i < count; ++i) {
        if (static_cast<std::size_t>(i) >= n) fail("invalid length " + std::to_string(n) + ", expected " + expected);
        dest[i] = read_f32(v[static_cast<std::size_t>(i)]);
    }
    if (n > static_cast<std::size_t>(count)) {
        fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
}

// Accepts the bare name, or an object with the name as its single key and null as its value, as in
// {"inside": null}. The name is checked first, so an unknown one is reported even if the value is
// wrong too.
ConstraintMode read_mode(const json& v) {
    auto by_name = [](const std::string& name) {
        for (std::size_t i = 0; i < kModeNames.size(); ++i) {
            if (kModeNames[i] == name) return static_cast<ConstraintMode>(i);
        }
        fail("unknown variant `" + name + "`, expected " + one_of(kModeNames));
    };
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object() && v.size() == 1) {
        const ConstraintMode mode = by_name(v.begin().key());
        if (!v.begin().value().is_null()) invalid_type(v.begin().value(), "unit");
        return mode;
    }
    fail("expected value");
}

// A shape may be given by name or by its position in kShapeNames, so 2 means sphere.
std::size_t read_shape_tag(const json& v) {
    if (v.is_string()) {
        const std::string& name = v.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kShapeNames.size(); ++i) {
            if (kShapeNames[i] == name) return i;
        }
        fail("unknown variant `" + name + "`, expected " + one_of(kShapeNames));
    }
    // nlohmann's parser stores non-negative integers as unsigned, but a value built in memory may
    // be signed. Negative ones fall through to the type error.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto index = v.get<std::uint64_t>();
        if (index >= kShapeNames.size()) {
            // The 7 in the message is written out and has to change along with the list of shapes.
            fail("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < 7");
        }
        return static_cast<std::size_t>(index);
    }
    invalid_type(v, "variant identifier");
}

using Members = std::vector<std::pair<std::string_view, const json*>>;

// Each field in the table has to appear exactly once. Keys the table does not know are skipped
// without an error, so a misspelled field name shows up as a missing field.
template <class S>
ShapeSpec read_shape_fields(const Members& members) {
    constexpr auto& fields = ShapeDesc<S>::fields;
    S shape{};
    std::array<bool, fields.size()> seen{};
    for (const auto& [key, value] : members) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].key != key) continue;
            if (seen[f]) fail("duplicate field `" + std::string(key) + "`");
            seen[f] = true;
            read_floats(*value, fields[f].count, fields[f].slot(shape));
        }
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (!seen[f]) fail("missing field `" + std::string(fields[f].key) + "`");
    }
    return shape;
}

// Turns the runtime index into a type by trying the alternatives in turn: index 2 passes I = 0 and
// 1 and reads a Sphere at I = 2. The last branch ends the recursion and needs no return value,
// because fail does not return.
template <std::size_t I = 0>
ShapeSpec read_shape_variant(std::size_t index, const Members& members) {
    if constexpr (I < std::variant_size_v<ShapeSpec>) {
        if (index == I) return read_shape_fields<std::variant_alternative_t<I, ShapeSpec>>(members);
        return read_shape_variant<I + 1>(index, members);
    } else {
        fail("unreachable shape index");
    }
}

// The members of the constraint object in document order, repeated keys included. "mode" is read
// on its own; the rest go to the shape, whose tag is found first and whose fields are read after.
ConstraintSpec read_constraint(const Members& members) {
    std::optional<ConstraintMode> mode;
    Members rest;
    // mode is read as soon as it is met, so its errors come before those of the shape wherever it
    // stands in the document.
    for (const auto& m : members) {
        if (m.first == "mode") {
            if (mode) fail("duplicate field `mode`");
            mode = read_mode(*m.second);
        } else {
            rest.push_back(m);
        }
    }
    if (!mode) fail("missing field `mode`");

    std::optional<std::size_t> tag;
    // The shape's fields sit at the same level as its name and may come before it, so they are set
    // aside until the tag is known. An example is
    // {"mode":"inside","shape":"sphere","center":[0,0,0],"radius":5}.
    Members fields;
    for (const auto& m : rest) {
        if (m.first == "shape") {
            if (tag) fail("duplicate field `shape`");
            tag = read_shape_tag(*m.second);
        } else {
            fields.push_back(m);
        }
    }
    if (!tag) fail("missing field `shape`");
    return ConstraintSpec{*mode, read_shape_variant(*tag, fields)};
}

}  // namespace

// -------------------------------------------------------------------------------------------------

void append_json_f32(std::string& out, float v) {
    // JSON has no infinity or NaN. The null written instead is refused by read_f32, so such a
    // constraint does not read back.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Allows 13 digits before the point: 1e12 gives "1000000000000.0", while 1e13 gives "1e+13".
    append_shortest(out, v, 13, 6);
}

std::string_view constraint_mode_name(ConstraintMode mode) noexcept {
    return kModeNames[static_cast<std::size_t>(mode)];
}

std::string_view shape_name(const ShapeSpec& shape) noexcept { return kShapeNames[shape.index()]; }

ConstraintSpec constraint_from_json(const json& value) {
    if (!value.is_object()) invalid_type(value, "struct ConstraintSpec");
    // The keys and pointers refer into value, which outlives this call. An object already built
    // holds each key once, so the duplicate checks in read_constraint matter for the text version.
    Members members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    return read_constraint(members);
}

ConstraintSpec constraint_from_json_text(std::string_view text) {
    // Collect the top-level object's members as they come, so that a repeated key is seen.
    std::vector<std::pair<std::string, json>> captured;
    bool top_is_object = false;
    // Keys and finished values of the top-level object arrive at depth 1. Deeper ones are skipped,
    // since the closing event of the array or object around them delivers it whole.
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
        // Elements of a top-level array also arrive at depth 1 but with no key before them, and
        // captured.back() on an empty vector would be undefined. Returning true keeps the value in
        // doc, whose type is checked after parsing.
        if (depth != 1 || !top_is_object) return true;
        switch (event) {
            // A null placeholder goes in with the key, and the next value event at this depth
            // replaces it. A repeated key gets a second entry here, whereas doc keeps just one.
            case json::parse_event_t::key: captured.emplace_back(parsed.get<std::string>(), json()); break;
            case json::parse_event_t::value:
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end: captured.back().second = parsed; break;
            default: break;
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), callback);
    } catch (const json::parse_error& e) {
        fail(e.what());
    }
    if (!doc.is_object()) invalid_type(doc, "struct ConstraintSpec");
    // Built only after parsing, because growing captured could move its elements and leave these
    // views and pointers dangling.
    Members members;
    members.reserve(captured.size());
    for (const auto& [key, value] : captured) members.emplace_back(key, &value);
    return read_constraint(members);
}

// Appends compact JSON to out without clearing it. The names need no escaping because they come
// from the constant tables.
void append_constraint_json(std::string& out, const ConstraintSpec& constraint) {
    out += "{\"mode\":\"";
    out += constraint_mode_name(constraint.mode);
    out += "\",\"shape\":\"";
    out += shape_name(constraint.shape);
    out += '"';
    std::visit(
        [&out](auto shape) {
            // shape is a copy, since slot needs a mutable object and the constraint is const.
            for (const auto& field : ShapeDesc<decltype(shape)>::fields) {
                out += ",\"";
                out += field.key;
                out += "\":";
                const float* v = field.slot(shape);
                // Must match read_floats, which expects a bare number for a count of 1 and an
                // array otherwise.
                if (field.count == 1) {
                    append_json_f32(out, *v);
                    continue;
                }
                out += '[';
                for (int i = 0; i < field.count; ++i) {
                    if (i) out += ',';
                    append_json_f32(out, v[i]);
                }
                out += ']';
            }
        },
        constraint.shape);
    out += '}';
}

std::string constraint_to_json(const ConstraintSpec& constraint) {
    std::string out;
    append_constraint_json(out, constraint);
    return out;
}

// -------------------------------------------------------------------------------------------------
// Validation and geometric tests.

namespace {

// Positive on the side the normal points to. The value is scaled by the normal's length, so the
// 1e-6 tolerances applied to it are true distances only for a unit normal.
inline float plane_side(const shape::Plane& pl, const Row3& p) {
    return (p[0] - pl.point[0]) * pl.normal[0] + (p[1] - pl.point[1]) * pl.normal[1] +
           (p[2] - pl.point[2]) * pl.normal[2];
}

inline bool is_above_mode(ConstraintMode m) { return m == ConstraintMode::Above || m == ConstraintMode::Over; }

}  // namespace

void ConstraintSpec::validate() const {
    const bool side_shape =
        std::holds_alternative<shape::Plane>(shape) || std::holds_alternative<shape::XyGauss>(shape);
    // Only planes and xygauss surfaces have an upper and a lower side; inside and outside are
    // accepted for every shape.
    if ((is_above_mode(mode) || mode == ConstraintMode::Below) && !side_shape) {
        throw TrajError::invalid("above/below/over constraints require plane or xygauss shape");
    }
    // Comparisons are written so that a NaN fails every "must be > 0" test.
    std::visit(
        [](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, shape::Box>) {
                for (int k = 0; k < 3; ++k) {
                    if (!(s.max[k] > s.min[k])) throw TrajError::invalid("box constraint requires max > min");
                }
            } else if constexpr (std::is_same_v<S, shape::Cube>) {
                if (!(s.side > 0.0f)) throw TrajError::invalid("cube constraint side must be > 0");
            } else if constexpr (std::is_same_v<S, shape::Sphere>) {
                if (!(s.radius > 0.0f)) throw TrajError::invalid("sphere constraint radius must be > 0");
            } else if constexpr (std::is_same_v<S, shape::Ellipsoid>) {
                for (float r : s.radii) {
                    if (!(r > 0.0f)) throw TrajError::invalid("ellipsoid constraint radii must be > 0");
                }
            } else if constexpr (std::is_same_v<S, shape::Cylinder>) {
                if (!(s.radius > 0.0f) || !(s.height > 0.0f)) {
                    throw TrajError::invalid("cylinder constraint radius/height must be > 0");
                }
                // The same limit as in contains and cylinder_term, which go on to divide by this
                // length.
                if (norm(s.axis) <= 1e-6f) throw TrajError::invalid("cylinder constraint axis must be non-zero");
            } else if constexpr (std::is_same_v<S, shape::Plane>) {
                if (norm(s.normal) <= 1e-6f) throw TrajError::invalid("plane constraint normal must be non-zero");
            } else {
                if (!(s.sigma[0] > 0.0f) || !(s.sigma[1] > 0.0f)) {
                    throw TrajError::invalid("xygauss constraint sigma values must be > 0");
                }
                // A negative amplitude is allowed and makes a dip instead of a bump.
                if (s.amplitude == 0.0f) throw TrajError::invalid("xygauss constraint amplitude must be non-zero");
            }
        },
        shape);
}

float xygauss_height(const shape::XyGauss& g, float x, float y) noexcept {
    const float dx = x - g.center[0];
    const float dy = y - g.center[1];
    // The exponent of a two-dimensional Gaussian, with 2 * sigma * sigma as each divisor. With
    // sigma 2, dx 2 and dy 0, e is -4 / 8 = -0.5, so amplitude 10 adds about 6.07 to z0.
    const float e = -(dx * dx) / ((g.sigma[0] + g.sigma[0]) * g.sigma[0]) -
                    (dy * dy) / ((g.sigma[1] + g.sigma[1]) * g.sigma[1]);
    // exp(-50) is about 2e-22, so far from the centre the surface is taken as flat and the exp
    // call is saved.
    if (e <= -50.0f) return g.z0;
    return g.z0 + g.amplitude * std::exp(e);
}

// Points on the surface count as contained, so outside mode needs a point strictly beyond it.
bool contains(const ConstraintSpec& constraint, const Row3& p) noexcept {
    return std::visit(
        [&p](const auto& s) -> bool {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, shape::Box>) {
                for (int k = 0; k < 3; ++k) {
                    if (!(s.min[k] <= p[k] && p[k] <= s.max[k])) return false;
                }
                return true;
            } else if constexpr (std::is_same_v<S, shape::Cube>) {
                const float h = s.side * 0.5f;
                for (int k = 0; k < 3; ++k) {
                    if (!(s.center[k] - h <= p[k] && p[k] <= s.center[k] + h)) return false;
                }
                return true;
            } else if constexpr (std::is_same_v<S, shape::Sphere>) {
                const Row3 d{p[0] - s.center[0], p[1] - s.center[1], p[2] - s.center[2]};
                return s.radius * s.radius >= d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            } else if constexpr (std::is_same_v<S, shape::Ellipsoid>) {
                float sum = 0.0f;
                for (int k = 0; k < 3; ++k) {
                    const float e = (p[k] - s.center[k]) / s.radii[k];
                    sum += e * e;
                }
                return sum <= 1.0f;
            } else if constexpr (std::is_same_v<S, shape::Cylinder>) {
                const float n = norm(s.axis);
                // A cylinder without a usable axis contains nothing, so outside holds for every
                // point.
                if (n <= 1e-6f) return false;
                const float inv = 1.0f / n;
                const Row3 u{s.axis[0] * inv, s.axis[1] * inv, s.axis[2] * inv};
                const Row3 v{p[0] - s.base[0], p[1] - s.base[1], p[2] - s.base[2]};
                // t is the height along the axis; r is what remains of v at right angles to it,
                // and its squared length is compared with the squared radius to avoid a square
                // root.
                const float t = v[0] * u[0] + v[1] * u[1] + v[2] * u[2];
                if (t < 0.0f || t > s.height) return false;
                const Row3 r{v[0] - t * u[0], v[1] - t * u[1], v[2] - t * u[2]};
                return s.radius * s.radius >= r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
            } else if constexpr (std::is_same_v<S, shape::Plane>) {
                // A point that rounding has put just under the plane still counts as lying on it.
                return plane_side(s, p) >= -1e-6f;
            } else {
                return p[2] >= xygauss_height(s, p[0], p[1]);
            }
        },
        constraint.shape);
}

bool satisfies_constraints(std::span<const Row3> points, std::span<const ConstraintSpec> constraints,
                           const std::optional<PbcBox>& pbc) {
    if (points.empty() || constraints.empty()) return true;
    // Declared outside the block because points is later made to refer to it, and it must live
    // until the loops are done.
    std::vector<Row3> wrapped;
    if (pbc) {
        wrapped.resize(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                // fmod keeps the sign of its first argument. With min 0 and length 10, -3 gives -3
                // and is lifted to 7, while 23 gives 3.
                float w = std::fmod(points[i][k] - pbc->min[k], pbc->length[k]);
                if (w < 0.0f) w += std::fabs(pbc->length[k]);
                wrapped[i][k] = pbc->min[k] + w;
            }
        }
        points = wrapped;
    }
    for (const ConstraintSpec& c : constraints) {
        switch (c.mode) {
            case ConstraintMode::Inside:
                for (const Row3& p : points) {
                    if (!contains(c, p)) return false;
                }
                break;
            case ConstraintMode::Outside:
                for (const Row3& p : points) {
                    if (contains(c, p)) return false;
                }
                break;
            case ConstraintMode::Above:
            case ConstraintMode::Over:
            case ConstraintMode::Below: {
                const bool above = c.mode != ConstraintMode::Below;
                if (const auto* pl = std::get_if<shape::Plane>(&c.shape)) {
                    for (const Row3& p : points) {
                        const float d = plane_side(*pl, p);
                        // The tolerance applies to both sides, so a point on the plane passes as
                        // above and as below. The negated comparisons make a NaN fail.
                        if (above ? !(d >= -1e-6f) : !(d <= 1e-6f)) return false;
                    }
                } else if (const auto* g = std::get_if<shape::XyGauss>(&c.shape)) {
                    for (const Row3& p : points) {
                        const float s = xygauss_height(*g, p[0], p[1]);
                        // No tolerance here, but a point exactly at the surface height passes both
                        // ways.
                        if (above ? !(p[2] >= s) : !(p[2] <= s)) return false;
                    }
                } else {
                    // validate refuses this pairing of mode and shape; in a constraint that was
                    // not validated, no point can satisfy it.
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace quor_core
