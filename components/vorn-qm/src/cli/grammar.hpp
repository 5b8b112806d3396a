#pragma once
// The grammar of the `vorn-qm` command line, as one table that both the parser and the help and
// report texts are produced from.

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <string>
#include <vector>

namespace vorn_qm::cli {

enum class ValueKind { Text, Path, Flag, U32, Size, OutputFormat, ChargeFormat };

struct ArgSpec {
    std::string id;
    std::string long_name;  // empty for the positional argument
    char short_name = 0;
    ValueKind kind = ValueKind::Text;
    bool required = false;
    std::optional<std::string> default_value;

    bool positional() const { return long_name.empty(); }
    bool flag() const { return kind == ValueKind::Flag; }
    std::string value_name() const;
    // "--format <FORMAT>", "--json", "<REQUEST>"
    std::string display() const;
    const std::vector<std::string>* possible_values() const;
};

struct CommandSpec {
    std::string name;
    std::string about;
    std::vector<ArgSpec> args;
    std::vector<CommandSpec> subcommands;
    bool subcommand_required = false;  // also: called bare, reports its help page
    bool has_version = false;

    const CommandSpec* find_subcommand(const std::string& name) const;
};

const CommandSpec& root_command();
const std::vector<std::string>& output_formats();
const std::vector<std::string>& charge_formats();

// A successful parse: the chosen subcommand path and every argument's value by id (defaults
// applied, flags "true"/"false").
struct Matches {
    std::vector<std::string> path;  // for example {"projection", "infer"}
    std::map<std::string, std::string> values;

    bool has(const std::string& id) const { return values.contains(id); }
    const std::string& text(const std::string& id) const { return values.at(id); }
    std::optional<std::string> optional(const std::string& id) const;
    bool flag(const std::string& id) const { return has(id) && text(id) == "true"; }
};

// What parsing ended with when it did not give matches.
struct Report {
    enum class Kind { Help, Version, Error };
    Kind kind = Kind::Error;
    std::string text;  // the whole text to print, ending in a line feed
};

// Parses the arguments after the program name with CLI11, set up from the grammar table; `program`
// is the name usage lines show.
std::variant<Matches, Report> parse(const std::string& program, const std::vector<std::string>& args);

double jaro_similarity(const std::string& a, const std::string& b);

}  // namespace vorn_qm::cli
