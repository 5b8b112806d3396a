// ORCA text output: convergence markers, the final energy, warnings and fatal lines, whether the
// run ended, a CHELPG mention, the Mulliken, Loewdin, Hirshfeld and CHELPG tables, vibrational
// frequencies, the NMR shielding summary, and the final geometry from the XYZ file written beside
// the output.

#include "vorn_qm/inspection.hpp"

#include "text_scan.hpp"
#include "vorn_qm/contract.hpp"
#include "quor_core/ascii_text.hpp"

#include <algorithm>
#include <filesystem>

namespace vorn_qm::parsers::orca {

namespace {

using Lines = std::span<const std::string_view>;
using text_scan::parse_float;
using quor_core::trim_white_space;

bool orca_output_contains(std::string_view t, std::string_view marker) { return t.find(marker) != std::string_view::npos; }


// Every case-sensitive marker and section header holds two adjacent upper-case letters; most lines
// of the tables do not, and skip those tests.
bool has_upper_pair(std::string_view t) {
    for (std::size_t i = 1; i < t.size(); ++i) {
        if (quor_core::is_ascii_upper(t[i]) && quor_core::is_ascii_upper(t[i - 1])) return true;
    }
    return false;
}


// The warning test runs on the line in upper case: a line made only of "WARNINGS" is none; a line
// starting with "WARNING" or holding " WARNING:" is one.
bool is_warning(std::string_view t) {
    if (t.size() == 8 && quor_core::istarts_with_ascii(t, "WARNINGS")) return false;
    if (quor_core::istarts_with_ascii(t, "WARNING")) return true;
    for (std::size_t colon = t.find(':'); colon != std::string_view::npos; colon = t.find(':', colon + 1)) {
        if (colon >= 8 && quor_core::istarts_with_ascii(t.substr(colon - 8), " WARNING")) return true;
    }
    return false;
}

std::optional<ParsedChargeAnalysis> parse_hirshfeld(Lines lines) {
    std::size_t i = 0;
    auto is_header = [](std::string_view t) { return t.size() >= 4 && t.starts_with("ATOM") && orca_output_contains(t, "CHARGE"); };
    for (; i < lines.size(); ++i) {
        if (is_header(trim_white_space(lines[i]))) break;
    }
    if (i == lines.size()) return std::nullopt;
    ParsedChargeAnalysis analysis{"hirshfeld", {}, std::nullopt};
    for (++i; i < lines.size(); ++i) {
        const std::string_view t = trim_white_space(lines[i]);
        const bool started = !analysis.atom_charges_e.empty();
        if (t.empty()) {
            if (started) break;
            continue;
        }
        if (is_header(t)) continue;
        const auto pieces = text_scan::split_ws_first<3>(t);
        const auto value = pieces.size() >= 3 ? parse_float(pieces[2]) : std::nullopt;
        if (value) {
            analysis.atom_charges_e.push_back(*value);
        } else if (started) {
            break;
        }
    }
    if (analysis.atom_charges_e.empty()) return std::nullopt;
    double total = 0.0;
    for (const double q : analysis.atom_charges_e) total += q;
    analysis.total_charge_e = total;
    return analysis;
}

// The first number after the first colon of a non-empty line.
std::optional<double> number_after_colon(std::string_view t) {
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto pieces = text_scan::split_ws_first<1>(t.substr(colon + 1));
    return pieces.empty() ? std::nullopt : parse_float(pieces[0]);
}

std::vector<double> parse_frequencies(Lines lines) {
    std::vector<double> values;
    for (const std::string_view line : lines) {
        const std::string_view t = trim_white_space(line);
        const auto value = t.empty() ? std::nullopt : number_after_colon(t);
        if (value) {
            values.push_back(*value);
        } else if (!values.empty()) {
            break;
        }
    }
    return values;
}

std::vector<ParsedNmrShielding> parse_nmr(Lines lines) {
    std::vector<ParsedNmrShielding> rows;
    bool header_seen = false;
    for (const std::string_view line : lines) {
        const std::string_view t = trim_white_space(line);
        if (t.size() >= 7 && t.starts_with("Nucleus") && orca_output_contains(t, "Isotropic")) {
            header_seen = true;
            continue;
        }
        if (!header_seen || t.empty() || t.front() == '-') continue;
        const auto pieces = text_scan::split_ws_first<4>(t);
        if (pieces.size() < 4) {
            if (!rows.empty()) break;
            continue;
        }
        const auto index = text_scan::parse_unsigned(pieces[0]);
        const auto iso = parse_float(pieces[2]);
        if (!index || !iso) continue;
        rows.push_back({*index, std::string(pieces[1]), *iso, parse_float(pieces[3])});
    }
    return rows;
}

std::optional<ParsedGeometry> read_geometry(const std::string& output_path) {
    std::filesystem::path xyz(output_path);
    xyz.replace_extension("xyz");
    std::string text;
    try {
        text = read_text_file(xyz.string());
    } catch (const QmFailure&) {
        return std::nullopt;
    }
    const auto lines = text_scan::split_lines(text);
    if (lines.empty()) return std::nullopt;
    const auto count = text_scan::parse_unsigned(trim_white_space(lines[0]));
    if (!count) return std::nullopt;
    ParsedGeometry geometry;
    const std::size_t end = *count >= lines.size() ? lines.size() : std::min<std::size_t>(lines.size(), 2 + *count);
    for (std::size_t i = 2; i < end; ++i) {
        const auto pieces = text_scan::split_ws_first<4>(lines[i]);
        if (pieces.size() < 4) continue;
        const auto x = parse_float(pieces[1]), y = parse_float(pieces[2]), z = parse_float(pieces[3]);
        if (x && y && z) geometry.atoms.push_back({std::string(pieces[0]), *x, *y, *z});
    }
    if (geometry.atoms.size() != *count) return std::nullopt;
    return geometry;
}

}  // namespace

std::optional<ParsedChargeAnalysis> parse_charge_table(const std::string& model, Lines lines) {
    ParsedChargeAnalysis analysis{model, {}, std::nullopt};
    for (const std::string_view line : lines) {
        const std::string_view t = trim_white_space(line);
        if (t.empty()) {
            if (!analysis.atom_charges_e.empty()) break;
            continue;
        }
        const std::size_t colon = t.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view rest = t.substr(colon + 1);
        if (orca_output_contains(t, "Sum of atomic charges") || t.starts_with("Total charge")) {
            analysis.total_charge_e = parse_float(trim_white_space(rest));
            continue;
        }
        // Open-shell tables close with the sum of the spin populations, which is no atom's charge.
        if (t.starts_with("Sum of atomic spin")) continue;
        const auto pieces = text_scan::split_ws_first<1>(rest);
        if (pieces.empty()) continue;
        if (const auto value = parse_float(pieces[0])) analysis.atom_charges_e.push_back(*value);
    }
    if (analysis.atom_charges_e.empty()) return std::nullopt;
    return analysis;
}

// A line that reports an error: "ERROR" anywhere, or ORCA's error termination; the closing line of
// a finished module ("*** ORCA-CIS/TD-DFT FINISHED WITHOUT ERROR ***") is none.
bool is_fatal(std::string_view t) {
    if (orca_output_contains(t, "ORCA finished by error termination")) return true;
    for (std::size_t at = t.find("ERROR"); at != std::string_view::npos; at = t.find("ERROR", at + 1)) {
        if (!(at >= 8 && t.substr(at - 8, 8) == "WITHOUT ")) return true;
    }
    return false;
}

constexpr std::string_view kOrcaUnfinished = "ORCA output ends before the run finished; no energy reported";

OutputInspection inspect(const std::string& path, std::string_view text) {
    OutputInspection record;
    record.engine = "orca";
    record.path = lossy_utf8(path);
    const auto lines = text_scan::split_lines(text);
    const Lines all(lines);
    bool started = false, terminated = false, energy_line = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = trim_white_space(lines[i]);
        if (t.empty()) continue;

        if (is_warning(t)) record.warnings.emplace_back(t);
        // ORCA's title box opens every output it writes; the run has finished once it prints
        // "****ORCA TERMINATED NORMALLY****".
        if (t == "* O   R   C   A *") started = true;
        // An optimisation out of cycles terminates normally all the same; its last energy is not
        // that of an optimised structure.
        if (t.starts_with("The optimization did not converge")) record.fatal_errors.emplace_back(t);
        if (!has_upper_pair(t)) continue;

        if (orca_output_contains(t, "ORCA TERMINATED NORMALLY")) record.convergence_status = "terminated_normally";
        if (orca_output_contains(t, "HURRAY")) record.convergence_status = "geometry_optimized";
        if (orca_output_contains(t, "SCF CONVERGED")) record.convergence_status = "scf_converged";

        if (orca_output_contains(t, "FINAL SINGLE POINT ENERGY")) {
            record.final_energy_hartree = first_float_after(t, "FINAL SINGLE POINT ENERGY");
            energy_line = true;
        }

        if (is_fatal(t)) record.fatal_errors.emplace_back(t);
        if (orca_output_contains(t, "ORCA TERMINATED NORMALLY")) terminated = true;

        if (!record.esp && orca_output_contains(t, "CHELPG")) record.esp = EspMetadata{};

        const Lines after = all.subspan(i + 1);
        if (t == "HIRSHFELD ANALYSIS") {
            if (auto analysis = parse_hirshfeld(after)) record.charge_analysis.push_back(std::move(*analysis));
        } else if (t == "LOEWDIN ATOMIC CHARGES" || t == "LOEWDIN ATOMIC CHARGES AND SPIN POPULATIONS") {
            if (auto analysis = parse_charge_table("loewdin", after)) record.charge_analysis.push_back(std::move(*analysis));
        } else if (t == "MULLIKEN ATOMIC CHARGES" || t == "MULLIKEN ATOMIC CHARGES AND SPIN POPULATIONS") {
            if (auto analysis = parse_charge_table("mulliken", after)) record.charge_analysis.push_back(std::move(*analysis));
        } else if (t == "CHELPG Charges") {
            // "  0   O   :      -0.772620" rows between lines of dashes, then "Total charge:".
            if (auto analysis = parse_charge_table("chelpg", after)) record.charge_analysis.push_back(std::move(*analysis));
        } else if (t == "VIBRATIONAL FREQUENCIES") {
            record.frequencies_cm1 = parse_frequencies(after);
            std::uint64_t negative = 0;
            for (const double f : record.frequencies_cm1) negative += f < 0.0 ? 1 : 0;
            record.imaginary_frequency_count = negative;
        } else if (t == "CHEMICAL SHIELDING SUMMARY (ppm)") {
            record.nmr_shielding = parse_nmr(after);
        }
    }
    // A run cut short (killed, still running, a truncated file): its last energy is an intermediate
    // one, and the run is no success.
    if (started && !terminated && record.fatal_errors.empty()) {
        record.fatal_errors.emplace_back(kOrcaUnfinished);
        record.final_energy_hartree.reset();
    }
    // Neither ORCA's title nor an energy it printed: an empty file, text ORCA did not write, or its
    // closing line alone, which shows no job.
    if (!started && !energy_line && record.fatal_errors.empty()) refuse_without_job(record, "ORCA");
    record.optimized_geometry = read_geometry(path);
    finish_status(record);
    return record;
}

}  // namespace vorn_qm::parsers::orca
