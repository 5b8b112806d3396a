// Psi4 and xTB text outputs: line scanners for convergence, the final energy, warnings and fatal
// lines (and, for Psi4, a mention of an electrostatic-potential fit).

#include "vorn_qm/inspection.hpp"

#include "text_scan.hpp"
#include "vorn_qm/contract.hpp"

#include <cstdio>

namespace vorn_qm::parsers {

namespace {

bool psi4_xtb_output_contains(std::string_view t, std::string_view marker) { return t.find(marker) != std::string_view::npos; }

OutputInspection fresh(const char* engine, const std::string& path) {
    OutputInspection record;
    record.engine = engine;
    record.path = lossy_utf8(path);
    return record;
}

constexpr std::string_view kPsi4NoFinalEnergy = "Psi4 output does not say which energy is final; no energy reported";
constexpr std::string_view kPsi4NoEnergy = "Psi4 output holds no energy computation; no energy reported";
constexpr std::string_view kPsi4Unfinished = "Psi4 output ends before its jobs finished; no energy reported";
constexpr std::string_view kXtbUnfinished = "xTB output ends before the run finished; no energy reported";

bool ascii_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Visits the characters of a piece of input that no quoted string holds, with their positions,
// until `visit` returns false.
template <class Visit>
void for_each_unquoted(std::string_view text, Visit&& visit) {
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (!visit(i, c)) {
            return;
        }
    }
}

// A line of the echoed input without its comment: the text before the first '#' that no quoted
// string holds.
std::string_view without_comment(std::string_view line) {
    std::size_t end = line.size();
    for_each_unquoted(line, [&](std::size_t i, char c) {
        if (c != '#') return true;
        end = i;
        return false;
    });
    return line.substr(0, end);
}

// A driver call of the echoed input: energy('ccsd(t)'), optimize("mp2"), energy('scf',
// bsse_type=['cp', 'nocp'], return_total_data=True).
struct DriverCall {
    std::string driver;
    std::string method;                    // lower-cased; empty when the call names no literal method
    std::optional<std::string> bsse_type;  // the first one named, lower-cased; empty when not a literal
    bool return_total_data = false;
    bool return_total_data_known = true;   // false when the argument is no literal True or False
};

// The first quoted word at or after `from`, with the position after its closing quote.
std::optional<std::pair<std::string, std::size_t>> quoted_at(std::string_view line, std::size_t from) {
    std::size_t i = from;
    while (i < line.size() && (line[i] == ' ' || line[i] == '[' || line[i] == '(' || line[i] == '=')) ++i;
    if (i >= line.size() || (line[i] != '\'' && line[i] != '"')) return std::nullopt;
    const std::size_t close = line.find(line[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{text_scan::ascii_lower(std::string(line.substr(i + 1, close - i - 1))), close + 1};
}

// The value given to keyword `key` after `from` on the line, as written (up to ',' or ')').
std::optional<std::string_view> keyword_at(std::string_view line, std::size_t from, std::string_view key) {
    for (std::size_t at = line.find(key, from); at != std::string_view::npos; at = line.find(key, at + 1)) {
        if (at > 0 && ascii_word_char(line[at - 1])) continue;
        std::size_t i = at + key.size();
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size() || line[i] != '=') continue;
        return quor_core::trim_white_space(line.substr(i + 1));
    }
    return std::nullopt;
}

// The last driver call of a logical line of the echoed input (a call may run over several lines;
// they are joined before this); none when the line calls no driver. A call whose method is no
// quoted literal (a variable, an expression) is a call of an unknown method.
std::optional<DriverCall> driver_call(std::string_view line) {
    static constexpr std::string_view drivers[] = {"energy", "optimize", "opt", "frequency", "frequencies",
                                                   "freq", "gradient", "hessian", "properties", "prop"};
    std::optional<DriverCall> call;
    std::size_t best = std::string_view::npos, args = 0;
    for (const std::string_view name : drivers) {
        for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
            if (at > 0 && ascii_word_char(line[at - 1])) continue;
            std::size_t i = at + name.size();
            while (i < line.size() && line[i] == ' ') ++i;
            if (i >= line.size() || line[i] != '(') continue;
            if (best != std::string_view::npos && at < best) continue;
            const auto method = quoted_at(line, i + 1);
            best = at;
            args = method ? method->second : i + 1;
            call = DriverCall{std::string(name), method ? method->first : std::string(), std::nullopt, false, true};
        }
    }
    if (!call) return call;
    if (keyword_at(line, args, "bsse_type")) {
        const std::size_t key = line.find("bsse_type", args);
        const auto first = quoted_at(line, key + 9);
        call->bsse_type = first ? first->first : std::string();
    }
    if (const auto total = keyword_at(line, args, "return_total_data")) {
        call->return_total_data = total->starts_with("True");
        call->return_total_data_known = total->starts_with("True") || total->starts_with("False");
    } else {
        call->return_total_data = call->driver != "energy";  // the drivers' own default
    }
    return call;
}

// Parentheses and brackets a piece of input opens and leaves open, outside its quoted strings.
int open_brackets(std::string_view text) {
    int depth = 0;
    for_each_unquoted(text, [&](std::size_t, char c) {
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        return true;
    });
    return depth;
}

// The method without the algorithm prefixes (conv-, df-, cd-, fno-), "scs(n)" written as Psi4
// labels it ("scsn").
std::string method_key(std::string_view m) {
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view prefix : {"conv-", "df-", "cd-", "fno-"}) {
            if (m.starts_with(prefix)) {
                m.remove_prefix(prefix.size());
                stripped = true;
            }
        }
    }
    std::string key(m.substr(0, m.find('/')));
    if (key.starts_with("scs(n)")) key.replace(0, 6, "scsn");
    return key;
}

// Spin-component-scaled variants (SCS-OMP2, SOS-PI-OMP3, SCSN-MP2, ...), asked for or printed.
bool scaled_label(std::string_view key) { return key.starts_with("scs") || key.starts_with("sos"); }

// The method a scaled label scales: "sos-pi-omp2" and "scs-omp2-vdw" scale "omp2".
std::string_view scaled_base(std::string_view label) {
    for (const std::string_view prefix : {"scsn-", "scs-", "sos-pi-", "sos-"}) {
        if (label.starts_with(prefix)) {
            label.remove_prefix(prefix.size());
            break;
        }
    }
    if (label.ends_with("-vdw")) label.remove_suffix(4);
    return label;
}

// The label of the total an orbital-optimised module's options ask for: the module prints every
// spin-component-scaled variant beside the unscaled total, and its options table says which one
// the job is ("DO_SOS => TRUE", "SOS_TYPE => SOSPI", "WFN_TYPE => OMP2").
struct OccOptions {
    bool scs = false, sos = false;
    std::string scs_type, sos_type;
    std::string label(std::string wavefunction) const {
        wavefunction = text_scan::ascii_lower(std::move(wavefunction));
        if (sos) return (sos_type == "SOSPI" ? "sos-pi-" : "sos-") + wavefunction;
        if (scs) {
            if (scs_type == "SCSN") return "scsn-" + wavefunction;
            if (scs_type == "SCSVDW") return "scs-" + wavefunction + "-vdw";
            return "scs-" + wavefunction;
        }
        return wavefunction;
    }
};

// The value of an options-table line "  DO_SCS                        => TRUE            !".
std::optional<std::string> option_value(std::string_view t, std::string_view name) {
    if (!t.starts_with(name)) return std::nullopt;
    std::string_view rest = quor_core::trim_white_space(t.substr(name.size()));
    if (!rest.starts_with("=>")) return std::nullopt;
    rest = quor_core::trim_white_space(rest.substr(2));
    return std::string(rest.substr(0, rest.find(' ')));
}

// The total a coupled-cluster module's wave function ends on: "CCSD_T" prints "* CCSD(T) total
// energy". Other wave functions (excited states, response) are not awaited.
std::optional<std::string> cc_awaited_label(std::string_view wavefunction) {
    static constexpr std::pair<std::string_view, std::string_view> known[] = {
        {"CCSD", "ccsd"}, {"CCSD_T", "ccsd(t)"}, {"CC2", "cc2"}, {"CC3", "cc3"}, {"BCCD", "ccsd"}, {"BCCD_T", "ccsd(t)"}};
    for (const auto& [name, label] : known)
        if (wavefunction == name) return std::string(label);
    return std::nullopt;
}

// Methods whose energy goes beyond the SCF (Hartree-Fock and density functionals return their SCF
// energy). The algorithm prefixes (conv-, df-, fno-, scs-, sos-) are looked through.
bool correlated_method(std::string_view m) {
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view prefix : {"conv-", "df-", "cd-", "fno-", "scs-", "sos-", "scs(n)-", "pi-", "custom-scs-"}) {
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

// One row of an n-body energy table: "  2     -149.928955397740   -1.392710258207   -1.392710258207"
// (the cluster size, its total, the interaction and its increment in kcal/mol), or in the tables of
// Psi4 1.6 and later "RTN   3   -11.522627256726   0.008124685222   5.098   -0.000236937325   -0.148"
// (the total, "N/A" where not computed, then the interaction and the increment in Eh and kcal/mol),
// where a leading "RTN" (or "FULL/RTN") marks the row the job returns.
struct NbodyRow {
    std::optional<double> total, interaction;
    bool returned = false;
};

std::optional<NbodyRow> nbody_row(std::string_view t) {
    const auto pieces = text_scan::split_ws_first<8>(t);
    if (pieces.size() == 4 && text_scan::parse_unsigned(pieces[0])) {
        if (const auto total = text_scan::parse_float(pieces[1])) return NbodyRow{total, std::nullopt, false};
        return std::nullopt;
    }
    const std::size_t at = !pieces.empty() && !text_scan::parse_unsigned(pieces[0]) ? 1 : 0;
    if (pieces.size() != at + 6 || !text_scan::parse_unsigned(pieces[at])) return std::nullopt;
    const auto interaction = text_scan::parse_float(pieces[at + 2]);
    if (!interaction) return std::nullopt;  // a row of sizes not computed ("FULL   4   N/A   N/A ...")
    return NbodyRow{text_scan::parse_float(pieces[at + 1]), interaction, at == 1 && psi4_xtb_output_contains(pieces[0], "RTN")};
}

// The kind of an n-body table header "==> N-Body: Counterpoise Corrected (CP) energies <==":
// "cp", "nocp" or "vmfc".
std::optional<std::string> nbody_table_kind(std::string_view t) {
    if (!t.starts_with("==> N-Body:") || !psi4_xtb_output_contains(t, "energies <==")) return std::nullopt;
    const std::size_t open = t.rfind('('), close = t.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    return text_scan::ascii_lower(std::string(t.substr(open + 1, close - open - 1)));
}

// The coupled-cluster and configuration-interaction modules that print no "*** tstart()" and
// "*** tstop()": each opens with its banner and has ended at its own last line.
enum class BannerModule { none, ccenergy, cchbar, cclambda, ccdensity, cceom, cctriples, detci };

BannerModule banner_module(std::string_view name) {
    if (name == "CCENERGY") return BannerModule::ccenergy;
    if (name == "CCHBAR") return BannerModule::cchbar;
    if (name == "CCLAMBDA") return BannerModule::cclambda;
    if (name == "CCDENSITY") return BannerModule::ccdensity;
    if (name == "CCTRIPLES") return BannerModule::cctriples;
    if (name.starts_with("CCEOM")) return BannerModule::cceom;
    return BannerModule::none;
}

// The total of a SAPT module's results, in Eh: "Total SAPT0   -2.58852566 [mEh]   ...", with its
// lower-cased label ("sapt0", "sapt2+3"); the scaled recipe ("Total sSAPT0") is no job's result.
std::optional<std::pair<std::string, double>> sapt_total(std::string_view t) {
    // SNS-MP2 (a plugin) scales MP2 by its SAPT0 terms and ends on its own interaction energy:
    // "SNS-MP2 Interaction Energy   -2.13376589   [95% CI: ...] [mEh]".
    if (t.starts_with("SNS-MP2 Interaction Energy") && t.ends_with("[mEh]")) {
        const auto pieces = text_scan::split_ws_first<4>(t);
        if (const auto value = pieces.size() == 4 ? text_scan::parse_float(pieces[3]) : std::nullopt)
            return std::pair{std::string("sns-mp2"), *value / 1000.0};
        return std::nullopt;
    }
    if (!t.starts_with("Total SAPT")) return std::nullopt;
    const auto pieces = text_scan::split_ws_first<4>(t);
    if (pieces.size() < 4 || pieces[3] != "[mEh]") return std::nullopt;
    const auto value = text_scan::parse_float(pieces[2]);
    if (!value) return std::nullopt;
    return std::pair{text_scan::ascii_lower(std::string(pieces[1])), *value / 1000.0};
}

// The label of a total that includes a perturbative triples correction: "ccsd(t)", "df-ccsd(t)",
// "qcisd(t)", "mp4(sdtq)".
bool triples_label(std::string_view label) {
    return psi4_xtb_output_contains(label, "(t)") || psi4_xtb_output_contains(label, "(at)") ||
           psi4_xtb_output_contains(label, "(sdtq)");
}

struct NbodyTable {
    std::string kind;
    bool rows = false;
    std::optional<double> first, last;  // the totals of its first and last rows (of the returned one, where marked)
    std::optional<double> interaction;  // the returned row's interaction energy, where the table prints it
    bool marked = false;                // a row is marked as the one returned
};

std::string hartree_text(double value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.12f", value);
    return buffer;
}

}  // namespace

// Psi4's population tables ("Mulliken Charges: (a.u.)", "Lowdin Charges: (a.u.)"): a column
// header, one row per centre ending in its total charge, a blank line and the totals line. The
// last table of each model is the one of the final wavefunction.
static std::vector<ParsedChargeAnalysis> psi4_charge_tables(std::string_view text) {
    std::optional<ParsedChargeAnalysis> mulliken, loewdin;
    const auto lines = text_scan::split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view t = quor_core::trim_white_space(lines[i]);
        std::string model;
        if (t.starts_with("Mulliken Charges:")) model = "mulliken";
        else if (t.starts_with("Lowdin Charges:")) model = "loewdin";
        else continue;
        ParsedChargeAnalysis table{model, {}, std::nullopt};
        std::size_t j = i + 1;
        if (j < lines.size() && quor_core::trim_white_space(lines[j]).starts_with("Center")) ++j;
        bool complete = true;
        for (; j < lines.size(); ++j) {
            const auto pieces = text_scan::split_ws(quor_core::trim_white_space(lines[j]));
            if (pieces.empty()) break;
            const auto total = pieces.size() >= 3 ? text_scan::parse_float(pieces.back()) : std::nullopt;
            if (!total) {
                complete = false;
                break;
            }
            table.atom_charges_e.push_back(*total);
        }
        for (std::size_t k = j; k < lines.size() && k <= j + 2; ++k) {
            const std::string_view line = lines[k];
            if (const std::size_t at = line.find("Total charge"); at != std::string_view::npos) {
                std::string_view rest = line.substr(at + 12);
                while (!rest.empty() && (rest.front() == ' ' || rest.front() == '=')) rest.remove_prefix(1);
                const auto pieces = text_scan::split_ws(rest);
                if (!pieces.empty()) table.total_charge_e = text_scan::parse_float(pieces.front());
                break;
            }
        }
        if (!complete || table.atom_charges_e.empty()) continue;
        (model == "mulliken" ? mulliken : loewdin) = std::move(table);
        i = j;
    }
    std::vector<ParsedChargeAnalysis> out;
    if (mulliken) out.push_back(std::move(*mulliken));
    if (loewdin) out.push_back(std::move(*loewdin));
    return out;
}

OutputInspection psi4::inspect(const std::string& path, std::string_view text) {
    static const text_scan::MarkerFilter markers{"Psi4 exiting successfully", "SCF has converged", "Total Energy", "Final Energy",
                                                 "WARNING", "Traceback", "Fatal Error", "ESP", "* ", "Correlation Energy",
                                                 "Final energy is", "Energy without displacement", "Loading displacement",
                                                 "==> Input File <==", "@Final double-hybrid", "Computing second-derivative",
                                                 "Computing gradient from", "CBS Results", "total", "==> N-Body", "=>", "Wave",
                                                 "(OO-", "*** tstart()", "*** tstop()", "OPTKING", "**** Optimization is complete",
                                                 "gradient() will", "-Total Gradient", "memory requirements for",
                                                 "Memory requirement for (T)", "(T) part", "**", "MINTS:", "D E T C I", "Overlap <L|e^T>",
                                                 "-V/T (total)", "Properties computed using", "Total # of sigma",
                                                 "==> Energetics", "Total SAPT", "Kelvin Results", "G2:", "PsiException:",
                                                 "Could not converge", "Error:", "-Total gradient", "FiniteDifference", "CBS Setup", "//", "G1/G2", "@IRC", "Number of geometries",
                                                 "PSI4 exiting successfully", "\"CURRENT ENERGY\"", "Total MP2-F12", "Total DF-MP2-F12", "SNS-MP2 Interaction", "The DMRG-", "Total EFP", "@Total DLPNO-",
                                                 "Interaction"};
    OutputInspection record = fresh("psi4", path);
    // The energy Psi4 returns for the last job of the input. Each computation ends its block of
    // output with the total energy of its method: the SCF total, then, for a correlated method,
    // the method's own total line (the last one of the block is the highest level: CCSD after
    // MP2, CCSD(T) after CCSD). Psi4's own closing lines of a job are the job's energy: an
    // optimisation's "Final energy is", a double hybrid's final total, the total of a basis-set
    // extrapolation, the n-body tables of a counterpoise job. Under finite differences the
    // displaced geometries' energies are not the job's: the reference geometry's energy is the one
    // computed before the displacements, or the "Energy without displacement" line; the
    // displacements end where Psi4 assembles the derivative from them.
    std::optional<double> energy;
    bool energy_correlated = false;  // the energy is a method total beyond the SCF (or Psi4's own word)
    bool block_correlation = false;  // a correlation energy was printed since the last SCF
    bool displaced = false;          // inside a finite-difference run
    bool echoed = false;             // the output holds Psi4's echo of its input
    bool finished = false;           // Psi4's closing line
    bool cbs_results = false;        // inside the closing tables of a basis-set extrapolation
    bool cbs_to_come = false;        // an extrapolation announced and its total not printed
    bool sapt_to_come = false;       // a SAPT job started and its totals not printed
    std::optional<DriverCall> call;
    std::vector<NbodyTable> tables;  // the n-body tables printed since the last energy
    bool in_table = false;
    int echo = 0;  // 1: after the echo header, 2: inside the echoed input, 3: past it
    std::string logical;  // the echoed input's logical line so far (a call may run over several lines)
    std::string key;      // the label of the total the job asks for, where told
    bool key_told = false;
    // Outputs written through Psi4's Python API echo no input and have no closing line: the method
    // is read from what the modules print (their options tables, their wave functions), and a job
    // has finished when the total that its last module promises has been printed.
    OccOptions occ;
    bool variant_unknown = false;  // scaled totals of an orbital-optimised method, none of them told
    bool excited_module = false;   // an excited-state wave function, with no method told
    std::string awaited;           // the total the last module announced and has not printed yet
    // Every module of Psi4 opens its output with "*** tstart()" and closes it with "*** tstop()";
    // an output that stops between the two stops inside a module. A job of several modules says
    // what is still to come: the modules that only prepare others (the integrals written and
    // transformed, frozen natural orbitals, the integral sort of the coupled-cluster codes), the
    // (T) correction the CCSD modules announce,
    // the gradient an analytic gradient job announces, the optimiser's steps until it says the
    // optimisation is complete.
    bool in_module = false;
    bool preparing = false;        // the last module prepares a later one
    bool triples_to_come = false;  // a (T) correction was announced and its total not printed
    bool gradient_to_come = false;
    bool optimising = false;
    BannerModule banner = BannerModule::none;  // the module without start and stop lines now running
    bool energetics = false;       // inside the configuration-interaction module's closing energies
    bool gradient_table = false;   // inside the table of the total gradient
    bool gradient_rows = false;    // the table has rows
    bool any_module = false;       // a module started (or a job printed its result)
    bool composite_results = false;  // inside a composite method's "0 Kelvin Results"
    bool composite_to_come = false;  // a composite method's closing tables begun, its total not printed
    std::optional<double> irc_energy;  // the energy of an IRC's last point
    std::optional<std::pair<std::string, double>> sapt;  // the SAPT job's total interaction energy
    bool cp_results = false;               // inside the closing table of Psi4 4.0's counterpoise wrapper
    std::optional<double> cp_interaction;  // the interaction energy that table ends on
    bool cfour_results = false;    // after the banner of a CFOUR job's results, before its variables
    bool mrcc_results = false;     // inside the table of energies of a job run by MRCC
    bool banner_box = false;       // inside a box of asterisks, before the module's name in it
    std::string boxed_module;      // the name in the last such box: "CCSD", "QCISD", "MP4", "CISD"
    auto read_logical = [&] {
        if (auto c = driver_call(logical)) {
            call = std::move(c);
            key = call->method.empty() ? std::string() : method_key(call->method);
            key_told = !call->method.empty();
        }
        logical.clear();
    };
    // Finite differences whose displacements include the reference geometry: Psi4 1.4 and later
    // compute it first, Psi4 1.0 and 1.1 last ("Loading displacement 74 of 74" of "Number of
    // geometries (including reference) is 74") when no reference was computed before them.
    bool reference_open = false;   // the energies printed now are the reference geometry's
    bool reference_taken = false;  // one of them was read
    std::optional<std::uint64_t> geometries;  // the geometries of the finite differences, the reference included
    bool reference_before = false;            // an energy was read before the first displacement
    auto take = [&](std::optional<double> value, bool correlated) {
        if (!value) return;
        if (displaced && !reference_open) return;
        reference_taken = reference_open;
        energy = value;
        sapt.reset();
        cp_interaction.reset();
        energy_correlated = correlated;
        tables.clear();
    };
    for (const std::string_view line : text_scan::split_lines(text)) {
        const std::string_view t = quor_core::trim_white_space(line);
        if (echo == 1 || echo == 2) {
            if (t.starts_with("-----")) {
                if (echo == 2 && !logical.empty()) read_logical();
                ++echo;
            } else if (echo == 2) {
                std::string_view piece = quor_core::trim_white_space(without_comment(t));
                const bool continued = piece.ends_with('\\');
                if (continued) piece.remove_suffix(1);
                logical.append(piece).push_back(' ');
                if (!continued && open_brackets(logical) <= 0) read_logical();
            }
        }
        // A job run by MRCC ends with Psi4's banner "//   Full results from MRCC   //" and the
        // energies MRCC wrote, one a row ("ENERGY   CCSDT   1  1  1  -7.6239E+01  ..."), from the
        // lowest level to the one the job asked for: the last row is the job's.
        if (mrcc_results && !t.empty() && !t.starts_with("#") && !t.starts_with("//")) {
            const auto pieces = text_scan::split_ws_first<7>(t);
            if (pieces.size() >= 6 && pieces[0] == "ENERGY") take(text_scan::parse_float(pieces[5]), true);
            else mrcc_results = false;
        }
        if (t.starts_with("//") && psi4_xtb_output_contains(t, "Full results from MRCC")) mrcc_results = true;
        if (in_table) {
            if (const auto row = nbody_row(t)) {
                auto& table = tables.back();
                if (!table.rows) table.first = row->total;
                table.rows = true;
                if (!table.marked) table.last = row->total, table.interaction = row->interaction;
                table.marked = table.marked || row->returned;
                continue;
            }
            if (!t.empty() && !t.starts_with("n-Body") && !t.starts_with("[")) in_table = false;
            if (t.empty() && tables.back().first) in_table = false;
        }
        if (gradient_table) {
            // The job's gradient ends with its table: the rows of the atoms, then an empty line.
            if (!t.empty() && t.front() >= '0' && t.front() <= '9') gradient_rows = true;
            if (t.empty() && gradient_rows) gradient_table = gradient_to_come = false;
            if (t.empty() && gradient_rows && reference_taken) reference_open = false;
        }
        if (!markers.may_hold(t)) continue;
        if (t.starts_with("*** tstart()")) in_module = true, preparing = false, any_module = true;
        if (t.starts_with("*** tstop()")) in_module = false;
        // The integrals written or transformed for a correlated module to come.
        if (t.starts_with("MINTS: Wrapper to libmints") || t.starts_with("==> Transform all two-electron integrals")) preparing = true;
        if (t.size() > 8 && t.find_first_not_of('*') == std::string_view::npos) banner_box = true;
        else if (banner_box && t.size() > 2 && t.starts_with("*") && t.ends_with("*")) {
            if (const std::string_view name = quor_core::trim_white_space(t.substr(1, t.size() - 2)); !name.empty()) {
                boxed_module = std::string(name);
                banner_box = false;
                if (const BannerModule opened = banner_module(name); opened != BannerModule::none) {
                    banner = opened;
                    preparing = false;
                    any_module = true;
                    if (opened == BannerModule::cceom) excited_module = true;
                }
                if (name == "Frozen Natural Orbitals" || name == "CCSD Integral Sort") preparing = true;
            }
        }
        // The CCSD modules' memory tables name the (T) step when one follows: "memory requirements
        // for CCSD(T)" (the MP4 module names QCISD(T) for the MP4(T) step after it; the CISD module
        // names QCISD(T) and has none), "(T) part (regular algorithm)", "Memory requirement for (T)
        // correction".
        if (t.starts_with("memory requirements for") &&
            (psi4_xtb_output_contains(t, " " + boxed_module + "(T)") || (boxed_module == "MP4" && psi4_xtb_output_contains(t, "QCISD(T)"))))
            triples_to_come = true;
        if (t.starts_with("(T) part") || t.starts_with("Memory requirement for (T)")) triples_to_come = true;
        if (t.starts_with("gradient() will perform analytic gradient")) gradient_to_come = true;
        if (t.starts_with("-Total Gradient") || t.starts_with("-Total gradient")) gradient_table = true, gradient_rows = false;
        if (psi4_xtb_output_contains(t, "(a 'D E T C I' module)")) {
            banner = BannerModule::detci;
            preparing = false;
            any_module = true;
        }
        // Each module without start and stop lines has ended at its own last line: the coupled-
        // cluster total (CCENERGY, CCTRIPLES), the overlap of the converged lambda equations, the
        // virial data or the properties of the density, the count of the EOM iterations, the
        // total of the configuration-interaction module's closing energies. CCHBAR prints nothing
        // of its own and ends where the module it prepares opens. The lambda equations are solved
        // for a density only: one is still to come after them.
        if (banner == BannerModule::cclambda && t.starts_with("Overlap <L|e^T>")) banner = BannerModule::none, preparing = true;
        if (banner == BannerModule::ccdensity && (t.starts_with("-V/T (total)") || t.starts_with("Properties computed using")))
            banner = BannerModule::none;
        if (banner == BannerModule::cceom && t.starts_with("Total # of sigma")) banner = BannerModule::none;
        if (banner == BannerModule::detci && psi4_xtb_output_contains(t, "==> Energetics")) energetics = true;
        if (banner == BannerModule::detci && energetics && t.starts_with("Total ") && psi4_xtb_output_contains(t, " energy =")) {
            take(first_float_after(t, "="), true);
            banner = BannerModule::none;
            energetics = false;
        }
        if (auto total = sapt_total(t)) {
            // The highest level printed is the job's (SAPT2+3 after SAPT0 ... SAPT2+(3)), unless
            // the call names the one it asked for.
            if (!sapt || !(call && !call->method.empty() && sapt->first == method_key(call->method))) sapt = std::move(total);
            any_module = true;
            sapt_to_come = false;
        }
        // A SAPT job opens with the dimer's SCF ("//   Dimer HF   //") and has ended at its totals.
        if (t.starts_with("//") && psi4_xtb_output_contains(t, "Dimer HF")) {
            sapt_to_come = true;
            any_module = true;
        }
        // A composite method's closing tables: its components, then its totals.
        if (psi4_xtb_output_contains(t, "G1/G2 Energy Components")) composite_to_come = true;
        if (psi4_xtb_output_contains(t, "Kelvin Results")) composite_results = t.starts_with("==>  0 Kelvin") || t.starts_with("==> 0 Kelvin");
        // A composite method's total: "G2:   -76.332051141990" among its 0 K results.
        if (composite_results && t.starts_with("G2:")) {
            take(first_float_after(t, "G2:"), true);
            composite_results = composite_to_come = false;
        }
        // Psi4's own failures. Optking's "Could not converge backtransformation." is a note: the step
        // falls back to its first guess ("Using first guess instead.") and the optimisation goes on;
        // whether it ends is told by the optimiser's own lines.
        if (t.starts_with("PsiException:") || t.starts_with("Error: ") ||
            (t.starts_with("Could not converge") && !t.starts_with("Could not converge backtransformation")))
            record.fatal_errors.emplace_back(t);
        if (t.starts_with("OPTKING") && psi4_xtb_output_contains(t, "geometry optimizations")) optimising = true;
        if (t.starts_with("**** Optimization is complete")) optimising = false;
        if (echo == 0 && psi4_xtb_output_contains(t, "==> Input File <==")) echo = 1, echoed = true;
        // The closing line; Psi4 1.0 and before spell it "*** PSI4 exiting successfully."
        if (psi4_xtb_output_contains(t, "Psi4 exiting successfully") || psi4_xtb_output_contains(t, "PSI4 exiting successfully")) {
            record.convergence_status = "terminated_normally";
            finished = true;
        }
        if (psi4_xtb_output_contains(t, "SCF has converged")) record.convergence_status = "scf_converged";
        if (psi4_xtb_output_contains(t, "Final Energy:")) block_correlation = false;  // an SCF's closing line
        if (t.starts_with("Correlation Energy")) block_correlation = true;
        // SCF totals, and the correlated totals printed in the same form ("Total Energy = ... [Eh]"
        // after a "Correlation Energy" line). Lines naming a component total ("SCS Total Energy")
        // are not the job's energy.
        if (t.starts_with("Total Energy") || psi4_xtb_output_contains(t, "Final Energy")) take(first_float_after(t, "="), block_correlation);
        // "* CCSD(T) total energy = ...": the coupled-cluster and configuration-interaction totals.
        // PSIMRCC's "* relaxed Mk-MRPT2 total energy" (the energy of its relaxed coefficients)
        // follows the total the job returns.
        if (t.starts_with("*") && psi4_xtb_output_contains(t, "total energy")) {
            const std::string label = text_scan::ascii_lower(std::string(quor_core::trim_white_space(t.substr(1, t.find("total energy") - 1))));
            if (!label.starts_with("relaxed ")) take(first_float_after(t, "total energy"), true);
            if (label == awaited) awaited.clear();
            if (triples_label(label)) triples_to_come = false;
            if ((banner == BannerModule::ccenergy && label != "mp2") || (banner == BannerModule::cctriples && triples_label(label)))
                banner = BannerModule::none;
        }
        if (t.starts_with("Wave function") || t.starts_with("Wavefunction")) {
            const std::string_view name = quor_core::trim_white_space(t.substr(t.find('=') == std::string_view::npos ? t.size() : t.find('=') + 1));
            // The lambda, density and EOM modules repeat the wave function in their parameters;
            // the total it ends on was printed before them.
            const bool repeated = banner == BannerModule::cclambda || banner == BannerModule::ccdensity ||
                                  banner == BannerModule::cceom || banner == BannerModule::cchbar;
            if (auto label = cc_awaited_label(name); label && !repeated) awaited = std::move(*label);
            if (name.starts_with("EOM")) excited_module = true;
        }
        // "OMP2 (OO-MP2)": an orbital-optimised module, whose job ends with its own total.
        if (const std::size_t at = t.find(" (OO-"); at != std::string_view::npos && t.starts_with("O"))
            awaited = text_scan::ascii_lower(std::string(t.substr(0, at)));
        if (!key_told && t.starts_with("DO_SCS")) occ.scs = option_value(t, "DO_SCS") == "TRUE";
        if (!key_told && t.starts_with("DO_SOS")) occ.sos = option_value(t, "DO_SOS") == "TRUE";
        if (!key_told && t.starts_with("SCS_TYPE")) occ.scs_type = option_value(t, "SCS_TYPE").value_or("");
        if (!key_told && t.starts_with("SOS_TYPE")) occ.sos_type = option_value(t, "SOS_TYPE").value_or("");
        if (!key_told && t.starts_with("WFN_TYPE")) {
            if (const auto wavefunction = option_value(t, "WFN_TYPE"); wavefunction && *wavefunction != "(empty)") {
                key = occ.label(*wavefunction);
                key_told = true;
            }
        }
        // "MP2 Total Energy (a.u.) : ...": the orbital-optimised and conventional MP totals. The
        // spin-component-scaled variants printed beside them are the job's energy only when the
        // job asked for that variant, and then the unscaled totals are not.
        if (const std::size_t at = t.find(" Total Energy (a.u"); at != std::string_view::npos) {
            const std::string label = text_scan::ascii_lower(std::string(quor_core::trim_white_space(t.substr(0, at))));
            const bool wanted = scaled_label(key) ? label == key : !scaled_label(label);
            if (wanted) take(first_float_after(t, "(a.u"), true);
            // Psi4 offers spin-component-scaled variants of the orbital-optimised methods only;
            // where no input or options table says which one the job is, its energy is not told.
            if (scaled_label(label) && scaled_base(label).starts_with('o') && !key_told) variant_unknown = true;
            // The unscaled total closes the module's results ("OCEPA (OO-CEPA)" ends on "OCEPA(0)").
            if (!awaited.empty() && (label == awaited || label.starts_with(awaited + "("))) awaited.clear();
            if (triples_label(label)) triples_to_come = false;
        }
        if (t.starts_with("@Final double-hybrid DFT total energy")) take(first_float_after(t, "="), true);
        // The DLPNO module's totals, "@Total DLPNO-CCSD(T) Energy: -76.241120282554" after its MP2
        // and CCSD ones: the last is the job's.
        if (t.starts_with("@Total DLPNO-") && psi4_xtb_output_contains(t, " Energy:")) {
            take(first_float_after(t, " Energy:"), true);
            if (psi4_xtb_output_contains(t, "(T)")) triples_to_come = false;
        }
        // The results of modules that end on a total of their own, after the SCF's: the density
        // cumulant module ("*   ODC-12 Total Energy   = ...", "*DCFT Total Energy = ..." in older
        // versions, after its SCF and lambda parts), the explicitly correlated MP2 ("Total
        // MP2-F12/3C(FIX) Energy:   ..."), CheMPS2's DMRG-SCF and DMRG-CASPT2 ("The DMRG-CASPT2
        // energy = ...", after the DMRG-SCF it starts from) and an EFP-only job ("Total EFP  ...
        // [Eh]", which the SCF of a QM/EFP job prints before its own total).
        if (t.starts_with("*") && psi4_xtb_output_contains(t, "Total Energy") && psi4_xtb_output_contains(t, "="))
            take(first_float_after(t, "="), true);
        if (t.starts_with("Total MP2-F12/") || t.starts_with("Total DF-MP2-F12/")) take(first_float_after(t, "Energy:"), true);
        if (t.starts_with("The DMRG-SCF energy =") || t.starts_with("The DMRG-CASPT2 energy =")) take(first_float_after(t, "="), true);
        if (t.starts_with("Total EFP ")) take(first_float_after(t, "Total EFP"), true);
        // A job run by CFOUR ends with Psi4's banner "//    Cfour c4-scf Energy Results    //" and
        // the variables it set, among them "CURRENT ENERGY" => ..., the energy the job returns.
        if (t.starts_with("//") && psi4_xtb_output_contains(t, "Cfour") && psi4_xtb_output_contains(t, "Results")) cfour_results = true;
        if (cfour_results && t.starts_with("\"CURRENT ENERGY\"")) {
            take(first_float_after(t, "=>"), true);
            cfour_results = false;
        }
        // Psi4 4.0's counterpoise wrapper, cp(), returns the interaction energy its closing table
        // ends on ("//   CP Computation: Results.   //", the complex and monomer totals, then
        // "Interaction   -0.0224253450" in Eh, before the same in kcal/mol).
        if (t.starts_with("//") && psi4_xtb_output_contains(t, "CP Computation: Results")) cp_results = true;
        if (cp_results && t.starts_with("Interaction")) {
            cp_interaction = first_float_after(t, "Interaction");
            cp_results = false;
        }
        // An IRC's points: "@IRC    Final energy:   -148.765". The path ends at its last point; the
        // computations begun after it reach no point.
        if (t.starts_with("@IRC") && psi4_xtb_output_contains(t, "Final energy:")) {
            take(first_float_after(t, "Final energy:"), true);
            irc_energy = energy;
        }
        if (const std::size_t at = t.find("Loading displacement"); at != std::string_view::npos) {
            if (!displaced) reference_before = energy.has_value();
            displaced = true;
            const auto pieces = text_scan::split_ws_first<6>(t.substr(at + 20));
            const auto k = pieces.size() >= 3 ? text_scan::parse_unsigned(pieces[0]) : std::nullopt;
            const auto n = pieces.size() >= 3 ? text_scan::parse_unsigned(pieces[2]) : std::nullopt;
            reference_open = k && n && *k == *n && geometries == n && !reference_before;
            if (reference_open) energy.reset();
        }
        if (t.starts_with("Number of geometries (including reference) is")) {
            std::string_view count = quor_core::trim_white_space(t.substr(45));
            if (count.ends_with('.')) count.remove_suffix(1);
            geometries = text_scan::parse_unsigned(count);
        }
        // The reference geometry's computation ends with its gradient, or where the next
        // geometry's SCF ends.
        if (reference_open && reference_taken && t.starts_with("@") && psi4_xtb_output_contains(t, "Final Energy:"))
            reference_open = false;
        // Psi4 1.4 and later compute every geometry between these banners, the reference (its
        // "Number of geometries (including reference)") first, and print no displacement numbers.
        if (psi4_xtb_output_contains(t, "FiniteDifference Computations")) {
            displaced = true;
            reference_open = true;
            reference_taken = false;
            energy.reset();
        }
        if (psi4_xtb_output_contains(t, "FiniteDifference Results")) displaced = reference_open = false;
        if (t.starts_with("Computing second-derivative from") || t.starts_with("Computing gradient from"))
            displaced = reference_open = false;
        if (t.starts_with("Energy without displacement") || t.starts_with("Final energy is")) {
            displaced = false;
            take(first_float_after(t, t.starts_with("Final") ? "is" : "displacement"), true);
        }
        // A basis-set extrapolation announces itself ("CBS Setup: mp2/cc-pv[dt]z") and has ended
        // once it prints its total.
        if (psi4_xtb_output_contains(t, "CBS Setup")) cbs_to_come = true;
        if (psi4_xtb_output_contains(t, "CBS Results")) cbs_results = true;
        if (cbs_results && t.starts_with("total")) {
            const auto pieces = text_scan::split_ws_first<4>(t);
            if (pieces.size() == 3 && pieces[1] == "CBS") {
                take(text_scan::parse_float(pieces[2]), true);
                cbs_results = cbs_to_come = false;
            }
        }
        if (auto kind = nbody_table_kind(t)) {
            tables.push_back({std::move(*kind), false, std::nullopt, std::nullopt, std::nullopt, false});
            in_table = true;
        }
        if (psi4_xtb_output_contains(t, "WARNING")) record.warnings.emplace_back(t);
        if (psi4_xtb_output_contains(t, "Traceback") || psi4_xtb_output_contains(t, "Fatal Error")) record.fatal_errors.emplace_back(t);
        if (!record.esp && psi4_xtb_output_contains(t, "ESP")) record.esp = EspMetadata{};
    }
    // An n-body job returns the total of its largest clusters only when asked to; otherwise the
    // interaction energy, which is no total energy.
    std::optional<std::string> interaction;
    if (!tables.empty()) {
        const NbodyTable* returned = &tables.front();
        if (call && call->bsse_type) {
            for (const auto& table : tables)
                if (table.kind == *call->bsse_type) returned = &table;
        }
        // The table's interaction energy, else its last row less its first.
        std::optional<double> returned_interaction = returned->interaction;
        if (!returned_interaction && returned->first && returned->last)
            returned_interaction = *returned->last - *returned->first;
        // Without the call (an output of the Python API) or with arguments that are no literals,
        // which table the job returns, and whether as a total, is not told.
        const bool known = call && call->return_total_data_known &&
                           (tables.size() == 1 || (call->bsse_type && returned->kind == *call->bsse_type));
        energy.reset();
        if (!known || !returned->rows) {
            // which table the job returns is not said
        } else if (call && call->return_total_data) {
            energy = returned->last;
            energy_correlated = true;
        } else if (returned_interaction) {
            std::string kind = returned->kind;
            for (char& c : kind) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            interaction = "Psi4 returns the " + kind + " interaction energy of this job, " +
                          hartree_text(*returned_interaction) + " Eh, not a total energy; no energy reported";
        }
    }
    if (irc_energy && (!call || call->driver == "optimize" || call->driver == "opt")) energy = irc_energy;
    // A SAPT job returns its total interaction energy, which is no total energy either.
    if (sapt && tables.empty() && !interaction) {
        std::string label = sapt->first;
        for (char& c : label) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        interaction = "Psi4 returns the " + label + " interaction energy of this job, " + hartree_text(sapt->second) +
                      " Eh, not a total energy; no energy reported";
        energy.reset();
    }
    if (cp_interaction && tables.empty() && !interaction) {
        interaction = "Psi4 returns the CP interaction energy of this job, " + hartree_text(*cp_interaction) +
                      " Eh, not a total energy; no energy reported";
        energy.reset();
    }
    // Nothing ran: the output of a job Psi4 refused before its first module (an unknown option, a
    // method it lacks), cut before that module, or empty.
    const bool nothing_ran = !energy && !any_module && tables.empty() && !interaction;
    // An SCF energy stands for a correlated method's only when Psi4 printed nothing else, which
    // does not say the job's energy; no reference energy before displaced ones does not either. An
    // equation-of-motion job returns an excited state's energy, which no line marks as the one.
    const bool correlated = call && correlated_method(call->method);
    const bool excited = (call && call->method.starts_with("eom-")) || (!(call && !call->method.empty()) && excited_module);
    const bool unsure = (energy && correlated && (!energy_correlated || excited)) || (energy && excited) ||
                        (displaced && !energy) || (!tables.empty() && !energy && !interaction) ||
                        (energy && variant_unknown);
    if (!record.fatal_errors.empty()) {
        // A failed run returns nothing: the energies printed before the failure are intermediate.
        energy.reset();
    } else if (echoed ? !finished
                      : (!awaited.empty() || in_module || preparing || triples_to_come || gradient_to_come || optimising ||
                         displaced || banner != BannerModule::none || cbs_to_come || sapt_to_come || composite_to_come)) {
        // A run cut short (killed, still running, truncated): its last energy is no job's, and the
        // run is no success. Psi4's closing line ends a psithon run; an output of the Python API has
        // none, and has finished once its last module has closed with nothing more announced.
        energy.reset();
        record.fatal_errors.emplace_back(kPsi4Unfinished);
    } else if (!echoed && nothing_ran) {
        refuse_without_job(record, "Psi4");
    } else if (interaction) {
        record.warnings.push_back(*interaction);
    } else if (unsure) {
        energy.reset();
        record.warnings.emplace_back(kPsi4NoFinalEnergy);
    } else if (!energy) {
        // A finished run without an energy: its input computed none (integrals, molecules, options
        // alone, or a job it caught failing), or the output prints none of the totals above.
        record.warnings.emplace_back(nothing_ran ? kPsi4NoEnergy : kPsi4NoFinalEnergy);
    }
    record.final_energy_hartree = energy;
    // Charges of a failed run are no answer either.
    if (record.fatal_errors.empty()) record.charge_analysis = psi4_charge_tables(text);
    finish_status(record);
    return record;
}

std::optional<std::string> psi4::version(std::string_view text) {
    // The banner's line "Psi4 1.3.2 release" (or "Psi4 1.4a2.dev5 Driver"), near the top.
    std::size_t seen = 0;
    for (const std::string_view line : text_scan::split_lines(text)) {
        if (++seen > 40) break;
        const auto pieces = text_scan::split_ws(quor_core::trim_white_space(line));
        if (pieces.size() >= 2 && pieces[0] == "Psi4" && !pieces[1].empty() && pieces[1].front() >= '0' && pieces[1].front() <= '9')
            return std::string(pieces[1]);
    }
    return std::nullopt;
}

std::optional<std::string> psi4::error_reason(std::string_view text) {
    std::optional<std::string> fatal;
    bool in_traceback = false;
    for (const std::string_view line : text_scan::split_lines(text)) {
        const std::string_view t = quor_core::trim_white_space(line);
        if (in_traceback) {
            // The frames of a traceback are indented; the exception line that ends it is not.
            if (!t.empty() && t.data() == line.data()) return std::string(t);
            continue;
        }
        if (psi4_xtb_output_contains(t, "Traceback")) in_traceback = true;
        else if (!fatal && psi4_xtb_output_contains(t, "Fatal Error")) fatal = std::string(t);
    }
    return fatal;
}

OutputInspection xtb::inspect(const std::string& path, std::string_view text) {
    static const text_scan::MarkerFilter markers{"normal termination", "abnormal termination", "TOTAL ENERGY", "WARNING", "ERROR",
                                                 "FAILED TO CONVERGE", "* started run on", "* finished run on"};
    OutputInspection record = fresh("xtb", path);
    // xTB writes "normal termination of xtb" to its standard error; its standard output ends with
    // "* finished run on ...". An output that shows the run's start ("* started run on ...") and
    // neither is of a run that did not end (killed, still running, cut).
    bool started = false, ended = false, energy_line = false;
    for (const std::string_view line : text_scan::split_lines(text)) {
        const std::string_view t = quor_core::trim_white_space(line);
        if (!markers.may_hold(t)) continue;
        const bool abnormal = psi4_xtb_output_contains(t, "abnormal termination");
        if (!abnormal && psi4_xtb_output_contains(t, "normal termination")) record.convergence_status = "terminated_normally";
        if (t.starts_with("* started run on")) started = true;
        if (abnormal || psi4_xtb_output_contains(t, "normal termination") || t.starts_with("* finished run on")) ended = true;
        // The last energy line decides, also when it carries no number.
        if (psi4_xtb_output_contains(t, "TOTAL ENERGY")) {
            record.final_energy_hartree = first_float_after(t, "TOTAL ENERGY");
            energy_line = true;
        }
        if (psi4_xtb_output_contains(t, "WARNING")) record.warnings.emplace_back(t);
        // An optimisation that stopped before converging ends normally all the same; its last
        // energy is not that of an optimised structure.
        if (abnormal || psi4_xtb_output_contains(t, "ERROR") || psi4_xtb_output_contains(t, "FAILED TO CONVERGE")) record.fatal_errors.emplace_back(t);
    }
    if (started && !ended) record.fatal_errors.emplace_back(kXtbUnfinished);
    // Neither the start of a run nor its end: an empty file or text xTB did not write (the energy
    // line's words appear in other programs' outputs too); or its end without the start or an energy,
    // the closing line alone, which shows no job.
    if (!started && (!ended || !energy_line) && record.fatal_errors.empty()) refuse_without_job(record, "xTB");
    // A failed run returns nothing: the energies printed before the failure are intermediate.
    if (!record.fatal_errors.empty()) record.final_energy_hartree.reset();
    finish_status(record);
    return record;
}

}  // namespace vorn_qm::parsers
