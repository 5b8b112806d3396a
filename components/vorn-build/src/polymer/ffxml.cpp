// OpenMM ForceField XML: the accepted subset read into builder units, and the topology of a built
// polymer assigned from it.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include <pugixml.hpp>

#include "polymer/topology_common.hpp"
#include "quor_core/text_scan.hpp"
#include "quor_core/ascii_text.hpp"
#include "text.hpp"
#include "vorn_build/polymer/topology.hpp"

namespace vorn_build::polymer {

namespace {

using vorn_pack::PackError;

// Kilocalories in one kilojoule, 1 / 4.184. It is applied while the file is read, so stored
// energies and force constants are already in kcal/mol.
constexpr float kKjToKcal = 0.23900574f;

// Drops a namespace prefix, so an element written as x:Bond is handled as Bond. Attribute names
// are not treated this way.
std::string local_name(const pugi::xml_node& n) {
    std::string_view s = n.name();
    if (auto c = s.rfind(':'); c != std::string_view::npos) s.remove_prefix(c + 1);
    return std::string(s);
}

// Accepts text that is a number from end to end, with an optional sign, and also inf, infinity and
// nan in any letter case. Empty text, surrounding spaces and trailing characters give nothing, and
// the callers turn that into an error.
std::optional<float> parse_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view body = s;
    bool neg = false;
    // The sign is taken off here because std::from_chars does not accept a leading plus.
    if (body.front() == '+' || body.front() == '-') {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    // Without this test a second sign would slip through: after the plus of "+-5" is removed,
    // from_chars would read -5.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    const std::string lower = quor_core::ascii_lower(body);
    float v = 0.0f;
    if (lower == "inf" || lower == "infinity") v = std::numeric_limits<float>::infinity();
    else if (lower == "nan") v = std::numeric_limits<float>::quiet_NaN();
    else {
        // from_chars also understands forms such as nan(1); restricting the characters leaves
        // plain decimal and exponent notation.
        for (char c : body)
            if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
                return std::nullopt;
        const auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
        if (res.ec == std::errc::result_out_of_range) {
            // Overflow and underflow keep the nearest representable direction.
            v = std::stof(std::string(body));
        } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
            // A valid beginning is not enough: "1.2.3" parses up to the second point and is
            // refused because text remains.
            return std::nullopt;
        }
    }
    return neg ? -v : v;
}

// An attribute name with its one-digit index ("phase2").
std::string indexed_name(const char* stem, int n) {
    // The index is added as a single character, so `n` must lie between 0 and 9; callers here use
    // 1 to 6.
    std::string s(stem);
    s.push_back(static_cast<char>('0' + n));
    return s;
}

}  // namespace

namespace ffxml_detail {

// Refuses a missing attribute, naming the element and the attribute. One that is present but empty
// passes and comes back as an empty string.
std::string xml_attr(const pugi::xml_node& e, const char* name) {
    const pugi::xml_attribute a = e.attribute(name);
    if (!a)
        throw PackError::invalid("ffxml element '" + local_name(e) + "' is missing required attribute '" + name +
                                 "'");
    return a.value();
}

// The value is not trimmed, so a number with spaces around it is refused as not numeric.
float xml_attr_f32(const pugi::xml_node& e, const char* name) {
    const std::string v = xml_attr(e, name);
    if (auto f = parse_number(v)) return *f;
    throw PackError::invalid("ffxml attribute '" + local_name(e) + "." + name + "' must be numeric");
}

// Absence and bad content are kept apart: a missing attribute gives no value, while one that is
// present but does not parse throws the caller's message.
std::optional<float> optional_number(const pugi::xml_node& e, const char* name, const char* message) {
    const pugi::xml_attribute a = e.attribute(name);
    if (!a) return std::nullopt;
    if (auto f = parse_number(a.value())) return *f;
    throw PackError::invalid(message);
}

// Reads the selector for position `n`, counted from 1. A type attribute takes precedence over a
// class attribute even when it is empty or "*": type1="" beside class1="CT" matches any atom. With
// neither attribute the selector is the default one.
FfxmlSelector parse_ffxml_selector(const pugi::xml_node& e, int n) {
    const std::string t = indexed_name("type", n), c = indexed_name("class", n);
    const auto from = [](const char* raw, FfxmlSelector::Kind kind) {
        const std::string v = trim(raw);
        if (v.empty() || v == "*") return FfxmlSelector{};
        return FfxmlSelector{kind, v};
    };
    if (const auto a = e.attribute(t.c_str())) return from(a.value(), FfxmlSelector::Kind::type);
    if (const auto a = e.attribute(c.c_str())) return from(a.value(), FfxmlSelector::Kind::class_);
    return {};
}

// Leaves out comments, text and other non-element nodes, so the strict checks on entry names are
// not tripped by them.
std::vector<pugi::xml_node> element_children(const pugi::xml_node& n) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) out.push_back(c);
    return out;
}

}  // namespace ffxml_detail

// Converts while reading: nanometres to ångström, kilojoules to kilocalories, angles and phases
// left in radians. An unknown section or entry throws, since dropping an interaction silently
// would change the energies. Where a name is defined twice in a map, the later definition replaces
// the earlier.
FfxmlForcefield parse_ffxml_forcefield(const std::string& path) {
    using namespace ffxml_detail;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PackError::io("failed to read " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // Checked before parsing because the parser is told to take the bytes as UTF-8.
    if (!quor_core::valid_utf8(text)) throw PackError::io("stream did not contain valid UTF-8");
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype,
                                                           pugi::encoding_utf8);
    if (!parsed) throw PackError::invalid(std::string("failed to parse ffxml: ") + parsed.description());
    // The declaration is kept by the parse so that it can be refused here: entities and external
    // subsets are never expanded.
    for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_doctype) throw PackError::invalid("failed to parse ffxml: document type declarations are not accepted");
    const pugi::xml_node root = doc.document_element();
    if (!root || local_name(root) != "ForceField") throw PackError::invalid("ffxml root element must be <ForceField>");

    FfxmlForcefield ff;
    for (const pugi::xml_node& section : element_children(root)) {
        const std::string name = local_name(section);
        // These two sections are passed over whole, without a look at their content.
        if (name == "Info" || name == "Patches") continue;
        if (name == "AtomTypes") {
            for (const auto& e : element_children(section)) {
                if (local_name(e) != "Type") throw PackError::invalid("unsupported ffxml AtomTypes entry '" + local_name(e) + "'");
                const std::string tname = trim(xml_attr(e, "name"));
                FfxmlAtomTypeDef def;
                // The class is optional; without it the name stays empty, and
                // ffxml_assign_training_atom then skips the lookup by class.
                if (const auto a = e.attribute("class")) def.class_name = trim(a.value());
                def.element = trim(xml_attr(e, "element"));
                def.mass = xml_attr_f32(e, "mass");
                ff.atom_types[tname] = def;
            }
        } else if (name == "Residues") {
            for (const auto& r : element_children(section)) {
                if (local_name(r) != "Residue") throw PackError::invalid("unsupported ffxml Residues entry '" + local_name(r) + "'");
                FfxmlResidueDef res;
                for (const auto& e : element_children(r)) {
                    const std::string en = local_name(e);
                    if (en == "Atom") {
                        FfxmlResidueAtomDef a;
                        a.name = trim(xml_attr(e, "name"));
                        a.type = trim(xml_attr(e, "type"));
                        a.charge = optional_number(e, "charge", "ffxml residue atom charge must be numeric");
                        // Keyed by the trimmed name, which is why ffxml_assign_training_atom trims
                        // the atom name it looks up.
                        res.atoms[a.name] = a;
                    } else if (en != "Bond" && en != "ExternalBond" && en != "AllowPatch") {
                        // Bond, ExternalBond and AllowPatch are accepted but not stored:
                        // polymer_topology_from_ffxml takes connectivity from the built polymer.
                        throw PackError::invalid("unsupported ffxml Residue entry '" + en + "'");
                    }
                }
                res.name = trim(xml_attr(r, "name"));
                // std::move is just a cast here; the map key is read from res.name before the
                // assignment empties `res`.
                ff.residues[res.name] = std::move(res);
            }
        } else if (name == "HarmonicBondForce") {
            for (const auto& e : element_children(section)) {
                if (local_name(e) != "Bond") throw PackError::invalid("unsupported ffxml HarmonicBondForce entry '" + local_name(e) + "'");
                FfxmlBondParam p;
                p.sel = {parse_ffxml_selector(e, 1), parse_ffxml_selector(e, 2)};
                // Nanometres to ångström: 0.1529 becomes 1.529.
                p.length = xml_attr_f32(e, "length") * 10.0f;
                // From kJ/mol per square nanometre to kcal/mol per square ångström, hence the
                // division by 100: 224262.4 becomes about 536. The factor of one half in the
                // energy is dealt with later, when the topology is written.
                p.k = xml_attr_f32(e, "k") * kKjToKcal / 100.0f;
                ff.bond_params.push_back(std::move(p));
            }
        } else if (name == "HarmonicAngleForce") {
            for (const auto& e : element_children(section)) {
                if (local_name(e) != "Angle") throw PackError::invalid("unsupported ffxml HarmonicAngleForce entry '" + local_name(e) + "'");
                FfxmlAngleParam p;
                p.sel = {parse_ffxml_selector(e, 1), parse_ffxml_selector(e, 2), parse_ffxml_selector(e, 3)};
                p.angle = xml_attr_f32(e, "angle");
                // Force constants of angles are per square radian, so the energy unit is the one
                // thing to convert.
                p.k = xml_attr_f32(e, "k") * kKjToKcal;
                ff.angle_params.push_back(std::move(p));
            }
        } else if (name == "PeriodicTorsionForce") {
            for (const auto& e : element_children(section)) {
                const std::string en = local_name(e);
                if (en != "Proper" && en != "Improper")
                    throw PackError::invalid("unsupported ffxml PeriodicTorsionForce entry '" + en + "'");
                FfxmlTorsionParam p;
                // Looks at all six numbered terms and allows gaps, so periodicity1 and
                // periodicity3 without periodicity2 give two terms. Once a periodicity is present,
                // the phase and k of the same number are required.
                for (int n = 1; n <= 6; ++n) {
                    const std::string per = indexed_name("periodicity", n), ph = indexed_name("phase", n),
                                      k = indexed_name("k", n);
                    const auto pa = e.attribute(per.c_str());
                    if (!pa) continue;
                    FfxmlTorsionTerm t;
                    const auto pv = parse_number(pa.value());
                    if (!pv) throw PackError::invalid("ffxml torsion periodicity must be numeric");
                    t.periodicity = *pv;
                    const auto phv = parse_number(xml_attr(e, ph.c_str()));
                    if (!phv) throw PackError::invalid("ffxml torsion phase must be numeric");
                    t.phase = *phv;
                    const auto kv = parse_number(xml_attr(e, k.c_str()));
                    if (!kv) throw PackError::invalid("ffxml torsion k must be numeric");
                    t.k = *kv * kKjToKcal;
                    p.terms.push_back(t);
                }
                // An entry without terms would match a quartet and then contribute nothing, hiding
                // the missing parameters.
                if (p.terms.empty())
                    throw PackError::invalid("ffxml torsion entry must provide at least one periodicity/phase/k term");
                p.sel = {parse_ffxml_selector(e, 1), parse_ffxml_selector(e, 2), parse_ffxml_selector(e, 3),
                         parse_ffxml_selector(e, 4)};
                (en == "Proper" ? ff.proper_torsions : ff.improper_torsions).push_back(std::move(p));
            }
        } else if (name == "NonbondedForce") {
            // The file gives a multiplier and the topology wants a divisor: 0.5 becomes 2, and
            // 0.833333 becomes about 1.2. A value of zero or less is passed over and the default
            // of the force field structure stays.
            if (auto v = optional_number(section, "coulomb14scale", "ffxml NonbondedForce coulomb14scale must be numeric"))
                if (*v > 0.0f) ff.scee = 1.0f / *v;
            if (auto v = optional_number(section, "lj14scale", "ffxml NonbondedForce lj14scale must be numeric"))
                if (*v > 0.0f) ff.scnb = 1.0f / *v;
            for (const auto& e : element_children(section)) {
                const std::string en = local_name(e);
                if (en == "Atom") {
                    FfxmlNonbondedParam p;
                    // May be absent, because the charge can come from the manifest or from the
                    // residue template instead.
                    p.charge = optional_number(e, "charge", "ffxml NonbondedForce atom charge must be numeric");
                    p.sigma = xml_attr_f32(e, "sigma") * 10.0f;
                    p.epsilon = xml_attr_f32(e, "epsilon") * kKjToKcal;
                    // An entry carrying both a type and a class is stored under both names.
                    if (const auto a = e.attribute("type")) ff.nonbonded_by_type[trim(a.value())] = p;
                    if (const auto a = e.attribute("class")) ff.nonbonded_by_class[trim(a.value())] = p;
                } else if (en == "UseAttributeFromResidue") {
                    const std::string v = xml_attr(e, "name");
                    if (v != "charge") throw PackError::invalid("unsupported ffxml UseAttributeFromResidue '" + v + "'");
                    // ffxml_assign_training_atom consults this flag to word its error when an atom
                    // has no charge; the order in which charge sources are tried does not depend
                    // on it.
                    ff.charges_from_residues = true;
                } else {
                    throw PackError::invalid("unsupported ffxml NonbondedForce entry '" + en + "'");
                }
            }
        } else {
            throw PackError::invalid("unsupported ffxml section '" + name + "'");
        }
    }
    return ff;
}

// Follows residue, atom, atom type and nonbonded entry in turn, and throws at the first link that
// is missing. The atom name is trimmed before the lookup, the residue name is not.
FfxmlAssignedAtom ffxml_assign_training_atom(const FfxmlForcefield& ff, const std::string& residue,
                                             std::string_view atom, std::optional<float> charge) {
    const auto res = ff.residues.find(residue);
    if (res == ff.residues.end()) throw PackError::invalid("ffxml is missing residue template '" + residue + "'");
    const auto at = res->second.atoms.find(trim(atom));
    if (at == res->second.atoms.end())
        throw PackError::invalid("ffxml residue '" + residue + "' is missing atom '" + std::string(atom) + "'");
    const FfxmlResidueAtomDef& ra = at->second;
    const auto type = ff.atom_types.find(ra.type);
    if (type == ff.atom_types.end())
        throw PackError::invalid("ffxml atom type '" + ra.type + "' referenced by '" + residue + ":" + ra.name +
                                 "' is missing");
    // An entry for the exact type wins; the class is tried when there is none and the type has a
    // class.
    const FfxmlNonbondedParam* nb = nullptr;
    if (auto it = ff.nonbonded_by_type.find(ra.type); it != ff.nonbonded_by_type.end()) nb = &it->second;
    else if (!type->second.class_name.empty())
        if (auto jt = ff.nonbonded_by_class.find(type->second.class_name); jt != ff.nonbonded_by_class.end())
            nb = &jt->second;
    if (!nb) throw PackError::invalid("ffxml nonbonded parameters are missing for atom type '" + ra.type + "'");
    // Order of preference: the charge passed in, then the residue template's, then the nonbonded
    // entry's. Presence is what counts, not the value, so a given charge of 0 is kept and does not
    // fall through to the next source.
    std::optional<float> q = charge ? charge : (ra.charge ? ra.charge : nb->charge);
    if (!q) {
        if (ff.charges_from_residues)
            throw PackError::invalid("ffxml residue '" + residue + "' atom '" + ra.name + "' is missing charge data");
        throw PackError::invalid("ffxml nonbonded parameters are missing charge for atom type '" + ra.type + "'");
    }
    // The values are matched to the fields by position, so this order has to follow the
    // declaration of FfxmlAssignedAtom.
    return {ra.type, type->second.class_name, type->second.element, type->second.mass, *q, nb->sigma, nb->epsilon};
}

namespace {

// A parsed type or class selector has a non-empty name, because parse_ffxml_selector turns empty
// text into a wildcard. An atom without a class therefore does not match a class selector by
// accident.
bool selector_matches(const FfxmlSelector& s, const FfxmlAssignedAtom& a) {
    switch (s.kind) {
        case FfxmlSelector::Kind::any: return true;
        case FfxmlSelector::Kind::type: return s.name == a.type;
        case FfxmlSelector::Kind::class_: return s.name == a.class_name;
    }
    return false;
}

// A type counts 2, a class 1 and a wildcard 0; best_match adds these up to prefer the more
// specific entry.
int selector_weight(const FfxmlSelector& s) {
    return s.kind == FfxmlSelector::Kind::type ? 2 : (s.kind == FfxmlSelector::Kind::class_ ? 1 : 0);
}

template <std::size_t N>
bool matches_in_order(const std::array<FfxmlSelector, N>& sel, const std::array<const FfxmlAssignedAtom*, N>& atoms) {
    for (std::size_t k = 0; k < N; ++k)
        if (!selector_matches(sel[k], *atoms[k])) return false;
    return true;
}

// Best entry: highest score, the later one on ties. `orders` lists the permutations tried.
template <class Param, std::size_t N>
const Param* best_match(const std::vector<Param>& params, const std::array<const FfxmlAssignedAtom*, N>& atoms,
                        const std::vector<std::array<std::size_t, N>>& orders) {
    const Param* best = nullptr;
    // Starts below zero so that an entry made entirely of wildcards, which scores 0, can still be
    // chosen.
    int best_score = -1;
    for (const Param& p : params) {
        bool ok = false;
        // The first permutation that fits is enough, since the score depends on the entry's
        // selectors and not on how the atoms were placed.
        for (const auto& order : orders) {
            std::array<const FfxmlAssignedAtom*, N> permuted;
            for (std::size_t k = 0; k < N; ++k) permuted[k] = atoms[order[k]];
            if (matches_in_order(p.sel, permuted)) {
                ok = true;
                break;
            }
        }
        if (!ok) continue;
        int score = 0;
        for (const auto& s : p.sel) score += selector_weight(s);
        // The comparison includes equality, which lets a later entry replace an earlier one of the
        // same score. Two types with two wildcards score 4, and so do four classes; whichever
        // comes later in the file wins.
        if (score >= best_score) {
            // Points into `params`, so the result is usable as long as that vector is neither
            // changed nor destroyed.
            best = &p;
            best_score = score;
        }
    }
    return best;
}

}  // namespace

namespace {

// An improper of a ForceField file names its central atom first; the other three selectors match
// the centre's neighbours in any order. Quartets come centre second: (n0, centre, n1, n2).
constexpr std::array<std::array<std::size_t, 4>, 6> kImproperOrders = {{
    {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0}, {1, 3, 0, 2}, {1, 3, 2, 0}}};

// The quartet has meaning only when `param` is set; without a match it stays at zeros.
struct ImproperMatch {
    const FfxmlTorsionParam* param = nullptr;
    AmberTopology::Quad quad{};  // as AMBER lists it: two neighbours, the centre, the last neighbour
};

// The best entry for the centre and its three neighbours, and the atoms in the entry's order:
// selectors 2 and 3 first, the centre third and selector 4 last, as AMBER's own tools write
// impropers. Where the entry leaves neighbours interchangeable (wildcards, equal types), the
// lowest atom indices come first.
ImproperMatch match_improper(const std::vector<FfxmlTorsionParam>& params,
                             const std::array<const FfxmlAssignedAtom*, 4>& atoms, const AmberTopology::Quad& quad) {
    std::vector<std::array<std::size_t, 4>> orders(kImproperOrders.begin(), kImproperOrders.end());
    ImproperMatch m;
    // The search reports which entry fits but not which permutation did, so the placement of the
    // neighbours is worked out again below.
    m.param = best_match(params, atoms, orders);
    if (!m.param) return m;
    // Quartet position -> selector: positions 0, 1 and 3 take selectors 2, 3 and 4.
    constexpr std::array<std::size_t, 4> selector_at = {1, 2, 0, 3};
    // Finds the assigned atom for an atom number of the quartet, so that selectors can be tested
    // against any proposed placement.
    const auto resolved = [&](std::uint64_t atom) -> const FfxmlAssignedAtom& {
        for (std::size_t k = 0; k < 4; ++k)
            if (quad[k] == atom) return *atoms[k];
        return *atoms[0];
    };
    // The centre matched selector 1 already; some placement of the neighbours matched the rest.
    m.quad = *detail::arrange_improper(quad[1], {quad[0], quad[2], quad[3]}, 2, [&](std::size_t pos, std::uint64_t a) {
        return selector_matches(m.param->sel[selector_at[pos]], resolved(a));
    });
    return m;
}

}  // namespace

// Returns null when nothing matches and leaves the consequence to the caller. For impropers
// `atoms` must have the centre in second place, since all the permutations tried put index 1
// first.
const FfxmlTorsionParam* ffxml_match_torsion_param(const std::vector<FfxmlTorsionParam>& params,
                                                   const std::array<const FfxmlAssignedAtom*, 4>& atoms,
                                                   bool improper) {
    if (improper)
        return best_match(params, atoms,
                          std::vector<std::array<std::size_t, 4>>(kImproperOrders.begin(), kImproperOrders.end()));
    // A proper torsion is the same read from either end, so the forward and the reversed order are
    // the two to try.
    return best_match(params, atoms, {{0, 1, 2, 3}, {3, 2, 1, 0}});
}

// Calls `ab` once for each pair with i >= j and uses the answer for both orders, so `ab` has to be
// symmetric in its arguments.
NonbondedTables pack_symmetric_lennard_jones(std::size_t count,
                                             const std::function<std::pair<float, float>(std::size_t, std::size_t)>& ab) {
    // AMBER's layout: a full count x count index into the lower triangle, whose entry for the
    // 1-based pair i >= j sits at i (i - 1) / 2 + j.
    NonbondedTables t;
    t.index.resize(count * count);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            const auto [a, b] = ab(i, j);
            t.a.push_back(a);
            t.b.push_back(b);
            // Taken after the push, the size is the 1-based position of the new entry. Two types
            // give slots 1, 2 and 3 for the pairs (0,0), (1,0) and (1,1), and the index reads 1,
            // 2, 2, 3.
            const auto slot = static_cast<std::int64_t>(t.a.size());
            t.index[i * count + j] = slot;
            t.index[j * count + i] = slot;
        }
    }
    return t;
}

// Mixes each pair by the arithmetic mean of sigma and the geometric mean of epsilon, then forms A
// = eps * rmin^12 and B = 2 * eps * rmin^6. With rmin 2 and eps 0.1 this gives A = 409.6 and B =
// 12.8.
NonbondedTables build_nonbonded_tables_from_sigma_epsilon(const std::vector<std::pair<float, float>>& types) {
    return pack_symmetric_lennard_jones(types.size(), [&](std::size_t i, std::size_t j) {
        const auto [si, ei] = types[i];
        const auto [sj, ej] = types[j];
        float eps = std::sqrt(ej * ei);
        // NaN, as from the root of a negative product, is tested by itself because std::max with
        // NaN as its first argument returns NaN. The floor also gives types with zero epsilon
        // small non-zero coefficients.
        eps = std::isnan(eps) ? 1e-6f : std::max(eps, 1e-6f);
        // The factor is the sixth root of 2, which takes sigma to the distance of the energy
        // minimum: a mean sigma of 3.5 gives about 3.929.
        float rmin = (sj + si) * 0.5f * 1.122462f;
        rmin = std::isnan(rmin) ? 0.001f : std::max(rmin, 0.001f);
        const float r2 = rmin * rmin, r4 = r2 * r2;
        return std::pair{r4 * r4 * r4 * eps, (r2 * r4) * (eps + eps)};
    });
}

// Gives the 1-based number of the first atom of each residue, for atoms in ascending residue
// order. Residues 1, 1, 3 with four labels give 1, 3, 3, 4: the absent residue 2 shares the start
// of residue 3, and the absent last one points past the final atom.
std::vector<std::uint64_t> residue_pointers_from_resids(const std::vector<vorn_structure::AtomRecord>& atoms,
                                                        std::size_t label_count) {
    std::vector<std::uint64_t> out;
    std::int64_t next = 1;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        // Residue numbers below 1 count as residue 1.
        const std::int64_t r = std::max<std::int64_t>(atoms[i].resid, 1);
        // An atom whose residue number has already been covered adds no pointer, even if it comes
        // after atoms of a higher residue.
        if (r >= next) {
            for (std::int64_t k = next; k <= r; ++k) out.push_back(i + 1);
            next = r + 1;
        }
    }
    while (out.size() < label_count) out.push_back(atoms.size() + 1);
    return out;
}

// Resolves every atom first, then gives bonds, angles and torsions their parameters, and builds
// the Lennard-Jones tables last from the types met. Returns the topology with the sum of its
// atomic charges. Missing parameters throw, except for impropers.
std::pair<AmberTopology, float> polymer_topology_from_ffxml(const PolymerBuiltArtifact& built,
                                                            const std::string& training_path,
                                                            const std::optional<std::string>& charge_manifest,
                                                            const std::string& ffxml_path) {
    const FfxmlForcefield ff = parse_ffxml_forcefield(ffxml_path);
    std::optional<TemplateAtomChargeMap> charges;
    // Without a manifest the map stays unset, and charges come from the force field alone.
    if (charge_manifest) charges = build_template_charge_map_from_manifest(training_path, *charge_manifest);
    // Labels and templates are parallel lists, one entry per residue; unequal lengths would pair a
    // residue with the wrong template.
    if (built.residue_templates.size() != built.residue_names.size())
        throw PackError::invalid("built polymer residue metadata is inconsistent");
    const auto& atoms = built.output.atoms;
    const auto& bonds = built.output.bonds;
    const std::size_t n = atoms.size();
    // Angles, dihedrals and impropers are all derived from this adjacency, so they follow from the
    // bonds of the built polymer.
    const Adjacency adjacency = rebuild_bond_adjacency(n, bonds);

    AmberTopology top;
    top.residue_labels = built.residue_names;
    top.residue_pointers = residue_pointers_from_resids(atoms, built.residue_names.size());

    // One entry per atom, in atom order. The matching code below takes pointers to its elements,
    // so it must not grow once this loop has finished.
    std::vector<FfxmlAssignedAtom> resolved;
    resolved.reserve(n);
    std::vector<std::string> resnames;
    for (const auto& a : atoms) {
        const std::size_t ri = static_cast<std::size_t>(std::max(a.resid, 1) - 1);
        // The force field and the charge map are keyed by the training residue's name, not by the
        // label written to the topology. An atom whose residue lies beyond the template list falls
        // back on its own residue name.
        std::string resname = ri < built.residue_templates.size() ? built.residue_templates[ri] : a.resname;
        const std::string name = trim(a.name);
        std::optional<float> q;
        if (charges)
            if (auto it = charges->find({resname, name}); it != charges->end()) q = it->second;
        resolved.push_back(ffxml_assign_training_atom(ff, resname, name, q));
        resnames.push_back(std::move(resname));
    }
    float total = 0.0f;
    std::map<std::string, std::uint64_t> type_index;
    std::vector<std::pair<float, float>> type_params;
    for (std::size_t i = 0; i < n; ++i) {
        const FfxmlAssignedAtom& r = resolved[i];
        top.atom_names.push_back(atoms[i].name);
        top.atomic_numbers.push_back(static_cast<std::int32_t>(atomic_number_for_element(r.element)));
        top.masses.push_back(r.mass);
        top.charges.push_back(r.charge);
        total += r.charge;
        // Types are numbered from 1 in order of first appearance; emplace leaves the number of a
        // known type alone. Sigma and epsilon depend on the type only, so the first atom of a type
        // can supply them for all.
        auto [it, fresh] = type_index.emplace(r.type, type_params.size() + 1);
        if (fresh) type_params.emplace_back(r.sigma, r.epsilon);
        top.atom_type_indices.push_back(it->second);
        top.amber_atom_types.push_back(r.type);
        // Half the distance of the energy minimum, and at least 0.5: a sigma of 3.5 gives about
        // 1.964, while an atom with zero sigma gets 0.5.
        top.radii.push_back(std::max(r.sigma * 0.5f * 1.122462f, 0.5f));
        top.screen.push_back(0.8f);
    }
    top.radius_set = "forcefield-ref radii";
    const auto tname = [&](std::size_t i) { return trim(atoms[i].name); };

    for (const auto& b : bonds) {
        const std::size_t i = b.first, j = b.second;
        // A bond has no direction, so both orders of its atoms are tried.
        const auto* p = best_match(ff.bond_params, std::array<const FfxmlAssignedAtom*, 2>{&resolved[i], &resolved[j]},
                                   {{0, 1}, {1, 0}});
        if (!p)
            throw PackError::invalid("ffxml is missing bond parameters for '" + resnames[i] + ":" + tname(i) +
                                     "' and '" + resnames[j] + ":" + tname(j) + "'");
        top.bonds.push_back({i, j});
        // Uses the size before the push below, plus one, as the 1-based number of the entry about
        // to be added. Bonds do not share types here: each one gets its own, even with equal
        // parameters.
        top.bond_type_indices.push_back(top.bond_force_constants.size() + 1);
        // OpenMM's harmonic energy carries a factor of one half and AMBER's does not, so k is
        // halved to keep the energy equal: 536 becomes 268.
        top.bond_force_constants.push_back(p->k * 0.5f);
        top.bond_equil_values.push_back(p->length);
    }
    for (const auto& t : rebuild_angles(adjacency)) {
        const auto* p = best_match(ff.angle_params,
                                   std::array<const FfxmlAssignedAtom*, 3>{&resolved[t[0]], &resolved[t[1]], &resolved[t[2]]},
                                   {{0, 1, 2}, {2, 1, 0}});
        if (!p)
            throw PackError::invalid("ffxml is missing angle parameters for '" + tname(t[0]) + "'-'" + tname(t[1]) +
                                     "'-'" + tname(t[2]) + "'");
        top.angles.push_back(t);
        top.angle_type_indices.push_back(top.angle_force_constants.size() + 1);
        // Halved for the same reason as the bond constants; the equilibrium angle stays in
        // radians.
        top.angle_force_constants.push_back(p->k * 0.5f);
        top.angle_equil_values.push_back(p->angle);
    }
    // Writes one topology entry per Fourier term, so a quartet whose parameters have three terms
    // is listed three times. Proper and improper torsions share the parameter arrays but keep
    // separate lists of quartets and type indices.
    const auto torsions = [&](const std::vector<AmberTopology::Quad>& quads, bool improper) {
        for (const auto& q : quads) {
            const std::array<const FfxmlAssignedAtom*, 4> four{&resolved[q[0]], &resolved[q[1]], &resolved[q[2]],
                                                               &resolved[q[3]]};
            const FfxmlTorsionParam* p = nullptr;
            AmberTopology::Quad listed = q;
            if (improper) {
                // A force field gives impropers only to the centres it means to keep planar; a
                // centre no entry matches has none.
                const ImproperMatch m = match_improper(ff.improper_torsions, four, q);
                if (!m.param) continue;
                p = m.param;
                // The order chosen by the matched entry replaces the one from rebuild_impropers,
                // because the value of an improper angle depends on the order of its atoms.
                listed = m.quad;
            } else {
                p = ffxml_match_torsion_param(ff.proper_torsions, four, false);
            }
            if (!p)
                throw PackError::invalid("ffxml is missing torsion parameters for '" + tname(q[0]) + "'-'" +
                                         tname(q[1]) + "'-'" + tname(q[2]) + "'-'" + tname(q[3]) + "'");
            for (const auto& term : p->terms) {
                (improper ? top.impropers : top.dihedrals).push_back(listed);
                (improper ? top.improper_type_indices : top.dihedral_type_indices)
                    .push_back(top.dihedral_force_constants.size() + 1);
                // Not halved, unlike the harmonic constants: both conventions write a torsion term
                // as k * (1 + cos(n * phi - phase)).
                top.dihedral_force_constants.push_back(term.k);
                top.dihedral_periodicities.push_back(term.periodicity);
                top.dihedral_phases.push_back(term.phase);
                top.scee_scale_factors.push_back(ff.scee);
                top.scnb_scale_factors.push_back(ff.scnb);
            }
        }
    };
    // Propers go first, so the improper type indices continue after theirs in the shared arrays.
    torsions(rebuild_dihedrals(adjacency, bonds), false);
    torsions(rebuild_impropers(adjacency), true);
    NonbondedTables lj = build_nonbonded_tables_from_sigma_epsilon(type_params);
    top.nonbonded_parm_index = std::move(lj.index);
    // The 1-4 tables are copies of the general ones and must be taken before the moves below empty
    // the sources.
    top.lennard_jones_14_acoef = lj.a;
    top.lennard_jones_14_bcoef = lj.b;
    top.lennard_jones_acoef = std::move(lj.a);
    top.lennard_jones_bcoef = std::move(lj.b);
    // Holds one zero per atom type, and at least one entry even when there are no atoms.
    top.solty.assign(std::max<std::size_t>(type_params.size(), 1), 0.0f);
    top.tree_chain_classification.assign(n, "M");
    top.join_array.assign(n, 0);
    top.irotat.assign(n, 0);
    // All atoms are declared as a single molecule.
    top.atoms_per_molecule = {n};
    return {std::move(top), total};
}

// Builds the topology and writes it to `output_path`, returning the total charge so that the
// caller need not read the file back. A failure while resolving parameters throws before anything
// is written.
float write_polymer_prmtop_from_ffxml(const PolymerBuiltArtifact& built, const std::string& training_path,
                                      const std::optional<std::string>& charge_manifest,
                                      const std::string& ffxml_path, const std::string& output_path) {
    auto [top, total] = polymer_topology_from_ffxml(built, training_path, charge_manifest, ffxml_path);
    detail::write_prmtop_as_pack(output_path, top);
    return total;
}

}  // namespace vorn_build::polymer
