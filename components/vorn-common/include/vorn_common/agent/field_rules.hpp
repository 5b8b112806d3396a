#pragma once
// The rules a request value obeys because of what the tool does with it: a name joined to the
// folder the tool works in must stay in that folder, a path must reach the file it spells, a
// value written into a program's input or a name written into a structure file must stay the one
// value it was, and any other text has a size bound. Each contract lists every text field of its
// request with its rule (`RuledField`), one kind a field (a name that is both a file's and the
// topology's takes two), beside the request's schema; its validation runs the list over the
// request before anything is written, and the code that uses a field relies on the rule having
// held.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_common::agent {

enum class FieldRule {
    // A file name inside the folder the tool writes in: one component, not "." or "..", not
    // beginning with "-" (a program would take it for an option), no control character.
    FileName,
    // A name of which only the last component is kept, as the file's name inside the folder the
    // tool writes in: that component must be a `FileName`, and the whole holds no control
    // character.
    LastComponentName,
    // A path relative to the folder the tool works in that stays inside it: no leading "/", no
    // ".." component, no component beginning with "-", no control character.
    InnerPath,
    // A path the caller chooses, anywhere: no NUL (the file would be the one named by the text
    // before it) and no line break (it would split the lines of a log, a manifest or an input
    // that names it). This rule and the three above also bound the length: no component longer
    // than a file name may be (NAME_MAX bytes) and no path longer than PATH_MAX - 1 bytes.
    // The line breaks are those of every reader: also NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
    Path,
    // An output path the tool resolves against the folder it writes in: a `Path`, which when
    // relative stays inside that folder (no ".." component); an absolute one stands as it is.
    ResolvedPath,
    // A value written into a program's input: no control character, ASCII or C1, and no line
    // break of any reader (a line break adds a line), no quote (it would close the quote the value sits in), none of "%;#[]{}" (an ORCA block,
    // a comment, a GROMACS section or a Multiwfn/ORCA brace block would begin).
    InputText,
    // An `InputText` that is also one field of its line (a GROMACS molecule or stage name): no
    // white space of any kind (ASCII or Unicode).
    InputToken,
    // A name written into the fixed columns of a structure file and into a topology (an atom, a
    // bead, a residue, a chain or an element name): ASCII letters, digits and "+-_" only, spaces
    // only before or after the name (the columns' readers trim them), at most `RuledField::width`
    // bytes. Some readers count a column in bytes and others in characters, so a letter outside
    // ASCII would move the columns after it for one of them; a topology token keeps no other mark.
    StructureName,
    // A value on a line inside a block of a program's input (an ORCA block entry): no control
    // character, no "%" (another block would begin), no word "end" (the block would close), and
    // not beginning with "!" (a simple-input line), "*" (a geometry) or "$new_job" (another job).
    // `InputLines` is a block body of several lines, read as ORCA reads it: the lines may break
    // ("\n", or "\r\n"), and a keyword alone on its line ("Constraints", "Scan") or a basis given
    // by element ("NewGTO H") opens a nested block that an "end" on a line of its own closes;
    // every nested block is closed, no "end" closes the body's own block, no "end" stands inside
    // a line, and no line begins as an entry may not, nor holds "%" or another control character.
    InputLine,
    InputLines,
    // Text the tool only reads or records (a mode, an identifier, a selection, a SMILES string):
    // at most kTextBytes bytes.
    Text,
};

// The longest value of each kind: a value written into a program's input or a structure file,
// and any other text.
inline constexpr std::size_t kInputBytes = 1024;
inline constexpr std::size_t kTextBytes = 1 << 20;

// The rule's name as the contracts' field lists show it: "file_name", "last_component_name",
// "inner_path", "path", "resolved_path", "input_text", "input_token", "structure_name", "input_line", "input_lines",
// "text".
const char* field_rule_name(FieldRule rule);

// One field of a contract and its rule. `pointer` is an RFC 6901 pointer into the request where
// "*" stands for every element of an array and every value of an object, as in
// "/protocol/stages/*/name". With `keys`, the rule holds for the member names of the objects the
// pointer reaches rather than their values. `width` is a `StructureName`'s width in bytes.
struct RuledField {
    std::string_view pointer;
    FieldRule rule;
    std::size_t width = 0;
    bool keys = false;
};

// Why `value` breaks `rule`, or nothing. The message does not name the field; it shows the value
// with ASCII control characters and bytes that are not UTF-8 written as "\xNN" and C1 controls and
// Unicode line breaks as "\uNNNN", so that it is never cut where the value holds a NUL and stays
// one line. A value too long for its kind or its columns is told by its length and not shown.
std::optional<std::string> field_rule_problem(FieldRule rule, std::string_view value, std::size_t width = 0);

// `value` as messages show it: quoted, control characters and bytes that are not UTF-8 as "\xNN".
std::string shown_value(std::string_view value);

// A field that breaks its rule: the pointer of the value itself (array indices and object keys
// filled in; for a rule on member names, the object's) and the message, which names the field by
// that pointer.
struct RuledFieldProblem {
    std::string pointer;
    std::string message;
};

// Every value of `request` that a field of `fields` reaches and that breaks the field's rule, in
// the order of the list. Values that are not strings are left to the contract's other checks.
std::vector<RuledFieldProblem> ruled_field_problems(const nlohmann::json& request, std::span<const RuledField> fields);

// The same for the request document `text` as it is given, before any record is read from it (a
// record's reader may refuse a value and show it whole); none when `text` is not JSON, which its
// reading tells. Where `text` is a document the request names, which stands for its member at the
// pointer `under` ("/plan" for a plan file), the fields below that member are checked, named as
// they would be in the request.
std::vector<RuledFieldProblem> ruled_field_problems_in_text(std::string_view text, std::span<const RuledField> fields,
                                                            std::string_view under = {});

// A pointer as the dotted field path messages use ("/protocol/stages/0/name" is
// "protocol.stages[0].name"), control characters written as "\xNN".
std::string dotted_field(std::string_view pointer);

// The fields as a JSON list of {"pointer", "rule"} objects (with "width" and "keys" where set), as
// the test hooks show them.
nlohmann::json ruled_fields_json(std::span<const RuledField> fields);

}  // namespace vorn_common::agent
