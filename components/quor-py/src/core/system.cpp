// PySystem and PySelection: a system loaded from a structure file or built from per-atom columns,
// and selections compiled from it.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/bindings.hpp"
#include "run/py_convert.hpp"
#include "core/py_core.hpp"
#include "vorn_structure/error.hpp"
#include "vorn_structure/projection.hpp"

namespace nb = nanobind;
using quor_core::TrajError;

namespace quor_py {

namespace {

// Atoms a file gives no element (the dummy masses of virtual-site hydrogens, a TIP4P charge
// site, names no rule reads) are said once per read, by their names: element selections do not
// take them, and they weigh what the file gives (nothing, where it gives no mass).
void warn_atoms_without_element(const quor_core::System& sys) {
    // resolve yields no text for an id it cannot find, so value_or turns that into an empty
    // string, which the loop below treats like an atom with no element.
    const auto& t = sys.atoms();
    std::vector<std::string> names;
    std::size_t count = 0;
    bool more = false;
    for (std::size_t i = 0; i < t.element_ids.size(); ++i) {
        const std::string_view element = sys.resolve(t.element_ids[i]).value_or(std::string_view());
        // The element "X" counts as none, just like an empty one, so atoms with either are
        // reported.
        if (!element.empty() && element != "X") continue;
        ++count;
        const std::string name(sys.resolve(t.atom_name_ids[i]).value_or(std::string_view()));
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        // At most 12 distinct names are listed, while count goes on counting atoms. With 500 such
        // atoms of 15 different names, the message says 500 atoms, lists the first 12 names met
        // and ends the list with an ellipsis.
        if (names.size() < 12) {
            names.push_back(name);
        } else {
            more = true;
        }
    }
    if (count == 0) return;
    std::string text = std::to_string(count) + (count == 1 ? " atom takes" : " atoms take") +
                       " no element, from neither the file nor a rule reading the name";
    // This completes the word "name" that the text above ends with: one distinct name gives "the
    // name: MW", two give "the names: MW, LP". It depends on the number of names, not of atoms, so
    // three atoms all called MW still read "3 atoms take ... the name: MW".
    text += names.size() == 1 ? ": " : "s: ";
    for (std::size_t k = 0; k < names.size(); ++k) text += (k ? ", " : "") + names[k];
    if (more) text += ", ...";
    text += " (element selections do not take them; their masses are the file's, 0 where it gives none)";
    // A nonzero result means that Python's warning filters turned the warning into an exception,
    // which is already set. python_error picks it up and carries it to the caller, so under such a
    // filter from_file raises instead of returning a system.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw nb::python_error();
}

}  // namespace

// Throwing the stored exception again lets the catch clause recover its type. An exception that is
// no StructureError is not caught here and leaves unchanged, so callers need not sort errors
// beforehand.
void rethrow_structure_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const vorn_structure::StructureError& e) {
        switch (e.kind()) {
        case vorn_structure::StructureError::Kind::Io:
            // The system's own error code is kept when the reader recorded one; otherwise a
            // generic io_error stands in, so that an Io error still carries a nonzero code.
            throw TrajError(e.cause() ? e.cause() : std::make_error_code(std::errc::io_error), e.message());
        case vorn_structure::StructureError::Kind::Parse:
            throw TrajError::parse(e.message());
        case vorn_structure::StructureError::Kind::Invalid:
            throw TrajError::invalid(e.message());
        }
        // Reached only for a kind that the switch does not list: the StructureError itself goes
        // on, which also keeps the promise never to return.
        throw;
    }
}

namespace {

// The attribute of that name, else the item; absent (None) when both fail or the value is None.
nb::object attr_or_item_opt(nb::handle obj, const char* key) {
    // The attribute is asked first, so objects with column attributes and plain dicts both work as
    // tables. An attribute that exists but is None settles the matter: the item of the same name
    // is not tried.
    if (PyObject* v = PyObject_GetAttrString(obj.ptr(), key)) {
        nb::object value = nb::steal(v);
        return value.is_none() ? nb::object() : value;
    }
    // The failed lookup left a Python error set; it has to be cleared before the next call into
    // the interpreter, and again below before returning to code that sees no failure.
    PyErr_Clear();
    if (PyObject* v = PyObject_GetItem(obj.ptr(), nb::str(key).ptr())) {
        nb::object value = nb::steal(v);
        return value.is_none() ? nb::object() : value;
    }
    PyErr_Clear();
    return {};
}

// As attr_or_item_opt, but required: a missing column is an error and None is kept as a value.
nb::object attr_or_item(nb::handle obj, const char* key) {
    if (PyObject* v = PyObject_GetAttrString(obj.ptr(), key))
        return nb::steal(v);
    PyErr_Clear();
    if (PyObject* v = PyObject_GetItem(obj.ptr(), nb::str(key).ptr()))
        return nb::steal(v);
    PyErr_Clear();
    throw std::runtime_error(std::string("pack result missing '") + key + "'");
}

// The first present column among `keys`; a present key ends the search even when its list is empty.
std::vector<float> radii_column(nb::handle table, std::initializer_list<const char*> keys, const char* what) {
    // The keys stand in order of preference. A column that is None counts as missing and the next
    // key is tried; when none is present the empty result means that no radii were given.
    for (const char* key : keys) {
        nb::object v = attr_or_item_opt(table, key);
        if (v.is_valid())
            return float_sequence(v, what);
    }
    return {};
}

std::vector<std::pair<std::size_t, std::size_t>> extract_bonds(nb::handle obj) {
    // Strings and bytes are sequences to Python too, so they are refused by name before the
    // general sequence test could let them through.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr()))
        throw std::runtime_error("atom_table.bonds must be a sequence of index pairs");
    std::vector<std::vector<std::uint64_t>> rows;
    try {
        nb::object fast = sequence_items(obj, "bonds");
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        // These are borrowed pointers into the list or tuple that fast holds, so fast must outlive
        // the loop.
        PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            rows.push_back(int_sequence<std::uint64_t>(items[i], "bonds"));
    } catch (const nb::python_error&) {
        // Errors from Python and from nanobind's conversions both become the same message, so a
        // caller sees one error for a malformed bond list whichever item caused it.
        throw std::runtime_error("atom_table.bonds must be a sequence of index pairs");
    } catch (const nb::builtin_exception&) {
        throw std::runtime_error("atom_table.bonds must be a sequence of index pairs");
    }
    std::vector<std::pair<std::size_t, std::size_t>> bonds;
    bonds.reserve(rows.size());
    for (const auto& r : rows) {
        if (r.size() != 2)
            throw std::runtime_error("atom_table.bonds entries must contain exactly two atom indices");
        bonds.emplace_back(static_cast<std::size_t>(r[0]), static_cast<std::size_t>(r[1]));
    }
    return bonds;
}

// Copies an (n, 3) or (n, 4) array of either float width into rows of four floats; double values
// are narrowed. The shape checks come first because the loop reads through raw pointers and relies
// on them for its bounds.
template <class T>
std::vector<quor_core::Row4> positions_rows(const T& arr, std::size_t n) {
    if (arr.ndim() != 2)
        throw std::runtime_error("positions0 must have shape (atoms, 3) or (atoms, 4)");
    if (arr.shape(0) != n || (arr.shape(1) != 3 && arr.shape(1) != 4))
        throw std::runtime_error("positions0 must match atom count and have 3 or 4 columns");
    // nanobind gives strides in elements, not bytes, so they can be added to the typed pointer
    // directly. A C-ordered (n, 3) array has s0 = 3 and s1 = 1, a Fortran-ordered one s0 = 1 and
    // s1 = n; both are read correctly, as are sliced views.
    const auto s0 = arr.stride(0), s1 = arr.stride(1);
    const auto* d = arr.data();
    const bool has_w = arr.shape(1) == 4;
    std::vector<quor_core::Row4> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto* row = d + static_cast<std::int64_t>(i) * s0;
        // Without a fourth column the fourth value becomes 1, so (1, 2, 3) is stored as (1, 2, 3,
        // 1).
        rows[i] = {static_cast<float>(row[0]), static_cast<float>(row[s1]), static_cast<float>(row[2 * s1]),
                   has_w ? static_cast<float>(row[3 * s1]) : 1.0f};
    }
    return rows;
}

std::vector<quor_core::Row4> extract_positions0_rows(nb::handle obj, std::size_t n) {
    if (auto a = as_f32_array(obj))
        return positions_rows(*a, n);
    if (auto a = as_f64_array(obj))
        return positions_rows(*a, n);
    throw std::runtime_error("positions0 must be a numpy array with shape (atoms, 3) or (atoms, 4)");
}

// Takes "chain" when present, else "chain_id" as text, else "chain_id" as integers written in
// decimal. An empty result can mean that neither column exists or that the column is empty;
// from_arrays tells the two apart.
std::vector<std::string> chain_column(nb::handle table) {
    if (nb::object chain = attr_or_item_opt(table, "chain"); chain.is_valid())
        return str_sequence(chain, "chain");
    nb::object chain_id = attr_or_item_opt(table, "chain_id");
    if (!chain_id.is_valid())
        return {};
    try {
        return str_sequence(chain_id, "chain_id");
    } catch (const nb::builtin_exception&) {
    } catch (const nb::python_error&) {
    }
    // Unsigned numbers are tried first, signed ones only when that conversion throws. One type has
    // to fit the whole column, and the text is the same whichever succeeds: 7 becomes "7".
    for (int signedness = 0; signedness < 2; ++signedness) {
        try {
            std::vector<std::string> out;
            if (signedness == 0) {
                for (auto v : int_sequence<std::uint32_t>(chain_id, "chain_id"))
                    out.push_back(std::to_string(v));
            } else {
                for (auto v : int_sequence<std::int32_t>(chain_id, "chain_id"))
                    out.push_back(std::to_string(v));
            }
            return out;
        } catch (const nb::builtin_exception&) {
        } catch (const nb::python_error&) {
        }
    }
    throw std::runtime_error("atom_table.chain_id must be strings or integers");
}

// The required name column fixes the atom count n, and every other per-atom column is held to it.
// All columns are converted and their lengths checked before the system is built, so a bad table
// raises without leaving a half-made system.
PySystem from_arrays(nb::handle table, nb::handle positions0) {
    const std::vector<std::string> names = str_sequence(attr_or_item(table, "name"), "name");
    const std::size_t n = names.size();
    // A missing or None column takes the fallback, already n long; a present one is used as
    // converted, so an empty list for a table with atoms fails the length check below instead of
    // being filled in.
    auto column_or = [&](const char* key, auto convert, auto fallback) {
        nb::object v = attr_or_item_opt(table, key);
        return v.is_valid() ? convert(v, key) : fallback;
    };
    std::vector<std::string> resnames =
        column_or("resname", str_sequence, std::vector<std::string>(n));
    std::vector<std::int32_t> resids =
        column_or("resid", int_sequence<std::int32_t>, std::vector<std::int32_t>(n, 0));
    std::vector<float> masses = column_or("mass", float_sequence, std::vector<float>(n, 1.0f));
    std::vector<float> gb = radii_column(table, {"gb_radius", "gb_radii", "radius", "radii"}, "gb_radius");
    std::vector<float> parse = radii_column(table, {"parse_radius", "parse_radii"}, "parse_radius");
    std::vector<float> vdw = radii_column(table, {"vdw_radius", "vdw_radii"}, "vdw_radius");
    std::vector<std::string> elements = column_or("element", str_sequence, std::vector<std::string>(n));
    std::vector<std::string> chains = chain_column(table);
    // Blank chains are filled in only when both columns are missing. A chain column that is
    // present but empty stays empty and is refused below unless there are no atoms.
    if (!attr_or_item_opt(table, "chain").is_valid() && !attr_or_item_opt(table, "chain_id").is_valid())
        chains.assign(n, std::string());
    std::vector<std::int32_t> molecule_ids;
    if (nb::object v = attr_or_item_opt(table, "molecule_id"); v.is_valid())
        molecule_ids = int_sequence<std::int32_t>(v, "molecule_id");
    else if (nb::object w = attr_or_item_opt(table, "mol_id"); w.is_valid())
        molecule_ids = int_sequence<std::int32_t>(w, "mol_id");
    std::vector<std::pair<std::size_t, std::size_t>> bonds;
    if (nb::object v = attr_or_item_opt(table, "bonds"); v.is_valid())
        bonds = extract_bonds(v);

    if (resnames.size() != n || resids.size() != n || masses.size() != n || elements.size() != n ||
        chains.size() != n)
        throw std::runtime_error("atom_table fields must all have the same length");
    // Molecule ids and the three radius columns are optional as a whole: empty means not given and
    // passes for any n, but a partly filled column is refused.
    if (!molecule_ids.empty() && molecule_ids.size() != n)
        throw std::runtime_error("atom_table.molecule_id must match atom count");
    if (!gb.empty() && gb.size() != n)
        throw std::runtime_error("atom_table.gb_radius must match atom count");
    if (!parse.empty() && parse.size() != n)
        throw std::runtime_error("atom_table.parse_radius must match atom count");
    if (!vdw.empty() && vdw.size() != n)
        throw std::runtime_error("atom_table.vdw_radius must match atom count");

    quor_core::StringInterner interner;
    quor_core::AtomTable atoms;
    for (const auto& s : names)
        atoms.atom_name_ids.push_back(interner.intern_upper(s));
    for (const auto& s : resnames)
        atoms.residue_name_ids.push_back(interner.intern_upper(s));
    // Chain labels go through intern, while names, residue names and elements go through
    // intern_upper; keep that difference when changing these loops.
    for (const auto& s : chains)
        atoms.chain_ids.push_back(interner.intern(s));
    for (const auto& s : elements)
        atoms.element_ids.push_back(interner.intern_upper(s));
    atoms.residue_numbers = std::move(resids);
    atoms.masses = std::move(masses);

    // Stays without a value when no positions are given, which is distinct from a present array of
    // zero rows.
    std::optional<std::vector<quor_core::Row4>> rows;
    if (positions0.is_valid() && !positions0.is_none())
        rows = extract_positions0_rows(positions0, n);

    // The ids in atoms refer to strings held by this interner, so the two must be handed over
    // together.
    PySystem out{quor_core::System::with_atoms(std::move(atoms), std::move(interner), std::move(rows))};
    out.inner.set_topology_metadata(std::move(bonds), std::move(molecule_ids));
    out.inner.set_gb_radii(std::move(gb));
    out.inner.set_parse_radii(std::move(parse));
    out.inner.set_vdw_radii(std::move(vdw));
    out.inner.validate_positions0();
    return out;
}

// Builds new lists on each call, so edits to the result do not reach the system. The dict uses
// keys that from_arrays reads, and empty radius or molecule lists are accepted there as not given.
nb::dict atom_table(const quor_core::System& sys) {
    const auto& t = sys.atoms();
    auto texts = [&](const std::vector<std::uint32_t>& ids) {
        nb::list out;
        for (auto id : ids) {
            const auto s = sys.resolve(id).value_or(std::string_view());
            // A string view need not end in a null character, so its length is passed along.
            out.append(nb::str(s.data(), s.size()));
        }
        return out;
    };
    auto floats = [](const std::vector<float>& v) {
        nb::list out;
        for (float x : v)
            out.append(nb::float_(static_cast<double>(x)));
        return out;
    };
    nb::dict d;
    d["name"] = texts(t.atom_name_ids);
    d["resname"] = texts(t.residue_name_ids);
    nb::list resid;
    for (auto r : t.residue_numbers)
        resid.append(nb::int_(r));
    d["resid"] = resid;
    d["chain"] = texts(t.chain_ids);
    nb::list chain_id;
    // These are the interner's ids, not labels from the file. from_arrays prefers "chain", so a
    // table passed back keeps its text labels and these numbers are ignored.
    for (auto c : t.chain_ids)
        chain_id.append(nb::int_(c));
    d["chain_id"] = chain_id;
    d["element"] = texts(t.element_ids);
    d["mass"] = floats(t.masses);
    // The alias keys share one list object: a change made through "radius" also shows under
    // "gb_radius". The same holds for the other radius aliases and for "mol_id".
    nb::list gb = floats(sys.gb_radius());
    d["gb_radius"] = gb;
    d["gb_radii"] = gb;
    d["radius"] = gb;
    d["radii"] = gb;
    nb::list parse = floats(sys.parse_radius());
    d["parse_radius"] = parse;
    d["parse_radii"] = parse;
    nb::list vdw = floats(sys.vdw_radius());
    d["vdw_radius"] = vdw;
    d["vdw_radii"] = vdw;
    nb::list mol;
    for (auto m : sys.molecule_id())
        mol.append(nb::int_(m));
    d["molecule_id"] = mol;
    d["mol_id"] = mol;
    nb::list bonds;
    for (const auto& [a, b] : sys.bonds())
        bonds.append(nb::make_tuple(a, b));
    d["bonds"] = bonds;
    return d;
}

// Returns None without positions, else a fresh (n, 3) copy that drops the fourth value of each
// row. Writing to the array leaves the system unchanged.
nb::object positions0_array(const quor_core::System& sys) {
    const auto& rows = sys.positions0();
    if (!rows)
        return nb::none();
    const std::size_t n = rows->size();
    auto* buf = new float[n * 3];
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            buf[i * 3 + k] = (*rows)[i][k];
    // The capsule ties the buffer to the array: NumPy holds the capsule, and the buffer is freed
    // when the last array using it goes away. Its delete[] has to match the new[] and element type
    // above.
    nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<float*>(p); });
    return nb::cast(nb::ndarray<nb::numpy, float, nb::ndim<2>>(buf, {n, 3}, owner));
}

}  // namespace

void register_system(nb::module_& m) {
    nb::class_<PySystem> system(m, "PySystem");
    refuse_constructor(system);
    system.def_static(
        "from_file",
        [](const std::string& path, std::optional<std::string> format) {
            // Only a StructureError is translated. A warning that Python's filters turned into an
            // exception passes through as that Python exception, and the system just read is then
            // dropped.
            try {
                const std::string file = file_path(path, "path");
                vorn_structure::SystemRead read = vorn_structure::read_system_auto(file, format);
                warn_cells_read_as_none(file, read.cells_read_as_none);
                // The path is kept as the caller gave it, while reading and the cell warning use
                // the result of file_path.
                PySystem out{std::move(read.system), path};
                warn_atoms_without_element(out.inner);
                return out;
            } catch (const vorn_structure::StructureError&) {
                rethrow_structure_error(std::current_exception());
            }
        },
        nb::arg("path"), nb::arg("format") = nb::none());
    system.def_static(
        "from_arrays", [](nb::handle table, nb::handle positions0) { return from_arrays(table, positions0); },
        nb::arg("atom_table"), nb::arg("positions0") = nb::none());
    system.def(
        "select", [](PySystem& self, const std::string& expr) { return PySelection{self.inner.select(expr)}; },
        nb::arg("expr"));
    system.def(
        "select_indices",
        [](PySystem&, nb::handle indices) {
            // The list is passed on in the order given, repeats included; no expression is
            // compiled, and a fixed marker text takes its place.
            auto list = std::make_shared<std::vector<std::uint32_t>>(int_sequence<std::uint32_t>(indices, "indices"));
            return PySelection{quor_core::Selection{"__indices__", std::move(list)}};
        },
        nb::arg("indices"));
    system.def("n_atoms", [](const PySystem& self) { return self.inner.n_atoms(); });
    system.def("atom_table", [](const PySystem& self) { return atom_table(self.inner); });
    system.def("positions0", [](const PySystem& self) { return positions0_array(self.inner); });
    // These texts are written by hand, so they must be changed together with the nb::arg names and
    // defaults above. The static methods carry no $self.
    set_text_signature(system, "from_file", "from_file(path, format=None)");
    set_text_signature(system, "from_arrays", "from_arrays(atom_table, positions0=None)");
    set_text_signature(system, "select", "select($self, expr)");
    set_text_signature(system, "select_indices", "select_indices($self, indices)");
    set_text_signature(system, "n_atoms", "n_atoms($self)");
    set_text_signature(system, "atom_table", "atom_table($self)");
    set_text_signature(system, "positions0", "positions0($self)");

    nb::class_<PySelection> selection(m, "PySelection");
    refuse_constructor(selection);
    selection.def_prop_ro("indices", [](PySelection& self) {
        if (!self.indices_array.is_valid()) {
            const std::span<const std::uint32_t> view = self.selection.view();
            // An empty selection still gets one element of storage, while the array's shape below
            // stays 0.
            auto* buf = new std::int64_t[view.empty() ? 1 : view.size()];
            // Copying widens each 32-bit index to 64 bits, which holds every unsigned 32-bit value
            // without change.
            std::copy(view.begin(), view.end(), buf);
            nb::capsule owner(buf, [](void* p) noexcept { delete[] static_cast<std::int64_t*>(p); });
            // The const element type makes the array read-only for Python. That matters because
            // later reads return this same object, so a write by one holder would otherwise show
            // up for the others.
            self.indices_array = nb::cast(nb::ndarray<nb::numpy, const std::int64_t, nb::ndim<1>>(buf, {view.size()}, owner));
        }
        return self.indices_array;
    });
}

}  // namespace quor_py
