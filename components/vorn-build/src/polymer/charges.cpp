// Template charge maps and the net charge of sequence polymers.

#include <set>

#include "polymer/topology_common.hpp"
#include "quor_core/text_scan.hpp"
#include "vorn_build/polymer/topology.hpp"
#include "vorn_build/validate.hpp"

namespace vorn_build::polymer {

namespace {

std::vector<float> manifest_charges(const vorn_common::ChargeManifest& m) {
    std::vector<float> out;
    if (m.atom_charges)
        for (const auto& a : *m.atom_charges) out.push_back(a.charge_e);
    return out;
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

}  // namespace

TemplateAtomChargeMap build_template_charge_map_from_manifest(const std::string& template_path,
                                                              const std::string& manifest_path) {
    const std::vector<float> charges = manifest_charges(contract::load_charge_manifest(manifest_path));
    TemplateAtomChargeMap out;
    if (charges.empty()) return out;
    const auto templates = detail::read_training_templates(template_path);
    std::map<std::pair<std::string, std::string>, std::pair<float, std::uint64_t>> acc;
    std::size_t cursor = 0;
    for (const auto& t : templates) {
        for (const auto& a : t.atoms) {
            if (cursor >= charges.size()) break;
            auto& slot = acc[{t.name, std::string(quor_core::trim_white_space(a.name))}];
            slot.first += charges[cursor++];
            ++slot.second;
        }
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
    const auto templates = detail::read_training_templates(training_path);
    std::vector<float> charges;
    try {
        charges = vorn_structure::read_prmtop_atom_charges(prmtop_path);
    } catch (const vorn_structure::StructureError& e) {
        throw vorn_pack::PackError::from(e);
    }
    if (auto s = sequence_sum(template_charge_map(templates, charges), sequence))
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
    const auto templates = detail::read_training_templates(training_path);
    if (manifest.atom_charges) {
        if (auto s = sequence_sum(template_charge_map(templates, manifest_charges(manifest)), sequence))
            return std::pair{std::string("charge_manifest.atom_charges.sequence_template_map"), *s};
    }
    const std::string& first = templates.front().name;
    const std::string& middle = templates[templates.size() / 2].name;
    const std::string& last = templates.back().name;
    const std::size_t n = sequence.size();
    if (manifest.head_charge_e && manifest.repeat_charge_e && manifest.tail_charge_e) {
        const float head = *manifest.head_charge_e, rep = *manifest.repeat_charge_e, tail = *manifest.tail_charge_e;
        bool ok = true;
        float sum = 0.0f;
        for (std::size_t i = 0; i < n && ok; ++i) {
            const std::string& name = sequence[i];
            if (i == 0) {
                if (name == first) sum += head;
                else if (n == 1 && name == last) sum += tail;
                else if (name == middle) sum += rep;
                else ok = false;
            } else if (i + 1 < n) {
                if (name == middle) sum += rep;
                else ok = false;
            } else {
                if (name == last) sum += tail;
                else if (name == middle) sum += rep;
                else ok = false;
            }
        }
        if (ok) return std::pair{std::string("charge_manifest.repeat_scalars.sequence_roles"), sum};
    }
    const std::set<std::string> distinct(sequence.begin(), sequence.end());
    const auto scaled = [&](float f, float m, float l) -> float {
        if (n == 1) return m;
        if (n == 2) return f + l;
        return f + l + m * static_cast<float>(n - 2);
    };
    if (distinct.size() == 1 && manifest.atom_charges) {
        std::vector<float> totals(templates.size(), 0.0f);
        std::uint64_t start = 1;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        for (const auto& t : templates) {
            ranges.emplace_back(start, start + t.atoms.size());  // [start, end)
            start += t.atoms.size();
        }
        for (const auto& a : *manifest.atom_charges)
            for (std::size_t t = 0; t < ranges.size(); ++t)
                if (a.index >= ranges[t].first && a.index < ranges[t].second) totals[t] += a.charge_e;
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
