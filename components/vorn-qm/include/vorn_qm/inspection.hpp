#pragma once
// The summary read from one engine output file (energy, convergence, warnings, fatal errors,
// geometry, frequencies, charges, NMR shieldings), the parsers that build it for ORCA, Psi4 and
// xTB outputs, and its JSON form (keys in ascending byte order, non-finite floats as null).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn_qm::parsers {

struct ParsedAtom {
    std::string element;
    double x = 0.0, y = 0.0, z = 0.0;
};

struct ParsedGeometry {
    std::string units = "angstrom";
    std::vector<ParsedAtom> atoms;
};

// Only records that the output mentions an electrostatic-potential fit; the parsers leave the
// fields absent.
struct EspMetadata {
    std::optional<std::uint64_t> point_count;
    std::optional<std::string> grid_path;
    std::optional<std::string> potential_unit;
};

struct ParsedChargeAnalysis {
    std::string model;  // "mulliken", "loewdin", "hirshfeld" or "chelpg"
    std::vector<double> atom_charges_e;
    std::optional<double> total_charge_e;
};

struct ParsedNmrShielding {
    std::uint64_t atom_index = 0;  // as printed by the engine
    std::string element;
    double isotropic_ppm = 0.0;
    std::optional<double> anisotropy_ppm;
};

struct OutputInspection {
    std::string schema_version = "vorn-qm.agent.v1";
    std::string status;
    std::string engine;
    std::string path;
    std::optional<std::string> convergence_status;
    std::optional<double> final_energy_hartree;
    std::vector<std::string> warnings;
    std::vector<std::string> fatal_errors;
    std::optional<ParsedGeometry> optimized_geometry;
    std::optional<EspMetadata> esp;
    std::vector<double> frequencies_cm1;
    std::optional<std::uint64_t> imaginary_frequency_count;
    std::vector<ParsedChargeAnalysis> charge_analysis;
    std::vector<ParsedNmrShielding> nmr_shielding;
};

// Every key written; absent optionals and non-finite floats as null.
nlohmann::json to_json(const OutputInspection& inspection);

// Reads the file whole and hands it to the parser of `engine` ("orca", "psi4", "xtb"); the error
// is the read failure's own text or "unsupported engine for inspect-output: {engine}".
std::variant<OutputInspection, std::string> inspect_output(const std::string& path, const std::string& engine);
// The same on text already read.
std::variant<OutputInspection, std::string> inspect_text(const std::string& path, std::string_view text,
                                                         const std::string& engine);

// "error" when there are fatal errors, else "ok".
void finish_status(OutputInspection& inspection);
// An output that shows no run of its program at all (an empty file, another program's output, a
// stray text) answers nothing: the fatal line "{program} output holds no finished job; no energy
// reported", and no energy. `program` as the line names it: "ORCA", "Psi4", "xTB".
void refuse_without_job(OutputInspection& inspection, std::string_view program);
// The first white-space separated piece after the first `marker` in `line` that reads as a float
// once leading and trailing ':' and '=' are stripped.
std::optional<double> first_float_after(std::string_view line, std::string_view marker);

namespace orca {
// Reads the output and the geometry file beside it (the path with the extension "xyz").
OutputInspection inspect(const std::string& path, std::string_view text);
// A Mulliken or Loewdin table from the lines that follow its header.
std::optional<ParsedChargeAnalysis> parse_charge_table(const std::string& model, std::span<const std::string_view> lines);
}  // namespace orca

namespace psi4 {
OutputInspection inspect(const std::string& path, std::string_view text);
// Psi4's own account of a failure: the exception line that ends the first traceback ("...Error:
// Inconsistent or unspecified chg/mult: ..."), else the first "Fatal Error" line; none without
// either.
std::optional<std::string> error_reason(std::string_view text);
// The version in Psi4's banner ("1.3.2"); none when the output has no banner.
std::optional<std::string> version(std::string_view text);
}

namespace xtb {
OutputInspection inspect(const std::string& path, std::string_view text);
}

// Makes the parsers reachable from `inspect-output` (idempotent).
void register_output_parsers();

}  // namespace vorn_qm::parsers
