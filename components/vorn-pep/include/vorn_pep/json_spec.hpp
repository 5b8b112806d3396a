#pragma once
// The peptide build specification: a JSON document describing one build.

#include <optional>
#include <string>
#include <vector>

#include "vorn_pep/residue.hpp"

namespace vorn_pep {

struct ChainDef {
    std::string id;
    std::vector<std::string> residues;
    std::optional<std::string> preset;
};

struct BuildSpec {
    std::vector<std::string> residues;
    std::vector<ChainDef> chains;
    std::optional<std::string> preset;
    std::optional<std::vector<double>> phi;
    std::optional<std::vector<double>> psi;
    std::optional<std::vector<double>> omega;
    bool oxt = false;
    bool detect_ss = false;
    std::vector<std::string> mutations;
    std::optional<std::string> output;
    std::optional<std::string> format;

    // Reads and parses a file. Throws PepError ("failed to read '{}': {}", "invalid JSON in '{}': {}").
    static BuildSpec from_file(const std::string& path);
    // Parses document text; failures carry the reader's message with its line and column.
    static BuildSpec from_text(std::string_view text);
    // Builds the structure the document describes (writes nothing). Throws PepError.
    Structure execute() const;
};

}  // namespace vorn_pep
