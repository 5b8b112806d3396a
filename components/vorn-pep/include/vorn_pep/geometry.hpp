#pragma once
// Internal-coordinate records of the residue types and the placement of one point from three.

#include <array>
#include <string>
#include <vector>

#include "vorn_pep/residue.hpp"

namespace vorn_pep {

using Vec3d = std::array<double, 3>;

struct SideChainAtom {
    std::string name;
    std::string element;
    std::string ref_a;
    std::string ref_b;
    std::string ref_c;
    double bond = 0.0;      // ref_c–atom, ångström
    double angle = 0.0;     // ref_b–ref_c–atom, degrees
    double dihedral = 0.0;  // ref_a–ref_b–ref_c–atom, degrees
};

struct ResidueGeometry {
    std::vector<SideChainAtom> side_chain;
    double peptide_bond = 1.33;
    double ca_c_n_angle = 116.642992978143;
    double c_n_ca_angle = 121.382215820277;
    double n_ca_c_angle = 111.0;
    double ca_n_length = 1.46;
    double ca_c_length = 1.52;
    double phi = -120.0;
    double psi_im1 = 140.0;
    double omega = 180.0;
    double c_o_length = 1.23;
    double ca_c_o_angle = 120.5;
    double n_ca_c_o_dihedral = 180.0;
    ResName res_name = ResName::GLY;
};

// The record of a standard residue; throws std::logic_error for the caps ACE and NME.
ResidueGeometry geometry(ResName name);
ResidueGeometry variant_geometry(AmberVariant variant);
ResidueGeometry mse_geometry();
ResidueGeometry pca_geometry();
// The D form: every side-chain dihedral and the N–CA–C–O dihedral change sign.
ResidueGeometry d_form(ResidueGeometry g);

// The point D with |D − C| = length, angle B–C–D = angle and dihedral A–B–C–D = dihedral.
Vec3d calculate_coordinates(const Vec3d& a, const Vec3d& b, const Vec3d& c, double length, double angle_deg,
                            double dihedral_deg);
// Dihedral A–B–C–D in degrees, in (−180, 180] (IUPAC sign convention).
double dihedral_deg(const Vec3d& a, const Vec3d& b, const Vec3d& c, const Vec3d& d);
// Angle A–B–C in degrees.
double angle_deg(const Vec3d& a, const Vec3d& b, const Vec3d& c);
// |A − B|.
double distance(const Vec3d& a, const Vec3d& b);

}  // namespace vorn_pep
