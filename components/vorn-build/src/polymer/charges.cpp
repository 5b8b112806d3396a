// Template charge maps and the net charge of sequence polymers.

#include <set>

#include "polymer/topology_common.hpp"
#include "quor_core/text_scan.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_build/validate.hpp"

namespace vorn_build::polymer {

namespace {

// The training templates with one charge slot per template atom, residue by residue: a charge
// given for a file atom (a manifest's 1-based `index` in file order, a prmtop's atom order) goes
// to that atom wherever the file lists its residue, so a file whose residues are interleaved
// gives each atom its own charge. Atoms given no charge have an empty slot.
struct TrainingCharges {
    std::vector<ResidueTemplate> templates;
    std::vector<std::optional<float>> slots;  // templates' atoms, one template after another

    float template_total(std::size_t t, std::size_t first) const {
        float total = 0.0f;
        for (std::size_t k = 0; k < templates[t].atoms.size(); ++k) total += slots[first + k].value_or(0.0f);
        return total;
    }
    std::vector<float> values() const {
        std::vector<float> out;
        out.reserve(slots.size());
        for (const auto& q : slots) out.push_back(q.value_or(0.0f));
        return out;
    }
};

template <class Give>
TrainingCharges training_charges(const std::string& training_path, Give give) {
    TrainingCharges out;
    std::vector<IndexPair> places;
    out.templates = group_residues(detail::read_training_molecule(training_path), &places);
    std::vector<std::size_t> first(out.templates.size(), 0);
    std::size_t total = 0;
    for (std::size_t t = 0; t < out.templates.size(); ++t) {
        first[t] = total;
        total += out.templates[t].atoms.size();
    }
    out.slots.assign(total, std::nullopt);
    give(
        [&](std::uint64_t file_atom, float charge) {
            if (file_atom >= places.size()) return;
            const auto [t, k] = places[file_atom];
            out.slots[first[t] + k] = charge;
        },
        places.size());
    return out;
}

// A manifest's `index` counts the training file's atoms from 1; one outside them, or given twice,
// would put a charge on another atom than meant, and is refused naming the entry.
TrainingCharges manifest_training_charges(const std::string& training_path, const vorn_common::ChargeManifest& m) {
    return training_charges(training_path, [&](auto put, std::size_t atoms) {
        if (!m.atom_charges) return;
        std::vector<char> given(atoms, 0);
        for (std::size_t k = 0; k < m.atom_charges->size(); ++k) {
            const auto& a = (*m.atom_charges)[k];
            const std::string entry = "charge manifest atom_charges[" + std::to_string(k) + "].index " + std::to_string(a.index);
            if (a.index < 1 || a.index > atoms)
                throw vorn_pack::PackError::invalid(entry + " is not an atom of the training oligomer, whose " + std::to_string(atoms) +
                                                    " atoms are numbered from 1 in file order");
            if (given[a.index - 1]++)
                throw vorn_pack::PackError::invalid(entry + " gives a charge to an atom an earlier entry already gave one");
            put(a.index - 1, a.charge_e);
        }
    });
}

// Sum of the map's charges over the sequence; nothing when the map is empty or lacks a name.
std::optional<float> sequence_sum(const TemplateChargeMap& map, const std::vector<std::string>& sequence) {
    if (sequence.empty()) return 0.0f;
    if (map.empty()) return std::nullopt;
    float sum = 0.0f;
    for (const auto& name : sequence) {
        const auto it = map.find(name);
        if (it == map.end()) return std::nullopt;
        sum += it->second;
    }
    return sum;
}

// Each residue's charge from the head, repeat and tail scalars by its place and template name:
// the first residue is the head when it is made from the first training residue (a one-residue
// sequence may also be the tail), the last is the tail when made from the last one, and every
// other residue is a repeat when made from a training residue between those two (any of them: a
// copolymer's units, or either copy of a four-residue training file). A residue that fits no role
// gives nothing, its position in `misfit`; so does a manifest without all three scalars.
std::optional<std::vector<float>> sequence_role_charges(const vorn_common::ChargeManifest& manifest,
                                                        const std::vector<ResidueTemplate>& templates,
                                                        const std::vector<std::string>& sequence,
                                                        std::size_t* misfit = nullptr) {
    if (!manifest.head_charge_e || !manifest.repeat_charge_e || !manifest.tail_charge_e) return std::nullopt;
    const std::string& first = templates.front().name;
    const std::string& last = templates.back().name;
    std::set<std::string> repeats;
    for (std::size_t t = 1; t + 1 < templates.size(); ++t) repeats.insert(templates[t].name);
    const float head = *manifest.head_charge_e, rep = *manifest.repeat_charge_e, tail = *manifest.tail_charge_e;
    const std::size_t n = sequence.size();
    std::vector<float> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& name = sequence[i];
        if (i == 0 && name == first) out.push_back(head);
        else if (i == 0 && n == 1 && name == last) out.push_back(tail);
        else if (i + 1 == n && i > 0 && name == last) out.push_back(tail);
        else if (repeats.count(name)) out.push_back(rep);
        else {
            if (misfit) *misfit = i;
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<float>> residue_scalar_charges(const vorn_common::ChargeManifest& manifest, const std::string& training_path,
                                                         const std::vector<std::string>& sequence) {
    if (!manifest.head_charge_e || !manifest.repeat_charge_e || !manifest.tail_charge_e) return std::nullopt;
    const auto templates = detail::read_training_templates(training_path);
    if (auto roles = sequence_role_charges(manifest, templates, sequence)) return roles;
    // A homopolymer whose name fits no role: head and tail at the ends, repeats between.
    const std::set<std::string> distinct(sequence.begin(), sequence.end());
    if (distinct.size() != 1) return std::nullopt;
    const std::size_t n = sequence.size();
    if (n == 1) return std::vector<float>{*manifest.repeat_charge_e};
    std::vector<float> out(n, *manifest.repeat_charge_e);
    out.front() = *manifest.head_charge_e;
    out.back() = *manifest.tail_charge_e;
    return out;
}

std::optional<std::string> unused_charge_scalars(const vorn_common::ChargeManifest& manifest, const std::string& training_path,
                                                 const std::vector<std::string>& sequence) {
    std::vector<std::string> given;
    if (manifest.head_charge_e) given.emplace_back("head_charge_e");
    if (manifest.repeat_charge_e) given.emplace_back("repeat_charge_e");
    if (manifest.tail_charge_e) given.emplace_back("tail_charge_e");
    if (given.empty()) return std::nullopt;
    std::string named;
    for (std::size_t k = 0; k < given.size(); ++k)
        named += (k == 0 ? "" : k + 1 == given.size() ? " and " : ", ") + given[k];
    const std::string lead = "the charge manifest's " + named + (given.size() == 1 ? " is" : " are") + " not used: ";
    if (manifest.atom_charges)
        return lead + "its atom_charges give the atoms their charges, and the residue charges are then left aside";
    if (given.size() < 3)
        return lead + "the residue charges are used only when head_charge_e, repeat_charge_e and tail_charge_e are all given";
    if (residue_scalar_charges(manifest, training_path, sequence)) return std::nullopt;
    const auto templates = detail::read_training_templates(training_path);
    std::size_t misfit = 0;
    (void)sequence_role_charges(manifest, templates, sequence, &misfit);
    return lead + "residue " + std::to_string(misfit + 1) + " of the sequence is made from training residue " +
           sequence[misfit] + ", which is not the head cap (" + templates.front().name +
           ") at the chain's start, the tail cap (" + templates.back().name +
           ") at its end or a repeat unit (a training residue between them) anywhere else, so no residue charge is written";
}

TemplateAtomChargeMap build_template_charge_map_from_manifest(const std::string& template_path,
                                                              const std::string& manifest_path) {
    const vorn_common::ChargeManifest manifest = contract::load_charge_manifest(manifest_path);
    TemplateAtomChargeMap out;
    if (!manifest.atom_charges || manifest.atom_charges->empty()) return out;
    const TrainingCharges training = manifest_training_charges(template_path, manifest);
    std::map<std::pair<std::string, std::string>, std::pair<float, std::uint64_t>> acc;
    std::size_t slot = 0;
    for (const auto& t : training.templates)
        for (const auto& a : t.atoms) {
            const std::optional<float>& q = training.slots[slot++];
            if (!q) continue;
            auto& entry = acc[{t.name, std::string(quor_core::trim_white_space(a.name))}];
            entry.first += *q;
            ++entry.second;
        }
    for (const auto& [k, v] : acc) out[k] = v.first / static_cast<float>(v.second);
    return out;
}

TemplateChargeMap template_charge_map(const std::vector<ResidueTemplate>& templates, const std::vector<float>& charges) {
    std::map<std::string, std::pair<float, std::uint64_t>> acc;
    std::size_t pos = 0;
    for (const auto& t : templates) {
        float total = 0.0f;
        for (std::size_t k = 0; k < t.atoms.size(); ++k)
            if (pos + k < charges.size()) total += charges[pos + k];
        pos += t.atoms.size();
        auto& slot = acc[t.name];
        slot.first += total;
        ++slot.second;
    }
    TemplateChargeMap out;
    for (const auto& [k, v] : acc) out[k] = v.first / static_cast<float>(v.second);
    return out;
}

NetCharge compute_sequence_polymer_net_charge_from_prmtop(const std::string& training_path,
                                                          const std::vector<std::string>& sequence,
                                                          const std::string& prmtop_path,
                                                          std::uint64_t training_length) {
    std::vector<float> charges;
    const TrainingCharges training = training_charges(training_path, [&](auto put, std::size_t) {
        try {
            charges = vorn_structure::read_prmtop_atom_charges(prmtop_path);
        } catch (const vorn_structure::StructureError& e) {
            throw vorn_pack::PackError::from(e);
        }
        for (std::size_t i = 0; i < charges.size(); ++i) put(i, charges[i]);
    });
    if (auto s = sequence_sum(template_charge_map(training.templates, training.values()), sequence))
        return std::pair{std::string("prmtop.atom_charges.sequence_template_map"), *s};
    if (sequence.size() == training_length) {
        float total = 0.0f;
        for (float q : charges) total += q;
        return std::pair{std::string("prmtop.total_charge"), total};
    }
    return std::nullopt;
}

NetCharge compute_sequence_polymer_net_charge_from_source(const vorn_common::ChargeManifest& manifest,
                                                          const std::string& training_path,
                                                          const std::vector<std::string>& sequence,
                                                          std::uint64_t training_length) {
    const TrainingCharges training = manifest_training_charges(training_path, manifest);
    const std::vector<ResidueTemplate>& templates = training.templates;
    if (manifest.atom_charges) {
        if (auto s = sequence_sum(template_charge_map(templates, training.values()), sequence))
            return std::pair{std::string("charge_manifest.atom_charges.sequence_template_map"), *s};
    }
    const std::size_t n = sequence.size();
    if (auto roles = sequence_role_charges(manifest, templates, sequence)) {
        float sum = 0.0f;
        for (const float q : *roles) sum += q;
        return std::pair{std::string("charge_manifest.repeat_scalars.sequence_roles"), sum};
    }
    const std::set<std::string> distinct(sequence.begin(), sequence.end());
    const auto scaled = [&](float f, float m, float l) -> float {
        if (n == 1) return m;
        if (n == 2) return f + l;
        return f + l + m * static_cast<float>(n - 2);
    };
    if (distinct.size() == 1 && manifest.atom_charges) {
        std::vector<float> totals(templates.size(), 0.0f);
        for (std::size_t t = 0, first = 0; t < templates.size(); first += templates[t].atoms.size(), ++t)
            totals[t] = training.template_total(t, first);
        return std::pair{std::string("charge_manifest.atom_charges.scaled_from_training_oligomer"),
                         scaled(totals.front(), totals[totals.size() / 2], totals.back())};
    }
    if (distinct.size() == 1 && manifest.head_charge_e && manifest.repeat_charge_e && manifest.tail_charge_e)
        return std::pair{std::string("charge_manifest.repeat_scalars"),
                         scaled(*manifest.head_charge_e, *manifest.repeat_charge_e, *manifest.tail_charge_e)};
    if (n != training_length) return std::nullopt;
    if (manifest.net_charge_e) return std::pair{std::string("charge_manifest.net_charge_e"), *manifest.net_charge_e};
    return std::nullopt;
}

}  // namespace vorn_build::polymer
