#pragma once
// Shared pieces of the test-only structure command-line tool: arguments, JSON forms of the
// structure records, and output. Subcommands live in small functions, registered in the table
// of structure_tool.cpp; they print one JSON document to standard output and return the exit
// code. A StructureError escaping a subcommand is printed by main as
// {"error": {"kind": ..., "message": ..., "text": ...}} with exit code 1.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quor_core/system.hpp"
#include "vorn_structure/records.hpp"

namespace structure_tool {

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--name value"
    std::set<std::string> flags;                 // "--name" of the command's flag list

    const std::string& at(std::size_t i) const;  // positional argument i; usage error when missing
    std::optional<std::string> option(const std::string& name) const;
    bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

// Thrown for bad command lines; main prints it and exits with code 2.
struct UsageError {
    std::string message;
};

nlohmann::ordered_json atom_json(const vorn_structure::AtomRecord& atom);
nlohmann::ordered_json molecule_json(const vorn_structure::MoleculeData& molecule);
nlohmann::ordered_json box_json(const std::optional<vorn_structure::Mat3>& box);
// Atom names, residue names, residue numbers, chains, elements, masses, bonds, molecule ids,
// radii and reference coordinates of a projected system.
nlohmann::ordered_json system_json(const quor_core::System& system);

void print_json(const nlohmann::ordered_json& value);

}  // namespace structure_tool
