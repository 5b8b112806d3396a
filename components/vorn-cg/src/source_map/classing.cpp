// Bonded terms of a replayed template: labels from bead roles, residue offsets and names, the
// generated term set, and its resolution into parameter classes (automatic, explicit, or patched
// by merges, splits and renames).

#include "vorn_cg/source_map/mapping.hpp"

#include "source_map/util.hpp"
#include "quor_core/text_scan.hpp"
#include "vorn_cg/model/parameters.hpp"

#include <algorithm>
#include <set>

namespace vorn_cg::source_map {

// ---------------------------------------------------------------------------------------------
// Labels

std::string parameter_safe_label(std::string_view text) {
    std::string out;
    bool in_run = false;
    for (const char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-' || c == '.';
        if (allowed) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    const auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return "bead";
    return out.substr(first, out.find_last_not_of('_') - first + 1);
}

std::string bead_descriptor(std::size_t bead, std::uint64_t min_residue, const std::vector<SourceBeadClassContext>& contexts) {
    if (bead >= contexts.size()) return "U0_B" + std::to_string(bead);
    const auto& c = contexts[bead];
    std::string code;
    if (c.role == "head") code = "H";
    else if (c.role == "tail") code = "T";
    else if (c.role == "standalone") code = "S";
    else if (c.role == "middle") code = "M" + std::to_string(c.residue_index - min_residue);
    else code = parameter_safe_label(c.role);
    return code + "_" + parameter_safe_label(c.bead_name);
}

std::string term_label(std::string_view kind, const std::vector<std::size_t>& members,
                       const std::vector<SourceBeadClassContext>& contexts) {
    std::vector<std::string> roles;
    std::optional<std::uint64_t> min_residue;
    for (const auto m : members) {
        const std::string role = m < contexts.size() ? contexts[m].role : "unknown";
        if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
        if (m < contexts.size()) min_residue = std::min(min_residue.value_or(contexts[m].residue_index), contexts[m].residue_index);
    }
    std::string out(kind);
    out += ".";
    for (std::size_t k = 0; k < roles.size(); ++k) {
        if (k) out += "_";
        out += roles[k];
    }
    out += ".";
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (k) out += "__";
        out += bead_descriptor(members[k], min_residue.value_or(0), contexts);
    }
    return out;
}

namespace {

std::vector<std::string> orientation_keys(const std::vector<std::size_t>& members, const std::vector<SourceBeadClassContext>& contexts) {
    std::vector<std::string> keys;
    for (const auto m : members) {
        if (m < contexts.size())
            keys.push_back(contexts[m].role + ":" + std::to_string(contexts[m].residue_index) + ":" + contexts[m].bead_name);
        else
            keys.push_back("unknown:" + std::to_string(m));
    }
    return keys;
}

template <class Tuple>
std::vector<std::size_t> as_vector(const Tuple& t) {
    return std::vector<std::size_t>(t.begin(), t.end());
}

}  // namespace

std::vector<std::size_t> canonical_sequence(const std::vector<std::size_t>& members,
                                            const std::vector<SourceBeadClassContext>& contexts) {
    std::vector<std::size_t> reversed(members.rbegin(), members.rend());
    if (orientation_keys(reversed, contexts) < orientation_keys(members, contexts)) return reversed;
    return members;
}

namespace {

template <class Group, class Tuple>
void add_to_class(std::map<std::string, Group>& classes, std::string label, const Tuple& member) {
    auto& group = classes[label];
    if (!group.label) group.label = std::move(label);
    group.members.push_back(member);
}

template <class Group>
std::vector<Group> classes_in_label_order(std::map<std::string, Group>& classes) {
    std::vector<Group> out;
    for (auto& [label, group] : classes) out.push_back(std::move(group));
    return out;
}

}  // namespace

BondedTermSet template_bonded_term_set(std::size_t bead_count, const std::vector<BeadPair>& connections,
                                       const std::vector<SourceBeadClassContext>& contexts) {
    std::map<std::string, BondTermGroup> bonds;
    std::map<std::string, AngleTermGroup> angles;
    std::map<std::string, DihedralTermGroup> dihedrals;
    for (const auto& [i, j] : connections) {
        if (i >= bead_count || j >= bead_count) continue;
        add_to_class(bonds, term_label("bond", canonical_sequence({i, j}, contexts), contexts), std::array<std::size_t, 2>{i, j});
    }
    const auto terms = bonded_term_definitions(bead_count, connections);
    for (const auto& angle : terms.angles)
        add_to_class(angles, term_label("angle", canonical_sequence(as_vector(angle), contexts), contexts), angle);
    for (const auto& dihedral : terms.dihedrals)
        add_to_class(dihedrals, term_label("dihedral", canonical_sequence(as_vector(dihedral), contexts), contexts), dihedral);
    BondedTermSet out;
    out.bonds = classes_in_label_order(bonds);
    out.angles = classes_in_label_order(angles);
    out.dihedrals = classes_in_label_order(dihedrals);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Classing

std::vector<std::size_t> canonical_key(const std::vector<std::size_t>& member) {
    std::vector<std::size_t> reversed(member.rbegin(), member.rend());
    return reversed < member ? reversed : member;
}

namespace {

using Key = std::vector<std::size_t>;
using KeySet = std::set<Key>;

template <class Tuple>
Key key_of(const Tuple& member) {
    return canonical_key(as_vector(member));
}

// The per-kind view of a term set: its groups, their kind words and tuple length.
template <class Group>
struct Kind;
template <>
struct Kind<BondTermGroup> {
    static constexpr const char* plural = "bonds";
    static constexpr const char* singular = "bond";
    static constexpr std::size_t length = 2;
    static std::vector<BondTermGroup>& of(BondedTermSet& s) { return s.bonds; }
    static const std::vector<BondTermGroup>& of(const BondedTermSet& s) { return s.bonds; }
};
template <>
struct Kind<AngleTermGroup> {
    static constexpr const char* plural = "angles";
    static constexpr const char* singular = "angle";
    static constexpr std::size_t length = 3;
    static std::vector<AngleTermGroup>& of(BondedTermSet& s) { return s.angles; }
    static const std::vector<AngleTermGroup>& of(const BondedTermSet& s) { return s.angles; }
};
template <>
struct Kind<DihedralTermGroup> {
    static constexpr const char* plural = "dihedrals";
    static constexpr const char* singular = "dihedral";
    static constexpr std::size_t length = 4;
    static std::vector<DihedralTermGroup>& of(BondedTermSet& s) { return s.dihedrals; }
    static const std::vector<DihedralTermGroup>& of(const BondedTermSet& s) { return s.dihedrals; }
};

// Calls f.template operator()<Group>() for bonds, angles, dihedrals in that order.
template <class F>
void for_each_kind(F&& f) {
    f.template operator()<BondTermGroup>();
    f.template operator()<AngleTermGroup>();
    f.template operator()<DihedralTermGroup>();
}

template <class Group>
KeySet keys_of(const std::vector<Group>& groups) {
    KeySet out;
    for (const auto& g : groups)
        for (const auto& m : g.members) out.insert(key_of(m));
    return out;
}

std::size_t missing_count(const KeySet& expected, const KeySet& present) {
    return static_cast<std::size_t>(std::count_if(expected.begin(), expected.end(), [&](const Key& k) { return !present.contains(k); }));
}

template <class Tuple>
void check_bead_range(const char* plural, const Tuple& member, std::size_t bead_count) {
    for (const auto index : member)
        if (index >= bead_count)
            throw CgError("mapping.bonded_classing." + std::string(plural) + " member " + detail::member_text(member) +
                          " has bead index " + std::to_string(index) + " outside 0.." + std::to_string(bead_count));
}

std::string trimmed_label(const std::string& label, const std::string& field) {
    std::string out(quor_core::trim_white_space(label));
    if (out.empty()) throw CgError(field + " must not be empty");
    return out;
}

struct AssignedMembers {
    KeySet bonds, angles, dihedrals;
    template <class Group>
    KeySet& of() {
        if constexpr (std::is_same_v<Group, BondTermGroup>) return bonds;
        else if constexpr (std::is_same_v<Group, AngleTermGroup>) return angles;
        else return dihedrals;
    }
};

template <class Group, class Explicit>
void add_explicit_classes(const std::vector<Explicit>& classes, const BondedTermSet& generated, BondedTermSet& resolved,
                          AssignedMembers& assigned, bool allow_duplicates, std::size_t bead_count) {
    using K = Kind<Group>;
    const KeySet generated_keys = keys_of(K::of(generated));
    auto& taken = assigned.template of<Group>();
    for (const auto& cls : classes) {
        Group group;
        group.label = trimmed_label(cls.label, "mapping.bonded_classing." + std::string(K::plural) + ".label");
        if (cls.members.empty()) throw CgError("mapping.bonded_classing." + std::string(K::plural) + " class has no members");
        for (const auto& member : cls.members) {
            check_bead_range(K::plural, member, bead_count);
            const Key key = key_of(member);
            const std::string prefix = "mapping.bonded_classing." + std::string(K::plural) + " member " + detail::member_text(member);
            if (!generated_keys.contains(key)) throw CgError(prefix + " is not present in the generated CG bonded graph");
            if (!taken.insert(key).second && !allow_duplicates) throw CgError(prefix + " is assigned to more than one class");
            typename decltype(group.members)::value_type stored{};
            std::copy(member.begin(), member.end(), stored.begin());
            group.members.push_back(stored);
        }
        K::of(resolved).push_back(std::move(group));
    }
}

template <class Group>
void append_unclassified_kind(BondedTermSet& resolved, const BondedTermSet& generated, AssignedMembers& assigned,
                              const std::string& policy) {
    using K = Kind<Group>;
    const auto& taken = assigned.template of<Group>();
    for (const auto& cls : K::of(generated)) {
        decltype(cls.members) left;
        for (const auto& m : cls.members)
            if (!taken.contains(key_of(m))) left.push_back(m);
        if (left.empty()) continue;
        if (policy == "auto") {
            K::of(resolved).push_back(Group{cls.label, std::move(left)});
        } else if (policy == "singleton") {
            for (const auto& m : left) {
                std::string label = std::string(K::singular) + ".singleton.";
                for (std::size_t k = 0; k < m.size(); ++k) {
                    if (k) label += "_";
                    label += std::to_string(m[k]);
                }
                K::of(resolved).push_back(Group{std::move(label), {m}});
            }
        } else if (policy == "drop") {
        } else if (policy == "error") {
            throw CgError("mapping.bonded_classing.on_unclassified=error but generated " + std::string(K::plural) +
                          " remain unclassified");
        } else {
            throw CgError("mapping.bonded_classing.on_unclassified must be auto, singleton, drop, or error, got '" + policy + "'");
        }
    }
}

BondedTermSet explicit_terms(const agent::BondedClassingRequest& request, const BondedTermSet& generated, std::size_t bead_count) {
    const std::string duplicates = request.on_duplicate_member.value_or("error");
    if (duplicates != "error" && duplicates != "allow")
        throw CgError("mapping.bonded_classing.on_duplicate_member must be error or allow, got '" + duplicates + "'");
    const bool allow = duplicates == "allow";
    BondedTermSet resolved;
    AssignedMembers assigned;
    add_explicit_classes<BondTermGroup>(request.bonds, generated, resolved, assigned, allow, bead_count);
    add_explicit_classes<AngleTermGroup>(request.angles, generated, resolved, assigned, allow, bead_count);
    add_explicit_classes<DihedralTermGroup>(request.dihedrals, generated, resolved, assigned, allow, bead_count);
    const std::string policy = request.on_unclassified.value_or("auto");
    if (policy != "auto" && policy != "singleton" && policy != "drop" && policy != "error")
        throw CgError("mapping.bonded_classing.on_unclassified must be auto, singleton, drop, or error, got '" + policy + "'");
    append_unclassified_kind<BondTermGroup>(resolved, generated, assigned, policy);
    append_unclassified_kind<AngleTermGroup>(resolved, generated, assigned, policy);
    append_unclassified_kind<DihedralTermGroup>(resolved, generated, assigned, policy);
    return resolved;
}

}  // namespace

void validate_no_duplicate_members(const BondedTermSet& terms) {
    for_each_kind([&]<class Group>() {
        KeySet seen;
        for (const auto& g : Kind<Group>::of(terms))
            for (const auto& m : g.members)
                if (!seen.insert(key_of(m)).second)
                    throw CgError("mapping.bonded_classing produced duplicate " + std::string(Kind<Group>::singular) + " member");
    });
}

BondedClassing resolve_bonded_classing(const std::optional<agent::BondedClassingRequest>& request,
                                       const BondedTermSet& generated, std::size_t bead_count) {
    const std::string mode = request ? request->mode : "auto";
    BondedClassing out;
    std::string class_source;
    if (mode == "explicit") {
        out.terms = explicit_terms(*request, generated, bead_count);
        class_source = "explicit";
    } else if (mode == "auto") {
        out.terms = generated.clone();
        class_source = "template";
    } else if (mode == "patch") {
        out.terms = patched_terms(*request, generated.clone(), bead_count);
        class_source = "patch";
    } else {
        throw CgError("mapping.bonded_classing.mode must be auto, explicit, or patch, got '" + mode + "'");
    }
    Json raw = Json::object(), classes = Json::object(), unclassified = Json::object();
    for_each_kind([&]<class Group>() {
        using K = Kind<Group>;
        std::size_t instances = 0;
        for (const auto& g : K::of(generated)) instances += g.members.size();
        raw[K::plural] = instances;
        classes[K::plural] = K::of(out.terms).size();
        unclassified[K::plural] = missing_count(keys_of(K::of(generated)), keys_of(K::of(out.terms)));
    });
    out.summary = Json{{"enabled", true},
                       {"mode", mode},
                       {"base", request && request->base ? *request->base : "auto"},
                       {"source", request && request->source ? *request->source : "template_role_order"},
                       {"class_source", class_source},
                       {"raw_instance_counts", std::move(raw)},
                       {"class_counts", std::move(classes)},
                       {"unclassified_counts", std::move(unclassified)},
                       {"warnings", Json::array()}};
    return out;
}

// ---------------------------------------------------------------------------------------------
// Patches

namespace {

enum class TermKind { None, Bond, Angle, Dihedral };

TermKind label_kind(const std::string& label) {
    if (label.starts_with("bond.")) return TermKind::Bond;
    if (label.starts_with("angle.")) return TermKind::Angle;
    if (label.starts_with("dihedral.")) return TermKind::Dihedral;
    return TermKind::None;
}

TermKind require_kind(const std::string& label) {
    const TermKind kind = label_kind(label);
    if (kind == TermKind::None)
        throw CgError("mapping.bonded_classing.patch class label must start with bond., angle., or dihedral.: " + label);
    return kind;
}

// Calls f.template operator()<Group>() for the group type of `kind`.
template <class F>
void with_kind(TermKind kind, F&& f) {
    switch (kind) {
    case TermKind::Bond: f.template operator()<BondTermGroup>(); break;
    case TermKind::Angle: f.template operator()<AngleTermGroup>(); break;
    case TermKind::Dihedral: f.template operator()<DihedralTermGroup>(); break;
    case TermKind::None: break;
    }
}

void ensure_all_labels_found(const char* plural, const std::vector<std::string>& requested, const std::set<std::string>& found) {
    std::string missing;
    for (const auto& label : requested) {
        if (found.contains(label)) continue;
        if (!missing.empty()) missing += ", ";
        missing += label;
    }
    if (!missing.empty())
        throw CgError("mapping.bonded_classing.patch requested " + std::string(plural) + " class label does not exist: " + missing);
}

template <class Group>
void check_generated(const BondedTermSet& terms, std::size_t bead_count) {
    using K = Kind<Group>;
    for (const auto& g : K::of(terms)) {
        if (g.members.empty()) throw CgError("generated bonded class has no " + std::string(K::singular) + " members");
        for (const auto& m : g.members) check_bead_range(K::plural, m, bead_count);
    }
}

void apply_merge(const agent::BondedClassMerge& merge, BondedTermSet& terms) {
    const std::string label = trimmed_label(merge.label, "mapping.bonded_classing.merge.label");
    if (merge.from.empty()) throw CgError("mapping.bonded_classing.merge.from must not be empty");
    const TermKind kind = require_kind(merge.from.front());
    for (const auto& from : merge.from)
        if (label_kind(from) != kind) throw CgError("mapping.bonded_classing.merge.from must reference one term kind");
    with_kind(kind, [&]<class Group>() {
        using K = Kind<Group>;
        auto& groups = K::of(terms);
        const std::set<std::string> wanted(merge.from.begin(), merge.from.end());
        std::set<std::string> found;
        std::vector<Group> kept;
        Group merged;
        merged.label = label;
        for (auto& g : groups) {
            if (g.label && wanted.contains(*g.label)) {
                found.insert(*g.label);
                merged.members.insert(merged.members.end(), g.members.begin(), g.members.end());
            } else {
                kept.push_back(std::move(g));
            }
        }
        ensure_all_labels_found(K::plural, merge.from, found);
        kept.push_back(std::move(merged));
        groups = std::move(kept);
    });
}

void apply_split(const agent::BondedClassSplit& split, BondedTermSet& terms, std::size_t bead_count) {
    const TermKind kind = require_kind(split.from);
    with_kind(kind, [&]<class Group>() {
        using K = Kind<Group>;
        auto& groups = K::of(terms);
        const auto source = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.label && *g.label == split.from; });
        if (source == groups.end())
            throw CgError("mapping.bonded_classing.patch requested " + std::string(K::plural) + " class label does not exist: " + split.from);
        Group removed = std::move(*source);
        groups.erase(source);
        const KeySet source_keys = keys_of(std::vector<Group>{removed});
        KeySet taken;
        for (const auto& target : split.into) {
            Group group;
            group.label = trimmed_label(target.label, "mapping.bonded_classing.split.label");
            if (target.members.empty()) throw CgError("mapping.bonded_classing.split target class has no members");
            for (const auto& member : target.members) {
                const std::string text = detail::member_text(member);
                if (member.size() != K::length)
                    throw CgError("mapping.bonded_classing.split member " + text + " has wrong tuple length for " + K::plural);
                check_bead_range(K::plural, member, bead_count);
                const Key key = canonical_key(std::vector<std::size_t>(member.begin(), member.end()));
                if (!source_keys.contains(key)) throw CgError("mapping.bonded_classing.split member " + text + " is not in source class");
                if (!taken.insert(key).second)
                    throw CgError("mapping.bonded_classing.split member " + text + " appears in more than one split target");
                typename decltype(group.members)::value_type stored{};
                std::copy(member.begin(), member.end(), stored.begin());
                group.members.push_back(stored);
            }
            groups.push_back(std::move(group));
        }
        Group rest;
        rest.label = removed.label;
        for (const auto& m : removed.members)
            if (!taken.contains(key_of(m))) rest.members.push_back(m);
        if (!rest.members.empty()) groups.push_back(std::move(rest));
    });
}

void apply_rename(const agent::BondedClassRename& rename, BondedTermSet& terms) {
    const std::string to = trimmed_label(rename.to, "mapping.bonded_classing.rename.to");
    const TermKind kind = require_kind(rename.from);
    with_kind(kind, [&]<class Group>() {
        using K = Kind<Group>;
        bool any = false;
        for (auto& g : K::of(terms)) {
            if (g.label && *g.label == rename.from) {
                g.label = to;
                any = true;
            }
        }
        if (!any)
            throw CgError("mapping.bonded_classing.patch requested " + std::string(K::plural) + " class label does not exist: " + rename.from);
    });
}

}  // namespace

BondedTermSet patched_terms(const agent::BondedClassingRequest& request, BondedTermSet terms, std::size_t bead_count) {
    if (request.base.value_or("auto") != "auto") throw CgError("mapping.bonded_classing.patch base must be auto");
    check_generated<BondTermGroup>(terms, bead_count);
    check_generated<AngleTermGroup>(terms, bead_count);
    check_generated<DihedralTermGroup>(terms, bead_count);
    for (const auto& merge : request.merge) apply_merge(merge, terms);
    for (const auto& split : request.split) apply_split(split, terms, bead_count);
    for (const auto& rename : request.rename) apply_rename(rename, terms);
    validate_no_duplicate_members(terms);
    return terms;
}

}  // namespace vorn_cg::source_map
