/*
 * Turns a request and a molecule into the text of an ORCA input, and decides from the same
 * settings whether a run asks for an implicit solvent. render_input gathers the keyword line
 * first, then the resource blocks, then the caller's own blocks, and puts the coordinates last.
 * The solvent functions read the "keywords" and "blocks" settings that render_input later prints,
 * so the two sides must keep agreeing on the shapes accepted there. Nothing is shared between
 * calls: settings are taken by value or by const reference, and changed copies are returned.
 */
#include "vorn_qm/adapters.hpp"

#include "../parsers/text_scan.hpp"
#include "vorn_common/json_text.hpp"
#include "quor_core/ascii_text.hpp"

#include <string_view>

namespace vorn_qm::adapters::orca {

namespace {


// The pointer leads into the caller's map, so it holds only while that map lives and the entry
// stays; null means the key is absent.
const nlohmann::json* input_setting(const JsonMap& settings, const char* key) {
    const auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
}

// A keyword word that asks for an implicit solvent: "CPCM", "CPCM(Water)", "SMD(water)", "COSMO",
// "C-PCM", "ALPB(water)" in any letter case.
bool solvent_word(std::string_view word) {
    const std::string lower = quor_core::ascii_lower(std::string(word));
    // A head must be the whole word or be followed by "(": "smd(water)" matches, "smdx" does not.
    // That is why "cpcmc" needs an entry beside "cpcm", whose next letter would be neither the end
    // nor a bracket.
    for (const std::string_view head : {"cpcm", "cpcmc", "c-pcm", "smd", "cosmo", "ddcosmo", "alpb"}) {
        if (lower.starts_with(head) && (lower.size() == head.size() || lower[head.size()] == '(')) return true;
    }
    return false;
}

// No value means that the task adds no keyword of its own, which is also the answer for a kind not
// named here.
std::optional<std::string> task_keyword(const contract::QmRequest& request) {
    const auto& task = request.task;
    if (task.kind == "charges") {
        // Mulliken and Loewdin tables come with every normal print; Hirshfeld and CHELPG charges
        // are asked for by their keywords.
        const auto model = orca_charge_model(request);
        // Both alternatives of the variant are strings, so they are told apart by index: 0 holds a
        // model name, 1 a refusal. A refusal gives null here and adds no keyword.
        const std::string* name = std::get_if<0>(&model);
        if (name && *name == "hirshfeld") return "Hirshfeld";
        if (name && *name == "chelpg") return "CHELPG";
        return std::nullopt;
    }
    if (task.kind == "optimize") {
        // A string under "opt" replaces the plain keyword, so "TightOpt" is printed instead of
        // "Opt"; a value of another type is ignored.
        const auto* opt = input_setting(request.engine.settings, "opt");
        return (opt && opt->is_string()) ? opt->get<std::string>() : std::string("Opt");
    }
    if (task.kind == "frequency") return "Freq";
    if (task.kind == "nmr_shielding") return "NMR";
    return std::nullopt;
}

// One body line of an object-valued block entry.
std::string block_value_text(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_string()) return value.get<std::string>();
    // Numbers, null and nested values are written as JSON text.
    return vorn_common::compact_json_text(value);
}

// The body may be a string of lines, an array of lines or an object of key and value pairs. A body
// of another type gives a block with nothing between its header and its end.
void append_block(std::string& out, const std::string& name, const nlohmann::json& body) {
    out += "\n%" + name + "\n";
    if (body.is_string()) {
        const std::string& text = body.get_ref<const std::string&>();
        std::size_t start = 0;
        // Each line is copied without its line ending and given a plain newline, so "a\r\nb" comes
        // out as lines "a" and "b". A final newline adds no blank line, because start then equals
        // the size and the loop stops.
        while (start < text.size()) {
            std::size_t nl = text.find('\n', start);
            const bool last = nl == std::string::npos;
            if (last) nl = text.size();
            std::size_t end = nl;
            if (!last && end > start && text[end - 1] == '\r') --end;
            out.append(text, start, end - start);
            out += '\n';
            start = nl + 1;
        }
    } else if (body.is_array()) {
        for (const auto& element : body) {
            if (element.is_string()) out += element.get<std::string>() + "\n";
        }
    } else if (body.is_object()) {
        // Generic JSON objects iterate in ascending key order.
        for (const auto& [key, value] : body.items()) out += key + " " + block_value_text(value) + "\n";
    }
    // The closing word is added here for each body shape, so a body carries just the lines in
    // between.
    out += "end\n";
}

}  // namespace

std::variant<std::string, std::string> orca_charge_model(const contract::QmRequest& request) {
    // A request that names no model is answered as hirshfeld.
    const std::string asked = request.task.charge_model.value_or("hirshfeld");
    const std::string lower = quor_core::ascii_lower(asked);
    // The index must be spelled out: with two string alternatives, a plain string could not choose
    // between them.
    if (lower == "hirshfeld" || lower == "mulliken" || lower == "chelpg") return std::variant<std::string, std::string>(std::in_place_index<0>, lower);
    if (lower == "loewdin" || lower == "lowdin") return std::variant<std::string, std::string>(std::in_place_index<0>, "loewdin");
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, "ORCA does not offer the charge model '" + asked +
                                    "'; its charges task computes hirshfeld, mulliken, loewdin (lowdin) or chelpg charges");
}

// True when a keyword word or a block name asks for a solvent; what the block contains is not
// looked at.
bool asks_for_solvent(const JsonMap& settings) {
    if (const auto* extra = input_setting(settings, "keywords"); extra && extra->is_array()) {
        for (const auto& element : *extra) {
            if (!element.is_string()) continue;
            // One array element may hold several keywords, as "TightSCF CPCM(Water)", so the words
            // are tested one by one.
            for (const auto word : text_scan::split_ws(element.get_ref<const std::string&>()))
                if (solvent_word(word)) return true;
        }
    }
    if (const auto* blocks = input_setting(settings, "blocks"); blocks && blocks->is_object()) {
        for (const auto& [name, body] : blocks->items())
            if (quor_core::iequals_ascii(name, "cpcm")) return true;
    }
    return false;
}

// Works on its own copy, so the caller's settings stay as they were. With nothing to add, the copy
// comes back without a "keywords" entry being created.
JsonMap with_keywords(JsonMap settings, const std::vector<std::string>& extra) {
    if (extra.empty()) return settings;
    // Indexing creates a null entry when the key is absent; the next line turns that, or a value
    // of another type, into an empty array. ["TightSCF"] with "SMD(water)" added becomes
    // ["TightSCF", "SMD(water)"].
    nlohmann::json& keywords = settings["keywords"];
    if (!keywords.is_array()) keywords = nlohmann::json::array();
    for (const auto& keyword : extra) keywords.push_back(keyword);
    return settings;
}

// Gives the first fault as the field at fault and its message, or no value when both legs agree
// with their roles.
std::optional<std::pair<std::string, std::string>> solvation_legs_fault(const JsonMap& settings, const std::vector<std::string>& gas,
                                                                        const std::vector<std::string>& solution) {
    // The solution leg is judged on the shared settings together with its own keywords, since
    // either may bring the solvent.
    if (!asks_for_solvent(with_keywords(settings, solution)))
        return std::pair<std::string, std::string>{
            "engine.settings.solution.keywords",
            "solvation_energy requires an implicit solvent for its solution leg: a CPCM, SMD or COSMO keyword in "
            "engine.settings.keywords or engine.settings.solution.keywords, or a cpcm entry in engine.settings.blocks"};
    // The gas leg is judged on its own keywords alone, hence the empty map. A solvent in the
    // shared settings is no fault, as it may be there for the solution leg; without_solvent can
    // take it out.
    if (asks_for_solvent(with_keywords({}, gas)))
        return std::pair<std::string, std::string>{
            "engine.settings.gas.keywords",
            "engine.settings.gas.keywords asks for an implicit solvent; the gas leg of solvation_energy runs without one"};
    return std::nullopt;
}

// Removes from a copy what asks_for_solvent looks for, so the two must recognise the same words
// and block name.
JsonMap without_solvent(JsonMap settings) {
    if (auto it = settings.find("keywords"); it != settings.end() && it->second.is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& element : it->second) {
            if (!element.is_string()) {
                kept.push_back(element);
                continue;
            }
            std::string words;
            // The element is rebuilt word by word: "TightSCF CPCM(Water) VeryTightOpt" becomes
            // "TightSCF VeryTightOpt". An element left with no words is dropped below.
            for (const auto word : text_scan::split_ws(element.get_ref<const std::string&>())) {
                if (solvent_word(word)) continue;
                if (!words.empty()) words += ' ';
                words += word;
            }
            if (!words.empty()) kept.push_back(words);
        }
        it->second = std::move(kept);
    }
    if (auto it = settings.find("blocks"); it != settings.end() && it->second.is_object()) {
        nlohmann::json kept = nlohmann::json::object();
        for (const auto& [name, body] : it->second.items())
            if (!quor_core::iequals_ascii(name, "cpcm")) kept[name] = body;
        it->second = std::move(kept);
    }
    return settings;
}

std::string render_input(const contract::QmRequest& request, const QmMolecule& molecule) {
    const auto& settings = request.engine.settings;
    // This order is the order on the "!" line: method, basis, task keyword, then the caller's
    // extra keywords.
    std::vector<std::string> keywords{request.task.method};
    if (request.task.basis) keywords.push_back(*request.task.basis);
    if (auto keyword = task_keyword(request)) keywords.push_back(std::move(*keyword));
    if (const auto* extra = input_setting(settings, "keywords"); extra && extra->is_array()) {
        for (const auto& element : *extra) {
            if (element.is_string()) keywords.push_back(element.get<std::string>());
        }
    }

    std::string out = "!";
    for (const auto& keyword : keywords) out += " " + keyword;
    out += "\n! NormalPrint\n";
    if (request.output.write_json) out += "%output\n    jsonpropfile true\n    jsongbwfile true\nend\n";
    const auto& runtime = request.runtime;
    if (runtime.memory_mb) {
        // ORCA reads %maxcore as megabytes per process, so the request's total is divided by the
        // threads: 8000 with 3 threads gives 2666. The inner max prevents a division by zero, and
        // the outer one keeps the share at 1 or more, as when 2 megabytes meet 4 threads.
        std::uint64_t maxcore = *runtime.memory_mb;
        if (runtime.threads) maxcore = std::max<std::uint64_t>(maxcore / std::max<std::uint32_t>(*runtime.threads, 1), 1);
        out += "%maxcore " + std::to_string(maxcore) + "\n";
    }
    if (runtime.threads) out += "%pal\n    nprocs " + std::to_string(*runtime.threads) + "\nend\n";
    if (const auto* moinp = input_setting(settings, "moinp"); moinp && moinp->is_string()) {
        out += "%moinp \"" + moinp->get<std::string>() + "\"\n";
    }
    if (const auto* blocks = input_setting(settings, "blocks"); blocks && blocks->is_object()) {
        // Blocks come out in the key order of the JSON object, not in the order in which the
        // caller wrote them.
        for (const auto& [name, body] : blocks->items()) append_block(out, name, body);
    }
    out.append("\n").append(molecule.to_orca_xyz_block()).append("\n");
    return out;
}

}  // namespace vorn_qm::adapters::orca
