// Membrane, leaflet, lipid composition, exclusion zone, protein boundary and region records of the
// build request on the shared record layer. A region's shape is tagged by its "shape" key, which
// may stand anywhere among the shape's keys: the reader notes where each other value starts, and
// reads the values once the shape is known.

#include <algorithm>

#include "contract/request_fields.hpp"
#include "vorn_membrane/contract/request.hpp"

namespace vorn_membrane {

namespace vc = vorn_common;

namespace {
namespace vc = vorn_common;
using request_fields::F32,
      request_fields::Str,
      request_fields::TripleCodec,
      request_fields::dflt,
      request_fields::opt,
      request_fields::req;

using Pair = vc::FixedArrayCodec<F32, 2>;
using PairValue = std::array<float, 2>;

// One row per shape, used by the reader for both input forms and by the schema, so a changed key
// or count alters all of them together. The writer spells out its keys by itself and must be
// changed by hand.
struct ShapeFields {
    RegionShape shape;
    std::string_view variant;   // the struct variant's name in messages
    // The order matters: it is the order of the elements in the array form, and the mandatory
    // fields must stand first because required is a count from the front.
    std::vector<std::string_view> fields;
    std::size_t required;       // the leading fields that must be given
};

// Rows stand in the same order as kShapeNames, since read_shape_name finds a name's index there
// and uses it here. The table is built on the first call and lives until the program ends, which
// lets callers keep references and pointers to its rows.
const std::array<ShapeFields, 4>& shape_table() {
    static const std::array<ShapeFields, 4> t{{
        {RegionShape::Circle, "Circle", {"center_angstrom", "radius_angstrom"}, 2},
        {RegionShape::Ellipse, "Ellipse", {"center_angstrom", "radius_angstrom", "rotate_degrees"}, 2},
        {RegionShape::Rectangle, "Rectangle", {"center_angstrom", "size_angstrom", "rotate_degrees"}, 2},
        {RegionShape::Polygon, "Polygon", {"points_angstrom", "scale_xy", "rotate_degrees"}, 1},
    }};
    return t;
}

// The writer indexes this with the numeric value of RegionShape, so the enumerators must run from
// 0 to 3 in this order.
constexpr std::array<std::string_view, 4> kShapeNames{"circle", "ellipse", "rectangle", "polygon"};

// Two keys are joined by "or", as for a circle: center_angstrom or radius_angstrom. The shapes
// with three keys get "one of" and commas instead.
std::string expected_keys(const std::vector<std::string_view>& keys) {
    std::string out = keys.size() == 2 ? "" : "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += keys.size() == 2 ? " or " : ", ";
        out += '`';
        out += keys[i];
        out += '`';
    }
    return out;
}

// The match is exact, so "Circle" is refused although it is the variant's name in messages.
// Nothing is returned after the failure, which relies on fail not coming back.
const ShapeFields& read_shape_name(vc::JsonReader& r) {
    const std::string name = r.read_string("variant identifier");
    for (std::size_t i = 0; i < kShapeNames.size(); ++i)
        if (kShapeNames[i] == name) return shape_table()[i];
    r.fail("unknown variant `" + name + "`, expected one of `circle`, `ellipse`, `rectangle`, `polygon`");
}

Point point_of(const PairValue& p) { return {p[0], p[1]}; }

// Reads field `index` of the shape from the reader's next value into the geometry.
void read_shape_field(vc::JsonReader& r, const ShapeFields& s, std::size_t index, RegionGeometry& g) {
    const std::string_view key = s.fields[index];
    // Puts the key on the reader's path, so a fault inside the value is reported under that key.
    // The branches below have no early return, so the pop at the end always matches on success.
    r.push_key(key);
    // The key alone selects the target, except for radius_angstrom, which is a single number for a
    // circle and a pair for an ellipse.
    if (key == "center_angstrom") {
        g.center = point_of(Pair::read(r));
    } else if (key == "radius_angstrom" && s.shape == RegionShape::Circle) {
        // A circle fills the first radius and leaves the second as the geometry was constructed;
        // the writer reads back only the first.
        g.radius[0] = F32::read(r);
    } else if (key == "radius_angstrom") {
        const auto v = Pair::read(r);
        g.radius[0] = v[0];
        g.radius[1] = v[1];
    } else if (key == "size_angstrom") {
        const auto v = Pair::read(r);
        g.size[0] = v[0];
        g.size[1] = v[1];
    } else if (key == "rotate_degrees") {
        g.rotate_degrees = F32::read(r);
    } else if (key == "points_angstrom") {
        // The points replace what the geometry held, so the result depends on the text alone.
        g.points.clear();
        for (const auto& p : vc::ListCodec<Pair>::read(r)) g.points.push_back(point_of(p));
    } else if (key == "scale_xy") {
        // An explicit null is accepted and means no scale. The writer puts out null for a missing
        // scale, so its output can be read again.
        const auto v = vc::OptionalCodec<Pair>::read(r);
        g.scale_xy = v ? std::optional<Point>(point_of(*v)) : std::nullopt;
    }
    r.pop();
}

// Passes over one value the way the shape's fields will read it: numbers are not converted, so
// a number beyond the float range (1e309) is left to the field, which reads it as infinity for
// validation to refuse with the field's path, as every other number of the request.
void skip_shape_value(vc::JsonReader& r) {
    // Moves the reader past exactly one value and checks nothing about its type: an object given
    // for a radius passes here and is refused when the field itself is read.
    switch (r.peek()) {
        case vc::JsonReader::Next::Number:
            r.read_number_text("a number");
            return;
        case vc::JsonReader::Next::Array:
            // Goes through the elements one by one rather than skipping the array whole, so that
            // numbers nested in points_angstrom get the same treatment as a plain one.
            r.begin_array();
            while (r.next_element()) skip_shape_value(r);
            return;
        case vc::JsonReader::Next::Object: {
            r.begin_object();
            std::string key;
            while (r.next_key(key)) skip_shape_value(r);
            return;
        }
        default:
            r.skip_value();
    }
}

// Used where a codec is expected: the field helpers take the member's type from value_type, and
// the region record names this codec for its geometry.
struct RegionGeometryCodec {
    using value_type = RegionGeometry;

    // Accepts an object, or an array with the shape name first, such as ["circle", [0, 0], 5]. The
    // object is read in two passes because its shape may come last; the array needs one, since the
    // name is known before the fields.
    static RegionGeometry read(vc::JsonReader& r) {
        RegionGeometry g;
        const auto next = r.peek();
        if (next == vc::JsonReader::Next::Object) {
            r.begin_object();
            const ShapeFields* shape = nullptr;
            // Keeps each key with the position of its value, in text order and with repeats, so
            // that the second pass can still see a key given twice.
            std::vector<std::pair<std::string, std::size_t>> entries;
            std::string key;
            while (r.next_key(key)) {
                if (key == "shape") {
                    // The pointer is null until a shape has been read, so it also serves as the
                    // mark that finds a second one.
                    if (shape) r.fail_at_key("duplicate field `shape`");
                    r.push_key("shape");
                    shape = &read_shape_name(r);
                    r.pop();
                } else {
                    // The offset has to be taken before the value is skipped, as the second pass
                    // starts reading from it.
                    entries.emplace_back(key, r.offset());
                    skip_shape_value(r);
                }
            }
            // Must come before the pointer is used; until the shape is known, no other key can be
            // judged.
            if (!shape) r.fail("missing field `shape`");
            g.shape = shape->shape;
            // The position just after the closing brace, to which the reader returns once the
            // values have been read out of turn.
            const std::size_t end = r.offset();
            std::vector<bool> seen(shape->fields.size(), false);
            // For {"radius_angstrom": 5, "shape": "circle", "center_angstrom": [0, 0]} this visits
            // the radius as index 1 and the center as index 0, jumping back to each stored
            // position.
            for (const auto& [k, at] : entries) {
                // Looks at this shape's keys alone, so rotate_degrees is an unknown field for a
                // circle though other shapes have it.
                const auto it = std::find(shape->fields.begin(), shape->fields.end(), k);
                if (it == shape->fields.end())
                    r.fail("unknown field `" + k + "`, expected " + expected_keys(shape->fields));
                const auto index = static_cast<std::size_t>(it - shape->fields.begin());
                if (seen[index]) r.fail("duplicate field `" + k + "`");
                seen[index] = true;
                r.seek(at);
                read_shape_field(r, *shape, index, g);
            }
            // Without this the reader would stand after the last value it replayed, inside the
            // object, and the rest of the document would be read from the wrong place.
            r.seek(end);
            // Checks the leading fields only. A polygon needs just points_angstrom; an absent
            // scale or rotation keeps the value of the constructed geometry.
            for (std::size_t i = 0; i < shape->required; ++i)
                if (!seen[i]) r.fail("missing field `" + std::string(shape->fields[i]) + "`");
            return g;
        }
        if (next == vc::JsonReader::Next::Array) {
            r.begin_array();
            // An empty array gets the same message as an object without a shape.
            if (!r.next_element()) r.fail("missing field `shape`");
            r.push(0);
            const ShapeFields& shape = read_shape_name(r);
            r.pop();
            g.shape = shape.shape;
            // The counts leave out the shape name, both the number given and the number expected.
            const auto invalid_length = [&](std::size_t n) {
                r.fail("invalid length " + std::to_string(n) + ", expected struct variant RegionGeometry::" +
                       std::string(shape.variant) + " with " + std::to_string(shape.fields.size()) + " elements");
            };
            std::size_t given = 0;
            // Tells whether the end of the array has been consumed. If the fields run out first,
            // the closing bracket is still ahead and must be read below.
            bool closed = false;
            for (; given < shape.fields.size(); ++given) {
                if (!r.next_element()) {
                    closed = true;
                    break;
                }
                // Element 0 is the shape name, so field 0 sits at index 1 of the array.
                r.push(given + 1);
                read_shape_field(r, shape, given, g);
                r.pop();
            }
            if (closed) {
                // Trailing optional fields may be dropped: ["ellipse", [0, 0], [3, 2]] gives 2 and
                // passes, while ["circle", [0, 0]] gives 1 where 2 are required and fails.
                if (given < shape.required) invalid_length(given);
                return g;
            }
            // Runs to the end of the array even when there is too much, so the message can state
            // the full count: ["circle", [0, 0], 5, 1, 2] is reported as length 4. With nothing
            // extra, the loop simply consumes the closing bracket.
            std::size_t total = given;
            while (r.next_element()) {
                r.skip_value();
                ++total;
            }
            if (total > given) invalid_length(total);
            return g;
        }
        r.fail_invalid_type("internally tagged enum RegionGeometry");
    }

    // Builds the whole value with write first, so both ways of writing share one definition of
    // each shape's keys.
    template <class W>
    static void emit(W& w, const RegionGeometry& g) {
        w.value(write(g));
    }

    // One closed object schema per shape, in the order circle, ellipse, rectangle, polygon.
    static vc::OrderedJson schema(vc::SchemaGenerator& g) {
        return g.reference("RegionGeometry", [](vc::SchemaGenerator& gen) {
            vc::OrderedJson alternatives = vc::OrderedJson::array();
            for (std::size_t i = 0; i < shape_table().size(); ++i) {
                const ShapeFields& s = shape_table()[i];
                vc::OrderedJson props = vc::OrderedJson::object();
                std::vector<std::string> required{"shape"};
                props["shape"] = {{"type", "string"}, {"enum", {std::string(kShapeNames[i])}}};
                for (std::size_t f = 0; f < s.fields.size(); ++f) {
                    const std::string key(s.fields[f]);
                    // Makes the same distinctions by key and shape as read_shape_field, so the two
                    // must change together. The comma in the branches below joins the schema and
                    // its default into one statement, which keeps the chain of else branches
                    // intact.
                    if (key == "radius_angstrom" && s.shape == RegionShape::Circle) props[key] = F32::schema(gen);
                    else if (key == "rotate_degrees") props[key] = F32::schema(gen), props[key]["default"] = 0.0;
                    else if (key == "points_angstrom") props[key] = vc::ListCodec<Pair>::schema(gen);
                    else if (key == "scale_xy") props[key] = vc::OptionalCodec<Pair>::schema(gen), props[key]["default"] = nullptr;
                    else props[key] = Pair::schema(gen);
                    if (f < s.required) required.push_back(key);
                }
                // Gives an alphabetical list whatever the table's order; for a circle that is
                // center_angstrom, radius_angstrom, shape.
                std::sort(required.begin(), required.end());
                // Forbidding other properties matches the reader, which refuses unknown keys. The
                // array form that the reader also accepts is not described by the schema.
                alternatives.push_back({{"type", "object"}, {"properties", std::move(props)}, {"required", required},
                                        {"additionalProperties", false}});
            }
            return vc::OrderedJson{{"oneOf", std::move(alternatives)}};
        });
    }

    // Writes the keys that belong to the shape and no others, as the reader would refuse a foreign
    // key. Optional fields are written even when they hold their defaults.
    static vc::OrderedJson write(const RegionGeometry& g) {
        const auto num = [](float v) { return F32::write(v); };
        const auto pair = [&](float a, float b) { return vc::OrderedJson::array({num(a), num(b)}); };
        // The ordered type keeps insertion order, so shape comes first in the result.
        vc::OrderedJson o = vc::OrderedJson::object();
        o["shape"] = std::string(kShapeNames[static_cast<std::size_t>(g.shape)]);
        switch (g.shape) {
            case RegionShape::Circle:
                o["center_angstrom"] = pair(g.center.x, g.center.y);
                o["radius_angstrom"] = num(g.radius[0]);
                break;
            case RegionShape::Ellipse:
                o["center_angstrom"] = pair(g.center.x, g.center.y);
                o["radius_angstrom"] = pair(g.radius[0], g.radius[1]);
                o["rotate_degrees"] = num(g.rotate_degrees);
                break;
            case RegionShape::Rectangle:
                o["center_angstrom"] = pair(g.center.x, g.center.y);
                o["size_angstrom"] = pair(g.size[0], g.size[1]);
                o["rotate_degrees"] = num(g.rotate_degrees);
                break;
            case RegionShape::Polygon: {
                vc::OrderedJson pts = vc::OrderedJson::array();
                for (const auto& p : g.points) pts.push_back(pair(p.x, p.y));
                o["points_angstrom"] = std::move(pts);
                o["scale_xy"] = g.scale_xy ? pair(g.scale_xy->x, g.scale_xy->y) : vc::OrderedJson(nullptr);
                o["rotate_degrees"] = num(g.rotate_degrees);
                break;
            }
        }
        return o;
    }
};

}  // namespace

// The beads of inserted components in request_document.cpp are read through this description as
// well, so a change here affects proteins and solutes along with lipids.
VORN_RECORD_DESCRIPTION(vc::request_record, BuildBeadTemplate, req<Str>("name", &R::name),
                        dflt<TripleCodec>("offset_angstrom", &R::offset_angstrom), dflt<F32>("charge_e", &R::charge_e))
VORN_RECORD_DESCRIPTION(vc::request_record, LipidComponent, req<Str>("lipid", &R::lipid), opt<vc::UsizeCodec>("count", &R::count),
                        opt<F32>("fraction", &R::fraction), opt<F32>("charge_e", &R::charge_e),
                        opt<F32>("radius_angstrom", &R::radius_angstrom),
                        dflt<vc::ListCodec<vc::JsonCodec<BuildBeadTemplate>>>("beads", &R::beads))
VORN_RECORD_DESCRIPTION(vc::request_record, ExclusionZone, opt<Str>("name", &R::name), req<Pair>("center_angstrom", &R::center_angstrom),
                        req<F32>("radius_angstrom", &R::radius_angstrom))
VORN_RECORD_DESCRIPTION(vc::request_record, LeafletRegion, opt<Str>("name", &R::name), req<Str>("role", &R::role),
                        req<RegionGeometryCodec>("geometry", &R::geometry))
VORN_RECORD_DESCRIPTION(vc::request_record, LeafletRequest, req<Str>("name", &R::name), req<Str>("side", &R::side),
                        opt<F32>("apl_angstrom2", &R::apl_angstrom2),
                        dflt<vc::ListCodec<vc::JsonCodec<ExclusionZone>>>("exclusions", &R::exclusions),
                        dflt<vc::ListCodec<vc::JsonCodec<LeafletRegion>>>("regions", &R::regions),
                        req<vc::ListCodec<vc::JsonCodec<LipidComponent>>>("composition", &R::composition))
VORN_RECORD_DESCRIPTION(vc::request_record, ProteinBoundaryRequest, dflt<Str>("mode", &R::mode), dflt<Str>("geometry", &R::geometry),
                        dflt<Str>("radius_strategy", &R::radius_strategy), opt<F32>("radius_quantile", &R::radius_quantile),
                        opt<Str>("protein", &R::protein), opt<Pair>("center_angstrom", &R::center_angstrom),
                        opt<F32>("radius_angstrom", &R::radius_angstrom),
                        opt<F32>("alpha_radius_angstrom", &R::alpha_radius_angstrom),
                        dflt<F32>("buffer_angstrom", &R::buffer_angstrom),
                        dflt<F32>("bead_exclusion_radius_angstrom", &R::bead_exclusion_radius_angstrom))
VORN_RECORD_DESCRIPTION(vc::request_record, MembraneRequest, req<Str>("name", &R::name),
                        opt<Pair>("center_xy_angstrom", &R::center_xy_angstrom),
                        opt<Pair>("size_xy_angstrom", &R::size_xy_angstrom), dflt<F32>("center_z_angstrom", &R::center_z_angstrom),
                        dflt<vc::JsonCodec<bool>>("solvate_voids", &R::solvate_voids),
                        dflt<F32>("solvent_exclusion_half_thickness_angstrom", &R::solvent_exclusion_half_thickness_angstrom),
                        opt<vc::JsonCodec<ProteinBoundaryRequest>>("protein_boundary", &R::protein_boundary),
                        req<vc::ListCodec<vc::JsonCodec<LeafletRequest>>>("leaflets", &R::leaflets))

std::string default_protein_boundary_radius_strategy() { return "outer"; }

// A membrane needs a name and leaflets; its other keys are optional or have defaults.
MembraneRequest read_membrane_request(std::string_view text) { return vc::read_json_document<MembraneRequest>(text); }
nlohmann::json write_membrane_request(const MembraneRequest& membrane) { return vc::write_generic(membrane); }
// The codec is named explicitly because a geometry is read by hand-written code and has no record
// description to be found by its type.
RegionGeometry read_region_geometry(std::string_view text) {
    return vc::read_json_document<RegionGeometry, RegionGeometryCodec>(text);
}
// The conversion to the generic type sorts the keys, so a circle comes out with shape last. The
// reader accepts the shape in any position, so the text can still be read back.
nlohmann::json write_region_geometry(const RegionGeometry& geometry) {
    return vc::to_generic_json(RegionGeometryCodec::write(geometry));
}

}  // namespace vorn_membrane
