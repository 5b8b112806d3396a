/*
 * Converts between unit cells given as three edges and three angles in degrees and FrameBox
 * values, and recognises zero, flat and placeholder cells. cryst1_parameters() cuts the six
 * numbers out of a CRYST1 line, cell_from_parameters() makes a box of such numbers, and
 * cell_of_box() goes the other way. Malformed text throws, whereas numbers that make no cell come
 * back as a refusal text, which CellsReadAsNone can collect. The kind of a FrameBox tells whether
 * its lengths or its matrix describe the cell.
 */
#include "quor_core/unit_cell.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "quor_core/error.hpp"
#include "quor_core/math.hpp"
#include "quor_core/text_scan.hpp"

namespace quor_core {

// PDB files customarily carry a cell of 1, 1, 1, 90, 90, 90 when there is no crystal. Edges are
// compared in single precision, so a double that rounds to 1.0f counts as well.
bool is_placeholder_cell(double a, double b, double c, double alpha, double beta, double gamma) {
    const auto unit = [](double edge) { return static_cast<float>(edge) == 1.0f; };
    const auto right = [](double angle) { return std::fabs(angle - 90.0) < 1e-3; };
    return unit(a) && unit(b) && unit(c) && right(alpha) && right(beta) && right(gamma);
}

std::optional<std::array<float, 6>> cryst1_parameters(std::string_view line) {
    // Zero-based column starts, where entry k + 1 is also the end of field k. The edges are nine
    // columns wide and the angles seven: a takes columns 6 to 14, alpha 33 to 39.
    static constexpr std::size_t kStarts[7] = {6, 15, 24, 33, 40, 47, 54};
    static constexpr const char* kNames[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
    std::array<float, 6> values{};
    bool blank = false;
    for (int k = 0; k < 6; ++k) {
        // On a short line the field is cut at the line's end, and fields that start beyond it
        // count as blank.
        const std::size_t start = kStarts[k], end = std::min(kStarts[k + 1], line.size());
        std::string_view text;
        if (start < line.size()) {
            // Columns are counted in bytes, so a multi-byte character may lie across a border, and
            // substr would cut it in two.
            if (!is_char_boundary(line, start) || !is_char_boundary(line, end)) {
                throw TrajError::parse("invalid CRYST1 " + std::string(kNames[k]) +
                                       " field: a character crosses its columns");
            }
            text = trim_white_space(line.substr(start, end - start));
        }
        if (text.empty()) {
            // The loop goes on after a blank field, so a malformed later field still throws
            // instead of being hidden by the missing one.
            blank = true;
            continue;
        }
        const auto value = parse_f32(text);
        if (!value) {
            throw TrajError::parse("invalid CRYST1 " + std::string(kNames[k]) + " field '" + std::string(text) + "'");
        }
        // NaN, infinity and numbers past single precision (1e39) make no cell, on every route.
        if (!std::isfinite(*value)) {
            throw TrajError::parse(std::string(kNames[k]) + " '" + std::string(text) + "' is not a finite number");
        }
        values[static_cast<std::size_t>(k)] = *value;
    }
    if (blank) return std::nullopt;
    return values;
}

// A box of kind None counts as zero. So does negative zero, which compares equal to 0, but not
// NaN.
bool is_zero_box(const FrameBox& box) noexcept {
    const auto zero = [](float v) { return v == 0.0f; };
    switch (box.kind) {
        case FrameBox::Kind::None: return true;
        case FrameBox::Kind::Orthorhombic: return std::all_of(box.lengths.begin(), box.lengths.end(), zero);
        case FrameBox::Kind::Triclinic:
            return std::all_of(box.matrix.begin(), box.matrix.end(),
                               [&](const Row3& row) { return std::all_of(row.begin(), row.end(), zero); });
    }
    return false;
}

bool is_flat_box(const FrameBox& box) noexcept {
    switch (box.kind) {
        case FrameBox::Kind::None: return false;
        case FrameBox::Kind::Orthorhombic:
            return std::any_of(box.lengths.begin(), box.lengths.end(), [](float v) { return v == 0.0f; });
        case FrameBox::Kind::Triclinic: {
            const auto& m = box.matrix;
            // The limit grows with the product of the row lengths, so the answer does not depend
            // on the unit of length. A row of zeros makes both sides 0, which <= counts as flat.
            double len[3];
            for (int i = 0; i < 3; ++i)
                len[i] = std::sqrt(double{m[i][0]} * m[i][0] + double{m[i][1]} * m[i][1] + double{m[i][2]} * m[i][2]);
            // Vectors within 1e-6 of a plane, relative to the volume their lengths could span.
            return box_volume(box) <= 1e-6 * len[0] * len[1] * len[2];
        }
    }
    return false;
}

double box_volume(const FrameBox& box) noexcept {
    switch (box.kind) {
        case FrameBox::Kind::None: return 0.0;
        case FrameBox::Kind::Orthorhombic:
            return std::fabs((static_cast<double>(box.lengths[0]) * box.lengths[1]) * box.lengths[2]);
        case FrameBox::Kind::Triclinic: {
            const auto& m = box.matrix;
            // The determinant of the three rows, with fabs because a left-handed set gives a
            // negative one. Widening the first factor makes the products and differences run in
            // double.
            return std::fabs(double{m[0][0]} * (double{m[1][1]} * m[2][2] - double{m[1][2]} * m[2][1]) -
                             double{m[0][1]} * (double{m[1][0]} * m[2][2] - double{m[1][2]} * m[2][0]) +
                             double{m[0][2]} * (double{m[1][0]} * m[2][1] - double{m[1][1]} * m[2][0]));
        }
    }
    return 0.0;
}

namespace {

// The six numbers as messages show them: the shortest form that reads back as the same single
// precision number, as the files that carry them mostly hold them.
std::string shown_parameters(const double (&v)[6]) {
    std::string out = "(";
    for (int k = 0; k < 6; ++k) {
        // The shortest form of a float, such as "-1.1754944e-38", fits easily. to_chars writes no
        // terminating null, so r.ptr marks the end.
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v[k]));
        if (k) out += ", ";
        out.append(buf, r.ptr);
    }
    return out + ")";
}

}  // namespace

// Builds the box with a along x and b in the xy plane. An empty box without a refusal means that
// no cell was given; an empty box with a text means that the numbers cannot form one.
CellFromParameters cell_from_parameters(double a, double b, double c, double alpha, double beta, double gamma) {
    const double shown[6] = {a, b, c, alpha, beta, gamma};
    const auto refuse = [&](const char* why) {
        return CellFromParameters{std::nullopt, "the cell (a, b, c, alpha, beta, gamma) = " + shown_parameters(shown) +
                                                    " makes no cell: " + why};
    };
    // This has to come before the edge test, which would refuse zero lengths as not positive.
    if (is_zero_cell(a, b, c)) return {};
    const auto good = [](double x) { return std::isfinite(x) && x > 0.0; };
    if (!good(a) || !good(b) || !good(c)) return refuse("an edge is not a finite positive length");
    if (!std::isfinite(alpha) || !std::isfinite(beta) || !std::isfinite(gamma))
        return refuse("an angle is not a finite number");
    // Nearly right angles take the orthorhombic form. The general formulas would leave tiny
    // off-diagonal entries, since the cosine of 90 degrees does not come out as exactly 0.
    const auto right = [](double angle) { return std::fabs(angle - 90.0) < 1e-3; };
    if (right(alpha) && right(beta) && right(gamma))
        return {FrameBox::orthorhombic(static_cast<float>(a), static_cast<float>(b), static_cast<float>(c)), {}};
    const double al = alpha * kDegToRad<double>, be = beta * kDegToRad<double>, ga = gamma * kDegToRad<double>;
    const double sin_g = std::sin(ga), cos_g = std::cos(ga);
    // gamma close to 0 or 180 degrees would make the division for cy below blow up.
    if (std::fabs(sin_g) < 1e-8) return refuse("gamma puts a and b on one line");
    const double cx = c * std::cos(be);
    const double cy = c * (std::cos(al) - std::cos(be) * cos_g) / sin_g;
    // The squares of the three components of c add up to c * c, so this is what remains for z.
    // With c = 1, alpha = beta = 30 and gamma = 90, cx and cy are both 0.866 and the rest is 1 -
    // 1.5 = -0.5: such angles cannot meet.
    const double cz2 = c * c - cx * cx - cy * cy;
    // Written as a negation so that NaN is refused too.
    if (!(cz2 > 0.0)) return refuse("its angles enclose no volume");
    const auto f = [](double v) { return static_cast<float>(v); };
    const Mat3f rows{{{f(a), 0.0f, 0.0f}, {f(b * cos_g), f(b * sin_g), 0.0f}, {f(cx), f(cy), f(std::sqrt(cz2))}}};
    return {FrameBox::triclinic(rows), {}};
}

// Only the first refusal is kept and later ones are just counted, so a long run of bad cells costs
// one string.
void CellsReadAsNone::note(std::string refusal) {
    if (count++ == 0) first = std::move(refusal);
}

// The caller gets nullopt both for an absent and for a refused cell; only `noted` tells them
// apart.
std::optional<FrameBox> cell_read_from_parameters(double a, double b, double c, double alpha, double beta,
                                                  double gamma, CellsReadAsNone& noted) {
    CellFromParameters cell = cell_from_parameters(a, b, c, alpha, beta, gamma);
    if (!cell.refusal.empty()) noted.note(std::move(cell.refusal));
    return cell.box;
}

// The rows are the cell vectors, and a box of kind None gives all zeros.
Mat3f box_rows(const FrameBox& box) noexcept {
    switch (box.kind) {
        case FrameBox::Kind::None: return Mat3f{};
        case FrameBox::Kind::Orthorhombic:
            return Mat3f{{{box.lengths[0], 0.0f, 0.0f}, {0.0f, box.lengths[1], 0.0f}, {0.0f, 0.0f, box.lengths[2]}}};
        case FrameBox::Kind::Triclinic: return box.matrix;
    }
    return Mat3f{};
}

std::optional<std::array<double, 6>> cell_of_box(const FrameBox& box) {
    switch (box.kind) {
        case FrameBox::Kind::None:
            return std::nullopt;
        case FrameBox::Kind::Orthorhombic:
            return std::array<double, 6>{box.lengths[0], box.lengths[1], box.lengths[2], 90.0, 90.0, 90.0};
        case FrameBox::Kind::Triclinic:
            // Only this kind goes on below, where edges and angles must be worked out from the
            // vectors.
            break;
    }
    std::array<std::array<double, 3>, 3> v{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) v[i][k] = box.matrix[i][k];
    return cell_of_vectors(v);
}

}  // namespace quor_core
