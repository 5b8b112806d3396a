// The packer's module functions: packing from a packmol-style input file or a JSON configuration
// into the packed-system dictionary, the configuration as JSON, and writing a packed system.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/bindings.hpp"
#include "run/py_arrays.hpp"
#include "run/py_convert.hpp"
#include "tools/py_json.hpp"
#include "vorn_common/files.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_pack/config.hpp"
#include "vorn_pack/error.hpp"
#include "vorn_pack/inp.hpp"
#include "vorn_pack/pack.hpp"
#include "vorn_structure/dispatch.hpp"
#include "vorn_structure/error.hpp"
#include "quor_core/ascii_text.hpp"

namespace nb = nanobind;
namespace fs = std::filesystem;

namespace quor_py {
namespace pack {

namespace {

using vorn_structure::AtomRecord;
using vorn_structure::PackOutput;

// A packmol-style input or a JSON document becomes a `PackConfig`, which is either run by
// `pack_to_py` into a dictionary of per-atom columns or handed back as JSON without packing.
// `pack_write_output` goes the opposite way: it reads the same column names from a dictionary or
// an object with attributes, rebuilds a `PackOutput` and writes it through a staged scratch file.
// The columns are parallel, so index i means the same atom in each of them. Failures raised
// through `runtime` reach Python as RuntimeError.
[[noreturn]] void runtime(const std::string& message) { throw std::runtime_error(message); }

// A regular file within the document budget: never a device or a FIFO.
std::string read_inp_text(const std::string& path) {
    try {
        return vorn_common::read_input_file(path);
    } catch (const vorn_common::FileError& e) {
        runtime(std::string("pack inp read error: ") + e.what());
    }
}

// Only `ConfigJsonError` gains the prefix here; other exceptions pass through unchanged. Both JSON
// entry points use this helper, so a bad document reads the same from either.
vorn_pack::PackConfig config_from_json(std::string_view json) {
    try {
        return vorn_pack::pack_config_from_json(json);
    } catch (const vorn_pack::ConfigJsonError& e) {
        runtime(std::string("pack config parse error: ") + e.what());
    }
}

nb::dict pack_to_py(const vorn_pack::PackConfig& config) {
    // A packing that ran out of loops is no answer here: the caller is told how far it got.
    vorn_pack::PackSummary summary;
    // The run returns an output even when it did not succeed, so `summary.solved` must be checked
    // before the atoms are used.
    const PackOutput out = vorn_pack::run_with_stream(config, vorn_pack::StreamEmitter{}, &summary);
    if (!summary.solved) throw vorn_pack::PackError::placement(summary.describe());
    const std::size_t n = out.atoms.size();
    // Coordinates are gathered flat in row order, three floats per atom, to match the {n, 3} shape
    // given below: atom 2 fills positions 6, 7 and 8.
    std::vector<float> coords;
    coords.reserve(3 * n);
    nb::list name, element, resname, resid, chain, segid, charge, mol_id, kind;
    for (const AtomRecord& a : out.atoms) {
        coords.insert(coords.end(), a.position.begin(), a.position.end());
        name.append(nb::str(a.name.c_str()));
        element.append(nb::str(a.element.c_str()));
        resname.append(nb::str(a.resname.c_str()));
        resid.append(a.resid);
        // The chain is held as one Unicode code point and becomes a str here; `first_char` does
        // the reverse when a system is written.
        chain.append(nb::str(vorn_structure::utf8_char(a.chain).c_str()));
        segid.append(nb::str(a.segid.c_str()));
        // Widening to double keeps the float's exact value, so a charge stored as 0.1f shows in
        // Python as 0.10000000149011612.
        charge.append(static_cast<double>(a.charge));
        mol_id.append(a.mol_id);
        kind.append(nb::str(a.record_kind == vorn_structure::RecordKind::Hetatm ? "HETATM" : "ATOM"));
    }
    nb::list box;
    for (float v : out.box_lengths) box.append(static_cast<double>(v));
    nb::list bonds;
    for (const auto& [i, j] : out.bonds) bonds.append(nb::make_tuple(i, j));
    nb::list ter;
    for (std::uint64_t t : out.ter_after) ter.append(t);
    nb::dict d;
    // The vector is moved into the array, which is why the shape uses `n` taken beforehand and not
    // the vector's size.
    d["coords"] = shaped_array(std::move(coords), {n, 3}, "failed to build coords array");
    d["box"] = box;
    d["name"] = name;
    d["element"] = element;
    d["resname"] = resname;
    d["resid"] = resid;
    d["chain"] = chain;
    d["segid"] = segid;
    d["charge"] = charge;
    d["mol_id"] = mol_id;
    d["bonds"] = bonds;
    d["record_kind"] = kind;
    d["ter_after"] = ter;
    return d;
}

}  // namespace

// The path goes through `file_path` before the file is opened, so whatever that call refuses is
// refused without reading anything. Its return value is not used.
nb::dict pack_from_inp(const std::string& path) {
    file_path(path, "path");
    return pack_to_py(vorn_pack::parse_packmol_inp(read_inp_text(path)));
}

nb::dict pack_from_json(std::string_view json) { return pack_to_py(config_from_json(json)); }

// Parses the input file but runs no packing, so it says nothing about whether the system can be
// packed.
nb::object pack_config_from_inp(const std::string& path) {
    file_path(path, "path");
    const vorn_pack::PackConfig config = vorn_pack::parse_packmol_inp(read_inp_text(path));
    return json_string_to_py(vorn_pack::pack_config_to_json(config));
}

// Unlike `pack_config_from_inp`, this applies `normalized()` before writing the configuration out,
// so the text returned can differ from the text given.
nb::object pack_config_normalize_json(std::string_view json) {
    const vorn_pack::PackConfig config = config_from_json(json).normalized();
    return json_string_to_py(vorn_pack::pack_config_to_json(config));
}

namespace {

// A name of a packed-system record: its attribute, else its item. Absent (or None, for optional
// names) gives nothing.
std::optional<nb::object> attr_or_item(nb::handle obj, const char* key, bool required) {
    std::optional<nb::object> found;
    // The attribute is tried first even on a dict. That works because none of the column names is
    // a dict method; a column called "items" would find the method instead of the entry.
    if (PyObject* v = PyObject_GetAttrString(obj.ptr(), key)) {
        found = nb::steal(v);
    } else {
        // The failed lookup leaves an AttributeError pending, and it must be cleared before the
        // interpreter is called again for the item.
        PyErr_Clear();
        if (PyObject* item = PyObject_GetItem(obj.ptr(), nb::str(key).ptr())) {
            found = nb::steal(item);
        } else {
            PyErr_Clear();
        }
    }
    if (!found) {
        // Because a missing required name throws here, callers may dereference the result of a
        // `required` lookup without testing it.
        if (required) runtime(std::string("pack result missing '") + key + "'");
        return std::nullopt;
    }
    // None counts as absent for optional names only. Under a required name it is returned as
    // found, and the column's reader has to deal with it.
    if (!required && found->is_none()) return std::nullopt;
    return found;
}

// Python treats str and bytes as sequences, so the readers that test for a sequence rule them out
// separately with this.
bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()); }

// Two routes: a two-dimensional array that `as_f32_array` accepts is read straight from its
// memory, and everything else is read as a sequence of rows. The result owns its values. An empty
// sequence gives no rows and is not an error here.
std::vector<std::array<float, 3>> read_coords(nb::handle obj) {
    std::vector<std::array<float, 3>> rows;
    if (auto a = as_f32_array(obj); a && a->ndim() == 2) {
        if (a->shape(1) != 3) runtime("coords must be (N, 3) array");
        const auto* base = static_cast<const char*>(static_cast<const void*>(a->data()));
        for (std::size_t i = 0; i < a->shape(0); ++i) {
            std::array<float, 3> row{};
            for (std::size_t k = 0; k < 3; ++k) {
                // Strides count elements, not bytes, hence the later factor `sizeof(float)`. In a
                // row-ordered (N, 3) array the strides are 3 and 1, so row 2, column 1 is element
                // 7, at byte 28. Going through strides also reads column-ordered and sliced arrays
                // correctly, and the signed type allows the negative strides of reversed views.
                const auto offset = static_cast<std::ptrdiff_t>(i) * a->stride(0) + static_cast<std::ptrdiff_t>(k) * a->stride(1);
                row[k] = *reinterpret_cast<const float*>(base + offset * static_cast<std::ptrdiff_t>(sizeof(float)));
            }
            rows.push_back(row);
        }
        return rows;
    }
    if (is_text(obj) || !PySequence_Check(obj.ptr())) runtime("coords must be a numpy array or list of 3-float rows");
    // `fast` is the list or tuple itself, or a new list made from another sequence. The rows taken
    // from it below are borrowed references, so it must stay alive through the loop.
    const nb::object fast = nb::steal(PySequence_Fast(obj.ptr(), "coords"));
    if (!fast.is_valid()) {
        PyErr_Clear();
        runtime("coords must be a numpy array or list of 3-float rows");
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle row = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        if (is_text(row) || !PySequence_Check(row.ptr())) runtime("coords must be a numpy array or list of 3-float rows");
        std::vector<float> values;
        try {
            // The conversion can fail with either of nanobind's exception types; both are turned
            // into the one message about the expected shape.
            values = float_sequence(row, "coords");
        } catch (const nb::python_error&) {
            runtime("coords must be a numpy array or list of 3-float rows");
        } catch (const nb::builtin_exception&) {
            runtime("coords must be a numpy array or list of 3-float rows");
        }
        if (values.size() != 3) runtime("coords rows must have 3 values");
        rows.push_back({values[0], values[1], values[2]});
    }
    return rows;
}

// Unreadable input and badly sized entries are treated differently. Something that is not a
// sequence, or an entry that does not convert to integers, gives an empty list and discards the
// bonds already read. An entry that converts but is not a pair, such as (0, 1, 2), raises.
std::vector<vorn_structure::BondPair> read_bonds(nb::handle obj) {
    std::vector<vorn_structure::BondPair> bonds;
    if (is_text(obj) || !PySequence_Check(obj.ptr())) return {};
    const nb::object fast = nb::steal(PySequence_Fast(obj.ptr(), "bonds"));
    if (!fast.is_valid()) {
        PyErr_Clear();
        return {};
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle entry = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        std::vector<std::uint64_t> pair;
        try {
            pair = int_sequence<std::uint64_t>(entry, "bonds");
        } catch (const nb::builtin_exception&) {
            PyErr_Clear();
            return {};
        } catch (const nb::python_error&) {
            return {};
        }
        if (pair.size() != 2) runtime("bond entries must have 2 indices");
        bonds.emplace_back(pair[0], pair[1]);
    }
    return bonds;
}

// A missing or None box becomes three zeros, while one that is present must convert to exactly
// three floats.
vorn_structure::Vec3 read_box(const std::optional<nb::object>& obj) {
    if (!obj) return {0.0f, 0.0f, 0.0f};
    std::vector<float> v;
    try {
        // This throws a plain `std::runtime_error`, which neither handler below matches, so it
        // leaves the function directly.
        if (is_text(*obj)) runtime("box must be a 3-length sequence");
        v = float_sequence(*obj, "box");
    } catch (const nb::builtin_exception&) {
        runtime("box must be a 3-length sequence");
    } catch (const nb::python_error&) {
        runtime("box must be a 3-length sequence");
    }
    if (v.size() != 3) runtime("box must be a 3-length sequence");
    return {v[0], v[1], v[2]};
}

// The three-letter prefix is enough, so both "HETATM" and "HET" count; any text without it, the
// empty one included, is written as an ordinary atom.
bool hetatm_kind(const std::string& text) { return quor_core::istarts_with_ascii(text, "HET"); }

// Reduces a chain name to the single code point an atom record holds: "AB" becomes 'A', and an
// empty name also becomes 'A'.
char32_t first_char(const std::string& text) {
    if (text.empty()) return U'A';
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80 || text.size() < 2) return b0;
    // Decode the first UTF-8 character.
    int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte, and each following byte adds six more. For
    // "é", bytes C3 A9, `len` is 2 and the mask 0x1F, leaving 3; then (3 << 6) | 0x29 gives 0xE9.
    // The loop also stops at the end of the text, so a cut-off sequence is not read past its end.
    char32_t c = b0 & (0x7F >> len);
    for (int i = 1; i < len && i < static_cast<int>(text.size()); ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return c;
}

}  // namespace

// Works in three stages: every column is copied into C++ and checked, the atoms are rebuilt, and
// only then is a file staged. A malformed record therefore fails before the target is touched.
nb::dict pack_write_output(nb::handle result, const std::string& format, const std::string& path, float scale,
                           bool add_box_sides, float box_sides_fix, bool write_conect, bool hexadecimal_indices) {
    file_path(path, "path");
    const auto rows = read_coords(*attr_or_item(result, "coords", true));
    // The number of coordinate rows is the reference length that every other per-atom column is
    // compared with.
    const std::size_t n = rows.size();
    const auto names = str_sequence(*attr_or_item(result, "name", true), "name");
    const auto elements = str_sequence(*attr_or_item(result, "element", true), "element");
    const auto resnames = str_sequence(*attr_or_item(result, "resname", true), "resname");
    const auto resids = int_sequence<std::int32_t>(*attr_or_item(result, "resid", true), "resid");
    const auto chains = str_sequence(*attr_or_item(result, "chain", true), "chain");
    if (names.size() != n || elements.size() != n || resnames.size() != n || resids.size() != n || chains.size() != n) {
        runtime("pack result arrays must have matching length");
    }
    std::vector<std::string> segids;
    if (auto v = attr_or_item(result, "segid", false)) segids = str_sequence(*v, "segid");
    // An empty segid list is treated as absent, and so is an empty record_kind list. Charges and
    // molecule ids are held in optionals instead, so for them an empty list beside existing atoms
    // is a length mismatch.
    if (!segids.empty() && segids.size() != n) runtime("segid length mismatch");
    std::optional<std::vector<float>> charges;
    if (auto v = attr_or_item(result, "charge", false)) {
        charges = float_sequence(*v, "charge");
        if (charges->size() != n) runtime("charge length mismatch");
    }
    std::optional<std::vector<std::int32_t>> mol_ids;
    if (auto v = attr_or_item(result, "mol_id", false)) {
        mol_ids = int_sequence<std::int32_t>(*v, "mol_id");
        if (mol_ids->size() != n) runtime("mol_id length mismatch");
    }
    std::vector<std::string> kinds;
    if (auto v = attr_or_item(result, "record_kind", false)) kinds = str_sequence(*v, "record_kind");
    if (!kinds.empty() && kinds.size() != n) runtime("record_kind length mismatch");

    PackOutput out;
    out.atoms.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        AtomRecord& a = out.atoms[i];
        a.name = names[i];
        a.element = elements[i];
        a.resname = resnames[i];
        a.resid = resids[i];
        a.position = rows[i];
        a.chain = first_char(chains[i]);
        if (!segids.empty()) a.segid = segids[i];
        a.charge = charges ? (*charges)[i] : 0.0f;
        // Without a mol_id column every atom belongs to molecule 1, just as a missing charge
        // column means charge 0.
        a.mol_id = mol_ids ? (*mol_ids)[i] : 1;
        a.record_kind = !kinds.empty() && hetatm_kind(kinds[i]) ? vorn_structure::RecordKind::Hetatm
                                                                : vorn_structure::RecordKind::Atom;
    }
    if (auto v = attr_or_item(result, "bonds", false)) out.bonds = read_bonds(*v);
    if (auto v = attr_or_item(result, "ter_after", false)) out.ter_after = int_sequence<std::uint64_t>(*v, "ter_after");
    out.box_lengths = read_box(attr_or_item(result, "box", false));

    // Held to the rule of every output: refused before anything is written where it is no regular
    // file (a FIFO, a device, a folder), written through a link, and put in place only when whole.
    // Without `format` the file's name names its format, exactly ("x.pdb " ends in "pdb ", which
    // is no format); with it, the name does not say a format it does not spell.
    if (auto problem = vorn_structure::output_name_format_problem(path, vorn_structure::output_formats(),
                                                                  quor_core::trim_ascii(format).empty()))
        runtime("path: " + *problem);
    // Two separate sets are needed: when the writer falls back to mmCIF, `staged` is left
    // uncommitted and only `fallback` is put in place.
    vorn_common::StagedOutputs staged, fallback;
    vorn_structure::OutputWriteResult written;
    // Declared outside the try so that the handler for `StructureError` can see it; while it is
    // empty, nothing has been staged and there is nothing to remove.
    std::string scratch;
    try {
        // The format follows the name asked for, not the scratch file's.
        const std::string resolved = vorn_structure::OutputSpec{path, format, scale}.resolved_format();
        scratch = staged.stage(path).string();
        written = vorn_structure::write_output(out, {scratch, resolved, scale}, add_box_sides, write_conect, hexadecimal_indices,
                                               box_sides_fix);
        // The writer reports the path it really used, so a path other than the scratch file's is
        // the sign that it fell back to mmCIF.
        if (written.path == scratch) {
            written.path = path;
            staged.commit();
        } else {
            // The PDB columns could not hold the system and mmCIF was written beside the scratch
            // file: it is put in place under the mmCIF name beside the target.
            const std::string mmcif = written.path;
            written.path = vorn_structure::fallback_mmcif_path(path);
            std::error_code ec;
            try {
                // The mmCIF is moved onto a second staged file, not straight to its final name, so
                // it too appears there only at the commit.
                fs::rename(mmcif, fallback.stage(written.path), ec);
            } catch (const vorn_common::FileError&) {
                // If staging itself fails, the mmCIF would be left behind, so it is deleted before
                // the error goes on to the outer `FileError` handler, which turns it into
                // RuntimeError.
                fs::remove(mmcif, ec);
                throw;
            }
            if (ec) {
                fs::remove(mmcif, ec);
                runtime(vorn_common::shown_path(written.path) + ": " + ec.message());
            }
            fallback.commit();
        }
    } catch (const vorn_common::FileError& e) {
        runtime(e.what());
    } catch (const vorn_structure::StructureError&) {
        // A write that fails part-way may have left the mmCIF beside the scratch file.
        std::error_code ec;
        // The error code is deliberately ignored: a failed or needless removal must not replace
        // the `StructureError` that is rethrown next.
        if (!scratch.empty()) fs::remove(vorn_structure::fallback_mmcif_path(scratch), ec);
        throw;
    }
    nb::dict d;
    // After a fallback this is the mmCIF path and not the one requested, so callers should open
    // the path returned here.
    d["path"] = written.path;
    d["format"] = written.format;
    d["fallback_applied"] = written.fallback_applied;
    return d;
}

}  // namespace pack
}  // namespace quor_py
