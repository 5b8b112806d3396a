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

constexpr std::string_view kPsi4NoFinalEnergy = "Psi4 output does not say which energy is final; no energy reported";

bool ascii_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The method named by the last driver call (energy('ccsd(t)'), optimize("mp2"), ...) on a line of
// the echoed input, lower-cased; none when the line calls no driver with a quoted method.
std::optional<std::string> driver_method(std::string_view line) {
    static constexpr std::string_view drivers[] = {"energy", "optimize", "opt", "frequency", "frequencies",
                                                   "freq", "gradient", "hessian", "properties", "prop"};
    std::optional<std::string> method;
    std::size_t best = std::string_view::npos;
    for (const std::string_view name : drivers) {
        for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
            if (at > 0 && ascii_word_char(line[at - 1])) continue;
            std::size_t i = at + name.size();
            while (i < line.size() && line[i] == ' ') ++i;
            if (i >= line.size() || line[i] != '(') continue;
            ++i;
            while (i < line.size() && line[i] == ' ') ++i;
            if (i >= line.size() || (line[i] != '\'' && line[i] != '"')) continue;
            const std::size_t close = line.find(line[i], i + 1);
            if (close == std::string_view::npos) continue;
            if (best != std::string_view::npos && at < best) continue;
            best = at;
            method = text_scan::ascii_lower(std::string(line.substr(i + 1, close - i - 1)));
        }
    }
    return method;
}

// Methods whose energy goes beyond the SCF (Hartree-Fock and density functionals return their SCF
// energy). The algorithm prefixes (conv-, df-, fno-, scs-, sos-) are looked through.
bool correlated_method(std::string_view m) {
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view prefix : {"conv-", "df-", "cd-", "fno-", "scs-", "sos-", "custom-scs-"}) {
            if (m.starts_with(prefix)) {
                m.remove_prefix(prefix.size());
                stripped = true;
            }
        }
    }
    for (const std::string_view head : {"mp2", "mp3", "mp4", "mp(", "zapt", "cc", "bccd", "a-cc", "eom-", "ci", "fci",
                                        "detci", "qcisd", "lccd", "lccsd", "cepa", "acpf", "aqcc", "omp", "olccd",
                                        "dct", "adc", "casscf", "rasscf", "mrcc", "sapt", "fisapt", "dlpno"}) {
        if (m.starts_with(head)) return true;
    }
    return false;
}

}  // namespace

OutputInspection psi4::inspect(const std::string& path, std::string_view text) {
    static const text_scan::MarkerFilter markers{"Psi4 exiting successfully", "SCF has converged", "Total Energy", "Final Energy",
                                                 "WARNING", "Traceback", "Fatal Error", "ESP", "* ", "Correlation Energy",
                                                 "Final energy is", "Energy without displacement", "Loading displacement",
                                                 "==> Input File <=="};
    OutputInspection record = fresh("psi4", path);
    // The energy Psi4 returns for the job. Each computation ends its block of output with the
    // total energy of its method: the SCF total, then, for a correlated method, the method's own
    // total line (the last one of the block is the highest level: CCSD after MP2, CCSD(T) after
    // CCSD). An optimisation closes with its "Final energy is" line. Under finite differences the
    // displaced geometries' energies are not the job's: the reference geometry's energy is the one
    // computed before the displacements, or the "Energy without displacement" line.
    std::optional<double> energy;
    bool energy_correlated = false;  // the energy is a method total beyond the SCF (or Psi4's own word)
    bool block_correlation = false;  // a correlation energy was printed since the last SCF
    bool displaced = false;          // inside a finite-difference run
    std::optional<std::string> method;
    int echo = 0;  // 1: after the echo header, 2: inside the echoed input, 3: past it
    auto take = [&](std::optional<double> value, bool correlated) {
        if (!value || displaced) return;
        energy = value;
        energy_correlated = correlated;
    };
    for (const std::string_view line : text_scan::split_lines(text)) {
        const std::string_view t = text_scan::trim(line);
        if (echo == 1 || echo == 2) {
            if (t.starts_with("-----")) {
                ++echo;
            } else if (echo == 2) {
                if (auto m = driver_method(t)) method = std::move(m);
            }
        }
        if (!markers.may_hold(t)) continue;
        if (echo == 0 && contains(t, "==> Input File <==")) echo = 1;
        if (contains(t, "Psi4 exiting successfully")) record.convergence_status = "terminated_normally";
        if (contains(t, "SCF has converged")) record.convergence_status = "scf_converged";
        if (contains(t, "Final Energy:")) block_correlation = false;  // an SCF's closing line
        if (t.starts_with("Correlation Energy")) block_correlation = true;
        // SCF totals, and the correlated totals printed in the same form ("Total Energy = ... [Eh]"
        // after a "Correlation Energy" line). Lines naming a component total ("SCS Total Energy")
        // are not the job's energy.
        if (t.starts_with("Total Energy") || contains(t, "Final Energy")) take(first_float_after(t, "="), block_correlation);
        // "* CCSD(T) total energy = ...": the coupled-cluster and configuration-interaction totals.
        if (t.starts_with("*") && contains(t, "total energy")) take(first_float_after(t, "total energy"), true);
        // "MP2 Total Energy (a.u.) : ...": the orbital-optimised and conventional MP totals; the
        // spin-component-scaled variants printed beside them are not the method's energy.
        if (contains(t, "Total Energy (a.u.)") && !t.starts_with("SCS") && !t.starts_with("SOS"))
            take(first_float_after(t, "(a.u.)"), true);
        if (contains(t, "Loading displacement")) displaced = true;
        if (t.starts_with("Energy without displacement") || t.starts_with("Final energy is")) {
            displaced = false;
            take(first_float_after(t, t.starts_with("Final") ? "is" : "displacement"), true);
        }
        if (contains(t, "WARNING")) record.warnings.emplace_back(t);
        if (contains(t, "Traceback") || contains(t, "Fatal Error")) record.fatal_errors.emplace_back(t);
        if (!record.esp && contains(t, "ESP")) record.esp = EspMetadata{};
    }
    // An SCF energy stands for a correlated method's only when Psi4 printed nothing else, which
    // does not say the job's energy; no reference energy before displaced ones does not either. An
    // equation-of-motion job returns an excited state's energy, which no line marks as the one.
    const bool correlated = method && correlated_method(*method);
    const bool excited = method && method->starts_with("eom-");
    const bool unsure = (energy && correlated && (!energy_correlated || excited)) || (displaced && !energy);
    if (unsure) {
        energy.reset();
        record.warnings.emplace_back(kPsi4NoFinalEnergy);
    }
    record.final_energy_hartree = energy;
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
