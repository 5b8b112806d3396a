/*
 * Routes the text of an engine's output to that engine's parser and turns the resulting
 * OutputInspection into JSON. inspect_output reads a file first, while the registered parsers
 * receive their text from the contract; both go through inspect_text. An unreadable file or
 * unknown engine comes back as a message string, whereas a failed run is still an inspection, with
 * status "error". The parsers share the status and number helpers defined here.
 */
#include "vorn_qm/inspection.hpp"

#include "text_scan.hpp"
#include "vorn_qm/contract.hpp"

#include <cmath>

namespace vorn_qm::parsers {

namespace {

// JSON has no form for NaN or infinity, so such values become null explicitly.
nlohmann::json number(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr); }

nlohmann::json number(const std::optional<double>& value) { return value ? number(*value) : nlohmann::json(nullptr); }

// Does not test for finite values, so floating-point fields go through number() instead.
template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json numbers(const std::vector<double>& values) {
    nlohmann::json out = nlohmann::json::array();
    for (const double v : values) out.push_back(number(v));
    return out;
}

}  // namespace

// Every key is written whatever the parser found: absent single values become null and empty lists
// stay empty arrays, so readers can rely on a fixed shape.
nlohmann::json to_json(const OutputInspection& r) {
    nlohmann::json charges = nlohmann::json::array();
    for (const auto& c : r.charge_analysis) {
        charges.push_back({{"atom_charges_e", numbers(c.atom_charges_e)}, {"model", c.model}, {"total_charge_e", number(c.total_charge_e)}});
    }
    nlohmann::json nmr = nlohmann::json::array();
    for (const auto& n : r.nmr_shielding) {
        nmr.push_back({{"anisotropy_ppm", number(n.anisotropy_ppm)},
                       {"atom_index", n.atom_index},
                       {"element", n.element},
                       {"isotropic_ppm", number(n.isotropic_ppm)}});
    }
    nlohmann::json geometry = nullptr;
    if (r.optimized_geometry) {
        nlohmann::json atoms = nlohmann::json::array();
        for (const auto& a : r.optimized_geometry->atoms) {
            atoms.push_back({{"element", a.element}, {"x", number(a.x)}, {"y", number(a.y)}, {"z", number(a.z)}});
        }
        geometry = {{"atoms", std::move(atoms)}, {"units", r.optimized_geometry->units}};
    }
    nlohmann::json esp = nullptr;
    // A record whose fields are all unset still gives an object of three nulls, which tells an ESP
    // mention without details from no mention at all.
    if (r.esp) {
        esp = {{"grid_path", optional_value(r.esp->grid_path)},
               {"point_count", optional_value(r.esp->point_count)},
               {"potential_unit", optional_value(r.esp->potential_unit)}};
    }
    return {{"charge_analysis", std::move(charges)},
            {"convergence_status", optional_value(r.convergence_status)},
            {"engine", r.engine},
            {"esp", std::move(esp)},
            {"fatal_errors", r.fatal_errors},
            {"final_energy_hartree", number(r.final_energy_hartree)},
            {"frequencies_cm1", numbers(r.frequencies_cm1)},
            {"imaginary_frequency_count", optional_value(r.imaginary_frequency_count)},
            {"nmr_shielding", std::move(nmr)},
            {"optimized_geometry", std::move(geometry)},
            {"path", r.path},
            {"schema_version", r.schema_version},
            {"status", r.status},
            {"warnings", r.warnings}};
}

// Must run after the last fatal error has been added, since the status is computed once from that
// list. Warnings do not affect it.
void finish_status(OutputInspection& inspection) { inspection.status = inspection.fatal_errors.empty() ? "ok" : "error"; }

// Leaves the status alone, so it has to be called before finish_status. The energy is cleared so
// that a refused output cannot carry a number.
void refuse_without_job(OutputInspection& inspection, std::string_view program) {
    inspection.fatal_errors.push_back(std::string(program) + " output holds no finished job; no energy reported");
    inspection.final_energy_hartree.reset();
}

// Takes the first piece after the marker's first occurrence that parses as a number, skipping
// words before it. With marker "=", "Total Energy = -76.02 [Eh]" gives -76.02. Colons and equals
// signs stuck to a piece are stripped, so "energy: =-76.02" with marker "energy" gives the same.
std::optional<double> first_float_after(std::string_view line, std::string_view marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    for (std::string_view piece : text_scan::split_ws(line.substr(at + marker.size()))) {
        while (!piece.empty() && (piece.front() == ':' || piece.front() == '=')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ':' || piece.back() == '=')) piece.remove_suffix(1);
        if (auto value = text_scan::parse_float(piece)) return value;
    }
    return std::nullopt;
}

std::variant<OutputInspection, std::string> inspect_text(const std::string& path, std::string_view text, const std::string& engine) {
    if (engine == "xtb") return xtb::inspect(path, text);
    if (engine == "orca") return orca::inspect(path, text);
    if (engine == "psi4") return psi4::inspect(path, text);
    return "unsupported engine for inspect-output: " + engine;
}

// Only the read is guarded: a QmFailure becomes the returned message, while an exception thrown
// during parsing would pass through to the caller.
std::variant<OutputInspection, std::string> inspect_output(const std::string& path, const std::string& engine) {
    std::string text;
    try {
        text = read_text_file(path);
    } catch (const QmFailure& e) {
        return std::string(e.what());
    }
    return inspect_text(path, text, engine);
}

void register_output_parsers() {
    for (const char* engine : {"orca", "psi4", "xtb"}) {
        // The lambda holds its own std::string copy of the engine name, so it does not depend on
        // the loop variable. It receives text before path, the reverse of the order inspect_text
        // takes.
        contract::register_output_parser(
            engine, [name = std::string(engine)](const std::string& text, const std::string& path) -> std::variant<nlohmann::json, std::string> {
                auto result = inspect_text(path, text, name);
                if (auto* message = std::get_if<std::string>(&result)) return *message;
                return to_json(std::get<OutputInspection>(result));
            });
    }
}

}  // namespace vorn_qm::parsers
