#pragma once
// Small named protein systems for the protein plan tests: residues of named atoms, and backbones
// built from (phi, psi) with standard bond lengths and angles.

#include <cmath>
#include <string>
#include <vector>

#include "../plan_test_support.hpp"
#include "quor_core/geometry.hpp"

namespace quor_engine::plans::testing {

struct NamedAtom {
    NamedAtom(std::string n, quor_core::Vec3d p, std::string e = {})
        : name(std::move(n)), pos(p), element(std::move(e)) {}

    std::string name;
    quor_core::Vec3d pos{};
    std::string element;  // the name's first letter when empty
};

struct ResidueSpec {
    std::string name;
    std::int32_t resid = 1;
    std::string chain = "A";
    std::vector<NamedAtom> atoms;
};

// The System (names interned as given, no upper-casing) and the first frame of the residues.
struct Protein {
    System system;
    Frame frame;
};

inline Protein make_protein(const std::vector<ResidueSpec>& residues) {
    quor_core::AtomTable t;
    quor_core::StringInterner names;
    Frame frame;
    for (const auto& r : residues) {
        for (const auto& a : r.atoms) {
            t.atom_name_ids.push_back(names.intern(a.name));
            t.residue_name_ids.push_back(names.intern(r.name));
            t.residue_numbers.push_back(r.resid);
            t.chain_ids.push_back(names.intern(r.chain));
            t.element_ids.push_back(names.intern(a.element.empty() ? a.name.substr(0, 1) : a.element));
            t.masses.push_back(1.0f);
            frame.rows.push_back(row(a.pos[0], a.pos[1], a.pos[2]));
        }
    }
    return {System::with_atoms(std::move(t), std::move(names), std::nullopt), std::move(frame)};
}

inline quor_core::Vec3d vadd(const quor_core::Vec3d& a, const quor_core::Vec3d& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
inline quor_core::Vec3d vscale(const quor_core::Vec3d& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline quor_core::Vec3d vunit(const quor_core::Vec3d& a) {
    return vscale(a, 1.0 / std::sqrt(quor_core::dot(a, a)));
}

// The point d bonded to c with |cd| = length, angle b-c-d = angle and torsion a-b-c-d = torsion
// (degrees).
inline quor_core::Vec3d place(const quor_core::Vec3d& a, const quor_core::Vec3d& b, const quor_core::Vec3d& c,
                              double length, double angle, double torsion) {
    const double rad = M_PI / 180.0;
    const quor_core::Vec3d bc = vunit(quor_core::sub(c, b));
    const quor_core::Vec3d n = vunit(quor_core::cross(quor_core::sub(b, a), bc));
    const quor_core::Vec3d m = quor_core::cross(n, bc);
    const double x = -length * std::cos(angle * rad);
    const double y = length * std::sin(angle * rad) * std::cos(torsion * rad);
    const double z = length * std::sin(angle * rad) * std::sin(torsion * rad);
    return vadd(c, vadd(vscale(bc, x), vadd(vscale(m, y), vscale(n, z))));
}

// A backbone of N, CA, C, O per residue (trans peptides) with the given dihedrals; residue i is
// named names[i % names.size()] and numbered first_resid + i.
inline std::vector<ResidueSpec> backbone(const std::vector<std::pair<double, double>>& phi_psi,
                                         std::int32_t first_resid = 1, std::vector<std::string> names = {"ALA"}) {
    const std::size_t n = phi_psi.size();
    std::vector<quor_core::Vec3d> N(n), CA(n), C(n), O(n);
    N[0] = {0, 0, 0};
    CA[0] = {1.458, 0, 0};
    const double t = (180.0 - 111.2) * M_PI / 180.0;
    C[0] = {1.458 + 1.525 * std::cos(t), 1.525 * std::sin(t), 0};
    for (std::size_t i = 0; i + 1 < n; ++i) {
        N[i + 1] = place(N[i], CA[i], C[i], 1.329, 116.2, phi_psi[i].second);
        CA[i + 1] = place(CA[i], C[i], N[i + 1], 1.458, 121.7, 180.0);
        C[i + 1] = place(C[i], N[i + 1], CA[i + 1], 1.525, 111.2, phi_psi[i + 1].first);
        O[i] = place(N[i + 1], CA[i], C[i], 1.231, 120.5, 180.0);
    }
    O[n - 1] = place(N[n - 1], CA[n - 1], C[n - 1], 1.231, 120.5, phi_psi[n - 1].second + 180.0);
    std::vector<ResidueSpec> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({names[i % names.size()], first_resid + static_cast<std::int32_t>(i), "A",
                       {{"N", N[i]}, {"CA", CA[i]}, {"C", C[i]}, {"O", O[i]}}});
    return out;
}

inline std::vector<std::pair<double, double>> helix_angles(std::size_t n) {
    return std::vector<std::pair<double, double>>(n, {-57.0, -47.0});
}

}  // namespace quor_engine::plans::testing
