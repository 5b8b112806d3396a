/*
 * Turns a charge manifest file into charges for a polymer or for the builder. Projection repeats
 * one named set of the manifest a given number of times; conversion without a repeat count passes
 * the manifest's own charges through. Both read the file through load_manifest, and tile makes the
 * repeated record that the polymer and builder outputs share. Faults it handles become coded error
 * documents instead of exceptions. A builder result keeps its long atom list outside the JSON
 * document until into_document merges it or json_text prints it directly, so callers must use one
 * of those to get the whole answer.
 */
#include "vorn_qm/charge.hpp"

#include "vorn_common/json_text.hpp"
#include "vorn_qm/render.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace vorn_qm::charge {

using contract::ChargeManifest;
using contract::PolymerChargeManifest;
using contract::VornBuildChargeAtom;
using contract::VornBuildChargeManifest;

namespace {

constexpr const char* kPolymerSchema = "vorn-qm.polymer-charge-manifest.v1";
constexpr const char* kBuildSchema = "vorn-build.charge-manifest.v1";

// The errors member is a list even for a single fault, and the paired code 2 marks the failure
// beside the document, where success gives 0.
CodedDocument failure(const char* schema_version, const std::string& code, const std::string& message) {
    nlohmann::json doc = {{"errors", nlohmann::json::array({{{"code", code}, {"message", message}}})},
                          {"schema_version", schema_version},
                          {"status", "error"}};
    return {2, std::move(doc)};
}

double sum_in_order(const std::vector<double>& values) {
    // Negative zero is the neutral start for addition: -0.0 + -0.0 stays -0.0, whereas starting
    // from 0.0 would lose the sign. An empty list therefore sums to -0.0. Rounding depends on the
    // order of the additions, so reordering them can change the last digits.
    double total = -0.0;
    for (const double v : values) total += v;
    return total;
}

// Reads the manifest at `path`; a failure document with `schema_version` on error.
std::variant<ChargeManifest, CodedDocument> load_manifest(const std::string& path, const char* schema_version) {
    std::string text;
    try {
        text = read_text_file(path);
    } catch (const QmFailure& e) {
        // The message names the file.
        const std::string message = e.what();
        // The rfind call with position 0 tests only for a prefix. For x.json, "x.json is not a
        // regular file" stays as it is, while "No such file or directory (os error 2)" gains
        // "x.json: " in front.
        return failure(schema_version, "E_CHARGE_MANIFEST_READ", message.rfind(path, 0) == 0 ? message : path + ": " + message);
    }
    try {
        // Only a record read error is turned into a document here; an exception of another type
        // passes on to the caller.
        return read_charge_manifest(text);
    } catch (const vorn_common::RecordReadError& e) {
        return failure(schema_version, "E_CHARGE_MANIFEST_PARSE", e.what());
    }
}

// A builder manifest as an answer: its atom list held apart from the generic document of the rest.
ChargeAnswer builder_answer(VornBuildChargeManifest& manifest) {
    ChargeAnswer answer;
    answer.atoms = std::move(manifest.atom_charges);
    // A moved-from vector has no promised content, so it is cleared before the manifest is
    // written. The writer then emits an empty list, which is erased from the document below. The
    // caller's manifest has lost its atoms after this call.
    manifest.atom_charges.clear();
    answer.document = vorn_common::write_generic(manifest);
    answer.document.erase("atom_charges");
    return answer;
}

// An answer whose document is whole.
ChargeAnswer plain_answer(CodedDocument coded) { return {coded.first, std::move(coded.second), std::nullopt}; }

}  // namespace

ChargeManifest read_charge_manifest(std::string_view text) { return vorn_common::read_json_document<ChargeManifest>(text); }

// Atom indices count from zero in the order of the charges, and the net charge is summed over that
// same order. Charges 0.5 and -0.25 give atoms (0, 0.5) and (1, -0.25), a count of 2 and a net
// charge of 0.25. Absent repeat details stay in the provenance as null, so its keys are the same
// for tiled and untiled input.
VornBuildChargeManifest vorn_build_manifest(std::vector<double> charges, const std::string& source_path,
                                            const std::string& source_model, std::optional<std::string> repeat_set,
                                            std::optional<std::uint64_t> repeat_count,
                                            std::optional<std::string> terminal_policy) {
    VornBuildChargeManifest m;
    m.net_charge_e = sum_in_order(charges);
    m.atom_count = charges.size();
    m.atom_charges.reserve(charges.size());
    for (std::size_t i = 0; i < charges.size(); ++i) m.atom_charges.push_back({i, charges[i]});
    m.provenance = {
        {"tool", "vorn-qm"},
        {"source_charge_manifest", source_path},
        {"source_model", source_model},
        {"repeat_set", repeat_set ? nlohmann::json(*repeat_set) : nlohmann::json(nullptr)},
        {"repeat_count", repeat_count ? nlohmann::json(*repeat_count) : nlohmann::json(nullptr)},
        {"terminal_policy", terminal_policy ? nlohmann::json(*terminal_policy) : nlohmann::json(nullptr)},
    };
    return m;
}

namespace {

// The tiling as a record, or its failure document.
std::variant<PolymerChargeManifest, CodedDocument> tile(const std::string& path, std::uint64_t repeat_count,
                                                        const std::string& repeat_set, const std::string& terminal_policy) {
    // A zero count is refused before the file is touched, so it is reported even when the path is
    // also bad.
    if (repeat_count == 0) return failure(kPolymerSchema, "E_REPEAT_COUNT", "repeat_count must be >= 1");
    auto loaded = load_manifest(path, kPolymerSchema);
    if (auto* fault = std::get_if<CodedDocument>(&loaded)) return std::move(*fault);
    const ChargeManifest& source = std::get<ChargeManifest>(loaded);
    // This points into the loaded manifest, which has to stay alive and unchanged until the
    // charges are copied. With duplicate names the first set wins. A missing projection and an
    // unknown name end in the same fault.
    const contract::ChargeDeployableSet* set = nullptr;
    if (source.projection) {
        for (const auto& candidate : source.projection->deployable_sets) {
            if (candidate.name == repeat_set) {
                set = &candidate;
                break;
            }
        }
    }
    if (!set)
        return failure(kPolymerSchema, "E_REPEAT_SET",
                       "repeat set '" + repeat_set + "' was not found in charge_manifest.projection.deployable_sets");

    const std::size_t length = set->charges_e.size();
    // Dividing the limit avoids the overflow that multiplying first could cause, and keeps resize
    // within the vector's maximum size. An empty set skips the division by zero and tiles to no
    // atoms for any count.
    if (length && repeat_count > std::vector<double>().max_size() / length)
        return failure(kPolymerSchema, "E_REPEAT_COUNT", "repeat_count is too large for the charges of the repeat set");
    PolymerChargeManifest m;
    try {
        m.atom_charges_e.resize(length * repeat_count);
    } catch (const std::bad_alloc&) {
        // A size the vector type allows may still exceed the memory available, which gives the
        // same error code as the check above.
        return failure(kPolymerSchema, "E_REPEAT_COUNT", "repeat_count is too large for the charges of the repeat set");
    }
    if (length) {
        // Repeat r starts at r * length: with 3 charges and 4 repeats the result holds 12 values,
        // and repeat 2 fills positions 6 to 8. The bytes are copied, so each repeat has exactly
        // the bit patterns of the set.
        for (std::uint64_t r = 0; r < repeat_count; ++r)
            std::memcpy(m.atom_charges_e.data() + r * length, set->charges_e.data(), length * sizeof(double));
    }
    m.source_charge_manifest = path;
    m.source_model = source.model;
    m.repeat_set = repeat_set;
    m.repeat_count = repeat_count;
    m.terminal_policy = terminal_policy;
    m.charge_unit = source.charge_unit;
    m.total_charge_e = sum_in_order(m.atom_charges_e);
    m.repeat_charges_e = set->charges_e;
    m.provenance = {{"tool", "vorn-qm"},
                    {"policy", "RESP charge map of a capped monomer, tiled over polymer repeats"},
                    {"source_projection_policy", source.projection->policy}};
    return m;
}

}  // namespace

CodedDocument project_polymer_charges_json(const std::string& path, std::uint64_t repeat_count, const std::string& repeat_set,
                                           const std::string& terminal_policy) {
    auto tiled = tile(path, repeat_count, repeat_set, terminal_policy);
    if (auto* fault = std::get_if<CodedDocument>(&tiled)) return std::move(*fault);
    return {0, vorn_common::write_generic(std::get<PolymerChargeManifest>(tiled))};
}

ChargeAnswer project_charges(const std::string& path, std::uint64_t repeat_count, const std::string& repeat_set,
                             const std::string& terminal_policy, const std::string& target) {
    // Any other target name gets the polymer document here, whereas convert_manifest refuses it.
    if (target != "vorn-build-charge") return plain_answer(project_polymer_charges_json(path, repeat_count, repeat_set, terminal_policy));
    auto tiled = tile(path, repeat_count, repeat_set, terminal_policy);
    // Faults found while tiling keep the polymer schema name, although the builder form was asked
    // for.
    if (auto* fault = std::get_if<CodedDocument>(&tiled)) return plain_answer(std::move(*fault));
    PolymerChargeManifest polymer = std::move(std::get<PolymerChargeManifest>(tiled));
    // Finite charges can still reach this branch: two repeats of 1e308 add up to more than a
    // double holds, so the total becomes infinity.
    if (!std::isfinite(polymer.total_charge_e)) {
        // The written tiling holds null for a total beyond the double range and does not read back
        // as a polymer charge manifest; report that reader's fault. Any finite tiling reads back
        // as the record it was written from.
        try {
            vorn_common::read_json_document<PolymerChargeManifest>(
                vorn_common::compact_json_text(vorn_common::write_generic(polymer)));
        } catch (const vorn_common::RecordReadError& e) {
            return plain_answer(failure(kBuildSchema, "E_POLYMER_CHARGE_MANIFEST_PARSE", e.what()));
        }
    }
    // Only the atom charges are moved out, so the other members are still whole when they are
    // passed. The net charge is summed again over the same values in the same order and so equals
    // the polymer total.
    auto manifest = vorn_build_manifest(std::move(polymer.atom_charges_e), polymer.source_charge_manifest, polymer.source_model,
                                        polymer.repeat_set, polymer.repeat_count, polymer.terminal_policy);
    return builder_answer(manifest);
}

ChargeAnswer convert_manifest(const std::string& path, const std::string& target, std::optional<std::uint64_t> repeat_count,
                              std::optional<std::string> repeat_set, std::optional<std::string> terminal_policy) {
    if (target != "vorn-build-charge") return plain_answer(failure(kAgentSchema, "E_CONVERT_TARGET", "supported target is vorn-build-charge"));
    // A count of zero is still a given count and ends in the tiling's own fault. Without a count,
    // the repeat set and terminal policy are ignored.
    if (repeat_count)
        return project_charges(path, *repeat_count, repeat_set.value_or("mid"),
                                    terminal_policy.value_or("repeat_tiled_no_terminal_specific_charges"), target);
    auto loaded = load_manifest(path, kBuildSchema);
    if (auto* fault = std::get_if<CodedDocument>(&loaded)) return plain_answer(std::move(*fault));
    const ChargeManifest& source = std::get<ChargeManifest>(loaded);
    // Projected charges take precedence, but an empty projected list counts as absent and falls
    // back to the atom charges.
    std::vector<double> charges = source.projection && !source.projection->projected_charges_e.empty()
                                      ? source.projection->projected_charges_e
                                      : source.atom_charges_e;
    auto manifest = vorn_build_manifest(std::move(charges), path, source.model, std::nullopt, std::nullopt, std::nullopt);
    return builder_answer(manifest);
}

CodedDocument project_charges_json(const std::string& path, std::uint64_t repeat_count, const std::string& repeat_set,
                                   const std::string& terminal_policy, const std::string& target) {
    return project_charges(path, repeat_count, repeat_set, terminal_policy, target).into_document();
}

CodedDocument convert_manifest_json(const std::string& path, const std::string& target, std::optional<std::uint64_t> repeat_count,
                                    std::optional<std::string> repeat_set, std::optional<std::string> terminal_policy) {
    return convert_manifest(path, target, repeat_count, std::move(repeat_set), std::move(terminal_policy)).into_document();
}

// Consumes the answer: the document is moved out, with the atom list put back under its key if it
// was held apart.
CodedDocument ChargeAnswer::into_document() && {
    if (atoms) {
        nlohmann::json list = nlohmann::json::array();
        auto& items = list.get_ref<nlohmann::json::array_t&>();
        items.reserve(atoms->size());
        for (const auto& atom : *atoms) {
            nlohmann::json entry = nlohmann::json::object();
            entry["charge_e"] = atom.charge_e;
            entry["index"] = atom.index;
            items.push_back(std::move(entry));
        }
        document["atom_charges"] = std::move(list);
        atoms.reset();
    }
    return {code, std::move(document)};
}

// Prints the atoms straight from the vector, without building a JSON object for each. The layout
// has to stay in step with into_document, so a change to an atom's members belongs in both.
std::string ChargeAnswer::json_text() const {
    if (!atoms) return pretty_json_text(document);
    // Each atom as the generic writer prints {"charge_e": ..., "index": ...} at this depth.
    return pretty_json_text_with_member(document, "atom_charges", [this](std::string& out, std::size_t indent) {
        // An engaged but empty list still needs its member, printed without inner line breaks.
        if (atoms->empty()) return void(out += "[]");
        const std::string item(indent + 2, ' '), field(indent + 4, ' ');
        const std::string open = ",\n" + item + "{\n" + field + "\"charge_e\": ";
        const std::string middle = ",\n" + field + "\"index\": ";
        const std::string close = "\n" + item + "}";
        // Room for the members that follow as well, so that the text is never copied to grow.
        out.reserve(out.size() + atoms->size() * (open.size() + middle.size() + close.size() + 32) + 4096);
        // Tiled charges repeat with the repeat length: their texts are kept by bit pattern.
        struct Cached {
            std::uint64_t bits = 0;
            std::string text;
        };
        std::array<Cached, 256> cache{};
        out += '[';
        bool first = true;
        for (const VornBuildChargeAtom& atom : *atoms) {
            // The first item follows "[" on a new line without a comma.
            out.append(open, first ? 1 : 0);
            first = false;
            const auto bits = std::bit_cast<std::uint64_t>(atom.charge_e);
            // The multiplication mixes the bits and the shift keeps the top 8, so the slot lies
            // between 0 and 255 and fits the array. A charge of 1.0 lands in slot 126.
            Cached& slot = cache[(bits * 0x9E3779B97F4A7C15ull) >> 56];
            // Unused slots hold bits 0, which is also the pattern of +0.0, so the empty text is
            // what marks them as unused. Comparing bits keeps 0.0 and -0.0 apart. Two charges
            // sharing a slot merely replace each other.
            if (slot.text.empty() || slot.bits != bits) {
                slot.bits = bits;
                slot.text.clear();
                vorn_common::append_json_double(slot.text, atom.charge_e);
            }
            out += slot.text;
            out += middle;
            // A 64-bit index needs at most 20 digits, so the conversion cannot run out of room.
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, atom.index).ptr);
            out += close;
        }
        out += '\n';
        out.append(indent, ' ');
        out += ']';
    });
}

}  // namespace vorn_qm::charge
