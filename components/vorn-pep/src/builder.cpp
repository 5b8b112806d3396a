// Chain assembly: sequences, presets, the first residue's frame, residue growth, side chains,
// terminal oxygen and several chains.

#include "vorn_pep/builder.hpp"

#include <map>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <tuple>
#include <stdexcept>

#include "unicode_case.hpp"

namespace vorn_pep {

namespace {

// Builds peptide chains atom by atom from internal-coordinate records. A sequence or a list of
// specs is checked, turned into one record per residue and handed to grow, which places the first
// residue in a fixed frame and attaches each further one to the last. Explicit angles, presets and
// record defaults differ just in the callback that supplies phi, psi and omega. Empty input has to
// be refused first, because grow reads record 0 and the length checks compute n - 1 on an unsigned
// count. Several chains are built separately, then moved apart and renumbered; the terminal OXT is
// a separate step on a finished structure.
constexpr double kCarboxylateAngle = 126.0;  // O-C-OXT of a C-terminal carboxylate

// The reference points into the residue's atom list and ends when that list grows, so callers here
// copy the position. A missing atom is a logic_error, not a PepError, because it means records or
// build steps are out of order.
const Vec3d& atom_position(const Residue& residue, std::string_view name) {
    const Atom* atom = residue.find(name);
    if (!atom)
        throw std::logic_error("atom '" + std::string(name) + "' not found in residue " +
                               std::string(res_name_text(residue.res_name)));
    return atom->position;
}

// The residue records of a chain with the handedness of each residue (true: D).
struct ChainRecords {
    // Parallel lists: is_d[k] is the handedness of geos[k].
    std::vector<ResidueGeometry> geos;
    std::vector<bool> is_d;
};

// A lower-case code asks for the D form, so 'a' gives alanine's record passed through d_form with
// `is_d` true. An unknown code throws before `is_d` is written.
ResidueGeometry geometry_of_code(char32_t code, bool& is_d) {
    const auto parsed = parse_d_amino_acid(code);
    if (!parsed) throw PepError("unknown amino acid '" + char_text(code) + "'");
    ResidueGeometry geo = geometry(parsed->first);
    is_d = parsed->second;
    return parsed->second ? d_form(std::move(geo)) : geo;
}

// The special kinds are tested before the variant and the plain name because their specs also
// carry a base name: MSE has res_name MET and would otherwise be built as methionine.
ResidueGeometry geometry_of_spec(const ResidueSpec& spec) {
    ResidueGeometry geo;
    if (spec.non_standard_kind == NonStandardKind::MSE) geo = mse_geometry();
    else if (spec.non_standard_kind == NonStandardKind::PCA) geo = pca_geometry();
    else if (spec.variant) geo = variant_geometry(*spec.variant);
    else geo = geometry(spec.res_name);
    return spec.is_d_amino ? d_form(std::move(geo)) : geo;
}

// Goes by UTF-8 character, not by byte, which keeps the number of records equal to the count
// make_structure checks its angles against.
ChainRecords geometries_of_sequence(std::string_view sequence) {
    ChainRecords out;
    for (char32_t c : utf8_chars(sequence)) {
        bool is_d = false;
        out.geos.push_back(geometry_of_code(c, is_d));
        out.is_d.push_back(is_d);
    }
    return out;
}

// The caller's list names (psi is handed over as the preceding residue's psi).
void check_finite(const char* name, const std::vector<double>& values) {
    // The index in the message counts from 0 within the list. For phi, entry 2 is the angle of the
    // fourth residue, since the first residue has none.
    for (std::size_t k = 0; k < values.size(); ++k)
        if (!std::isfinite(values[k]))
            throw PepError(std::string(name) + "[" + std::to_string(k) + "] must be a finite angle, got " +
                           (std::isnan(values[k]) ? "nan" : values[k] > 0 ? "inf" : "-inf"));
}

// A chain of n residues has n - 1 peptide bonds and takes one phi, psi and omega for each, so 5
// residues need 4 of each. `n` must be at least 1, or n - 1 wraps around.
void check_lengths(std::size_t n, const std::vector<double>& phi, const std::vector<double>& psi_im1,
                   const std::optional<std::vector<double>>& omega) {
    if (phi.size() != n - 1 || psi_im1.size() != n - 1)
        throw PepError("phi/psi arrays must have length sequence_len - 1");
    if (omega && omega->size() != n - 1) throw PepError("omega array must have length sequence_len - 1");
    check_finite("phi", phi);
    check_finite("psi", psi_im1);
    if (omega) check_finite("omega", *omega);
}

// The same omega test for the preset and extended builders, which take no phi or psi lists. An
// absent list is accepted and leaves omega to the records.
void check_omega(std::size_t n, const std::optional<std::vector<double>>& omega) {
    if (!omega) return;
    if (omega->size() != n - 1) throw PepError("omega array must have length sequence_len - 1");
    check_finite("omega", *omega);
}

// Runs before the records are looked up, because geometry() throws std::logic_error for a cap,
// whereas the user should get a PepError that says what to do.
void check_no_caps(const std::vector<ResidueSpec>& specs) {
    for (const ResidueSpec& spec : specs) {
        if (is_cap(spec.res_name))
            throw PepError("terminal cap residue '" + std::string(res_name_text(spec.res_name)) +
                           "' cannot be built from backbone geometry; build uncapped peptide and then apply caps");
    }
    // Pyroglutamate's ring closes on its own N, which leaves no N for a peptide bond.
    for (std::size_t k = 1; k < specs.size(); ++k)
        if (specs[k].non_standard_kind == NonStandardKind::PCA)
            throw PepError("PCA (pyroglutamate) can only be the first residue of a chain, found at position " +
                           std::to_string(k + 1));
}

// A proline ring is built from CA; with a phi far from the ring's own, CD lands on the previous
// residue's carbonyl carbon (C(i-1)-N-CD is about 125 degrees, 2.5 A, at phi -65 for L).
constexpr double kProlineRingClearance = 2.0;

// Judges by the distance between the placed atoms; `phi` just goes into the message. A residue
// that is not proline, or a pair lacking CD or the previous C, passes, and so does a distance of
// exactly 2.0.
void check_proline_ring(const Residue& prev, const Residue& residue, double phi) {
    if (residue.res_name != ResName::PRO) return;
    const Atom* cd = residue.find("CD");
    const Atom* c_prev = prev.find("C");
    if (!cd || !c_prev) return;
    const double d = distance(cd->position, c_prev->position);
    if (d < kProlineRingClearance) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3g", phi);
        char dist[32];
        std::snprintf(dist, sizeof dist, "%.2f", d);
        throw PepError("proline at residue " + std::to_string(residue.resid) + ": phi " + text +
                       " puts its ring onto residue " + std::to_string(prev.resid) + " (CD " + dist +
                       " A from its C); a proline takes phi near -65 (L) or +65 (D)");
    }
}

// Builds a chain from per-residue records; `angles(k)` gives the dihedrals for attaching residue k.
template <class Angles>
Structure grow(const std::vector<ResidueGeometry>& geos, const std::vector<ResidueSpec>* specs, Angles angles) {
    // Needs at least one record. The first residue has nothing before it, so it takes no angles
    // and the callback starts at k = 1.
    Structure s = initialize_res(geos[0]);
    auto& residues = s.chains[0].residues;
    // A geometry record carries just the base name, so variant and kind are copied from the spec.
    // Without this a CYX would be written as CYS and an MSE as MET. One-letter sequences pass no
    // specs and have nothing to copy.
    auto mark = [&](std::size_t k) {
        if (!specs) return;
        Residue& r = s.chains[0].residues.back();
        r.variant = (*specs)[k].variant;
        r.non_standard_kind = (*specs)[k].non_standard_kind;
    };
    mark(0);
    s.chains[0].residues.reserve(geos.size());
    for (std::size_t k = 1; k < geos.size(); ++k) {
        const auto [phi, psi, omega] = angles(k);
        add_residue(s, geos[k], phi, psi, omega);
        // The ring can be measured only once the residue is placed. The same fallback as in
        // add_residue makes the message show the phi that was really used.
        check_proline_ring(residues[k - 1], residues[k], phi.value_or(geos[k].phi));
        mark(k);
    }
    return s;
}

using Triple = std::tuple<std::optional<double>, std::optional<double>, std::optional<double>>;

// For residue k, entry k - 1 holds its own phi, the psi of the residue before it and the omega of
// the bond between them. The angles are used as given, for D residues too. Without a list, omega
// comes from the residue's record.
Structure build_explicit(const std::vector<ResidueGeometry>& geos, const std::vector<ResidueSpec>* specs,
                         const std::vector<double>& phi, const std::vector<double>& psi_im1,
                         const std::optional<std::vector<double>>& omega) {
    return grow(geos, specs, [&](std::size_t k) {
        return Triple{phi[k - 1], psi_im1[k - 1], omega ? std::optional<double>((*omega)[k - 1]) : std::nullopt};
    });
}

// Presets and record defaults are L angles: a D residue takes their mirror image (its own phi,
// and the psi it is attached with, change sign).
Structure build_mirrored(const ChainRecords& chain, const std::vector<ResidueSpec>* specs,
                         std::optional<std::pair<double, double>> preset, const OmegaList& omega) {
    check_omega(chain.geos.size(), omega);
    const auto sign = [&](std::size_t k) { return chain.is_d[k] ? -1.0 : 1.0; };
    return grow(chain.geos, specs, [&](std::size_t k) {
        // The record's phi and psi are still L values here even for a D residue, because d_form
        // flips only the side-chain and oxygen dihedrals. The sign is therefore applied once,
        // below.
        const double phi = preset ? preset->first : chain.geos[k].phi;
        const double psi = preset ? preset->second : chain.geos[k].psi_im1;
        // Psi belongs to the residue before, so it takes that residue's sign. With the helix
        // preset, a D residue after an L one gets phi +57 and psi -47, and the residue after the D
        // one gets psi +47. Omega is not mirrored.
        return Triple{sign(k) * phi, sign(k - 1) * psi, omega ? std::optional<double>((*omega)[k - 1]) : std::nullopt};
    });
}

Structure build_preset(const ChainRecords& chain, const std::vector<ResidueSpec>* specs, RamaPreset preset,
                       const OmegaList& omega) {
    return build_mirrored(chain, specs, preset_angles(preset), omega);
}

// Without a preset each residue uses the phi and psi of its own record, so the angles may differ
// along the chain.
Structure build_extended(const ChainRecords& chain, const std::vector<ResidueSpec>* specs, const OmegaList& omega) {
    return build_mirrored(chain, specs, std::nullopt, omega);
}

ChainRecords geometries_of_specs(const std::vector<ResidueSpec>& specs) {
    ChainRecords out;
    out.geos.reserve(specs.size());
    for (const ResidueSpec& spec : specs) {
        out.geos.push_back(geometry_of_spec(spec));
        out.is_d.push_back(spec.is_d_amino);
    }
    return out;
}

// Each further chain is moved along z until its bounding box lies this far above the chains
// placed before it, so chains built in the same frame never overlap.
constexpr double kChainGap = 10.0;

// Moves the whole chain along z, which leaves its inner geometry unchanged. With the placed chains
// reaching z = 12.5 and this chain starting at -3, the shift is 25.5 and its lowest atom lands at
// 22.5.
void place_clear_of(const Structure& placed, Chain& chain) {
    double top = -std::numeric_limits<double>::infinity();
    for (const Chain& c : placed.chains)
        for (const Residue& r : c.residues)
            for (const Atom& a : r.atoms) top = std::max(top, a.position[2]);
    double bottom = std::numeric_limits<double>::infinity();
    for (const Residue& r : chain.residues)
        for (const Atom& a : r.atoms) bottom = std::min(bottom, a.position[2]);
    // The first chain finds nothing placed, so `top` is still minus infinity and the chain stays
    // where it was built. A chain without atoms is left alone the same way.
    if (!std::isfinite(top) || !std::isfinite(bottom)) return;
    const double shift = top + kChainGap - bottom;
    for (Residue& r : chain.residues)
        for (Atom& a : r.atoms) a.position[2] += shift;
}

}  // namespace

// Case, hyphens and underscores do not matter: "Alpha-Helix" and "alpha_helix" both become
// "alphahelix". Spaces are kept, so a name containing one is not recognised and gives an empty
// result.
std::optional<RamaPreset> rama_preset_from_str(std::string_view text) {
    std::string name = unicode_lower(text);
    std::erase(name, '-');
    std::erase(name, '_');
    if (name == "ext" || name == "extended") return RamaPreset::Extended;
    if (name == "alpha" || name == "helix" || name == "alphahelix") return RamaPreset::AlphaHelix;
    if (name == "beta" || name == "sheet" || name == "betasheet") return RamaPreset::BetaSheet;
    if (name == "ppii" || name == "polyproii" || name == "polyproline") return RamaPreset::PolyProlineII;
    return std::nullopt;
}

// Returns phi, then psi, in degrees for L residues; build_mirrored flips them for D.
std::pair<double, double> preset_angles(RamaPreset preset) {
    switch (preset) {
        case RamaPreset::AlphaHelix: return {-57.0, -47.0};
        case RamaPreset::BetaSheet: return {-120.0, 130.0};
        case RamaPreset::PolyProlineII: return {-75.0, 145.0};
        case RamaPreset::Extended: break;
    }
    // Reached for Extended, with the same values as the defaults in ResidueGeometry. The builders
    // here do not ask for them, as they send Extended to the record angles instead.
    return {-120.0, 140.0};
}

// Splits at hyphens, trims each piece and drops empty ones, so "ALA--GLY-" gives ALA and GLY. Text
// with no piece left is an empty sequence.
std::vector<ResidueSpec> parse_three_letter_sequence(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // `<=` lets a trailing hyphen yield one last empty piece, and the loop ends when no further
    // hyphen is found.
    while (start <= text.size()) {
        const std::size_t dash = text.find('-', start);
        const std::size_t end = dash == std::string_view::npos ? text.size() : dash;
        const std::string_view piece = unicode_trim(text.substr(start, end - start));
        if (!piece.empty()) pieces.push_back(piece);
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (pieces.empty()) throw PepError("empty sequence");
    std::vector<ResidueSpec> specs;
    for (std::string_view piece : pieces) {
        const std::string upper = unicode_upper(piece);
        ResidueSpec spec;
        // MSE and PCA are not names parse_amber_name knows, so they are matched first. Each keeps
        // a base residue name beside its kind. A PCA further along the chain is accepted here and
        // refused by check_no_caps when building.
        if (upper == "MSE") {
            spec.non_standard_kind = NonStandardKind::MSE;
            spec.res_name = ResName::MET;
        } else if (upper == "PCA") {
            spec.non_standard_kind = NonStandardKind::PCA;
            spec.res_name = ResName::GLU;
        } else {
            const auto parsed = parse_amber_name(piece);
            if (!parsed) throw PepError("unknown residue name '" + std::string(piece) + "'");
            // ACE and NME are known names, so they parse, and get their own message instead of
            // "unknown residue name".
            if (is_cap(parsed->first))
                throw PepError("terminal cap residue '" + upper +
                               "' is not allowed in three-letter sequence builders; build peptide first, then "
                               "apply caps");
            spec.res_name = parsed->first;
            spec.variant = parsed->second;
        }
        specs.push_back(spec);
    }
    return specs;
}

Structure make_structure(std::string_view sequence, const std::vector<double>& phi,
                         const std::vector<double>& psi_im1, const std::optional<std::vector<double>>& omega) {
    if (sequence.empty()) throw PepError("empty sequence");
    // The lengths are compared before any record is looked up, so a wrong angle count is reported
    // ahead of an unknown letter.
    check_lengths(utf8_chars(sequence).size(), phi, psi_im1, omega);
    return build_explicit(geometries_of_sequence(sequence).geos, nullptr, phi, psi_im1, omega);
}

// Extended goes to the builder that uses each residue's own angles; that function repeats the
// empty test.
Structure make_preset_structure(std::string_view sequence, RamaPreset preset, const OmegaList& omega) {
    if (preset == RamaPreset::Extended) return make_extended_structure(sequence, omega);
    if (sequence.empty()) throw PepError("empty sequence");
    return build_preset(geometries_of_sequence(sequence), nullptr, preset, omega);
}

// Counts what grow would place without computing coordinates: 4 backbone atoms plus one per
// side-chain row, so a residue with 7 rows counts 11. A terminal OXT is not included, and an empty
// sequence gives 0.
std::optional<std::uint64_t> sequence_atom_count(std::string_view sequence) {
    // Each residue carries its backbone N, CA, C and O and its side chain; a kind is looked up once.
    std::map<char32_t, std::uint64_t> per_code;
    std::uint64_t atoms = 0;
    try {
        for (char32_t c : utf8_chars(sequence)) {
            // `fresh` is true just the first time a code appears, so a long sequence costs one
            // record lookup per distinct letter. Upper and lower case are separate keys.
            auto [it, fresh] = per_code.try_emplace(c, 0);
            if (fresh) {
                bool is_d = false;
                it->second = 4 + geometry_of_code(c, is_d).side_chain.size();
            }
            atoms += it->second;
        }
    } catch (const std::exception&) {
        return std::nullopt;  // the builder names the fault
    }
    return atoms;
}

// The same count for specs. Caps give no count, since the builders refuse them. The position of a
// PCA is not checked here.
std::optional<std::uint64_t> specs_atom_count(const std::vector<ResidueSpec>& specs) {
    std::uint64_t atoms = 0;
    try {
        for (const ResidueSpec& spec : specs) {
            if (is_cap(spec.res_name)) return std::nullopt;
            atoms += 4 + geometry_of_spec(spec).side_chain.size();
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return atoms;
}

Structure make_extended_structure(std::string_view sequence, const OmegaList& omega) {
    if (sequence.empty()) throw PepError("empty sequence");
    return build_extended(geometries_of_sequence(sequence), nullptr, omega);
}

Structure make_structure_from_specs(const std::vector<ResidueSpec>& specs, const std::vector<double>& phi,
                                    const std::vector<double>& psi_im1,
                                    const std::optional<std::vector<double>>& omega) {
    // The order matters: the empty test protects n - 1 in check_lengths, and the cap test protects
    // the record lookup.
    if (specs.empty()) throw PepError("empty sequence");
    check_no_caps(specs);
    check_lengths(specs.size(), phi, psi_im1, omega);
    return build_explicit(geometries_of_specs(specs).geos, &specs, phi, psi_im1, omega);
}

// Specs carry their handedness, so the preset is mirrored for D residues as it is for lower-case
// letters.
Structure make_preset_structure_from_specs(const std::vector<ResidueSpec>& specs, RamaPreset preset,
                                           const OmegaList& omega) {
    if (preset == RamaPreset::Extended) return make_extended_structure_from_specs(specs, omega);
    if (specs.empty()) throw PepError("empty sequence");
    check_no_caps(specs);
    return build_preset(geometries_of_specs(specs), &specs, preset, omega);
}

Structure make_extended_structure_from_specs(const std::vector<ResidueSpec>& specs, const OmegaList& omega) {
    if (specs.empty()) throw PepError("empty sequence");
    check_no_caps(specs);
    return build_extended(geometries_of_specs(specs), &specs, omega);
}

// Each chain is built on its own in the same starting frame, then named, moved clear of the
// earlier ones and added.
Structure make_multi_chain_structure(const std::vector<ChainSpec>& chains) {
    if (chains.empty()) throw PepError("no chains specified");
    Structure out;
    for (const ChainSpec& spec : chains) {
        if (spec.residues.empty()) throw PepError("chain '" + char_text(spec.id) + "' has empty sequence");
        Structure built = spec.preset ? make_preset_structure_from_specs(spec.residues, *spec.preset)
                                      : make_extended_structure_from_specs(spec.residues);
        Chain chain = std::move(built.chains[0]);
        // initialize_res names each chain 'A', so the id has to be set before add_chain, which
        // throws on an id already present.
        chain.id = spec.id;
        // Has to come before add_chain, or the chain would be measured against itself.
        place_clear_of(out, chain);
        out.add_chain(std::move(chain));
    }
    // Numbering runs on across chains, replacing the count from 1 each one was built with: chains
    // of 10 and 5 residues end up as 1 to 10 and 11 to 15.
    std::int32_t resid = 1;
    for (Chain& chain : out.chains)
        for (Residue& residue : chain.residues) residue.resid = resid++;
    return out;
}

// Fixes the frame for the whole chain: CA at the origin, C on the positive x axis and N in the xy
// plane. With the default lengths and an angle of 111 degrees, N lies at about (-0.523, 1.363, 0).
Structure initialize_res(const ResidueGeometry& geo) {
    const double alpha = geo.n_ca_c_angle * std::numbers::pi / 180.0;
    const Vec3d ca{0.0, 0.0, 0.0};
    const Vec3d c{geo.ca_c_length, 0.0, 0.0};
    const Vec3d n{geo.ca_n_length * std::cos(alpha), geo.ca_n_length * std::sin(alpha), 0.0};
    const Vec3d o = calculate_coordinates(n, ca, c, geo.c_o_length, geo.ca_c_o_angle, geo.n_ca_c_o_dihedral);
    Residue residue;
    residue.resid = 1;
    residue.res_name = geo.res_name;
    residue.atoms.reserve(4 + geo.side_chain.size());
    residue.add_atom(Atom("N", "N", n));
    residue.add_atom(Atom("CA", "C", ca));
    residue.add_atom(Atom("C", "C", c));
    residue.add_atom(Atom("O", "O", o));
    // Side-chain rows are placed from atoms already in the residue, so the backbone goes in first.
    build_side_chain(residue, geo.side_chain);
    Chain chain;
    chain.id = U'A';
    chain.residues.push_back(std::move(residue));
    Structure s;
    s.chains.push_back(std::move(chain));
    return s;
}

// Attaches to the last residue of the first chain; other chains are not touched. An absent angle
// is taken from the new residue's record.
void add_residue(Structure& structure, const ResidueGeometry& geo, std::optional<double> phi,
                 std::optional<double> psi_im1, std::optional<double> omega) {
    if (structure.chains.empty() || structure.chains[0].residues.empty())
        throw std::logic_error("chain must have at least one residue");
    Chain& chain = structure.chains[0];
    Residue& prev = chain.residues.back();
    const double phi_v = phi.value_or(geo.phi);
    const double psi_v = psi_im1.value_or(geo.psi_im1);
    const double omega_v = omega.value_or(geo.omega);
    const Vec3d n_prev = atom_position(prev, "N");
    const Vec3d ca_prev = atom_position(prev, "CA");
    const Vec3d c_prev = atom_position(prev, "C");

    // Each atom is placed from the three before it, so the order is fixed: N turns with the
    // previous psi, CA with omega and C with the new phi.
    const Vec3d n = calculate_coordinates(n_prev, ca_prev, c_prev, geo.peptide_bond, geo.ca_c_n_angle, psi_v);
    const Vec3d ca = calculate_coordinates(ca_prev, c_prev, n, geo.ca_n_length, geo.c_n_ca_angle, omega_v);
    const Vec3d c = calculate_coordinates(c_prev, n, ca, geo.ca_c_length, geo.n_ca_c_angle, phi_v);
    const Vec3d o = calculate_coordinates(n, ca, c, geo.c_o_length, geo.ca_c_o_angle, geo.n_ca_c_o_dihedral);

    Residue residue;
    residue.resid = prev.resid + 1;
    residue.res_name = geo.res_name;
    // The extra place leaves room for an OXT.
    residue.atoms.reserve(4 + geo.side_chain.size() + 1);
    residue.add_atom(Atom("N", "N", n));
    residue.add_atom(Atom("CA", "C", ca));
    residue.add_atom(Atom("C", "C", c));
    residue.add_atom(Atom("O", "O", o));
    build_side_chain(residue, geo.side_chain);

    // The previous carbonyl oxygen moves into the peptide plane, opposite the new N.
    if (Atom* prev_o = prev.find("O"))
        prev_o->position = calculate_coordinates(n, ca_prev, c_prev, geo.c_o_length, geo.ca_c_o_angle, 180.0);
    // The new residue's O is set to a dihedral of 180 degrees for now. Attaching another residue
    // moves it again; on the last residue it stays.
    if (Atom* own_o = residue.find("O"))
        own_o->position = calculate_coordinates(n, ca, c, geo.c_o_length, geo.ca_c_o_angle, 180.0);
    // The push comes last because it may reallocate the list and leave `prev` and the pointer to
    // its O dangling.
    chain.residues.push_back(std::move(residue));
}

// Rows have to be in building order: a row may refer to the backbone or to an atom from an earlier
// row, and a reference not yet placed throws.
void build_side_chain(Residue& residue, const std::vector<SideChainAtom>& side_chain) {
    for (const SideChainAtom& row : side_chain) {
        // The three positions are copied, because add_atom may move the atom list.
        const Vec3d a = atom_position(residue, row.ref_a);
        const Vec3d b = atom_position(residue, row.ref_b);
        const Vec3d c = atom_position(residue, row.ref_c);
        residue.add_atom(Atom(row.name, row.element, calculate_coordinates(a, b, c, row.bond, row.angle, row.dihedral)));
    }
}

// Renames in place and leaves coordinates alone. OC1 and OC2 become O and OXT. A name already
// present is kept, and among several aliases the first in the list is taken.
void name_carboxylate_oxygens(Residue& residue) {
    struct OxygenNames {
        const char* name;
        std::array<const char*, 3> aliases;
    };
    static constexpr OxygenNames kCarboxylateOxygens[] = {{"O", {"OC1", "OT1", "O1"}}, {"OXT", {"OC2", "OT2", "O2"}}};
    for (const auto& [name, aliases] : kCarboxylateOxygens) {
        if (residue.find(name)) continue;
        for (const char* alias : aliases)
            if (Atom* atom = residue.find(alias)) {
                atom->name = name;
                break;
            }
    }
}

void add_terminal_oxt(Structure& structure) {
    for (Chain& chain : structure.chains) {
        if (chain.residues.empty()) continue;
        Residue& last = chain.residues.back();
        // A C terminus another program wrote keeps its two oxygens, under the names tleap and
        // pdb2gmx take.
        if (!is_cap(last.res_name)) name_carboxylate_oxygens(last);
        // Tested after the renaming, so a terminus that came with OC2 counts as having its OXT. It
        // also means a second call adds nothing.
        if (is_cap(last.res_name) || last.atoms.empty() || last.find("OXT")) continue;
        const Atom* n = last.find("N");
        const Atom* ca = last.find("CA");
        const Atom* c = last.find("C");
        Atom* o = last.find("O");
        if (!n || !ca || !c || !o) continue;
        // The dihedral is brought into 0 to 360, so -40 becomes 320; OXT then goes to 320 - 180 =
        // 140, directly opposite O.
        double delta = dihedral_deg(n->position, ca->position, c->position, o->position);
        if (delta < 0.0) delta += 360.0;
        // A carboxylate: O keeps its dihedral and bond, O and OXT open symmetrically to the
        // O-C-OXT angle, OXT opposite O about the CA-C axis.
        const double theta = (360.0 - kCarboxylateAngle) / 2.0;
        o->position = calculate_coordinates(n->position, ca->position, c->position, distance(c->position, o->position),
                                            theta, delta);
        const Vec3d oxt = calculate_coordinates(n->position, ca->position, c->position, 1.23, theta, delta - 180.0);
        // Adding the atom may move the list, so the pointers to N, CA, C and O are not used after
        // this.
        last.add_atom(Atom("OXT", "O", oxt));
    }
}

}  // namespace vorn_pep
