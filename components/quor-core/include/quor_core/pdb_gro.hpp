#pragma once
// Single-structure parsers for the fixed-column PDB and GRO text formats, and the column helpers
// they share. Coordinates are returned as written: ångström for PDB, nanometres for GRO.
//
// Column ranges are 0-based byte ranges [start, end); a range starting beyond a line's end is
// absent, one starting inside it is cut at the end. Text fields are trimmed of (Unicode) white
// space. A cut that would split a multi-byte character is a Parse error. Lines must be valid
// UTF-8 (Io error otherwise). All failures are thrown as TrajError.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quor_core/frame.hpp"
#include "quor_core/text_scan.hpp"  // the number rules parse_i32, parse_usize and parse_f32

namespace quor_core {

struct PdbAtom {
    std::string name;
    std::string resname;
    std::string element;  // canonical symbol, or empty when unknown
    std::string segid;
    std::string charge;
    char32_t chain = U' ';
    char32_t alt_loc = U' ';
    char32_t insertion_code = U' ';
    std::int32_t serial = 0;
    std::int32_t resid = 1;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float occupancy = 1.0f;
    float b_factor = 0.0f;
    std::optional<float> partial_charge;  // PDBQT columns 71-76
    bool hetatm = false;
};

struct GroAtom {
    std::string resname;
    std::string name;
    std::string element;  // candidate symbol from the name, or empty
    std::int32_t resid = 1;
    float x = 0.0f;  // nm times the parser's length scale
    float y = 0.0f;
    float z = 0.0f;
};

struct PdbParseOptions {
    bool read_conect = false;           // turn CONECT records into bonds
    bool conect_fixed_columns = false;  // read CONECT serials from fixed columns, not words
    bool record_ter = false;            // note chain breaks at TER records
    bool strict = false;                // missing or malformed serial, name, resname, resid are errors
    bool first_model_only = false;      // stop at the end of the first model
    bool pdbqt = false;                 // columns 71-76 hold the partial charge, 78-79 the AutoDock type
    std::string source_name;            // the file, as messages about a line name it
};

struct PdbParseResult {
    std::vector<PdbAtom> atoms;                                // file order (none when handed to a sink)
    std::size_t atom_count = 0;                                // atoms read
    std::vector<std::pair<std::size_t, std::size_t>> bonds;    // (smaller, larger), ascending, unique
    // The order of each bond as CONECT records state it, by how often the records of one atom
    // list the other (RDKit, Open Babel and gemmi write a double bond twice): one per bond when
    // some bond is listed more than once, else empty (every bond single).
    std::vector<std::uint8_t> bond_orders;
    std::vector<std::size_t> ter_indices;                      // last atom before each TER, ascending, unique
    std::string cryst1;                                        // the first CRYST1 record read, or empty
};

// Which conformers of a model are read: in each residue, the atoms of the first alternate
// location letter the residue shows (whatever the letter: a residue whose only conformer is B is
// kept) and the atoms without a letter, never two conformers of one atom. A residue that is one
// amino acid in conformer A and another in B (a point mutation) reads as the first; an atom
// written once without a letter and again with one is read once, as first written. Residues are
// told apart by `residue` (chain, number and insertion code as the file gives them); `reset`
// starts a new model.
class AltLocChooser {
public:
    // Whether the atom `name` of `residue` with alternate location `letter` (empty for none) is read.
    bool keep(std::string_view residue, std::string_view name, std::string_view letter);
    void reset();

private:
    struct Residue {
        std::string letter;              // the residue's first letter, empty until one is seen
        std::vector<std::string> names;  // names read in the residue, while it holds lettered atoms
    };
    std::unordered_map<std::string, Residue> residues_;  // residues that hold a lettered atom
    std::string current_;                                 // the residue of the atom before
    std::vector<std::string> current_names_;              // names read without a letter in it
};

// AltLocChooser on the ATOM and HETATM lines of a PDB model: the residue is columns 22-27.
class PdbAltLocFilter {
public:
    bool accept(std::string_view line);
    void reset() { chooser_.reset(); }

private:
    AltLocChooser chooser_;
};

// The serial of an atom or CONECT field as written: decimal, or hybrid-36 past 99,999 (A0000,
// a0000 and on, as Chimera and the CCTBX write them). Nothing for anything else (blank, "*****").
std::optional<std::int64_t> parse_pdb_serial(std::string_view text);

// Reads the successive values of one number field of a PDB file (the serial, 5 columns, or the
// residue number, 4 columns) as the writing programs spell them past the field's width: decimal,
// hybrid-36 (Chimera, the CCTBX: A0000 follows 99,999 and A000 follows 9,999) or VMD's
// hexadecimal (186a0 is 100,000; "2710" after residue 9999 is 10,000, and every later field is
// read in hexadecimal where that gives a number past the width). Nothing for a blank field or
// one that is none of these ("*****", "XXXX").
class PdbNumberReader {
public:
    explicit PdbNumberReader(std::size_t width);
    std::optional<std::int64_t> read(std::string_view text);

private:
    std::size_t width_;
    std::int64_t limit_ = 1;  // 10^width: the first number past the decimal ones
    bool hexadecimal_ = false;
    std::optional<std::int64_t> last_;
};

// Whether a line is a record that ends a PDB frame: ENDMDL, or END alone.
bool is_pdb_frame_end(std::string_view line);

struct GroParseResult {
    std::vector<GroAtom> atoms;
    std::optional<Mat3f> box;  // row i is box vector i, nm times the parser's length scale
};

// Parses a PDB structure from `in`, read to its end or to the end of the first model.
PdbParseResult parse_pdb_reader(std::istream& in, const PdbParseOptions& options);
// The same, each atom handed to `sink` in file order as it is read instead of kept, so that a
// caller building its own columns never holds the parsed list: the result's atom list stays empty.
PdbParseResult parse_pdb_reader(std::istream& in, const PdbParseOptions& options,
                                const std::function<void(PdbAtom&&)>& sink);
// Parses a GRO structure from `in`; `source_name` names the file in messages about a line.
// A coordinate or box value that is not a finite number is a Parse error naming the line
// (`non_finite_number_message`), in both parsers. The GRO parser hands out coordinates and box
// values multiplied by `length_scale` (10 gives ångström), each checked after that conversion.
GroParseResult parse_gro_reader(std::istream& in, bool strict, std::string_view source_name = {},
                                float length_scale = 1.0f);
// The same on a file opened here; failing to open or read it is an Io error.
PdbParseResult parse_pdb_file(const std::filesystem::path& path, const PdbParseOptions& options);
GroParseResult parse_gro_file(const std::filesystem::path& path, bool strict);

// ---- column helpers ----

// The n-th character (0-based, counted in characters), or nothing past the end.
std::optional<char32_t> slice_char(std::string_view line, std::size_t n);
// Nothing when the line is shorter than `start`; else the trimmed text of [start, min(end, size)).
std::optional<std::string_view> slice_trim_opt(std::string_view line, std::size_t start, std::size_t end);
// As slice_trim_opt; a line shorter than `start` is the Parse error "line too short".
std::string_view slice_trim(std::string_view line, std::size_t start, std::size_t end);
// The trimmed text, possibly empty; a line shorter than `start` is "missing {field} field" when
// strict and empty text otherwise.
std::string_view slice_required(std::string_view line, std::size_t start, std::size_t end, std::string_view field,
                                bool strict);
// The trimmed text of the range as a signed 32-bit number; nothing when absent, empty or not one.
std::optional<std::int32_t> slice_int(std::string_view line, std::size_t start, std::size_t end);
// Throws "missing {field} field" for nothing and "invalid {field} '{text}'" for unreadable text.
float parse_float(std::optional<std::string_view> text, std::string_view field);
// Nothing when absent, empty after trimming, or unreadable.
std::optional<float> parse_float_opt(std::optional<std::string_view> text);
// Absent or empty text: "missing {field} field" when strict, else nothing; unreadable text:
// "invalid {field} '{text}'" when strict, else nothing.
std::optional<std::int32_t> parse_int_opt(std::optional<std::string_view> text, std::string_view field, bool strict);
// Bonds of the collected CONECT lines between atoms whose serials are in the map.
// Without `conect_fixed_columns` a line is read in its fixed five-column fields when every field
// there is a serial (so "CONECT 609010260" is 6090 and 10260), else as whitespace-separated words.
// `text_to_index`, when given, maps each atom's serial field as written (trimmed) to its index and
// is looked up first, so that a CONECT field spelt as the atom's own serial field (in any base)
// names that atom.
// `serials_wrapped` says that the atom serials wrap past 99,999 (99999 followed by 0, as MDTraj
// writes them): then a record of digits alone, as many as six-digit serials would take, holds
// MDTraj's unwrapped serials run together, which name no atom by the serials the file writes.
// `orders`, when given, receives the order of each bond as `PdbParseResult::bond_orders` holds it:
// the most times the records of either atom list the other (at most 3), or nothing when every
// bond is listed once.
std::vector<std::pair<std::size_t, std::size_t>> parse_conect(
    const std::vector<std::string>& lines, const std::unordered_map<std::int64_t, std::size_t>& serial_to_index,
    bool conect_fixed_columns, const std::unordered_map<std::string, std::size_t>* text_to_index = nullptr,
    bool serials_wrapped = false, std::vector<std::uint8_t>* orders = nullptr);
// The box of a GRO box line: 3 values (diagonal) or 9 values in GROMACS order.
std::optional<Mat3f> parse_gro_box_line(std::string_view line, bool strict);

}  // namespace quor_core
