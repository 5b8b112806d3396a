#pragma once
// The records every structure reader and writer exchanges: atoms, the single-frame molecule that
// readers return, the packed or built system that writers consume, output requests and results.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "quor_core/unit_cell.hpp"

namespace vorn_structure {

using Mat3 = std::array<std::array<float, 3>, 3>;  // rows are the cell vectors a, b, c (ångström)
using Vec3 = std::array<float, 3>;
using BondPair = std::pair<std::uint64_t, std::uint64_t>;  // 0-based atom indices

enum class RecordKind : std::uint8_t { Atom = 0, Hetatm };

// "ATOM" or "HETATM".
std::string_view record_kind_name(RecordKind kind) noexcept;

// Per-atom detail block of PDB-like formats; each member is optional on its own.
struct AtomDetails {
    std::optional<std::string> formal_charge;  // PDB charge column, e.g. "1+"
    std::optional<float> occupancy;
    std::optional<float> b_factor;
    std::optional<float> radius;               // ångström (PQR)
    std::optional<char32_t> alt_loc;
    std::optional<char32_t> insertion_code;

    bool operator==(const AtomDetails&) const = default;
};

struct AtomRecord {
    std::string name;
    std::string element;   // may be empty
    std::string resname;
    std::int32_t resid = 1;
    char32_t chain = U'A';
    std::string segid;     // may be empty
    float charge = 0.0f;   // elementary charges
    std::int32_t mol_id = 1;
    RecordKind record_kind = RecordKind::Atom;
    Vec3 position{};       // ångström
    std::optional<AtomDetails> details;
    // Atom type as the file names it (a SYBYL or force-field type of MOL2, the type number of a
    // LAMMPS data file); empty when the format carries none.
    std::string type;
    std::optional<float> mass;      // atomic mass units, when the file gives one
    std::optional<Vec3> velocity;   // ångström per picosecond, when the file gives one

    bool operator==(const AtomRecord&) const = default;
};

// One frame as read from a structure file.
struct MoleculeData {
    std::vector<AtomRecord> atoms;
    std::vector<BondPair> bonds;
    std::vector<std::uint64_t> ter_after;  // last atom before each chain terminus, ascending, unique
    std::optional<Mat3> box;
    // Bond types as the file names them (MOL2 "1", "2", "ar", "am"; a PDB's orders "1", "2", "3"
    // where its CONECT records list some partner more than once): empty, or one per bond.
    std::vector<std::string> bond_types;
    // The cells the read of the file took as no cell, their numbers making none: the caller that
    // hands the molecule out says so.
    quor_core::CellsReadAsNone cells_read_as_none;

    bool operator==(const MoleculeData&) const = default;
};

// The order of a bond of the given bond type text: 2 for "2", 3 for "3" (surrounding white
// space aside), else 1 (single, aromatic "ar", amide "am", anything else).
std::uint8_t bond_type_order(std::string_view type) noexcept;

// A packed or built system as handed to the writers. `box_lengths` (ångström) is used whenever
// `box` is absent.
struct PackOutput {
    std::vector<AtomRecord> atoms;
    std::vector<BondPair> bonds;
    std::vector<std::uint64_t> ter_after;
    std::optional<Mat3> box;
    Vec3 box_lengths{};
    std::vector<std::string> bond_types;  // empty, or one per bond

    // The molecule's four fields, with the given rectangular box lengths.
    static PackOutput from_molecule(MoleculeData molecule, Vec3 box_lengths = {});

    bool operator==(const PackOutput&) const = default;
};

// An output request: a file, a format name (empty: from the extension) and a coordinate scale
// (absent: the format's default).
struct OutputSpec {
    std::string path;
    std::string format;
    std::optional<float> scale;

    // The format name lower-cased, or the one inferred from the path when `format` is blank.
    std::string resolved_format() const;
    // The path's extension lower-cased; "pdb" without one; empty for a path ending in a dot.
    static std::string infer_format_from_path(std::string_view path);
    // Throws StructureError (Invalid) for an empty path, an unknown format or a scale <= 0.
    void validate() const;

    bool operator==(const OutputSpec&) const = default;
};

// The format names the structure writer takes ("pdb", "gro", "cif", ...).
std::span<const std::string_view> output_formats() noexcept;

// Why the output name `path` does not name one of `formats`, or nothing. Where the format comes
// from the name (`by_extension`), an extension must be one of `formats` exactly, letters compared
// without case and nothing else taken off: "x.pdb " ends in "pdb ", which is no format
// ("unsupported output format: pdb "). Where the caller gives the format, any extension may stand
// except one that is a format only once white space is taken off ("x.pdb "), a name that says a
// format it does not spell. A name without an extension is left to the writer's default.
std::optional<std::string> output_name_format_problem(std::string_view path,
                                                      std::span<const std::string_view> formats = output_formats(),
                                                      bool by_extension = true);

// JSON form: {"path": ..., "format": ..., "scale": number|null}, or an array of one to three
// elements in that order. Reading failures throw StructureError (Parse).
OutputSpec output_spec_from_json(const nlohmann::json& value);
// From JSON text; a key repeated within one object is refused ("duplicate field `{}`").
OutputSpec output_spec_from_json_text(std::string_view text);
// JSON text parsed with repeated keys refused; syntax errors and repeats throw StructureError (Parse).
nlohmann::json parse_json_unique_keys(std::string_view text);
nlohmann::ordered_json output_spec_to_json(const OutputSpec& spec);
// The optional form used inside documents: null means absent.
std::optional<OutputSpec> optional_output_spec_from_json(const nlohmann::json& value);
nlohmann::ordered_json optional_output_spec_to_json(const std::optional<OutputSpec>& spec);

struct OutputWriteResult {
    std::string path;               // the file actually written
    std::string format;             // the format actually used, lower-case
    bool fallback_applied = false;  // a PDB request written as mmCIF

    bool operator==(const OutputWriteResult&) const = default;
};

// UTF-8 encoding of one character (chain ids, alternate locations, insertion codes).
std::string utf8_char(char32_t c);
// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8_char(std::string& out, char32_t c);

}  // namespace vorn_structure
