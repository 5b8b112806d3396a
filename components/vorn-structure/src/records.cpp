/*
 * Turns JSON into an OutputSpec and back, settles which format name an output path stands for, and
 * checks that choice against the known names. JSON text goes first through parse_json_unique_keys,
 * which refuses repeated keys, then through output_spec_from_json, which checks types and leaves
 * the format name and the sign of the scale to OutputSpec::validate. A format given in the spec
 * wins over the path's extension, and a path without an extension means pdb. Bad JSON is reported
 * as a parse error and a bad spec as an invalid one. The remaining helpers fill a PackOutput,
 * encode UTF-8 and read bond orders.
 */
#include "vorn_structure/records.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "quor_core/text_scan.hpp"
#include "quor_core/ascii_text.hpp"
#include "vorn_structure/error.hpp"

namespace vorn_structure {

namespace {




// Names are held in lower case and compared exactly, so a name must be lower-cased before it is
// looked up here.
constexpr std::array<std::string_view, 20> kOutputFormats = {
    "pdb", "brk", "ent", "pdb-strict", "pqr", "xyz",         "cif", "pdbx", "mmcif", "gro",
    "g96", "gromos96", "lmp", "lammps", "lammps-data", "crd", "rst", "rst7", "inpcrd", "mol2"};

}  // namespace

std::string_view record_kind_name(RecordKind kind) noexcept {
    return kind == RecordKind::Hetatm ? "HETATM" : "ATOM";
}

// The molecule is taken by value and its vectors are moved out, so a caller that passes an lvalue
// pays for a copy. The box stays optional, and box_lengths travels beside it for writers that find
// no box.
PackOutput PackOutput::from_molecule(MoleculeData molecule, Vec3 box_lengths) {
    PackOutput out;
    out.atoms = std::move(molecule.atoms);
    out.bonds = std::move(molecule.bonds);
    out.ter_after = std::move(molecule.ter_after);
    out.box = molecule.box;
    out.box_lengths = box_lengths;
    out.bond_types = std::move(molecule.bond_types);
    return out;
}

std::string OutputSpec::resolved_format() const {
    // Trimming only decides whether a format was given. The returned name keeps its blanks, so "
    // PDB" resolves to " pdb", which validate() refuses.
    if (!quor_core::trim_ascii(format).empty()) return quor_core::ascii_lower(format);
    return infer_format_from_path(path);
}

namespace {

// The extension of a path's last component as std::filesystem defines it: a leading dot does not
// start an extension, and the names "." and ".." have none.
std::optional<std::string> name_extension(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    const std::string filename = p.filename().string();
    if (filename.empty() || filename == "." || filename == "..") return std::nullopt;
    const auto dot = filename.rfind('.');
    // The last dot counts: "a.tar.gz" gives "gz" and ".pdb" gives nothing. A name ending in a dot
    // gives an empty extension, which is not the same as none.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return filename.substr(dot + 1);
}

}  // namespace

std::string OutputSpec::infer_format_from_path(std::string_view path) {
    const auto ext = name_extension(path);
    // Bytes that are not UTF-8 cannot name a format, so such a path is treated like one without an
    // extension.
    if (!ext || !quor_core::valid_utf8(*ext)) return "pdb";
    return quor_core::ascii_lower(*ext);
}

std::span<const std::string_view> output_formats() noexcept { return kOutputFormats; }

// Returns a message when the path's extension cannot stand for one of the given formats, and
// nothing when it can or when there is no extension. With by_extension set, an unknown extension
// is a problem in itself. Without it, only a near miss is reported.
std::optional<std::string> output_name_format_problem(std::string_view path, std::span<const std::string_view> formats,
                                                      bool by_extension) {
    const auto written = name_extension(path);
    if (!written) return std::nullopt;
    const std::string ext = quor_core::ascii_lower(*written);
    const auto known = [&](const std::string& name) { return std::find(formats.begin(), formats.end(), name) != formats.end(); };
    if (known(ext)) return std::nullopt;
    // The near miss is a known name with blanks around it: "out.pdb " is reported because trimming
    // yields "pdb", while "out.dat" passes as an ordinary file name.
    if (!by_extension && !known(quor_core::ascii_lower(quor_core::trim_ascii(ext)))) return std::nullopt;
    return "unsupported output format: " + ext;
}

void OutputSpec::validate() const {
    // The path is checked even when a format is given. It comes first because an empty path would
    // otherwise resolve to pdb and pass the format check.
    if (quor_core::trim_ascii(path).empty()) throw StructureError::invalid("output path cannot be empty");
    const std::string fmt = resolved_format();
    if (std::find(kOutputFormats.begin(), kOutputFormats.end(), fmt) == kOutputFormats.end()) {
        throw StructureError::invalid("unsupported output format: " + fmt);
    }
    if (scale && *scale <= 0.0f) throw StructureError::invalid("output scale must be positive");
}

namespace {

[[noreturn]] void json_fail(const std::string& message) { throw StructureError::parse(message); }

std::string json_type_name(const nlohmann::json& v) { return v.type_name(); }

std::string read_string_field(const nlohmann::json& v, const char* key) {
    if (!v.is_string()) {
        json_fail(std::string("invalid type: ") + json_type_name(v) + ", expected a string at " + key);
    }
    return v.get<std::string>();
}

// An explicit null means the same as an absent scale. Integers are accepted too, and the value is
// narrowed from double to float.
std::optional<float> read_scale(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number()) json_fail("invalid type: " + json_type_name(v) + ", expected f32 at scale");
    return static_cast<float>(v.get<double>());
}

}  // namespace

// Accepts an object with named fields or an array with the same fields by position: path, format,
// scale. Only the path is required, and unknown object keys are ignored.
OutputSpec output_spec_from_json(const nlohmann::json& value) {
    OutputSpec spec;
    if (value.is_object()) {
        const auto path = value.find("path");
        if (path == value.end()) json_fail("missing field `path`");
        spec.path = read_string_field(*path, "path");
        if (const auto f = value.find("format"); f != value.end()) spec.format = read_string_field(*f, "format");
        if (const auto s = value.find("scale"); s != value.end()) spec.scale = read_scale(*s);
        return spec;
    }
    if (value.is_array()) {
        // One to three elements are allowed, so ["a.pdb"] and ["a.pdb", "pdb", 2] are read while
        // an empty array is refused. The check also protects the access to value[0].
        if (value.empty() || value.size() > 3) {
            json_fail("invalid length " + std::to_string(value.size()) + ", expected struct OutputSpec");
        }
        spec.path = read_string_field(value[0], "path");
        if (value.size() > 1) spec.format = read_string_field(value[1], "format");
        if (value.size() > 2) spec.scale = read_scale(value[2]);
        return spec;
    }
    json_fail("invalid type: " + json_type_name(value) + ", expected struct OutputSpec");
}

nlohmann::ordered_json output_spec_to_json(const OutputSpec& spec) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = spec.path;
    out["format"] = spec.format;
    // JSON has no infinity or NaN, so these are written as null and read back as no scale.
    if (spec.scale && std::isfinite(*spec.scale)) {
        out["scale"] = static_cast<double>(*spec.scale);
    } else {
        out["scale"] = nullptr;
    }
    return out;
}

// The parser by itself accepts a repeated key, so the callback keeps track of the keys seen and
// fails on the second one.
nlohmann::json parse_json_unique_keys(std::string_view text) {
    // The sets form a stack, so a key may recur in a nested object: {"a":{"a":1}} passes and
    // {"a":1,"a":2} fails.
    std::vector<std::set<std::string>> keys;  // one set per open object
    const nlohmann::json::parser_callback_t callback = [&keys](int, nlohmann::json::parse_event_t event,
                                                               nlohmann::json& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start: keys.emplace_back(); break;
            case nlohmann::json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case nlohmann::json::parse_event_t::key: {
                const std::string& key = parsed.get_ref<const std::string&>();
                if (!keys.empty() && !keys.back().insert(key).second) json_fail("duplicate field `" + key + "`");
                break;
            }
            default: break;
        }
        // Returning true keeps the parsed value; false would make the parser drop it from the
        // result.
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const nlohmann::json::exception& e) {
        json_fail(e.what());
    }
}

OutputSpec output_spec_from_json_text(std::string_view text) {
    return output_spec_from_json(parse_json_unique_keys(text));
}

// Null is the only value that means no spec. Anything else must be a full spec or it throws.
std::optional<OutputSpec> optional_output_spec_from_json(const nlohmann::json& value) {
    if (value.is_null()) return std::nullopt;
    return output_spec_from_json(value);
}

nlohmann::ordered_json optional_output_spec_to_json(const std::optional<OutputSpec>& spec) {
    if (!spec) return nullptr;
    return output_spec_to_json(*spec);
}

// Encodes by range into one to four bytes: the lead byte carries the top bits and each later byte
// six more. U+00E9 becomes 0xC3 0xA9, from 0xE9 >> 6 = 3 and 0xE9 & 0x3F = 0x29. The value is not
// checked, so the caller must pass a valid code point.
void append_utf8_char(std::string& out, char32_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (u >> 18));
        out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

std::uint8_t bond_type_order(std::string_view type) noexcept {
    const std::string_view t = quor_core::trim_white_space(type);
    // Anything but "2" or "3" counts as a single bond, including an empty or non-numeric type.
    return t == "2" ? 2 : t == "3" ? 3 : 1;
}

std::string utf8_char(char32_t c) {
    std::string out;
    append_utf8_char(out, c);
    return out;
}

}  // namespace vorn_structure
