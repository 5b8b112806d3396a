// Chain assembly: sequences, presets, the first residue's frame, residue growth, side chains,
// terminal oxygen and several chains.

#include "vorn_pep/builder.hpp"

#include <cmath>
#include <numbers>
#include <tuple>
#include <stdexcept>

#include "unicode_case.hpp"

namespace vorn_pep {

namespace {

const Vec3d& atom_position(const Residue& residue, std::string_view name) {
    const Atom* atom = residue.find(name);
    if (!atom)
        throw std::logic_error("atom '" + std::string(name) + "' not found in residue " +
                               std::string(res_name_text(residue.res_name)));
    return atom->position;
}

ResidueGeometry geometry_of_code(char32_t code) {
    const auto parsed = parse_d_amino_acid(code);
    if (!parsed) throw PepError("unknown amino acid '" + char_text(code) + "'");
    ResidueGeometry geo = geometry(parsed->first);
    return parsed->second ? d_form(std::move(geo)) : geo;
}

ResidueGeometry geometry_of_spec(const ResidueSpec& spec) {
    ResidueGeometry geo;
    if (spec.non_standard_kind == NonStandardKind::MSE) geo = mse_geometry();
    else if (spec.non_standard_kind == NonStandardKind::PCA) geo = pca_geometry();
    else if (spec.variant) geo = variant_geometry(*spec.variant);
    else geo = geometry(spec.res_name);
    return spec.is_d_amino ? d_form(std::move(geo)) : geo;
}

std::vector<ResidueGeometry> geometries_of_sequence(std::string_view sequence) {
    std::vector<ResidueGeometry> out;
    for (char32_t c : utf8_chars(sequence)) out.push_back(geometry_of_code(c));
    return out;
}

void check_lengths(std::size_t n, const std::vector<double>& phi, const std::vector<double>& psi_im1,
                   const std::optional<std::vector<double>>& omega) {
    if (phi.size() != n - 1 || psi_im1.size() != n - 1)
        throw PepError("phi/psi_im1 arrays must have length sequence_len - 1");
    if (omega && omega->size() != n - 1) throw PepError("omega array must have length sequence_len - 1");
}

void check_no_caps(const std::vector<ResidueSpec>& specs) {
    for (const ResidueSpec& spec : specs) {
        if (is_cap(spec.res_name))
            throw PepError("terminal cap residue '" + std::string(res_name_text(spec.res_name)) +
                           "' cannot be built from backbone geometry; build uncapped peptide and then apply caps");
    }
}

// Builds a chain from per-residue records; `angles(k)` gives the dihedrals for attaching residue k.
template <class Angles>
Structure grow(const std::vector<ResidueGeometry>& geos, const std::vector<ResidueSpec>* specs, Angles angles) {
    Structure s = initialize_res(geos[0]);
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
        mark(k);
    }
    return s;
}

using Triple = std::tuple<std::optional<double>, std::optional<double>, std::optional<double>>;

Structure build_explicit(const std::vector<ResidueGeometry>& geos, const std::vector<ResidueSpec>* specs,
                         const std::vector<double>& phi, const std::vector<double>& psi_im1,
                         const std::optional<std::vector<double>>& omega) {
    return grow(geos, specs, [&](std::size_t k) {
        return Triple{phi[k - 1], psi_im1[k - 1], omega ? std::optional<double>((*omega)[k - 1]) : std::nullopt};
    });
}

Structure build_preset(const std::vector<ResidueGeometry>& geos, const std::vector<ResidueSpec>* specs,
                       RamaPreset preset) {
    const auto [phi, psi] = preset_angles(preset);
    return grow(geos, specs, [&](std::size_t) { return Triple{phi, psi, std::nullopt}; });
}

Structure build_extended(const std::vector<ResidueGeometry>& geos, const std::vector<ResidueSpec>* specs) {
    return grow(geos, specs, [](std::size_t) { return Triple{}; });
}

std::vector<ResidueGeometry> geometries_of_specs(const std::vector<ResidueSpec>& specs) {
    std::vector<ResidueGeometry> out;
    out.reserve(specs.size());
    for (const ResidueSpec& spec : specs) out.push_back(geometry_of_spec(spec));
    return out;
}

}  // namespace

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

std::pair<double, double> preset_angles(RamaPreset preset) {
    switch (preset) {
        case RamaPreset::AlphaHelix: return {-57.0, -47.0};
        case RamaPreset::BetaSheet: return {-120.0, 130.0};
        case RamaPreset::PolyProlineII: return {-75.0, 145.0};
        case RamaPreset::Extended: break;
    }
    return {-120.0, 140.0};
}

std::vector<ResidueSpec> parse_three_letter_sequence(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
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
        if (upper == "MSE") {
            spec.non_standard_kind = NonStandardKind::MSE;
            spec.res_name = ResName::MET;
        } else if (upper == "PCA") {
            spec.non_standard_kind = NonStandardKind::PCA;
            spec.res_name = ResName::GLU;
        } else {
            const auto parsed = parse_amber_name(piece);
            if (!parsed) throw PepError("unknown residue name '" + std::string(piece) + "'");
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
    check_lengths(utf8_chars(sequence).size(), phi, psi_im1, omega);
    return build_explicit(geometries_of_sequence(sequence), nullptr, phi, psi_im1, omega);
}

Structure make_preset_structure(std::string_view sequence, RamaPreset preset) {
    if (preset == RamaPreset::Extended) return make_extended_structure(sequence);
    if (sequence.empty()) throw PepError("empty sequence");
    return build_preset(geometries_of_sequence(sequence), nullptr, preset);
}

Structure make_extended_structure(std::string_view sequence) {
    if (sequence.empty()) throw PepError("empty sequence");
    return build_extended(geometries_of_sequence(sequence), nullptr);
}

Structure make_structure_from_specs(const std::vector<ResidueSpec>& specs, const std::vector<double>& phi,
                                    const std::vector<double>& psi_im1,
                                    const std::optional<std::vector<double>>& omega) {
    if (specs.empty()) throw PepError("empty sequence");
    check_no_caps(specs);
    check_lengths(specs.size(), phi, psi_im1, omega);
    return build_explicit(geometries_of_specs(specs), &specs, phi, psi_im1, omega);
}

Structure make_preset_structure_from_specs(const std::vector<ResidueSpec>& specs, RamaPreset preset) {
    if (preset == RamaPreset::Extended) return make_extended_structure_from_specs(specs);
    if (specs.empty()) throw PepError("empty sequence");
    check_no_caps(specs);
    return build_preset(geometries_of_specs(specs), &specs, preset);
}

Structure make_extended_structure_from_specs(const std::vector<ResidueSpec>& specs) {
    if (specs.empty()) throw PepError("empty sequence");
    check_no_caps(specs);
    return build_extended(geometries_of_specs(specs), &specs);
}

Structure make_multi_chain_structure(const std::vector<ChainSpec>& chains) {
    if (chains.empty()) throw PepError("no chains specified");
    Structure out;
    for (const ChainSpec& spec : chains) {
        if (spec.residues.empty()) throw PepError("chain '" + char_text(spec.id) + "' has empty sequence");
        Structure built = spec.preset ? make_preset_structure_from_specs(spec.residues, *spec.preset)
                                      : make_extended_structure_from_specs(spec.residues);
        Chain chain = std::move(built.chains[0]);
        chain.id = spec.id;
        out.add_chain(std::move(chain));
    }
    std::int32_t resid = 1;
    for (Chain& chain : out.chains)
        for (Residue& residue : chain.residues) residue.resid = resid++;
    return out;
}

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
    build_side_chain(residue, geo.side_chain);
    Chain chain;
    chain.id = U'A';
    chain.residues.push_back(std::move(residue));
    Structure s;
    s.chains.push_back(std::move(chain));
    return s;
}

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

    const Vec3d n = calculate_coordinates(n_prev, ca_prev, c_prev, geo.peptide_bond, geo.ca_c_n_angle, psi_v);
    const Vec3d ca = calculate_coordinates(ca_prev, c_prev, n, geo.ca_n_length, geo.c_n_ca_angle, omega_v);
    const Vec3d c = calculate_coordinates(c_prev, n, ca, geo.ca_c_length, geo.n_ca_c_angle, phi_v);
    const Vec3d o = calculate_coordinates(n, ca, c, geo.c_o_length, geo.ca_c_o_angle, geo.n_ca_c_o_dihedral);

    Residue residue;
    residue.resid = prev.resid + 1;
    residue.res_name = geo.res_name;
    residue.atoms.reserve(4 + geo.side_chain.size() + 1);
    residue.add_atom(Atom("N", "N", n));
    residue.add_atom(Atom("CA", "C", ca));
    residue.add_atom(Atom("C", "C", c));
    residue.add_atom(Atom("O", "O", o));
    build_side_chain(residue, geo.side_chain);

    // The previous carbonyl oxygen moves into the peptide plane, opposite the new N.
    if (Atom* prev_o = prev.find("O"))
        prev_o->position = calculate_coordinates(n, ca_prev, c_prev, geo.c_o_length, geo.ca_c_o_angle, 180.0);
    if (Atom* own_o = residue.find("O"))
        own_o->position = calculate_coordinates(n, ca, c, geo.c_o_length, geo.ca_c_o_angle, 180.0);
    chain.residues.push_back(std::move(residue));
}

void build_side_chain(Residue& residue, const std::vector<SideChainAtom>& side_chain) {
    for (const SideChainAtom& row : side_chain) {
        const Vec3d a = atom_position(residue, row.ref_a);
        const Vec3d b = atom_position(residue, row.ref_b);
        const Vec3d c = atom_position(residue, row.ref_c);
        residue.add_atom(Atom(row.name, row.element, calculate_coordinates(a, b, c, row.bond, row.angle, row.dihedral)));
    }
}

void add_terminal_oxt(Structure& structure) {
    for (Chain& chain : structure.chains) {
        if (chain.residues.empty()) continue;
        Residue& last = chain.residues.back();
        if (is_cap(last.res_name) || last.atoms.empty() || last.find("OXT")) continue;
        const Atom* n = last.find("N");
        const Atom* ca = last.find("CA");
        const Atom* c = last.find("C");
        const Atom* o = last.find("O");
        if (!n || !ca || !c || !o) continue;
        const double theta = angle_deg(ca->position, c->position, o->position);
        double delta = dihedral_deg(n->position, ca->position, c->position, o->position);
        if (delta < 0.0) delta += 360.0;
        const Vec3d oxt = calculate_coordinates(n->position, ca->position, c->position, 1.23, theta, delta - 180.0);
        last.add_atom(Atom("OXT", "O", oxt));
    }
}

}  // namespace vorn_pep
