// The peptide build specification: reading the document and executing the build.

#include "vorn_pep/json_spec.hpp"

#include <fstream>
#include <sstream>

#include "vorn_pep/builder.hpp"
#include "vorn_pep/edit.hpp"
#include "vorn_topology/graph_json.hpp"

namespace vorn_topology::json_record {

// Reads a peptide build request from JSON and turns it into a structure. The record descriptions
// tie JSON keys to the members of BuildSpec and ChainDef, and from_file passes its text to
// from_text, which decodes through them. execute then checks how the fields combine, builds the
// chains, and applies mutations, terminal oxygens and disulfide detection in that order.
VORN_JSON_NAMED_CODEC(vorn_pep::ChainDef, "ChainDef");
VORN_JSON_NAMED_CODEC(vorn_pep::BuildSpec, "BuildSpec");

namespace {

using P = Presence;
using vorn_pep::BuildSpec;
using vorn_pep::ChainDef;

const auto chain_def_desc = record<ChainDef>("ChainDef", field("id", &ChainDef::id),
                                             field("residues", &ChainDef::residues),
                                             field("preset", &ChainDef::preset, P::Default));

// Both residues and chains are marked P::Default, so the demand for at least one of them is
// enforced in execute.
const auto build_spec_desc = record<BuildSpec>(
    "BuildSpec", field("residues", &BuildSpec::residues, P::Default), field("chains", &BuildSpec::chains, P::Default),
    field("preset", &BuildSpec::preset, P::Default), field("phi", &BuildSpec::phi, P::Default),
    field("psi", &BuildSpec::psi, P::Default), field("omega", &BuildSpec::omega, P::Default),
    field("oxt", &BuildSpec::oxt, P::Default), field("detect_ss", &BuildSpec::detect_ss, P::Default),
    field("mutations", &BuildSpec::mutations, P::Default), field("output", &BuildSpec::output, P::Default),
    field("format", &BuildSpec::format, P::Default));

}  // namespace

VORN_JSON_RECORD_CODEC(vorn_pep::ChainDef, chain_def_desc)
VORN_JSON_RECORD_CODEC(vorn_pep::BuildSpec, build_spec_desc)

}  // namespace vorn_topology::json_record

namespace vorn_pep {

namespace {

// Gives the sequence parser a single text: ALA and GLY become "ALA-GLY", and an empty list gives
// an empty string.
std::string join_dash(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back('-');
        out += parts[i];
    }
    return out;
}

}  // namespace

BuildSpec BuildSpec::from_text(std::string_view text) {
    return vorn_topology::json_record::read_document<BuildSpec>(text);
}

BuildSpec BuildSpec::from_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PepError("failed to read '" + path + "': " + std::error_code(errno, std::generic_category()).message());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Tells a failed read from an empty file, which goes on to the parser as empty text.
    if (in.bad()) throw PepError("failed to read '" + path + "': read error");
    try {
        return from_text(buffer.str());
    } catch (const vorn_topology::RecordReadError& e) {
        // Adds the path to parse errors; direct callers of from_text get the RecordReadError
        // itself.
        throw PepError("invalid JSON in '" + path + "': " + e.what());
    }
}

// Works on a local structure, so an exception at any step leaves the caller without a half-built
// result. The output and format fields are not read here.
Structure BuildSpec::execute() const {
    Structure structure;
    if (!chains.empty()) {
        // The dihedral lists hold one entry per peptide bond of one chain: chains take none of them,
        // and a list given beside them is refused rather than left unused.
        for (const auto& [key, list] : {std::pair{"phi", &phi}, std::pair{"psi", &psi}, std::pair{"omega", &omega}})
            if (*list) throw PepError(std::string(key) + " applies to 'residues', not to 'chains'");
        std::vector<ChainSpec> specs;
        for (const ChainDef& def : chains) {
            // The length test comes first, so an empty id is refused before its first byte is
            // read.
            if (def.id.size() != 1) throw PepError("chain id must be one character, got '" + def.id + "'");
            ChainSpec spec;
            // The cast keeps a byte above 127 from becoming negative where char is signed.
            spec.id = static_cast<unsigned char>(def.id[0]);
            spec.residues = parse_three_letter_sequence(join_dash(def.residues));
            if (def.preset) {
                spec.preset = rama_preset_from_str(*def.preset);
                if (!spec.preset)
                    throw PepError("unknown preset '" + *def.preset + "' for chain '" + def.id + "'");
            }
            specs.push_back(std::move(spec));
        }
        structure = make_multi_chain_structure(specs);
    } else {
        if (residues.empty()) throw PepError("must provide 'residues' or 'chains'");
        const std::vector<ResidueSpec> specs = parse_three_letter_sequence(join_dash(residues));
        // The preset is tested first, then phi with psi; with none of them the chain is built
        // extended. All three routes receive omega.
        if (preset) {
            const auto parsed = rama_preset_from_str(*preset);
            if (!parsed) throw PepError("unknown preset '" + *preset + "'");
            structure = make_preset_structure_from_specs(specs, *parsed, omega);
        } else if (phi.has_value() != psi.has_value()) {
            throw PepError("must provide both phi and psi or neither");
        } else if (phi) {
            structure = make_structure_from_specs(specs, *phi, *psi, omega);
        } else {
            structure = make_extended_structure_from_specs(specs, omega);
        }
    }
    // Mutations run in list order, each on the result of the one before, so a later entry must
    // name the residue as it then stands.
    for (const std::string& text : mutations) {
        const Mutation m = parse_mutation_spec(text);
        mutate_residue_checked(structure, m.source, m.position, m.target);
    }
    if (oxt) add_terminal_oxt(structure);
    // Runs after the mutations, so cysteines they add can be bridged and cysteines they replace
    // are not considered.
    if (detect_ss) detect_disulfides(structure);
    return structure;
}

}  // namespace vorn_pep
