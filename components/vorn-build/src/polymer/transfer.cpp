// Bonded-term signatures, their transfer from a training prmtop, and the topology of a built
// polymer cut from the training topology's residues.

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "polymer/topology_common.hpp"
#include "text.hpp"
#include "vorn_build/polymer/topology.hpp"

namespace vorn_build::polymer {

namespace {

using vorn_pack::PackError;
using Pair = AmberTopology::Pair;
using Triple = AmberTopology::Triple;
using Quad = AmberTopology::Quad;

// Cuts a built polymer's atoms from the residues of a training topology and types its bonded terms
// from the training terms. Matching goes by canonical label signatures, first on atom name and
// type together, then on type alone. polymer_topology_from_source picks a source residue for each
// built one, copies the atoms that are present, and passes their labels and the built bonds to
// rebuild_transferred_term_assignments, which derives angles, dihedrals and impropers from the
// bond graph. Transferred type indices keep the source numbering, so the source parameter tables
// are copied whole.
struct Labels {
    // Both members are references, so the vectors must outlive the Labels object; no copy is made.
    const std::vector<std::string>& names;
    const std::vector<std::string>& types;

    // An index past the end and a blank name both give "X", so labels are never empty.
    std::string name_part(std::uint64_t i) const {
        std::string n = i < names.size() ? trim(names[i]) : std::string();
        return n.empty() ? "X" : n;
    }
    std::string type_label(std::uint64_t i) const {
        std::string t = i < types.size() ? trim(types[i]) : std::string();
        return t.empty() ? "X" : t;
    }
    // The label of the exact tables: name "CA" with type "CT" gives "CA:CT". Without a type the
    // name is repeated, as in "CA:CA", and an atom with neither gives "X:X".
    std::string term_label(std::uint64_t i) const {
        const std::string n = name_part(i);
        std::string t = i < types.size() ? trim(types[i]) : std::string();
        return n + ":" + (t.empty() ? n : t);
    }
};

// Reads per-atom arrays that may be shorter than the atom list.
template <class T>
T pick(const std::vector<T>& v, std::size_t i, T fallback) {
    return i < v.size() ? v[i] : fallback;
}

std::uint64_t index_or_one(const std::vector<std::uint64_t>& v, std::size_t k) { return k < v.size() ? v[k] : 1; }

// Value of a type-table entry for bonds and angles: one index, or ambiguous (nullopt).
using TypeSlot = std::optional<std::uint64_t>;

// The first index entered under an exact key stays. A type key that meets a second, different
// index becomes ambiguous for good: entering 4, 4, 7, 4 leaves it at 4 twice, then empties it, and
// the last 4 does not bring it back.
template <class Key>
void enter_single(std::map<Key, std::uint64_t>& exact, std::map<Key, TypeSlot>& by_type, const Key& ek,
                  const Key& tk, std::uint64_t index) {
    exact.emplace(ek, index);
    auto [it, fresh] = by_type.emplace(tk, TypeSlot(index));
    if (!fresh && it->second && *it->second != index) it->second.reset();
}

// An exact match wins even where the type key is ambiguous. Nullopt covers both an unknown type
// key and an ambiguous one, so callers treat the two alike.
template <class Key>
std::optional<std::uint64_t> look_single(const std::map<Key, std::uint64_t>& exact,
                                         const std::map<Key, TypeSlot>& by_type, const Key& ek, const Key& tk) {
    if (auto it = exact.find(ek); it != exact.end()) return it->second;
    if (auto it = by_type.find(tk); it != by_type.end() && it->second) return *it->second;
    return std::nullopt;
}

// Exact-table entry of a torsion family: the terms of the first source torsion entered under its
// key. A torsion's periodicity terms share its atoms; the same labels at another place of the
// training oligomer carry the same terms again and are not added, or every built torsion would
// count them once per occurrence.
template <class T>
struct FirstOccurrence {
    Quad atoms{};  // ascending
    std::vector<T> terms;
};

template <class T>
void enter_exact(std::map<Sig4, FirstOccurrence<T>>& table, const Sig4& key, Quad atoms, T term) {
    // Sorting lets a torsion listed once forwards and once backwards count as the same atoms.
    std::sort(atoms.begin(), atoms.end());
    auto [it, fresh] = table.try_emplace(key);
    if (fresh) it->second.atoms = atoms;
    else if (it->second.atoms != atoms) return;
    it->second.terms.push_back(std::move(term));
}

// Four atoms are read as a dihedral, where reversal is the only symmetry. Impropers have a centre
// and must go through improper_sig instead.
template <std::size_t N, class F>
std::array<std::string, N> sig_of(const std::array<std::uint64_t, N>& atoms, F label) {
    if constexpr (N == 2) return canonical_pair_signature(label(atoms[0]), label(atoms[1]));
    else if constexpr (N == 3) return canonical_angle_signature(label(atoms[0]), label(atoms[1]), label(atoms[2]));
    else return canonical_dihedral_signature(label(atoms[0]), label(atoms[1]), label(atoms[2]), label(atoms[3]));
}

// A source improper as the training topology lists it: its type index, the position of its
// centre among the four stored atoms, and the labels of the four in stored order.
struct SourceImproper {
    std::uint64_t index = 1;
    std::size_t centre_at = 1;
    std::array<std::string, 4> labels;
};

// The centre of a stored improper is the atom bonded to the other three. AMBER's own tools list it
// third, this system's writer second; when the bonds name no single such atom, the second.
std::size_t improper_centre(const Quad& q, const std::set<Pair>& bonded) {
    const auto is_bonded = [&](std::uint64_t a, std::uint64_t b) {
        return bonded.contains(a < b ? Pair{a, b} : Pair{b, a});
    };
    // For {7, 9, 8, 10} with bonds 7-8, 8-9 and 8-10, only position 2 is bonded to the other
    // three, so the result is 2.
    std::size_t found = 1, count = 0;
    for (std::size_t c = 0; c < 4; ++c) {
        bool all = true;
        for (std::size_t k = 0; k < 4 && all; ++k)
            if (k != c) all = is_bonded(q[c], q[k]);
        if (all) found = c, ++count;
    }
    return count == 1 ? found : 1;
}

// The improper signature of a stored improper whose centre sits at `centre_at`.
template <class F>
Sig4 improper_sig(const Quad& q, std::size_t centre_at, F label) {
    std::array<std::string, 3> rest;
    for (std::size_t k = 0, r = 0; k < 4; ++k)
        if (k != centre_at) rest[r++] = label(q[k]);
    return canonical_improper_signature(std::move(rest[0]), label(q[centre_at]), std::move(rest[1]),
                                        std::move(rest[2]));
}

// Impropers are typed only at the centres the training force field restrains: a built centre whose
// labels, with its number of neighbours, never centre a source improper gets none, while one that
// does must find its improper. (The neighbour count tells apart centres whose labels coincide, as
// when a writer merges atom types of equal Lennard-Jones parameters: an amine N and an amide N.)
// Each built improper is listed in the arrangement of the source improper it was typed from, so
// that it measures the same angle.
void transfer_impropers(const AmberTopology& source, const Labels& src, const Labels& built, const Adjacency& adjacency,
                        TransferredTermAssignments& out) {
    std::set<Pair> bonded;
    // The set holds ascending pairs, the form improper_centre looks up. It also drops repeated
    // bonds, which would otherwise raise the neighbour counts taken from it.
    for (const Pair& b : source.bonds)
        if (b[0] != b[1]) bonded.insert(b[0] < b[1] ? b : Pair{b[1], b[0]});
    std::map<std::uint64_t, std::size_t> degree;
    for (const Pair& b : bonded) ++degree[b[0]], ++degree[b[1]];
    const auto src_term = [&](std::uint64_t i) { return src.term_label(i); };
    const auto src_type = [&](std::uint64_t i) { return src.type_label(i); };
    std::map<Sig4, FirstOccurrence<SourceImproper>> exact;
    std::map<Sig4, std::vector<SourceImproper>> by_type;
    std::set<std::pair<std::string, std::size_t>> exact_centres, type_centres;
    for (std::size_t k = 0; k < source.impropers.size(); ++k) {
        const Quad& q = source.impropers[k];
        SourceImproper term{index_or_one(source.improper_type_indices, k), improper_centre(q, bonded), {}};
        const std::uint64_t centre = q[term.centre_at];
        // Recorded for both kinds of label, since a built centre counts as restrained if either
        // its term label or its type label was seen with the same number of neighbours.
        exact_centres.emplace(src_term(centre), degree[centre]);
        type_centres.emplace(src_type(centre), degree[centre]);
        // The labels must be of the same kind as the table they go into, because the placement
        // test below compares them with built labels of that kind. enter_exact takes a copy, so
        // refilling them for the type table leaves the exact entry alone.
        for (std::size_t i = 0; i < 4; ++i) term.labels[i] = src_term(q[i]);
        enter_exact(exact, improper_sig(q, term.centre_at, src_term), q, term);
        for (std::size_t i = 0; i < 4; ++i) term.labels[i] = src_type(q[i]);
        auto& list = by_type[improper_sig(q, term.centre_at, src_type)];
        // Several distinct indices under one type key are all kept and all applied, unlike for
        // bonds and angles, where they make the key ambiguous. For a repeated index the first
        // stored arrangement stays.
        if (std::none_of(list.begin(), list.end(), [&](const SourceImproper& e) { return e.index == term.index; }))
            list.push_back(std::move(term));
    }
    const auto term_label = [&](std::uint64_t i) { return built.term_label(i); };
    const auto type_label = [&](std::uint64_t i) { return built.type_label(i); };
    // rebuild_impropers puts the centre at position 1, hence the fixed 1 in the signatures and the
    // use of q[1] as centre below.
    for (const Quad& q : rebuild_impropers(adjacency)) {
        const std::vector<SourceImproper>* list = nullptr;
        // Remembers which table matched, as this decides the kind of label compared during
        // placement.
        bool by_term = true;
        if (auto it = exact.find(improper_sig(q, 1, term_label)); it != exact.end()) {
            list = &it->second.terms;
        } else if (auto jt = by_type.find(improper_sig(q, 1, type_label)); jt != by_type.end()) {
            list = &jt->second;
            by_term = false;
        }
        if (!list) {
            // A centre with four neighbours yields four quartets, and each is looked up with n =
            // 4. The quartet is skipped only if neither label of its centre occurs with that count
            // in the source.
            const std::size_t n = adjacency[q[1]].size();
            if (!exact_centres.contains({term_label(q[1]), n}) && !type_centres.contains({type_label(q[1]), n}))
                continue;
            throw_missing_transferred_term("improper", {q[0], q[1], q[2], q[3]}, built.names, built.types);
        }
        // One output row per source term. With centre 5, neighbours 4, 6 and 9 and a source centre
        // at position 2, the row becomes {4, 6, 5, 9} if the labels fit in that order.
        for (const SourceImproper& e : *list) {
            // Equal signatures hold equal labels, so some placement always fits.
            const auto listed = detail::arrange_improper(q[1], {q[0], q[2], q[3]}, e.centre_at,
                                                         [&](std::size_t pos, std::uint64_t a) {
                                                             return (by_term ? term_label(a) : type_label(a)) ==
                                                                    e.labels[pos];
                                                         });
            out.impropers.push_back(listed.value_or(q));
            out.improper_type_indices.push_back(e.index);
        }
    }
}

}  // namespace

// A bond reads the same from both ends, so the smaller label goes first: ("CT", "C") and ("C",
// "CT") both give {"C", "CT"}.
Sig2 canonical_pair_signature(std::string a, std::string b) {
    if (b < a) std::swap(a, b);
    return {std::move(a), std::move(b)};
}

// Only the whole triple may be reversed; the middle label is the vertex and keeps its place. The
// lexicographically smaller reading is returned.
Sig3 canonical_angle_signature(std::string a, std::string b, std::string c) {
    Sig3 f{a, b, c}, r{c, b, a};
    return r < f ? r : f;
}

// Compares the two reading directions as wholes: {"O", "C", "N", "H"} becomes {"H", "N", "C",
// "O"}. Sorting the four labels instead would merge torsions about different bonds.
Sig4 canonical_dihedral_signature(std::string a, std::string b, std::string c, std::string d) {
    Sig4 f{a, b, c, d}, r{d, c, b, a};
    return r < f ? r : f;
}

// Takes the centre as its second argument but returns it first, followed by the other three in
// sorted order. ("O", "C", "N", "CA") gives {"C", "CA", "N", "O"}, and so does any other order of
// the three neighbours.
Sig4 canonical_improper_signature(std::string a, std::string b, std::string c, std::string d) {
    std::array<std::string, 3> rest{std::move(a), std::move(c), std::move(d)};
    std::stable_sort(rest.begin(), rest.end());
    return {std::move(b), std::move(rest[0]), std::move(rest[1]), std::move(rest[2])};
}

// Extends each bond b-c by a neighbour at either end. In a chain 0-1-2-3 only bond 1-2 gives a
// quartet, {0, 1, 2, 3}, since the end bonds lack a neighbour on one side.
std::vector<Quad> rebuild_dihedrals(const Adjacency& adjacency, const std::vector<vorn_structure::BondPair>& bonds) {
    std::vector<Quad> out;
    const std::size_t n = adjacency.size();
    for (const auto& bond : bonds) {
        const std::size_t b = bond.first, c = bond.second;
        if (b >= n || c >= n || adjacency[b].empty()) continue;
        for (std::size_t a : adjacency[b]) {
            if (a == c) continue;
            for (std::size_t d : adjacency[c]) {
                // In a three-membered ring the outer atoms can coincide; such a quartet has only
                // three atoms and is no torsion.
                if (d == b || d == a) continue;
                out.push_back({a, b, c, d});
            }
        }
    }
    // unique removes only adjacent equals, so the sort has to come first. It also fixes the output
    // order independently of the order of the bonds.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Lists each choice of three neighbours around a centre, with the centre second: three neighbours
// give one quartet, four give four. Which of them are really restrained is decided in
// transfer_impropers.
std::vector<Quad> rebuild_impropers(const Adjacency& adjacency) {
    std::vector<Quad> out;
    for (std::size_t c = 0; c < adjacency.size(); ++c) {
        const auto& nb = adjacency[c];
        if (nb.size() < 3) continue;
        for (std::size_t p = 0; p < nb.size(); ++p)
            for (std::size_t q = p + 1; q < nb.size(); ++q)
                for (std::size_t r = q + 1; r < nb.size(); ++r) out.push_back({nb[p], c, nb[q], nb[r]});
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Each unordered pair of neighbours gives one angle with j in the middle, so four neighbours give
// six angles.
std::vector<Triple> rebuild_angles(const Adjacency& adjacency) {
    std::vector<Triple> out;
    for (std::size_t j = 0; j < adjacency.size(); ++j) {
        const auto& nb = adjacency[j];
        for (std::size_t p = 0; p < nb.size(); ++p)
            for (std::size_t q = p + 1; q < nb.size(); ++q) out.push_back({nb[p], j, nb[q]});
    }
    return out;
}

// Always throws. Callers rely on this and use the looked-up index or list right after the call
// without a further test.
void throw_missing_transferred_term(std::string_view kind, const std::vector<std::uint64_t>& atoms,
                                    const std::vector<std::string>& names, const std::vector<std::string>& types) {
    const Labels labels{names, types};
    std::string joined;
    for (std::size_t k = 0; k < atoms.size(); ++k) {
        if (k) joined += " - ";
        joined += labels.term_label(atoms[k]);
    }
    throw PackError::invalid("source topology does not provide " + std::string(kind) +
                             " typing for transferred term " + joined);
}

// Each index list runs parallel to its term list, and both grow together. The atom indices in
// `bonds` must refer to `names` and `types`, which supply the labels of the built side.
TransferredTermAssignments rebuild_transferred_term_assignments(const AmberTopology& source,
                                                                const std::vector<std::string>& names,
                                                                const std::vector<std::string>& types,
                                                                const std::vector<vorn_structure::BondPair>& bonds) {
    const Labels src{source.atom_names, source.amber_atom_types};
    const Labels built{names, types};
    const auto src_term = [&](std::uint64_t i) { return src.term_label(i); };
    const auto src_type = [&](std::uint64_t i) { return src.type_label(i); };
    const auto b_term = [&](std::uint64_t i) { return built.term_label(i); };
    const auto b_type = [&](std::uint64_t i) { return built.type_label(i); };
    const Adjacency adjacency = rebuild_bond_adjacency(names.size(), bonds);
    TransferredTermAssignments out;

    {
        // Bonds have no check for an empty source family, unlike the families below: a built bond
        // without a source match throws even if the source lists no bonds.
        std::map<Sig2, std::uint64_t> exact;
        std::map<Sig2, TypeSlot> by_type;
        for (std::size_t k = 0; k < source.bonds.size(); ++k)
            enter_single(exact, by_type, sig_of(source.bonds[k], src_term), sig_of(source.bonds[k], src_type),
                         index_or_one(source.bond_type_indices, k));
        for (const auto& b : bonds) {
            const Pair p{b.first, b.second};
            const auto idx = look_single(exact, by_type, sig_of(p, b_term), sig_of(p, b_type));
            if (!idx) throw_missing_transferred_term("bond", {p[0], p[1]}, names, types);
            out.bonds.push_back(p);
            out.bond_type_indices.push_back(*idx);
        }
    }
    // A source without angles gives a polymer without angles instead of an error; dihedrals and
    // impropers are treated the same way.
    if (!source.angles.empty()) {
        std::map<Sig3, std::uint64_t> exact;
        std::map<Sig3, TypeSlot> by_type;
        for (std::size_t k = 0; k < source.angles.size(); ++k)
            enter_single(exact, by_type, sig_of(source.angles[k], src_term),
                         sig_of(source.angles[k], src_type), index_or_one(source.angle_type_indices, k));
        for (const Triple& t : rebuild_angles(adjacency)) {
            const auto idx = look_single(exact, by_type, sig_of(t, b_term), sig_of(t, b_type));
            if (!idx) throw_missing_transferred_term("angle", {t[0], t[1], t[2]}, names, types);
            out.angles.push_back(t);
            out.angle_type_indices.push_back(*idx);
        }
    }
    if (!source.dihedrals.empty()) {
        std::map<Sig4, FirstOccurrence<std::uint64_t>> exact;
        std::map<Sig4, std::vector<std::uint64_t>> by_type;
        for (std::size_t k = 0; k < source.dihedrals.size(); ++k) {
            const Quad& q = source.dihedrals[k];
            const std::uint64_t index = index_or_one(source.dihedral_type_indices, k);
            enter_exact(exact, sig_of(q, src_term), q, index);
            // The type table gathers the distinct indices of all source torsions with these types,
            // whereas the exact entry holds the terms of one torsion only.
            auto& list = by_type[sig_of(q, src_type)];
            if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
        }
        for (const Quad& q : rebuild_dihedrals(adjacency, bonds)) {
            const std::vector<std::uint64_t>* list = nullptr;
            // The type list is used only when the exact key is absent; the two are never combined.
            if (auto it = exact.find(sig_of(q, b_term)); it != exact.end()) list = &it->second.terms;
            else if (auto jt = by_type.find(sig_of(q, b_type)); jt != by_type.end()) list = &jt->second;
            if (!list) throw_missing_transferred_term("dihedral", {q[0], q[1], q[2], q[3]}, names, types);
            // A torsion with several terms is written once per term: the list 5, 6 puts the same
            // quartet in twice, with type indices 5 and 6.
            for (std::uint64_t idx : *list) {
                out.dihedrals.push_back(q);
                out.dihedral_type_indices.push_back(idx);
            }
        }
    }
    if (!source.impropers.empty()) transfer_impropers(source, src, built, adjacency, out);
    return out;
}

AmberTopology polymer_topology_from_source(const PolymerBuiltArtifact& built, const std::string& source_prmtop) {
    const AmberTopology src = detail::read_prmtop_as_pack(source_prmtop);
    const std::size_t natoms = src.atom_names.size();
    // A training topology whose residues do not tile its atoms cannot be cut into templates.
    for (std::size_t r = 0; r < src.residue_pointers.size(); ++r) {
        const std::uint64_t p = src.residue_pointers[r];
        // Pointers are 1-based and may repeat but not fall. The subtraction of 1 below would wrap
        // for a pointer of 0, and one beyond natoms would lead to reads past the atom arrays.
        if (p < 1 || p > natoms || (r > 0 && p < src.residue_pointers[r - 1]))
            throw PackError::invalid("source prmtop residue pointers are inconsistent: residue " +
                                     std::to_string(r + 1) + " starts at atom " + std::to_string(p) + " of " +
                                     std::to_string(natoms));
    }
    // Atomic numbers are indexed directly when atoms are copied, while the other optional arrays
    // have fallback values, so only this one needs a length check.
    if (src.atomic_numbers.size() < natoms)
        throw PackError::invalid("source prmtop lists " + std::to_string(src.atomic_numbers.size()) +
                                 " atomic numbers for " + std::to_string(natoms) + " atoms");
    struct Tmpl {
        std::string label;
        std::vector<std::size_t> atoms;  // source indices
    };
    std::vector<Tmpl> templates;
    for (std::size_t r = 0; r < src.residue_pointers.size(); ++r) {
        const std::size_t begin = src.residue_pointers[r] - 1;
        // A residue ends where the next begins, and the last runs to the final atom. Pointers 1,
        // 11, 25 with 30 atoms give the zero-based ranges 0-9, 10-23 and 24-29.
        const std::size_t end = r + 1 < src.residue_pointers.size() ? src.residue_pointers[r + 1] - 1 : natoms;
        Tmpl t;
        t.label = r < src.residue_labels.size() ? src.residue_labels[r] : "MOL";
        for (std::size_t a = begin; a < end; ++a) t.atoms.push_back(a);
        templates.push_back(std::move(t));
    }
    if (templates.empty()) throw PackError::invalid("source prmtop does not contain any residue templates");
    // The loop below is bounded by residue_templates but also reads residue_names at the same
    // index.
    if (built.residue_templates.size() != built.residue_names.size())
        throw PackError::invalid("built polymer residue metadata is inconsistent");
    std::map<std::string, std::size_t> by_label;
    for (std::size_t t = 0; t < templates.size(); ++t) by_label[templates[t].label] = t;

    const std::size_t nres = built.residue_templates.size();
    // Trimmed names of the atoms each built residue still has; they decide which source atoms are
    // copied.
    std::vector<std::set<std::string>> present(nres);
    for (const auto& a : built.output.atoms) {
        // Residue numbers start at 1, and anything lower is counted as residue 1. Numbers beyond
        // nres are ignored here.
        const std::size_t r = static_cast<std::size_t>(std::max(a.resid, 1) - 1);
        if (r < nres) present[r].insert(trim(a.name));
    }
    AmberTopology out;
    for (std::size_t r = 0; r < nres; ++r) {
        std::size_t ti;
        // A matching label decides first; otherwise the position does. With 5 templates and 10
        // built residues, residue 0 takes template 0, residue 9 takes template 4 and those between
        // take template 2.
        if (auto it = by_label.find(built.residue_templates[r]); it != by_label.end()) ti = it->second;
        else if (r == 0) ti = 0;
        else if (r + 1 == nres) ti = templates.size() - 1;
        else ti = templates.size() / 2;
        out.residue_labels.push_back(built.residue_names[r]);
        // Set before the residue's atoms are appended: with 10 atoms already out, the residue
        // starts at atom 11, counted from 1.
        out.residue_pointers.push_back(out.atom_names.size() + 1);
        for (std::size_t a : templates[ti].atoms) {
            // Source atoms that the built residue no longer has are left out. The rest go out in
            // source order, and the built bonds are applied to these indices below, so the built
            // residue must list its atoms in the same order.
            if (!present[r].contains(trim(src.atom_names[a]))) continue;
            out.atom_names.push_back(src.atom_names[a]);
            out.atomic_numbers.push_back(src.atomic_numbers[a]);
            out.masses.push_back(pick(src.masses, a, 12.0f));
            out.charges.push_back(pick(src.charges, a, 0.0f));
            // Without a source type index, the atom's own 1-based source position stands in.
            out.atom_type_indices.push_back(pick(src.atom_type_indices, a, std::uint64_t(a + 1)));
            out.amber_atom_types.push_back(pick(src.amber_atom_types, a, std::string("X")));
            out.radii.push_back(pick(src.radii, a, 1.5f));
            out.screen.push_back(pick(src.screen, a, 0.8f));
        }
    }
    // Catches built atoms that found no source atom of the same name, before the bonds are used to
    // index the new lists.
    if (out.atom_names.size() != built.output.atoms.size())
        throw PackError::invalid("source topology transfer produced " + std::to_string(out.atom_names.size()) +
                                 " atoms but built polymer has " + std::to_string(built.output.atoms.size()) +
                                 " atoms");
    // Needs the complete atom lists, since the bonds may join any two residues.
    TransferredTermAssignments terms =
        rebuild_transferred_term_assignments(src, out.atom_names, out.amber_atom_types, built.output.bonds);
    const std::size_t n = out.atom_names.size();
    out.tree_chain_classification.assign(n, "M");
    out.join_array.assign(n, 0);
    out.irotat.assign(n, 0);
    out.bonds = std::move(terms.bonds);
    out.bond_type_indices = std::move(terms.bond_type_indices);
    out.angles = std::move(terms.angles);
    out.angle_type_indices = std::move(terms.angle_type_indices);
    out.dihedrals = std::move(terms.dihedrals);
    out.dihedral_type_indices = std::move(terms.dihedral_type_indices);
    out.impropers = std::move(terms.impropers);
    out.improper_type_indices = std::move(terms.improper_type_indices);
    // Copied whole and in source order: the type indices assigned above point into these tables,
    // so dropping or reordering entries would give terms the wrong parameters.
    out.bond_force_constants = src.bond_force_constants;
    out.bond_equil_values = src.bond_equil_values;
    out.angle_force_constants = src.angle_force_constants;
    out.angle_equil_values = src.angle_equil_values;
    out.dihedral_force_constants = src.dihedral_force_constants;
    out.dihedral_periodicities = src.dihedral_periodicities;
    out.dihedral_phases = src.dihedral_phases;
    out.scee_scale_factors = src.scee_scale_factors;
    out.scnb_scale_factors = src.scnb_scale_factors;
    out.solty = src.solty;
    // The same holds for the nonbonded tables, which the atom type indices copied from the source
    // refer to.
    out.nonbonded_parm_index = src.nonbonded_parm_index;
    out.lennard_jones_acoef = src.lennard_jones_acoef;
    out.lennard_jones_bcoef = src.lennard_jones_bcoef;
    out.lennard_jones_14_acoef = src.lennard_jones_14_acoef;
    out.lennard_jones_14_bcoef = src.lennard_jones_14_bcoef;
    out.hbond_acoef = src.hbond_acoef;
    out.hbond_bcoef = src.hbond_bcoef;
    out.hbcut = src.hbcut;
    out.solvent_pointers = src.solvent_pointers;
    out.atoms_per_molecule = src.atoms_per_molecule;
    out.box_dimensions = src.box_dimensions;
    out.radius_set = src.radius_set;
    out.ipol = src.ipol;
    return out;
}

// The topology is complete before the writer is called, so a failure to type a term throws before
// any output is written.
void write_polymer_prmtop_from_source(const PolymerBuiltArtifact& built, const std::string& source_prmtop,
                                      const std::string& output_path) {
    detail::write_prmtop_as_pack(output_path, polymer_topology_from_source(built, source_prmtop));
}

}  // namespace vorn_build::polymer
