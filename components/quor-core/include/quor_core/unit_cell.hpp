#pragma once
// Unit cells and boxes that stand for "no cell".

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quor_core/frame.hpp"
#include "quor_core/math.hpp"

namespace quor_core {

// Whether a unit cell (edges in ångström, angles in degrees) is the 1 x 1 x 1 Å cell with right
// angles that PDB-format files carry as the placeholder for "no cell" (NMR and cryo-EM entries, and
// writers of structures without a box). Such a cell describes no periodic box.
bool is_placeholder_cell(double a, double b, double c, double alpha, double beta, double gamma);

// Whether a cell's edges are all zero, whatever its angles: CRYST1 0 0 0 as vacuum runs and
// MDAnalysis write it for a structure without a box. Such a cell describes no periodic box either.
inline bool is_zero_cell(double a, double b, double c) { return a == 0.0 && b == 0.0 && c == 0.0; }

// The six numbers of a CRYST1 record (edges in ångström, angles in degrees), each read from its
// columns (7-15, 16-24, 25-33, 34-40, 41-47, 48-54) as far as the line holds them. Nothing when a
// field is blank or the record ends before it (a bare "CRYST1", a record cut after its edges): such
// a record gives no cell, as the zero and placeholder cells give none. A field that holds anything
// but a number is a Parse error naming the field and what it holds.
std::optional<std::array<float, 6>> cryst1_parameters(std::string_view line);

// A cell given by its edges (ångström) and angles (degrees), as every reader and every writer that
// takes such numbers turns them into a box: orthorhombic when every angle is within 1e-3 degrees of
// 90, else the triclinic box with a along x and b in the xy plane. Edges that are all zero are how
// files say "no cell": nothing, and no refusal. Refused, with the reason named and the six numbers
// shown: an edge that is not finite and positive, an angle that is not finite, a gamma whose sine is
// below 1e-8 (a and b on one line) and angles that enclose no volume (c has no height over the ab
// plane), as in CRYST1 10 10 10 150 30 90.
struct CellFromParameters {
    std::optional<FrameBox> box;  // the cell; nothing when the numbers give none
    std::string refusal;          // why the numbers make no cell; empty when they make one or say "no cell"
};
CellFromParameters cell_from_parameters(double a, double b, double c, double alpha, double beta, double gamma);

// The cells a read took as no cell because their numbers make none: how many, and the refusal of
// the first. Each read's result carries its own (a reader, a molecule read from a file), and the
// caller that hands that result out says so once.
struct CellsReadAsNone {
    std::size_t count = 0;
    std::string first;

    // One more cell read as no cell, for this reason.
    void note(std::string refusal);

    bool operator==(const CellsReadAsNone&) const = default;
};

// The cell a reader takes from these numbers: that of cell_from_parameters, or no cell where it
// refuses them, as peers read such a cell (MDAnalysis's box vectors are then all zero). The refusal
// is noted in `noted`, the notices of the read that gives these numbers.
std::optional<FrameBox> cell_read_from_parameters(double a, double b, double c, double alpha, double beta,
                                                  double gamma, CellsReadAsNone& noted);

// A box's vectors as rows: an orthorhombic box's lengths on the diagonal, all zero for no box.
Mat3f box_rows(const FrameBox& box) noexcept;

// The edges and angles (degrees) of the cell whose rows are the vectors a, b, c: their lengths and
// the angles alpha (b, c), beta (a, c) and gamma (a, b), the cosine clamped to [-1, 1]; an angle
// beside a zero-length vector is 90. Every writer of a cell's lengths and angles takes them from
// here, in the precision of the vectors it holds (a file's digits then stay those it has written).
template <class T>
std::array<T, 6> cell_of_vectors(const std::array<std::array<T, 3>, 3>& v) noexcept {
    T len[3];
    for (int i = 0; i < 3; ++i) len[i] = std::sqrt(v[i][0] * v[i][0] + v[i][1] * v[i][1] + v[i][2] * v[i][2]);
    const auto angle = [&](int i, int j) {
        if (len[i] == T(0) || len[j] == T(0)) return T(90);
        const T cosine = (v[i][0] * v[j][0] + v[i][1] * v[j][1] + v[i][2] * v[j][2]) / (len[i] * len[j]);
        return std::acos(std::clamp(cosine, T(-1), T(1))) * kRadToDeg<T>;
    };
    return {len[0], len[1], len[2], angle(1, 2), angle(0, 2), angle(0, 1)};
}

// The edges and angles of a box (cell_of_vectors; an orthorhombic box's angles are 90). Nothing for
// no box.
std::optional<std::array<double, 6>> cell_of_box(const FrameBox& box);

// Whether a box's lengths, or its vectors, are all zero: how XTC, TRR and GRO files (GROMACS for
// vacuum runs, and our writers) say that a frame has no box.
bool is_zero_box(const FrameBox& box) noexcept;

// `box`, or no box when it is all zero.
inline FrameBox box_or_none(const FrameBox& box) noexcept { return is_zero_box(box) ? FrameBox::none() : box; }

// Whether a box encloses no volume: an edge of zero length (a box that is half zero) or box vectors
// that lie in one plane. Plans that image along every axis, or divide by the box volume, refuse it:
// a zero edge leaves that axis without periodicity.
bool is_flat_box(const FrameBox& box) noexcept;

// The volume a box encloses (Å³ for lengths in Å): the product of an orthorhombic box's lengths,
// the absolute determinant of a triclinic box's vectors, 0 for no box.
double box_volume(const FrameBox& box) noexcept;

}  // namespace quor_core
