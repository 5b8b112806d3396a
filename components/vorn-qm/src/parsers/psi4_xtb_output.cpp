// Psi4 and xTB text outputs: line scanners for convergence, the final energy, warnings and fatal
// lines (and, for Psi4, a mention of an electrostatic-potential fit).

#include "vorn_qm/inspection.hpp"

#include "text_scan.hpp"
#include "vorn_qm/contract.hpp"

namespace vorn_qm::parsers {

namespace {

bool contains(std::string_view t, std::string_view marker) { return t.find(marker) != std::string_view::npos; }

OutputInspection fresh(const char* engine, const std::string& path) {
    OutputInspection record;
    record.engine = engine;
    record.path = lossy_utf8(path);
    return record;
}

}  // namespace

OutputInspection psi4::inspect(const std::string& path, std::string_view text) {
    static const text_scan::MarkerFilter markers{"Psi4 exiting successfully", "SCF has converged", "Total Energy", "Final Energy",
                                                 "WARNING", "Traceback", "Fatal Error", "ESP"};
    OutputInspection record = fresh("psi4", path);
    for (const std::string_view line : text_scan::split_lines(text)) {
        const std::string_view t = text_scan::trim(line);
        if (!markers.may_hold(t)) continue;
        if (contains(t, "Psi4 exiting successfully")) record.convergence_status = "terminated_normally";
        if (contains(t, "SCF has converged")) record.convergence_status = "scf_converged";
        // Every energy block (each SCF of an optimisation, the correlated energy after the reference)
        // ends in such a line, so the last one that carries a number after '=' is the job's final
        // energy. Lines naming a component total ("SCS Total Energy") are not the job's energy.
        if (t.starts_with("Total Energy") || contains(t, "Final Energy")) {
            if (const auto value = first_float_after(t, "=")) record.final_energy_hartree = value;
        }
        if (contains(t, "WARNING")) record.warnings.emplace_back(t);
        if (contains(t, "Traceback") || contains(t, "Fatal Error")) record.fatal_errors.emplace_back(t);
        if (!record.esp && contains(t, "ESP")) record.esp = EspMetadata{};
    }
    finish_status(record);
    return record;
}

std::optional<std::string> psi4::error_reason(std::string_view text) {
    std::optional<std::string> fatal;
    bool in_traceback = false;
    for (const std::string_view line : text_scan::split_lines(text)) {
        const std::string_view t = text_scan::trim(line);
        if (in_traceback) {
            // The frames of a traceback are indented; the exception line that ends it is not.
            if (!t.empty() && t.data() == line.data()) return std::string(t);
            continue;
        }
        if (contains(t, "Traceback")) in_traceback = true;
        else if (!fatal && contains(t, "Fatal Error")) fatal = std::string(t);
    }
    return fatal;
}

OutputInspection xtb::inspect(const std::string& path, std::string_view text) {
    static const text_scan::MarkerFilter markers{"normal termination", "abnormal termination", "TOTAL ENERGY", "WARNING", "ERROR"};
    OutputInspection record = fresh("xtb", path);
    for (const std::string_view line : text_scan::split_lines(text)) {
        const std::string_view t = text_scan::trim(line);
        if (!markers.may_hold(t)) continue;
        const bool abnormal = contains(t, "abnormal termination");
        if (!abnormal && contains(t, "normal termination")) record.convergence_status = "terminated_normally";
        // The last energy line decides, also when it carries no number.
        if (contains(t, "TOTAL ENERGY")) record.final_energy_hartree = first_float_after(t, "TOTAL ENERGY");
        if (contains(t, "WARNING")) record.warnings.emplace_back(t);
        if (abnormal || contains(t, "ERROR")) record.fatal_errors.emplace_back(t);
    }
    finish_status(record);
    return record;
}

}  // namespace vorn_qm::parsers
