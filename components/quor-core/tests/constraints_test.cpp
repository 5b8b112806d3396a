#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_core/constraints.hpp"
#include "quor_core/error.hpp"

namespace constraints_test {

using quor_core::ConstraintMode;
using quor_core::ConstraintSpec;
using quor_core::PbcBox;
using quor_core::Row3;
using quor_core::TrajError;
namespace shape = quor_core::shape;

namespace {

ConstraintSpec inside(quor_core::ShapeSpec s) { return {ConstraintMode::Inside, s}; }

std::string validation_message(const ConstraintSpec& c) {
    try {
        c.validate();
    } catch (const TrajError& e) {
        EXPECT_EQ(e.kind(), TrajError::Kind::Invalid);
        EXPECT_EQ(std::string(e.what()), "invalid: " + e.message());
        return e.message();
    }
    return "";
}

std::string read_error(std::string_view text, bool from_text) {
    try {
        if (from_text) {
            quor_core::constraint_from_json_text(text);
        } else {
            quor_core::constraint_from_json(nlohmann::json::parse(text));
        }
    } catch (const quor_core::JsonReadError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ConstraintValidate, RulesInOrder) {
    const float nan = NAN;
    struct Case {
        ConstraintSpec c;
        const char* message;
    } cases[] = {
        {{ConstraintMode::Below, shape::Sphere{{0, 0, 0}, -1}}, "above/below/over constraints require plane or xygauss shape"},
        {{ConstraintMode::Above, shape::Box{{0, 0, 0}, {1, 1, 1}}}, "above/below/over constraints require plane or xygauss shape"},
        {{ConstraintMode::Over, shape::Cylinder{{0, 0, 0}, {0, 0, 1}, 1, 1}}, "above/below/over constraints require plane or xygauss shape"},
        {inside(shape::Box{{0, 0, 0}, {1, 0, 1}}), "box constraint requires max > min"},
        {inside(shape::Box{{0, 0, 0}, {1, 1, nan}}), "box constraint requires max > min"},
        {inside(shape::Cube{{0, 0, 0}, 0}), "cube constraint side must be > 0"},
        {inside(shape::Cube{{0, 0, 0}, nan}), "cube constraint side must be > 0"},
        {inside(shape::Sphere{{0, 0, 0}, 0}), "sphere constraint radius must be > 0"},
        {inside(shape::Ellipsoid{{0, 0, 0}, {1, -1, 1}}), "ellipsoid constraint radii must be > 0"},
        {inside(shape::Cylinder{{0, 0, 0}, {0, 0, 0}, 0, 1}), "cylinder constraint radius/height must be > 0"},
        {inside(shape::Cylinder{{0, 0, 0}, {0, 0, 1}, 1, nan}), "cylinder constraint radius/height must be > 0"},
        {inside(shape::Cylinder{{0, 0, 0}, {0, 0, 1e-7f}, 1, 1}), "cylinder constraint axis must be non-zero"},
        {inside(shape::Plane{{0, 0, 0}, {0, 1e-7f, 0}}), "plane constraint normal must be non-zero"},
        {inside(shape::XyGauss{{0, 0}, {1, 0}, 0, 0}), "xygauss constraint sigma values must be > 0"},
        {inside(shape::XyGauss{{0, 0}, {1, 1}, 0, 0}), "xygauss constraint amplitude must be non-zero"},
        // Accepted.
        {inside(shape::XyGauss{{0, 0}, {1, 1}, 0, -2}), ""},
        {{ConstraintMode::Below, shape::XyGauss{{0, 0}, {1, 1}, 0, 1}}, ""},
        {{ConstraintMode::Over, shape::Plane{{0, 0, 0}, {0, 0, 1}}}, ""},
        {{ConstraintMode::Outside, shape::Plane{{0, 0, 0}, {0, 0, 1}}}, ""},
        {inside(shape::Cylinder{{0, 0, 0}, {0, 0, 1e-5f}, 1, 1}), ""},
        {inside(shape::Box{{0, 0, 0}, {1, 1, 1}}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_message(c.c), c.message) << quor_core::constraint_to_json(c.c);
}

TEST(ConstraintContains, PointTests) {
    const auto box = inside(shape::Box{{0, 0, 0}, {10, 10, 10}});
    const auto cube = inside(shape::Cube{{1, 1, 1}, 2});
    const auto ell = inside(shape::Ellipsoid{{0, 0, 0}, {2, 1, 1}});
    const auto cyl = inside(shape::Cylinder{{0, 0, 0}, {0, 0, 2}, 1, 5});
    const auto plane = inside(shape::Plane{{0, 0, 0}, {0, 0, 2}});
    struct Case {
        ConstraintSpec c;
        Row3 p;
        bool in;
    } cases[] = {
        {box, {10, 0, 5}, true},  // faces belong to the box
        {box, {10.001f, 5, 5}, false},
        {cube, {2, 0, 1}, true},
        {cube, {2, 2.01f, 1}, false},
        {inside(shape::Sphere{{1, 0, 0}, 2}), {3, 0, 0}, true},
        {inside(shape::Sphere{{1, 0, 0}, 2}), {3, 0.1f, 0}, false},
        {ell, {1.9f, 0, 0}, true},
        {ell, {0, 1.1f, 0}, false},
        {cyl, {0.5f, 0.5f, 4.9f}, true},
        {cyl, {0, 0, 5.1f}, false},
        {cyl, {0, 0, -0.1f}, false},
        {cyl, {1.1f, 0, 2}, false},
        {inside(shape::Cylinder{{0, 0, 0}, {0, 0, 0}, 1, 5}), {0, 0, 1}, false},
        {plane, {0, 0, -4e-7f}, true},  // d = -8e-7: within the tolerance scaled by |normal|
        {plane, {0, 0, -6e-7f}, false},
        {inside(shape::XyGauss{{0, 0}, {1, 1}, 1, 2}), {0, 0, 3}, true},
        {inside(shape::XyGauss{{0, 0}, {1, 1}, 1, 2}), {0, 0, 2.9f}, false},
        {inside(shape::XyGauss{{0, 0}, {1, 1}, 1, 2}), {20, 0, 1}, true},  // exponent below -50: z0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quor_core::contains(c.c, c.p), c.in) << quor_core::constraint_to_json(c.c) << " at "
                                                        << c.p[0] << "," << c.p[1] << "," << c.p[2];
    }
}

TEST(ConstraintSatisfies, ModesAndPeriodicWrapping) {
    const std::vector<Row3> pts{{-2, 5, 5}, {8.5f, 1, 1}};
    const std::vector<ConstraintSpec> slab{inside(shape::Box{{7, 0, 0}, {9, 10, 10}})};
    EXPECT_FALSE(quor_core::satisfies_constraints(pts, slab));
    const PbcBox pbc = PbcBox::from_bounds({0, 0, 0}, {10, 10, 10});
    EXPECT_TRUE(quor_core::satisfies_constraints(pts, slab, pbc));  // x = -2 is tested as 8
    const std::vector<Row3> far{{23, 5, 5}};
    EXPECT_FALSE(quor_core::satisfies_constraints(far, slab, pbc));
    EXPECT_TRUE(quor_core::satisfies_constraints(far, std::vector{inside(shape::Box{{2, 0, 0}, {4, 10, 10}})}, pbc));

    const Row3 below_surface{0, 0, 0.5f};
    const shape::XyGauss bump{{0, 0}, {1, 1}, 0, 1};
    const shape::Plane floor{{0, 0, 0}, {0, 0, 2}};
    struct Case {
        ConstraintSpec c;
        Row3 p;
        bool ok;
    } cases[] = {
        {{ConstraintMode::Above, floor}, {0, 0, -4e-7f}, true},
        {{ConstraintMode::Over, floor}, {0, 0, -6e-7f}, false},
        {{ConstraintMode::Below, floor}, {0, 0, 4e-7f}, true},
        {{ConstraintMode::Below, floor}, {0, 0, 6e-7f}, false},
        {{ConstraintMode::Above, bump}, below_surface, false},
        {{ConstraintMode::Below, bump}, below_surface, true},
        {{ConstraintMode::Outside, bump}, below_surface, true},
        {{ConstraintMode::Inside, bump}, below_surface, false},
        {{ConstraintMode::Outside, shape::Sphere{{0, 0, 0}, 1}}, below_surface, false},
        {{ConstraintMode::Outside, shape::Sphere{{0, 0, 0}, 0.1f}}, below_surface, true},
        {{ConstraintMode::Above, shape::Sphere{{0, 0, 0}, 1}}, below_surface, false},
    };
    for (const auto& c : cases) {
        const std::vector<Row3> one{c.p};
        EXPECT_EQ(quor_core::satisfies_constraints(one, std::vector{c.c}), c.ok) << quor_core::constraint_to_json(c.c);
    }

    // Empty lists hold trivially, even for a combination that can never hold.
    const std::vector<ConstraintSpec> impossible{{ConstraintMode::Below, shape::Sphere{{0, 0, 0}, 1}}};
    EXPECT_TRUE(quor_core::satisfies_constraints({}, impossible));
    EXPECT_TRUE(quor_core::satisfies_constraints(pts, {}));
    // Every constraint must hold.
    const std::vector<ConstraintSpec> both{inside(shape::Sphere{{0, 0, 0}, 100}), impossible[0]};
    EXPECT_FALSE(quor_core::satisfies_constraints(pts, both));
}

TEST(ConstraintJson, ReadsFlatObjectsInAnyKeyOrder) {
    const ConstraintSpec ball = inside(shape::Sphere{{0, 0, 0}, 10});
    for (const char* text : {
             R"({"mode":"inside","shape":"sphere","center":[0,0,0],"radius":10})",
             R"({"radius":10.0,"center":[0,0.0,-0],"shape":"sphere","mode":"inside"})",
             R"({"mode":{"inside":null},"shape":2,"center":[0,0,0],"radius":10,"side":"ignored","x":[1]})",
         }) {
        EXPECT_EQ(quor_core::constraint_from_json_text(text), ball) << text;
        EXPECT_EQ(quor_core::constraint_from_json(nlohmann::json::parse(text)), ball) << text;
    }
    const auto floor = quor_core::constraint_from_json_text(
        R"({"mode":"above","shape":"xygauss","center":[1,2],"sigma":[0.5,3],"z0":-1.25,"amplitude":2})");
    EXPECT_EQ(floor, (ConstraintSpec{ConstraintMode::Above, shape::XyGauss{{1, 2}, {0.5f, 3}, -1.25f, 2}}));
    // Decimals are rounded to the nearest f32.
    const auto c = quor_core::constraint_from_json_text(
        R"({"mode":"over","shape":"plane","point":[0.1,1e-3,-7],"normal":[0,0,1]})");
    EXPECT_EQ(std::get<shape::Plane>(c.shape).point, (Row3{0.1f, 1e-3f, -7.0f}));
}

TEST(ConstraintJson, WritesCompactTextInDeclaredOrder) {
    EXPECT_EQ(quor_core::constraint_to_json(inside(shape::Sphere{{0, 0, 0}, 10})),
              R"({"mode":"inside","shape":"sphere","center":[0.0,0.0,0.0],"radius":10.0})");
    EXPECT_EQ(quor_core::constraint_to_json(
                  {ConstraintMode::Below, shape::XyGauss{{1.5f, -2}, {0.1f, 3}, 1e20f, 1.5e-7f}}),
              R"({"mode":"below","shape":"xygauss","center":[1.5,-2.0],"sigma":[0.1,3.0],"z0":1e+20,"amplitude":1.5e-7})");
    EXPECT_EQ(quor_core::constraint_to_json(
                  {ConstraintMode::Outside, shape::Cylinder{{NAN, INFINITY, -0.0f}, {0, 0, 1}, 0.001f, 123456.79f}}),
              R"({"mode":"outside","shape":"cylinder","base":[null,null,-0.0],"axis":[0.0,0.0,1.0],"radius":0.001,"height":123456.79})");
}

TEST(ConstraintJson, RoundTripsEveryShape) {
    const float third = 1.0f / 3.0f;
    const std::vector<ConstraintSpec> all{
        inside(shape::Box{{-1e-8f, 0.1f, third}, {1e7f, 2.5e12f, 3e38f}}),
        {ConstraintMode::Outside, shape::Cube{{1, 2, 3}, 0.7f}},
        inside(shape::Sphere{{-0.0f, 5e-5f, 1.17549435e-38f}, 1e-45f}),
        inside(shape::Ellipsoid{{0, 0, 0}, {third, 2 * third, 16777217.0f}}),
        inside(shape::Cylinder{{1, 1, 1}, {0, 1, 0}, 2, 9.999999f}),
        {ConstraintMode::Over, shape::Plane{{0, 0, 0.5f}, {0, 0, -1}}},
        {ConstraintMode::Below, shape::XyGauss{{0, 0}, {1, 2}, 3, -4}},
    };
    for (const auto& c : all) {
        const std::string text = quor_core::constraint_to_json(c);
        EXPECT_EQ(quor_core::constraint_from_json_text(text), c) << text;
        EXPECT_EQ(text.find(' '), std::string::npos);
    }
}

TEST(ConstraintJson, ReadErrors) {
    const std::string head = R"({"mode":"inside","shape":"sphere",)";
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"{}", "missing field `mode`"},
        {R"({"mode":"inside"})", "missing field `shape`"},
        {head + R"("center":[0,0,0]})", "missing field `radius`"},
        {R"({"mode":"inside","shape":"cylinder","radius":1,"height":1})", "missing field `base`"},
        {head + R"("center":[0,0,0,0],"radius":1})", "invalid length 4, expected fewer elements in array"},
        {head + R"("center":[0,0],"radius":1})", "invalid length 2, expected an array of length 3"},
        {R"({"mode":"above","shape":"xygauss","center":[0,0,0],"sigma":[1,1],"z0":0,"amplitude":1})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"mode":"above","shape":"xygauss","center":[0],"sigma":[1,1],"z0":0,"amplitude":1})",
         "invalid length 1, expected an array of length 2"},
        {head + R"("center":"x","radius":1})", "invalid type: string \"x\", expected an array of length 3"},
        {head + R"("center":{},"radius":1})", "invalid type: map, expected an array of length 3"},
        {head + R"("center":[0,true,0],"radius":1})", "invalid type: boolean `true`, expected f32"},
        {head + R"("center":[0,0,0],"radius":"1"})", "invalid type: string \"1\", expected f32"},
        {head + R"("center":[0,0,0],"radius":null})", "invalid type: null, expected f32"},
        {head + R"("center":[0,0,0],"radius":[1]})", "invalid type: sequence, expected f32"},
        {R"({"mode":"sideways","shape":"sphere"})",
         "unknown variant `sideways`, expected one of `inside`, `outside`, `above`, `below`, `over`"},
        {R"({"mode":{"Inside":null},"shape":"sphere"})",
         "unknown variant `Inside`, expected one of `inside`, `outside`, `above`, `below`, `over`"},
        {R"({"mode":{"inside":1},"shape":"sphere"})", "invalid type: integer `1`, expected unit"},
        {R"({"mode":3,"shape":"sphere"})", "expected value"},
        {R"({"mode":{"inside":null,"outside":null},"shape":"sphere"})", "expected value"},
        {R"({"mode":"inside","shape":"cone"})",
         "unknown variant `cone`, expected one of `box`, `cube`, `sphere`, `ellipsoid`, `cylinder`, `plane`, `xygauss`"},
        {R"({"mode":"inside","shape":7})", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {R"({"mode":"inside","shape":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"mode":"inside","shape":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
        {R"({"mode":"inside","shape":null})", "invalid type: null, expected variant identifier"},
        {"[1,2]", "invalid type: sequence, expected struct ConstraintSpec"},
        {"\"a\\tb\"", "invalid type: string \"a\\tb\", expected struct ConstraintSpec"},
        {"4e40", "invalid type: floating point `4e+40`, expected struct ConstraintSpec"},
        {"40.0", "invalid type: floating point `40.0`, expected struct ConstraintSpec"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(c.text, true), c.message) << c.text;
        EXPECT_EQ(read_error(c.text, false), c.message) << c.text;
    }
}

TEST(ConstraintJson, RepeatedKeysInText) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"mode":"inside","mode":"outside","shape":"cube","center":[0,0,0],"side":1})", "duplicate field `mode`"},
        {R"({"shape":"cube","mode":"inside","shape":"cube","center":[0,0,0],"side":1})", "duplicate field `shape`"},
        {R"({"mode":"inside","shape":"cube","side":1,"center":[0,0,0],"side":2})", "duplicate field `side`"},
        // Keys the shape does not use may repeat.
        {R"({"mode":"inside","shape":"cube","radius":1,"center":[0,0,0],"radius":2,"side":1})", ""},
        {R"({"mode":"inside",)", nullptr},
    };
    for (const auto& c : cases) {
        const std::string got = read_error(c.text, true);
        if (c.message) {
            EXPECT_EQ(got, c.message) << c.text;
        } else {
            EXPECT_NE(got.find("parse error"), std::string::npos) << got;
        }
    }
}

}  // namespace constraints_test
