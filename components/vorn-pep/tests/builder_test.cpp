// Residue names, residue records, placement and chain assembly.

#include <gtest/gtest.h>

#include "pep_test_support.hpp"

#include <cmath>
#include <functional>
#include <numbers>

#include "vorn_pep/builder.hpp"

namespace builder_test {

namespace {

using namespace vorn_pep;

// The default tolerance suits expected values written to four decimals; coarser ones pass their
// own.
void expect_near(const Vec3d& a, const Vec3d& b, double tol = 5e-4) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << "component " << k;
}

// Returns a reference into the residue, which must stay alive while it is used.
const Vec3d& pos(const Residue& r, std::string_view name) {
    const Atom* a = r.find(name);
    EXPECT_NE(a, nullptr) << name;
    return a->position;
}

using pep_test::error_of;

TEST(PepNames, Parsers) {
    EXPECT_EQ(res_name_from_three_letter("ala"), ResName::ALA);
    EXPECT_EQ(res_name_from_three_letter("HIE"), ResName::HIS);
    EXPECT_EQ(res_name_from_three_letter("\u0131le"), ResName::ILE);  // dotless i upper-cases to I
    // MSE and PCA are non-standard kinds rather than residue names, so this parser refuses them;
    // parse_three_letter_sequence takes them.
    for (const char* bad : {"MSE", "PCA", "AL", "ALA "}) EXPECT_FALSE(res_name_from_three_letter(bad)) << bad;
    EXPECT_EQ(parse_amber_name("hid")->second, AmberVariant::HID);
    EXPECT_EQ(parse_amber_name("Cys")->first, ResName::CYS);
    EXPECT_FALSE(parse_amber_name("Cys")->second);
    EXPECT_EQ(parse_amber_name("CYX")->second, AmberVariant::CYX);
    EXPECT_FALSE(parse_amber_name("XYZ"));
    // The second member tells the D form, given by a lower-case letter. Glycine gets it too,
    // though it has no side chain to mirror.
    EXPECT_EQ(parse_d_amino_acid(U'A'), std::make_pair(ResName::ALA, false));
    EXPECT_EQ(parse_d_amino_acid(U'a'), std::make_pair(ResName::ALA, true));
    EXPECT_EQ(parse_d_amino_acid(U'g'), std::make_pair(ResName::GLY, true));
    for (char32_t c : {U'X', U'b', U'-', U' ', U'é'}) EXPECT_FALSE(parse_d_amino_acid(c));
    Residue r;
    r.res_name = ResName::MET;
    r.non_standard_kind = NonStandardKind::MSE;
    EXPECT_EQ(r.output_name(), "MSE");
    // The reset clears non_standard_kind, which would otherwise outrank both the variant and the
    // base name in output_name().
    r = Residue{};
    r.res_name = ResName::HIS;
    EXPECT_EQ(r.output_name(), "HIS");
    r.variant = AmberVariant::HIE;
    EXPECT_EQ(r.output_name(), "HIE");
    Structure s;
    s.add_chain(Chain{{}, U'A'});
    EXPECT_EQ(error_of([&] { s.add_chain(Chain{{}, U'A'}); }), "duplicate chain ID 'A'");
    s.add_chain(Chain{{}, U'B'});
    EXPECT_EQ(s.chains[0].id, U'A');
}

TEST(PepGeometry, RecordsAndPlacement) {
    EXPECT_TRUE(geometry(ResName::GLY).side_chain.empty());
    EXPECT_EQ(geometry(ResName::TRP).side_chain.size(), 10u);
    const auto arg = geometry(ResName::ARG).side_chain;
    // ASSERT rather than EXPECT, because the lines below index into the list.
    ASSERT_EQ(arg.size(), 7u);
    EXPECT_EQ(arg[6].name, "NH2");
    EXPECT_EQ(arg[6].dihedral, 180.0);
    // Caps have names but no geometry record.
    EXPECT_THROW(geometry(ResName::ACE), std::logic_error);
    const auto mse = mse_geometry().side_chain;
    ASSERT_EQ(mse.size(), 4u);
    EXPECT_EQ(mse[2].name, "SE");
    EXPECT_EQ(mse[2].bond, 1.95);
    // CE is placed from the renamed atom, so its reference has to change along with the name, or
    // its parent would not be found.
    EXPECT_EQ(mse[3].ref_c, "SE");
    const auto pca = pca_geometry().side_chain;
    // Glutamate's side chain has five atoms, and the ring form drops OE2.
    ASSERT_EQ(pca.size(), 4u);
    EXPECT_EQ(pca.back().name, "OE1");
    const ResidueGeometry d_ala = d_form(geometry(ResName::ALA));
    // The L record holds 122.686 and -60.5; the mirror image flips the sign of both.
    EXPECT_EQ(d_ala.side_chain[0].dihedral, -122.686);
    EXPECT_EQ(d_ala.n_ca_c_o_dihedral, 60.5);
    EXPECT_EQ(variant_geometry(AmberVariant::HIP).res_name, ResName::HIS);

    // Sets up alanine's backbone by hand: CA at the origin, C on the x axis, and N in the xy plane
    // at 1.46 Å and 111.068° from C.
    const double t = 111.068 * std::numbers::pi / 180.0;
    const Vec3d n{1.46 * std::cos(t), 1.46 * std::sin(t), 0.0};
    // At 180° the atom lies in the plane, away from N: x = 1.52 + 1.23·cos 59.5° = 2.1443 and y =
    // -1.23·sin 59.5° = -1.0598.
    expect_near(calculate_coordinates(n, {0, 0, 0}, {1.52, 0, 0}, 1.23, 120.5, 180), {2.14427, -1.05980, 0});
    // Turning to -60.5° keeps x and spreads the 1.0598 over two axes: y = 1.0598·cos 60.5° =
    // 0.5219 and z = -1.0598·sin 60.5° = -0.9224.
    expect_near(calculate_coordinates(n, {0, 0, 0}, {1.52, 0, 0}, 1.23, 120.5, -60.5), {2.14427, 0.52187, -0.92241});

    // Arbitrary frames reproduce length, angle and dihedral.
    const Vec3d frames[][3] = {{{0.3, -1.2, 2.5}, {1.1, 0.4, -0.7}, {2.9, 1.3, 0.2}},
                               {{-4.0, 2.0, 1.0}, {-3.1, 2.2, 1.9}, {-2.5, 3.7, 1.6}},
                               {{1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 1.0, 0.0}}};
    for (const auto& f : frames) {
        for (double dih : {-179.0, -60.0, 0.0, 35.5, 120.0, 180.0}) {
            const Vec3d d = calculate_coordinates(f[0], f[1], f[2], 1.53, 109.5, dih);
            const Vec3d cd{d[0] - f[2][0], d[1] - f[2][1], d[2] - f[2][2]};
            EXPECT_NEAR(std::sqrt(cd[0] * cd[0] + cd[1] * cd[1] + cd[2] * cd[2]), 1.53, 1e-9);
            EXPECT_NEAR(angle_deg(f[1], f[2], d), 109.5, 1e-9);
            const double measured = dihedral_deg(f[0], f[1], f[2], d);
            // The difference is folded into ±180°, so that a measured -180° agrees with a
            // requested 180°.
            EXPECT_NEAR(std::remainder(measured - dih, 360.0), 0.0, 1e-9);
        }
    }
}

TEST(PepBuilder, FirstResidueAndTerminalOxygen) {
    Structure gly = make_extended_structure("G");
    const Residue& g = gly.chains[0].residues[0];
    expect_near(pos(g, "N"), {-0.5206, 1.3640, 0});
    expect_near(pos(g, "O"), {2.1445, -1.0597, 0});
    add_terminal_oxt(gly);
    // OXT in the plane of CA, C and O, opposite O, with the carboxylate's O-C-OXT of 126 degrees.
    const Residue& g2 = gly.chains[0].residues[0];
    EXPECT_NEAR(angle_deg(pos(g2, "O"), pos(g2, "C"), pos(g2, "OXT")), 126.0, 1e-9);
    EXPECT_NEAR(distance(pos(g2, "C"), pos(g2, "OXT")), 1.23, 1e-9);
    EXPECT_NEAR(pos(g2, "OXT")[2], 0.0, 1e-12);
    // O has a negative y here, so OXT on the other side must have a positive one.
    EXPECT_GT(pos(g2, "OXT")[1], 0.0);

    Structure ala = make_extended_structure("A");
    const Residue& a = ala.chains[0].residues[0];
    expect_near(pos(a, "N"), {-0.5248, 1.3624, 0});
    expect_near(pos(a, "O"), {2.1443, 0.5219, -0.9224});
    expect_near(pos(a, "CB"), {-0.5074, -0.7738, -1.2059});
    add_terminal_oxt(ala);
    const Residue& a2 = ala.chains[0].residues[0];
    // O stands at -60.5° about CA–C, and OXT opposite it at -60.5 + 180 = 119.5.
    EXPECT_NEAR(dihedral_deg(pos(a2, "N"), pos(a2, "CA"), pos(a2, "C"), pos(a2, "OXT")), 119.5, 1e-6);
    add_terminal_oxt(ala);  // already there: unchanged
    // Six atoms: N, CA, C, O, CB and a single OXT.
    EXPECT_EQ(ala.chains[0].residues[0].atoms.size(), 6u);
    // The D form differs from the L alanine above only in the sign of CB's z. The temporary
    // structure lives to the end of the statement, so the reference from pos stays valid.
    expect_near(pos(make_extended_structure("a").chains[0].residues[0], "CB"), {-0.5074, -0.7738, 1.2059});
}

TEST(PepBuilder, TwoResiduesExtended) {
    Structure s = make_extended_structure("AG");
    const Residue& ala = s.chains[0].residues[0];
    const Residue& gly = s.chains[0].residues[1];
    expect_near(pos(gly, "N"), {2.116, -0.911, 0.764}, 2e-3);
    expect_near(pos(gly, "CA"), {3.571, -1.003, 0.842}, 2e-3);
    expect_near(pos(gly, "C"), {4.053, -2.370, 0.383}, 2e-3);
    expect_near(pos(gly, "O"), {5.253, -2.640, 0.377}, 2e-3);
    // O is not where it was in the one-residue chain: it now lies opposite the next N, at 140 -
    // 180 = -40°, so y = 1.0598·cos 40° = 0.812 and z = -1.0598·sin 40° = -0.681.
    expect_near(pos(ala, "O"), {2.144, 0.812, -0.681}, 2e-3);
    // The next three checks are the extended form's psi, omega and phi. Psi belongs to the first
    // residue, phi to the second.
    EXPECT_NEAR(dihedral_deg(pos(ala, "N"), pos(ala, "CA"), pos(ala, "C"), pos(gly, "N")), 140.0, 1e-9);
    // The absolute value is taken because 180° and -180° are the same angle and rounding decides
    // which one is measured.
    EXPECT_NEAR(std::fabs(dihedral_deg(pos(ala, "CA"), pos(ala, "C"), pos(gly, "N"), pos(gly, "CA"))), 180.0, 1e-9);
    EXPECT_NEAR(dihedral_deg(pos(ala, "C"), pos(gly, "N"), pos(gly, "CA"), pos(gly, "C")), -120.0, 1e-9);
    EXPECT_EQ(gly.resid, 2);
    add_terminal_oxt(s);
    const Residue& g2 = s.chains[0].residues[1];
    EXPECT_NEAR(angle_deg(pos(g2, "O"), pos(g2, "C"), pos(g2, "OXT")), 126.0, 1e-9);
    EXPECT_NEAR(std::fabs(dihedral_deg(pos(g2, "O"), pos(g2, "CA"), pos(g2, "C"), pos(g2, "OXT"))), 180.0, 1e-9);
}

// Each array has one entry per peptide bond. Entry k holds the psi of residue k, the omega of the
// bond to residue k + 1, and the phi of residue k + 1, counted from 0; so phi[1] = -65 is measured
// at r[2] and psi[0] = -45 at r[0].
TEST(PepBuilder, ExplicitDihedralsAndErrors) {
    const Structure s = make_structure("AAA", {-60, -65}, {-45, -40}, std::vector<double>{175, -170});
    const auto& r = s.chains[0].residues;
    EXPECT_NEAR(dihedral_deg(pos(r[1], "C"), pos(r[2], "N"), pos(r[2], "CA"), pos(r[2], "C")), -65.0, 1e-9);
    EXPECT_NEAR(dihedral_deg(pos(r[0], "N"), pos(r[0], "CA"), pos(r[0], "C"), pos(r[1], "N")), -45.0, 1e-9);
    EXPECT_NEAR(dihedral_deg(pos(r[1], "CA"), pos(r[1], "C"), pos(r[2], "N"), pos(r[2], "CA")), -170.0, 1e-9);
    // One residue has no peptide bond, so empty arrays are the right length.
    EXPECT_NO_THROW(make_structure("A", {}, {}, std::nullopt));

    // Pairs a call that must throw with the full text of its message.
    struct Case {
        std::function<void()> f;
        const char* message;
    };
    // Array entries in these messages count from 0 and residues from 1: phi[1] is the second
    // angle, while "residue 2" is the second residue.
    const std::vector<Case> cases = {
        {[] { make_structure("AG", {}, {}, std::nullopt); }, "phi/psi arrays must have length sequence_len - 1"},
        {[] { make_structure("AGA", {-60, std::nan("")}, {-40, -40}, std::nullopt); },
         "phi[1] must be a finite angle, got nan"},
        {[] { make_structure("AG", {-60}, {INFINITY}, std::nullopt); }, "psi[0] must be a finite angle, got inf"},
        {[] { make_structure("AG", {-60}, {-40}, std::vector<double>{-INFINITY}); },
         "omega[0] must be a finite angle, got -inf"},
        {[] { make_structure("AP", {60}, {140}, std::nullopt); },
         "proline at residue 2: phi 60 puts its ring onto residue 1 (CD 1.01 A from its C); a proline takes phi "
         "near -65 (L) or +65 (D)"},
        {[] { make_extended_structure_from_specs(parse_three_letter_sequence("ALA-PCA")); },
         "PCA (pyroglutamate) can only be the first residue of a chain, found at position 2"},
        {[] { make_structure("AG", {1}, {1}, std::vector<double>{1, 2}); },
         "omega array must have length sequence_len - 1"},
        {[] { make_structure("AXG", {1, 2}, {1, 2}, std::nullopt); }, "unknown amino acid 'X'"},
        {[] { make_structure("", {}, {}, std::nullopt); }, "empty sequence"},
        {[] { make_extended_structure("A G"); }, "unknown amino acid ' '"},
        {[] { make_preset_structure("AB", RamaPreset::AlphaHelix); }, "unknown amino acid 'B'"},
        {[] { parse_three_letter_sequence("--"); }, "empty sequence"},
        {[] { parse_three_letter_sequence("ALA-GLYX"); }, "unknown residue name 'GLYX'"},
        {[] { parse_three_letter_sequence("ALA-ace"); },
         "terminal cap residue 'ACE' is not allowed in three-letter sequence builders; build peptide first, then "
         "apply caps"},
        {[] { make_extended_structure_from_specs({ResidueSpec{false, std::nullopt, std::nullopt, ResName::NME}}); },
         "terminal cap residue 'NME' cannot be built from backbone geometry; build uncapped peptide and then apply "
         "caps"},
        {[] { make_multi_chain_structure({}); }, "no chains specified"},
        {[] { make_multi_chain_structure({ChainSpec{{}, U'B', std::nullopt}}); }, "chain 'B' has empty sequence"},
    };
    // The whole text is compared, so rewording a message in the builder means changing it here
    // too.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.f), c.message);
}

TEST(PepBuilder, PresetsThreeLetterAndChains) {
    // Case is ignored, and both '-' and '_' may part the words; a space may not, as the next list
    // shows.
    for (const char* name : {"Alpha-Helix", "beta_sheet", "PP-II", "poly-pro-II", "EXT"})
        EXPECT_TRUE(rama_preset_from_str(name)) << name;
    for (const char* name : {"alpha helix", "a", "coil"}) EXPECT_FALSE(rama_preset_from_str(name)) << name;
    EXPECT_EQ(rama_preset_from_str("helix"), RamaPreset::AlphaHelix);

    // Names are taken in lower case too, and each spec keeps the base residue beside its variant
    // or kind: cyx is CYS, pca is GLU.
    const auto specs = parse_three_letter_sequence("hie-cyx-mse-pca");
    ASSERT_EQ(specs.size(), 4u);
    EXPECT_EQ(specs[0].variant, AmberVariant::HIE);
    EXPECT_EQ(specs[1].res_name, ResName::CYS);
    EXPECT_EQ(specs[2].non_standard_kind, NonStandardKind::MSE);
    EXPECT_EQ(specs[3].res_name, ResName::GLU);
    // The parser takes PCA anywhere; its place in the chain is checked only when the structure is
    // built.
    EXPECT_EQ(error_of([&] { make_preset_structure_from_specs(specs, RamaPreset::AlphaHelix); }),
              "PCA (pyroglutamate) can only be the first residue of a chain, found at position 4");
    // Blanks around names and a trailing dash are ignored, but text with no name at all, such as
    // "--", is an error.
    EXPECT_EQ(parse_three_letter_sequence(" ala - gly-").size(), 2u);
    // The same four residues with PCA moved to the front, where it is allowed.
    const Structure built =
        make_preset_structure_from_specs(parse_three_letter_sequence("pca-hie-cyx-mse"), RamaPreset::AlphaHelix);
    const auto& r = built.chains[0].residues;
    EXPECT_EQ(r[1].output_name(), "HIE");
    EXPECT_EQ(r[3].output_name(), "MSE");
    EXPECT_NE(r[3].find("SE"), nullptr);
    EXPECT_EQ(r[0].output_name(), "PCA");
    EXPECT_EQ(r[0].find("OE2"), nullptr);
    // The pyroglutamate ring is closed: the lactam bond CD-N, OE1 its carbonyl oxygen.
    EXPECT_NEAR(distance(pos(r[0], "CD"), pos(r[0], "N")), 1.35, 0.01);
    EXPECT_NEAR(distance(pos(r[0], "CD"), pos(r[0], "OE1")), 1.23, 1e-9);
    EXPECT_NEAR(angle_deg(pos(r[0], "N"), pos(r[0], "CD"), pos(r[0], "OE1")), 124.0, 2.0);

    const Structure chains = make_multi_chain_structure(
        {ChainSpec{parse_three_letter_sequence("ALA-GLY"), U'A', RamaPreset::BetaSheet},
         ChainSpec{parse_three_letter_sequence("SER-SER-SER"), U'B', std::nullopt}});
    ASSERT_EQ(chains.chains.size(), 2u);
    // Residue numbers run on across chains: the first chain takes 1 and 2.
    EXPECT_EQ(chains.chains[1].residues[0].resid, 3);
    // Chains are built in one frame and then stacked clear of each other.
    double closest = INFINITY;
    for (const Residue& ra : chains.chains[0].residues)
        for (const Atom& a : ra.atoms)
            for (const Residue& rb : chains.chains[1].residues)
                for (const Atom& b : rb.atoms) closest = std::min(closest, distance(a.position, b.position));
    // Compares each atom of one chain with each of the other, so the limit holds for the nearest
    // pair and not just for the chains' centres.
    EXPECT_GE(closest, 10.0);
    EXPECT_EQ(chains.chains[1].id, U'B');
    EXPECT_EQ(error_of([] {
                  make_multi_chain_structure({ChainSpec{parse_three_letter_sequence("ALA"), U'A', std::nullopt},
                                              ChainSpec{parse_three_letter_sequence("ALA"), U'A', std::nullopt}});
              }),
              "duplicate chain ID 'A'");
}

// The sequence mixes L and D neighbours, so that an angle mirrored for the wrong residue shows up.
TEST(PepBuilder, DResiduesTakeMirroredPresetAngles) {
    const std::vector<std::pair<RamaPreset, std::pair<double, double>>> presets = {
        {RamaPreset::Extended, {-120, 140}}, {RamaPreset::AlphaHelix, {-57, -47}},
        {RamaPreset::PolyProlineII, {-75, 145}}};
    for (const auto& [preset, angles] : presets) {
        const Structure s = make_preset_structure("AaPpa", preset);
        const auto& r = s.chains[0].residues;
        // Starts at 1 because phi and psi are both measured across the bond to the previous
        // residue.
        for (std::size_t k = 1; k < r.size(); ++k) {
            // Phi takes the sign of residue k and psi that of residue k - 1, whose CA–C bond it
            // turns about. For the helix at k = 1 ('A' then 'a'), phi is +57 and psi stays -47.
            const double sign_phi = std::islower("AaPpa"[k]) ? -1.0 : 1.0;
            const double sign_psi = std::islower("AaPpa"[k - 1]) ? -1.0 : 1.0;
            const double phi = dihedral_deg(pos(r[k - 1], "C"), pos(r[k], "N"), pos(r[k], "CA"), pos(r[k], "C"));
            const double psi =
                dihedral_deg(pos(r[k - 1], "N"), pos(r[k - 1], "CA"), pos(r[k - 1], "C"), pos(r[k], "N"));
            EXPECT_NEAR(std::remainder(phi - sign_phi * angles.first, 360.0), 0.0, 1e-6) << k;
            EXPECT_NEAR(std::remainder(psi - sign_psi * angles.second, 360.0), 0.0, 1e-6) << k;
        }
        // The D-proline's ring stays clear of the previous carbonyl (2.5 A at ring geometry).
        EXPECT_GT(distance(pos(r[3], "CD"), pos(r[2], "C")), 2.3);
    }
}

}  // namespace

}  // namespace builder_test
