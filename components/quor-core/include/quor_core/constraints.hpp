#pragma once
// Packing constraints: where the atoms of a packed molecule may lie (inside or outside a closed
// shape, on one side of a plane or of a Gaussian height surface), their JSON form, validation, the
// point test and the whole-molecule test. Coordinates and lengths are f32 ångström.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "quor_core/frame.hpp"
#include "quor_core/pbc.hpp"

namespace quor_core {

// Over behaves exactly like Above everywhere.
enum class ConstraintMode : std::uint8_t { Inside = 0, Outside, Above, Below, Over };

namespace shape {

struct Box {
    Row3 min{};
    Row3 max{};
    bool operator==(const Box&) const = default;
};
// Axis-aligned cube of edge `side` centred on `center`.
struct Cube {
    Row3 center{};
    float side = 0.0f;
    bool operator==(const Cube&) const = default;
};
struct Sphere {
    Row3 center{};
    float radius = 0.0f;
    bool operator==(const Sphere&) const = default;
};
// Axis-aligned ellipsoid with semi-axes `radii`.
struct Ellipsoid {
    Row3 center{};
    Row3 radii{};
    bool operator==(const Ellipsoid&) const = default;
};
// Solid cylinder from `base` along the direction of `axis` (normalised when used) for `height`.
struct Cylinder {
    Row3 base{};
    Row3 axis{};
    float radius = 0.0f;
    float height = 0.0f;
    bool operator==(const Cylinder&) const = default;
};
// Plane through `point`; the positive side is where `normal` points. `normal` is used as stored.
struct Plane {
    Row3 point{};
    Row3 normal{};
    bool operator==(const Plane&) const = default;
};
// Height surface z = z0 + amplitude * exp(-(x-cx)^2 / (2 sx^2) - (y-cy)^2 / (2 sy^2)).
struct XyGauss {
    std::array<float, 2> center{};
    std::array<float, 2> sigma{};
    float z0 = 0.0f;
    float amplitude = 0.0f;
    bool operator==(const XyGauss&) const = default;
};

}  // namespace shape

// The variant index is the shape's number (0 box ... 6 xygauss).
using ShapeSpec = std::variant<shape::Box, shape::Cube, shape::Sphere, shape::Ellipsoid, shape::Cylinder,
                               shape::Plane, shape::XyGauss>;

struct ConstraintSpec {
    ConstraintMode mode = ConstraintMode::Inside;
    ShapeSpec shape;

    // Throws TrajError (Invalid) naming the first rule the constraint breaks.
    void validate() const;

    bool operator==(const ConstraintSpec&) const = default;
};

std::string_view constraint_mode_name(ConstraintMode mode) noexcept;
std::string_view shape_name(const ShapeSpec& shape) noexcept;

// Height of the Gaussian surface above (x, y); exactly z0 where the exponent is -50 or below.
float xygauss_height(const shape::XyGauss& g, float x, float y) noexcept;

// Whether the point lies in the constraint's shape (the mode is not consulted). For a Gaussian
// surface "in" means on or above it.
bool contains(const ConstraintSpec& constraint, const Row3& p) noexcept;

// True when every constraint holds for every point. With a box, points are first wrapped into it.
bool satisfies_constraints(std::span<const Row3> points, std::span<const ConstraintSpec> constraints,
                           const std::optional<PbcBox>& pbc = std::nullopt);

// A constraint document that does not fit: `what()` is the reader's message.
class JsonReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one constraint from a JSON value: a flat object with "mode", "shape" and the shape's fields.
ConstraintSpec constraint_from_json(const nlohmann::json& value);
// Reads one constraint from JSON text; unlike a parsed value, the text can repeat a key, which is
// reported as a duplicate field.
ConstraintSpec constraint_from_json_text(std::string_view text);

// Compact JSON: "mode", "shape", then the shape's fields in declared order; floats in their
// shortest round-trip form, non-finite values as null.
void append_constraint_json(std::string& out, const ConstraintSpec& constraint);
// A float as JSON: its shortest round-trip decimal, always with a fraction or an exponent ("2.0",
// "1e+20", "1.5e-7"); null when not finite.
void append_json_f32(std::string& out, float v);
std::string constraint_to_json(const ConstraintSpec& constraint);

}  // namespace quor_core
