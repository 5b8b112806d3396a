// The protein-structure and surface plan classes: surface area, helix bundles and local helix
// orientation, salt bridges, receptor-ligand interactions, backbone dihedrals, secondary structure,
// Kabsch-Sander energies, helix geometry and residue distance matrices. One declaration per class;
// the shared pattern is plan_class.hpp.
#include "plans/protein/structure_classes.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/doc_words.hpp"
#include "run/plan_class.hpp"
#include "run/py_arrays.hpp"
#include "quor_engine/plans/protein/bundle.hpp"
#include "quor_engine/plans/protein/docking.hpp"
#include "quor_engine/plans/protein/dssp.hpp"
#include "quor_engine/plans/protein/helix.hpp"
#include "quor_engine/plans/protein/helix_orientation.hpp"
#include "quor_engine/plans/protein/kabsch_sander.hpp"
#include "quor_engine/plans/protein/rama.hpp"
#include "quor_engine/plans/protein/salt_bridge.hpp"
#include "quor_engine/plans/solvent/surf.hpp"
#include "quor_engine/plans/solvent/voxel.hpp"
#include "quor_engine/plans/stats/mdmat.hpp"
#include "quor_core/memory_room.hpp"

namespace nb = nanobind;
namespace ex = quor_engine::executor;
namespace pl = quor_engine::plans;

namespace quor_py::correlation {
namespace {

using namespace plan_class;

// Passing the size with the pointer keeps a label whole even if it contains a NUL character, where
// a plain C string would end early. The bytes are read as UTF-8, and the list keeps the order of
// the input.
nb::list str_list(const std::vector<std::string>& texts) {
    nb::list out;
    for (const auto& t : texts)
        out.append(nb::str(t.c_str(), t.size()));
    return out;
}

// An optional residue number: an int that fits 32 signed bits, or None.
struct OptResidue {
    static std::string py_type() { return "int | None"; }
    std::optional<std::int32_t> v;
    // None leaves v empty, which the plan receives as an absent bound rather than as some special
    // number. The name is handed on to the argument reader along with the value.
    OptResidue(nb::handle h, const char* name) {
        if (h.is_none())
            return;
        const std::int64_t x = signed_arg(h, name);
        // The value is read at 64 bits first and compared before it is narrowed, since the cast
        // alone would silently turn 2147483648 into -2147483648.
        if (x < INT32_MIN || x > INT32_MAX) {
            // The Python error has to be set before nb::python_error is thrown, because that
            // exception picks up the pending error when it is constructed.
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            throw nb::python_error();
        }
        v = static_cast<std::int32_t>(x);
    }
};

// A list of radii taken in single precision, or None.
struct OptRadii {
    static std::string py_type() { return "collections.abc.Sequence[float] | None"; }
    std::optional<std::vector<float>> v;
    OptRadii(nb::handle h, const char* name) {
        // None and an empty list stay different: None leaves v unset, while an empty list sets it
        // to a list of no radii.
        if (h.is_none())
            return;
        const std::vector<double> values = real_list_arg(h, name);
        // Building the float vector from the range of doubles narrows each radius to single
        // precision, so 1.7 is held as the nearest float.
        v.emplace(values.begin(), values.end());
    }
};

// ---- surface area ---------------------------------------------------------------------------------

// Trimmed and lower-cased: "gb", "parse" or "vdw".
pl::RadiiMode parse_surface_radii_mode(const std::string& text) {
    // Python's own strip does the trimming, so Unicode white space goes as well as blanks and
    // tabs. The explicit length hands the whole text over.
    nb::object trimmed = nb::str(text.c_str(), text.size()).attr("strip")();
    std::string mode = nb::cast<std::string>(trimmed);
    // Only the letters A to Z are folded, which does not depend on the process locale. " PARSE "
    // therefore becomes "parse" and is accepted, while any non-ASCII character stays as it was and
    // ends in the error below.
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (mode == "gb")
        return pl::RadiiMode::Gb;
    if (mode == "parse")
        return pl::RadiiMode::Parse;
    if (mode == "vdw")
        return pl::RadiiMode::Vdw;
    throw std::runtime_error("radii_mode must be 'gb', 'parse', or 'vdw'");
}

// Unlike the radii mode, the name is matched exactly: "SASA" or " sasa" is an error. The flag lets
// two plan classes share the parser, one taking \"lcpo\" and one refusing it, and it also picks
// the error message so that the text lists only what that class accepts.
pl::SurfAlgorithm parse_surface_algorithm(const std::string& text, bool lcpo_allowed) {
    if (text == "bbox")
        return pl::SurfAlgorithm::Bbox;
    if (text == "sasa")
        return pl::SurfAlgorithm::Sasa;
    if (lcpo_allowed && text == "lcpo")
        return pl::SurfAlgorithm::Lcpo;
    throw std::runtime_error(lcpo_allowed ? "algorithm must be 'bbox', 'lcpo', or 'sasa'"
                                          : "algorithm must be 'bbox' or 'sasa'");
}

// A surface needs at least one point on each atom's sphere.
template <class N>
void check_sphere_points(N n) {
    // The callers run this before they cast the count to an unsigned size, where a negative value
    // would turn into a huge one.
    if (n < 1) throw nb::value_error(("n_sphere_points must be at least 1, got " + std::to_string(n)).c_str());
}

// Every setting but the sphere points, which each class applies its own way.
pl::SurfOptions surface_options(pl::SurfAlgorithm algorithm, double probe_radius, double offset, double nbrcut,
                                OptRadii& radii, const std::string& radii_mode, OptSel& solute, bool atom_area,
                                bool volume, bool residue_area) {
    // As Biopython's Shrake-Rupley: a probe of no size, a negative one or NaN is no probe.
    if (!(std::isfinite(probe_radius) && probe_radius > 0.0))
        throw nb::value_error(("probe_radius must be a positive number, got " + std::to_string(probe_radius)).c_str());
    // From here the settings go straight into the options. radii and solute come in by reference
    // and are moved out of, so the caller must not read them again after this call.
    pl::SurfOptions o;
    o.algorithm = algorithm;
    // The lengths are kept in single precision: the probe radius is tested as a double above, then
    // narrowed here together with the offset and the neighbour cut.
    o.probe_radius = static_cast<float>(probe_radius);
    o.offset = static_cast<float>(offset);
    o.nbrcut = static_cast<float>(nbrcut);
    // An unset list stays unset after the move, so the plan can tell "no radii given" from a list.
    // The number of radii is not compared with the selection here, as the atoms are not known at
    // this point.
    o.radii = std::move(radii.v);
    // Unknown mode names throw here, so a bad radii_mode is reported when the plan object is made
    // and not when it runs.
    o.radii_mode = parse_surface_radii_mode(radii_mode);
    o.solute_selection = std::move(solute.v);
    o.atom_area = atom_area;
    o.volume = volume;
    o.residue_area = residue_area;
    return o;
}

// (totals, atom areas or None, volumes or None, residue areas or None, residue ids or None, frames, atoms)
nb::tuple surface_to_py(ex::SurfaceOutput&& s) {
    // Each array is moved out of the output, so s may be read afterwards only for its counts and
    // flags and for members not yet moved.
    nb::object total = flat_array(std::move(s.total_area));
    nb::object atoms = nb::none(), volume = nb::none(), residues = nb::none(), ids = nb::none();
    // The flag alone is enough: a run with no frames has empty data, yet a caller who asked for
    // atom areas still gets an array with zero rows rather than None. Data that is present is
    // returned even without the flag. The volume and residue fields follow the same rule.
    if (s.with_atom_area || !s.atom_area.empty())
        atoms = matrix_to_py(std::move(s.atom_area), s.n_frames, s.n_atoms);
    if (s.with_volume || !s.volume.empty())
        volume = flat_array(std::move(s.volume));
    if (s.with_residue_area || !s.residue_area.empty())
        residues = matrix_to_py(std::move(s.residue_area), s.n_frames, s.n_residues);
    // The residue ids go with the residue areas: the same flag brings both out, so a caller can
    // match column i of the area matrix to entry i of the ids.
    if (s.with_residue_area || !s.residue_ids.empty())
        ids = flat_array(std::move(s.residue_ids));
    // The tuple always has seven places, with None for what was not requested, so positions do not
    // shift with the options.
    return nb::make_tuple(total, atoms, volume, residues, ids, s.n_frames, s.n_atoms);
}

// One converter serves both surface plan classes. It looks at what the engine returned instead of
// at the options: a plain series becomes a one-dimensional array, and a surface record becomes the
// seven-part tuple.
struct SurfaceOut {
    static std::string py_result() { return "numpy.ndarray[dtype=float32] | tuple[typing.Any, ...]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // get_if returns null when the variant holds another type, which leads to the second
        // return. The values are moved out of o, which is not used again on this path.
        if (auto* series = std::get_if<ex::Series>(&o))
            return flat_array(std::move(series->values));
        return surface_to_py(expect_output<ex::SurfaceOutput>(std::move(o)));
    }
};

// ---- result conversions ---------------------------------------------------------------------------

template <class Output, nb::dict (*Convert)(Output&&)>
struct RecordOut {
    // Convert is a template argument, so the adapter carries no state, and pairing an Output with
    // a converter for another record type fails to compile. The bundle, helix, voxel-grid and
    // distance-matrix classes all use it.
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H&, ex::PlanOutput&& o) const {
        // The plan itself is ignored here, since everything these dictionaries hold comes from the
        // output record. Results that also need labels or layouts from the plan have their own
        // structs below.
        return Convert(expect_output<Output>(std::move(o)));
    }
};

// Turns the pair's class code into the text put in the result dictionary. A code outside the three
// named ones gives "unknown" instead of an error, so the list keeps one entry per pair.
const char* salt_bridge_class_text(std::uint8_t code) {
    switch (code) {
        case pl::kBothPositive: return "plus_plus";
        case pl::kBothNegative: return "min_min";
        case pl::kOpposite: return "plus_min";
        default: return "unknown";
    }
}

// The result is put together from two sources. The distances and times come from the run's output;
// the groups, pairs, nearest distances and contact counts are read from the plan object, so this
// must run while the plan still holds the state of the same run.
struct SaltBridgeOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        auto t = expect_output<ex::TimeSeries>(std::move(o));
        const pl::SaltBridgePlan& plan = self.plan;
        const auto& groups = plan.groups();
        const auto& pairs = plan.pairs();
        const pl::SaltBridgeOptions& opt = plan.options();
        std::vector<std::string> group_labels, pair_labels;
        std::vector<double> charges;
        std::vector<std::uint32_t> index;
        std::vector<float> min_distance;
        std::vector<std::uint64_t> contacts;
        nb::list classes;
        // Labels and charges are filled in one pass, so entry i of both lists describes group i,
        // which is the number that the pair index refers to.
        for (const auto& g : groups) {
            group_labels.push_back(g.label);
            charges.push_back(g.charge);
        }
        // All per-pair lists grow together, one entry per pair, so position k means the same pair
        // in each. The index takes two numbers per pair: pairs (0, 2) and (1, 2) are stored as 0,
        // 2, 1, 2 and then shaped as two rows of two.
        for (const auto& p : pairs) {
            index.push_back(p.group_i);
            index.push_back(p.group_j);
            pair_labels.push_back(p.label);
            classes.append(salt_bridge_class_text(p.pair_class));
            min_distance.push_back(p.min_distance);
            contacts.push_back(p.contact_count);
        }
        // The frame count is copied out before the matrix is handed over, as it is needed again
        // for the contact fractions.
        const std::size_t frames = t.rows, n_pairs = pairs.size();
        nb::object distance = shaped_array(std::move(t.data), {t.rows, t.cols}, "invalid saltbr distance shape");
        nb::object pair_index = shaped_array(std::move(index), {n_pairs, 2}, "invalid saltbr pair index shape");
        nb::dict d;
        d["time"] = flat_array(std::move(t.time));
        d["distance"] = distance;
        d["group_labels"] = str_list(group_labels);
        d["group_charge"] = flat_array(std::move(charges));
        d["pair_group_index"] = pair_index;
        d["pair_labels"] = str_list(pair_labels);
        d["pair_class"] = classes;
        d["min_distance"] = flat_array(std::move(min_distance));
        // These keys appear only when the option was set, so Python code has to test for the key
        // and not for None. The contact keys below behave the same way.
        if (opt.truncate)
            d["truncate"] = *opt.truncate;
        if (opt.contact_cutoff) {
            d["contact_cutoff"] = *opt.contact_cutoff;
            // The fractions are worked out before the counts are moved into their array two
            // statements later; swapping the two would read an emptied vector. With no frames the
            // fractions stay 0, which avoids dividing by zero. A count of 25 in 100 frames gives
            // 0.25.
            std::vector<float> fraction(contacts.size(), 0.0f);
            if (frames > 0)
                for (std::size_t i = 0; i < contacts.size(); ++i)
                    fraction[i] = static_cast<float>(contacts[i]) / static_cast<float>(frames);
            d["contact_count"] = flat_array(std::move(contacts));
            d["contact_fraction"] = flat_array(std::move(fraction));
        }
        return d;
    }
};

// ---- secondary structure --------------------------------------------------------------------------

// The reported class codes in numeric order: engine value, letter, three-state letter, fraction key.
struct DsspClass {
    // The number the engine uses for this class, which differs from the row's position in the
    // table below; that position is the code given to Python.
    std::uint8_t engine;
    const char* letter;
    // The letter used with simplified=True, where several rows share one: H for the three helix
    // rows, E for the two strand rows and C for the remaining three.
    const char* simple;
    // The key of this class in the dictionary of average fractions.
    const char* key;
};
// A row's position is the code users see, and the orders differ: engine value 1 is reported as 4
// and engine value 3 as 1. Moving a row changes the reported codes, the letters and the order of
// the dictionary keys together, so the table is the one place to edit. The engine values must stay
// distinct and cover 0 to 7, or the reverse table in dssp_code would have gaps.
constexpr std::array<DsspClass, 8> kDsspClasses{{{0, "0", "C", "none_avg"},
                                                 {3, "b", "E", "extended_avg"},
                                                 {2, "B", "E", "bridge_avg"},
                                                 {4, "G", "H", "3-10_avg"},
                                                 {1, "H", "H", "alpha_avg"},
                                                 {5, "I", "H", "pi_avg"},
                                                 {6, "T", "C", "turn_avg"},
                                                 {7, "S", "C", "bend_avg"}}};

// The reported code of an engine class value: rounded half away from zero, saturated, clamped to 0-7.
std::uint8_t dssp_code(float value) {
    // NaN skips the block below and keeps 0, the "none" class, because rounding and comparing it
    // would give no usable index.
    long long engine = 0;
    if (!std::isnan(value)) {
        // The clamp comes before the cast, since converting a double that does not fit the integer
        // type is undefined. So 2.5 rounds to 3, -4 becomes 0, and 9 or infinity becomes 7. The
        // result always indexes the eight-entry table.
        const double r = std::round(static_cast<double>(value));
        engine = r <= 0.0 ? 0 : (r >= 7.0 ? 7 : static_cast<long long>(r));
    }
    // Inverts kDsspClasses at compile time: each row stores its position under its engine value,
    // so entry 1 holds 4 and entry 3 holds 1. Deriving it from the table keeps the two directions
    // from drifting apart.
    static constexpr std::array<std::uint8_t, 8> kByEngine = [] {
        std::array<std::uint8_t, 8> codes{};
        for (std::uint8_t code = 0; code < kDsspClasses.size(); ++code) codes[kDsspClasses[code].engine] = code;
        return codes;
    }();
    return kByEngine[static_cast<std::size_t>(engine)];
}

using DsspRunArgs = RunOptions<Arg<"simplified", Flag, "False">>;

// Turns the frames x residues matrix of engine values into codes, letters and per-residue
// averages. The codes are made once and the other two are taken from them, so all three agree;
// simplified changes only the letters, never the codes or the averages.
struct DsspOut {
    static std::string py_result() {
        return "tuple[list[str], numpy.ndarray[dtype=uint8], list[str], int, int, "
               "dict[str, numpy.ndarray[dtype=float32]]]";
    }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o, DsspRunArgs& args) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        // Everything after this walks the data by its length but labels it by rows and columns, so
        // a mismatch has to stop here, before the list and arrays are made.
        if (m.data.size() != m.rows * m.cols)
            throw std::runtime_error("dssp output shape mismatch");
        const pl::DsspPlan& plan = self.plan;
        nb::list labels = str_list(plan.labels());
        std::vector<std::uint8_t> codes;
        // The room is taken up front, so the push_back in the fill loop does not need to allocate
        // while the letter list is still partly empty.
        codes.reserve(m.data.size());
        // One string object per class, shared by every entry of the list.
        std::array<nb::object, kDsspClasses.size()> texts;
        // Row k gives the text for code k, so the fill loop can index this array directly with the
        // reported code.
        for (std::size_t k = 0; k < texts.size(); ++k)
            texts[k] = nb::str(args.get<"simplified">().v ? kDsspClasses[k].simple : kDsspClasses[k].letter);
        // The list is made at its full length and filled in place (each entry a new reference).
        nb::list letters = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(m.data.size())));
        // PyList_New returns null with a Python error already set when it fails, and the exception
        // carries that error on.
        if (!letters.is_valid()) throw nb::python_error();
        // The list starts with null entries, and the loop has to set every one before the list
        // reaches other Python code. The letters are flat and in the same order as the matrix
        // data: with 3 residues, the letter of frame 1, residue 2 is entry 1 * 3 + 2 = 5.
        for (std::size_t k = 0; k < m.data.size(); ++k) {
            const std::uint8_t code = dssp_code(m.data[k]);
            codes.push_back(code);
            // PyList_SET_ITEM takes over the reference it is given and does no checks of its own.
            // The added reference is therefore the list's, and the texts array keeps its own until
            // the function returns.
            PyList_SET_ITEM(letters.ptr(), static_cast<Py_ssize_t>(k), texts[code].inc_ref().ptr());
        }
        // Worked out from the reported codes, not the engine values, so block k of the result
        // belongs to row k of kDsspClasses. It must come before codes is moved into its array
        // below.
        std::vector<float> fractions = pl::dssp_output_average_fractions(codes, m.rows, m.cols);
        nb::dict averages;
        for (std::size_t k = 0; k < kDsspClasses.size(); ++k) {
            // The fractions lie class after class, one value per residue: with 3 residues, class 2
            // occupies entries 6 to 8. If the result is too short to hold a class, its row stays
            // at zero, so each of the eight keys is present with one value per residue.
            std::vector<float> row(m.cols, 0.0f);
            if (fractions.size() >= (k + 1) * m.cols)
                std::copy_n(fractions.begin() + static_cast<std::ptrdiff_t>(k * m.cols), m.cols, row.begin());
            averages[kDsspClasses[k].key] = flat_array(std::move(row));
        }
        // Taking over codes is left until last, because both the letters and the averages needed
        // them.
        nb::object code_array = shaped_array(std::move(codes), {m.rows, m.cols}, "invalid dssp matrix shape");
        return nb::make_tuple(labels, code_array, letters, m.rows, m.cols, averages);
    }
};

using KabschSanderRunArgs = RunOptions<Arg<"dense", Flag, "False">>;

// The frames x residues² matrix of the pairs, NaN elsewhere; refused (MemoryError) when it would
// not fit the memory this process may use.
nb::object dense_energies(const pl::KabschSanderLayout& layout, const std::vector<float>& energy, std::size_t cols) {
    // Both products are checked for overflow, since a wrapped size would look small and pass the
    // memory test. If the first multiplication overflows the second is skipped and bytes stays 0,
    // which is why the message has separate wording for that case.
    std::size_t count = 0, bytes = 0;
    const bool overflow = __builtin_mul_overflow(layout.frames, cols, &count) ||
                          __builtin_mul_overflow(count, sizeof(float), &bytes);
    const quor_core::MemoryRoom room = quor_core::memory_room();
    // A room of 0 bytes turns the comparison off, leaving only the overflow test. As an example of
    // the size, 100 frames of 1,000 residues need 100 * 1,000,000 * 4 = 400,000,000 bytes, however
    // few pairs are bonded.
    if (overflow || (room.bytes > 0 && bytes > room.bytes)) {
        const std::string need = overflow ? std::string("more than 2^64 bytes") : std::to_string(bytes) + " bytes";
        const std::string text = "kabsch_sander dense energies of " + std::to_string(layout.frames) + " frames x " +
                                 std::to_string(layout.residues) + "^2 residue pairs need " + need +
                                 ", more than " + room.what + " (" + std::to_string(room.bytes) +
                                 " bytes); read the bond pairs instead (dense=False)";
        // Set by hand so that Python sees a MemoryError whose text gives the sizes and the way
        // round it. The exception thrown next picks up this pending error.
        PyErr_SetString(PyExc_MemoryError, text.c_str());
        throw nb::python_error();
    }
    // NaN marks a pair that is not listed; zero would read as an energy. Only the listed pairs are
    // overwritten below.
    std::vector<float> out(count, std::numeric_limits<float>::quiet_NaN());
    const std::size_t n = layout.residues;
    // Rows offsets[f] to offsets[f + 1] - 1 belong to frame f. The target is frame, then acceptor,
    // then donor: with 4 residues (16 columns), frame 1, acceptor 2 and donor 0 land at 16 + 2 * 4
    // + 0 = 24. The caller has already checked that acceptor and donor are below the residue
    // count.
    for (std::size_t f = 0; f < layout.frames; ++f)
        for (std::uint64_t k = layout.offsets[f]; k < layout.offsets[f + 1]; ++k)
            out[f * cols + std::size_t{layout.acceptor[k]} * n + layout.donor[k]] = energy[k];
    return to_array(std::move(out), {layout.frames, cols});
}

// The output matrix holds only energies; which residues each one joins, and in which frame, is in
// the plan's layout. The converter checks that the two fit together before it builds the
// dictionary.
struct KabschSanderOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o, KabschSanderRunArgs& args) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        const pl::KabschSanderPlan& plan = self.plan;
        const pl::KabschSanderLayout& layout = plan.layout();
        // Each listed pair has exactly one energy, so the data length is the pair count that the
        // layout's arrays are compared with.
        const std::size_t pairs = m.data.size(), n = layout.residues;
        std::size_t cols = 0;
        // The order of these tests matters: the offsets must have frames + 1 entries before front
        // and back are read, as an empty vector has neither. The last test also computes cols, the
        // square of the residue count, and fails if it overflows.
        const bool consistent = m.cols == 1 && m.rows == pairs && layout.offsets.size() == layout.frames + 1 &&
                                layout.offsets.front() == 0 && layout.offsets.back() == pairs &&
                                layout.acceptor.size() == pairs && layout.donor.size() == pairs &&
                                !__builtin_mul_overflow(n, n, &cols);
        if (!consistent)
            throw std::runtime_error("kabsch_sander output shape mismatch");
        // The dense fill uses these indices as positions in its matrix, so they are checked for
        // each pair first. The check is made without dense as well, since the same numbers are
        // returned as indices into the labels.
        for (std::size_t k = 0; k < pairs; ++k)
            if (layout.acceptor[k] >= n || layout.donor[k] >= n)
                throw std::runtime_error("kabsch_sander output shape mismatch");
        const bool with_dense = args.get<"dense">().v;
        // This has to come before the energies are moved into the dictionary below. It is also
        // where an oversized request is refused, before any of the result is built.
        nb::object dense = with_dense ? dense_energies(layout, m.data, cols) : nb::none();
        nb::dict d;
        d["labels"] = str_list(plan.model().labels);
        // The layout is a constant reference into the plan, so offsets, acceptors and donors are
        // copied. The arrays given to Python then own their data and do not depend on the plan
        // staying alive or unchanged.
        d["offsets"] = flat_array(std::vector<std::uint64_t>(layout.offsets));
        d["acceptor"] = flat_array(std::vector<std::uint32_t>(layout.acceptor));
        d["donor"] = flat_array(std::vector<std::uint32_t>(layout.donor));
        d["energy"] = flat_array(std::move(m.data));
        d["rows"] = layout.frames;
        // Given with or without the dense matrix, so a caller can lay out the sparse rows in the
        // same shape.
        d["cols"] = cols;
        // The key exists only with dense=True and is absent otherwise, not None.
        if (with_dense)
            d["energies"] = dense;
        return d;
    }
};

// The engine gives one matrix with phi and psi together, and the split turns it into two matrices
// of equal shape. The labels come from the plan.
struct RamaOut {
    static std::string py_result() { return "dict[str, typing.Any]"; }
    template <class H>
    nb::object operator()(H& self, ex::PlanOutput&& o) const {
        auto m = expect_output<ex::Matrix>(std::move(o));
        const pl::RamaPlan& plan = self.plan;
        nb::list labels = str_list(plan.labels());
        RamaSplit split = split_rama_phi_psi(m.data, m.rows, m.cols);
        // split.pairs is the column count after the split, used for both arrays, so phi and psi at
        // the same position belong to the same residue.
        nb::object phi = shaped_array(std::move(split.phi), {m.rows, split.pairs}, "invalid rama phi shape");
        nb::object psi = shaped_array(std::move(split.psi), {m.rows, split.pairs}, "invalid rama psi shape");
        nb::dict d;
        d["labels"] = labels;
        d["phi"] = phi;
        d["psi"] = psi;
        return d;
    }
};

}  // namespace

// ---- the classes ----------------------------------------------------------------------------------

void register_surface_classes(nb::module_& m) {
    // The parameter list of the lambda below is the Python interface: each Arg gives the
    // argument's name, the type that reads it and, if it is optional, its default as source text.
    // Changing a name or default there changes what Python callers see, and the option notes have
    // to be kept in step by hand.
    define_plan<"PySurfPlan", with_frames>(
        m,
        {.what = "Solvent-accessible surface area per frame (LCPO by default, Å²); with atom_area, volume or "
                 "residue options a tuple (total, per-atom, volume, per-residue, residue ids, frames, atoms). "
                 "LCPO types atoms by their bond counts: bonds the file lists (CONECT records, a topology) "
                 "count for the atoms they name, and every other atom takes its bonds from covalent distances "
                 "(in the system's reference coordinates, or in the first frame analysed for a system made by "
                 "`from_arrays` without them), so a PDB listing only its ligand or disulfides gives the area "
                 "it gives without them; a water (a residue of one oxygen and two hydrogens, with any "
                 "massless sites) takes such bonds within itself only, so a water however close to the "
                 "protein leaves its typing as it is alone. Only the selected atoms occlude unless `solute_selection` names the "
                 "atoms that do (it must hold the selection), by both algorithms: the area of one residue "
                 "within its protein needs the protein as `solute_selection` (alanine dipeptide's residue 2 "
                 "reads 229.7 Å² alone, 129.4 Å² within the molecule, as MDTraj's shrake_rupley gives it), "
                 "while in a solvated system selecting the protein alone keeps the water from burying it, "
                 "which LCPO, fitted for a molecule in vacuum, needs; with the water as solute its fitted pair "
                 "terms can take a buried selection's sum below zero, and the area then reads 0 (cpptraj's "
                 "`surf`, which gives the same LCPO area as this plan for atoms typed alike with `solutemask` "
                 "the same atoms, reports the negative sum). LCPO types atoms by element, name and bond count, "
                 "not by force-field atom type as cpptraj does on an AMBER topology, where the lysine NZ and "
                 "the N-terminal N (type N3) and carboxylate oxygens (type O2) take other parameters: against "
                 "cpptraj on the prmtop the totals read 27 % higher on MDAnalysisTests' solvated tz2 peptide "
                 "(protein alone, 1,265 against 992 Å² in frame 1) and 8 % higher on its ache.prmtop peptide, "
                 "while on topologies whose types are the atom names they agree within 2 % (tz2 as PDB, 1,265 "
                 "against 1,241 Å²) and 0.2 % (adenylate kinase, PSF); the protein's carbons agree exactly, "
                 "and with those N3- and O2-typed atoms renamed to names beginning N3 and O2 (which this "
                 "typing keys on) tz2 reads 1,025 against cpptraj's 992 Å². LCPO's fitted pair terms stand off "
                 "the exact surface by an amount that depends on the protein: against Shrake-Rupley with the "
                 "same probe (`algorithm` \"sasa\", itself within 1.5 % of MDTraj's shrake_rupley frame by "
                 "frame with MDTraj's radii and 960 points, up to 1.2 % on MDTraj's 501-frame "
                 "alanine-dipeptide run, because the two place their points differently) it reads 8.9 % high "
                 "on MDAnalysisTests' adenylate kinase in vacuum (PDB, 12,725 against 11,688 Å²), 12-13 % high "
                 "on the solvated adenylate kinase (GRO and XTC, the protein as solute), within 1.5 % on the "
                 "villin headpiece and 4.5 % low on cobrotoxin; the excess sits in exposed hydroxyl and "
                 "carboxylate oxygens, the side-chain end nitrogens of lysine and arginine, amide nitrogens "
                 "and methyl carbons, so take \"sasa\" where the area must match a numerical surface.",
         .options = {{"algorithm", "\"lcpo\", \"sasa\" (Shrake-Rupley) or \"bbox\" (the bounding box)"},
                     {"probe_radius", "probe radius"},
                     {"n_sphere_points", "points per sphere (Shrake-Rupley)"},
                     {"radii", "\"sasa\" only: one radius per selected atom, or per `solute_selection` atom "
                               "when that is given"},
                     {"offset", "added to every radius"},
                     {"nbrcut", "LCPO neighbour cut"},
                     {"solute_selection", words::kOccludingSolute},
                     {"radii_mode", "\"gb\" (default), \"parse\" or \"vdw\": the table of atom radii (its names are read in any case)"},
                     {"atom_area", "per-atom areas (\"sasa\" only, as volume and residue_area)"},
                     {"volume", "enclosed volume (\"sasa\" only)"}},
         .returns = words::kSurfaceAreasForm,
         .analysis = "surf"},
        [](Arg<"selection", Sel> selection, Arg<"algorithm", Text, "\"lcpo\""> algorithm,
           Arg<"probe_radius", Real, "1.4"> probe_radius, Arg<"n_sphere_points", Count, "64"> n_sphere_points,
           Arg<"radii", OptRadii, "None"> radii, Arg<"offset", Real, "0.0"> offset, Arg<"nbrcut", Real, "2.5"> nbrcut,
           Arg<"solute_selection", OptSel, "None"> solute, Arg<"radii_mode", Text, "\"gb\""> radii_mode,
           Arg<"atom_area", Flag, "False"> atom_area, Arg<"volume", Flag, "False"> volume,
           Arg<"residue_area", Flag, "False"> residue_area) {
            // The true flag allows "lcpo", which is this class's default; the other surface class
            // passes false.
            const pl::SurfAlgorithm a = parse_surface_algorithm(algorithm.v, true);
            // Checked ahead of the cast to an unsigned size in the return statement, and whatever
            // the algorithm, so a count of 0 is refused even for "lcpo".
            check_sphere_points(n_sphere_points.v);
            // radii and solute are passed as whole argument objects because the helper moves their
            // contents out, while the others are handed over by value or constant reference.
            pl::SurfOptions o = surface_options(a, probe_radius.v, offset.v, nbrcut.v, radii, radii_mode.v, solute,
                                                atom_area.v, volume.v, residue_area.v);
            // The sphere points go through the plan's own setter, not through the options, so the
            // plan decides how to apply them.
            return pl::SurfPlan(std::move(selection.v), std::move(o))
                .with_n_sphere_points(static_cast<std::size_t>(n_sphere_points.v));
        },
        SurfaceOut{});
    // Differs from the class above in its default algorithm, in refusing "lcpo" and in having no
    // nbrcut argument. The positions differ too: solute_selection comes last here, so positional
    // calls cannot be carried over from one class to the other.
    define_plan<"PyMolSurfPlan", with_frames>(
        m,
        {.what = "Surface area per frame (Å²). The default algorithm \"sasa\" gives the solvent-accessible "
                 "surface (Shrake-Rupley points on spheres of radius r + `probe_radius`: 4π(r + 1.4)² for a "
                 "lone atom), not the Connolly molecular surface; \"bbox\" the bounding box. \"lcpo\" is "
                 "refused here: LCPO is `PySurfPlan`'s.",
         .options = {{"algorithm", "\"sasa\" or \"bbox\""},
                     {"probe_radius", "probe radius"},
                     {"n_sphere_points", "points per sphere"},
                     {"radii", "one radius per selected atom, or per `solute_selection` atom when that is given"},
                     {"offset", "added to every radius"},
                     {"radii_mode", "\"gb\" (default), \"parse\" or \"vdw\": the table of atom radii (its names are read in any case)"},
                     {"atom_area", "per-atom areas"},
                     {"volume", "enclosed volume"},
                     {"solute_selection", words::kOccludingSolute}},
         .returns = words::kSurfaceAreasForm,
         .analysis = "molsurf"},
        [](Arg<"selection", Sel> selection, Arg<"algorithm", Text, "\"sasa\""> algorithm,
           Arg<"probe_radius", Real, "1.4"> probe_radius, Arg<"n_sphere_points", Count, "64"> n_sphere_points,
           Arg<"radii", OptRadii, "None"> radii, Arg<"offset", Real, "0.0"> offset,
           Arg<"radii_mode", Text, "\"gb\""> radii_mode, Arg<"atom_area", Flag, "False"> atom_area,
           Arg<"volume", Flag, "False"> volume, Arg<"residue_area", Flag, "False"> residue_area,
           Arg<"solute_selection", OptSel, "None"> solute) {
            // With false, "lcpo" throws the message that names only "bbox" and "sasa".
            const pl::SurfAlgorithm a = parse_surface_algorithm(algorithm.v, false);
            // A count below 1 is an error, while counts from 1 to 7 are accepted and raised to 8
            // below. So 0 throws, 5 becomes 8 and 64 stays 64.
            check_sphere_points(n_sphere_points.v);
            // The fixed 2.5 fills the neighbour cut that this class does not expose. It equals the
            // default of the class above and is described there as an LCPO setting, an algorithm
            // that cannot be chosen here.
            pl::SurfOptions o = surface_options(a, probe_radius.v, offset.v, 2.5, radii, radii_mode.v, solute,
                                                atom_area.v, volume.v, residue_area.v);
            // The surface plan's own floor for the sphere points.
            o.n_sphere_points = std::max<std::size_t>(static_cast<std::size_t>(n_sphere_points.v), 8);
            // The options are moved in complete, sphere points included, unlike the other class,
            // which sets the points on the finished plan.
            return pl::MolSurfPlan(std::move(selection.v), std::move(o));
        },
        SurfaceOut{});
}

void register_bundle_class(nb::module_& m) {
    // The form given as returns is one JSON text cut into raw string pieces that the compiler
    // joins, often in the middle of an entry, so an edit has to keep the joined text valid. A
    // "when" entry lists conditions with the form each one gives, and null stands for the
    // remaining case: the kink arrays are none without a kink_selection.
    define_plan<"PyBundlePlan", with_frames>(
        m,
        {.what = "Helix-bundle axes per frame, as a dictionary: per frame and axis the \"top\", \"bottom\", "
                 "\"mid\" points and unit \"direction\" (frames x axes x 3, Å times `length_scale`), "
                 "\"length\" and \"distance\" (Å times `length_scale`), the \"tilt\", \"radial_tilt\" and "
                 "\"lateral_tilt\" (degrees), and with `kink_selection` the kink points and angles (else None).",
         .options = {{"top_selection", "top ends of the helices"},
                     {"bottom_selection", "bottom ends"},
                     {"n_axes", "number of helices"},
                     {"kink_selection", "kink atoms"},
                     {"use_z_reference", "measure against z"}},
         .returns = R"~(["dict", {"labels": ["list[str]", "n_axes"], "time": ["float32", "(frames,)"], "top": )~"
                    R"~(["float32", "(frames, n_axes, 3)"], "bottom": ["float32", "(frames, n_axes, 3)"], )~"
                    R"~("mid": ["float32", "(frames, n_axes, 3)"], "direction": ["float32", "(frames, n_axes, )~"
                    R"~(3)"], "length": ["float32", "(frames, n_axes)"], "tilt": ["float32", "(frames, )~"
                    R"~(n_axes)"], "radial_tilt": ["float32", "(frames, n_axes)"], "lateral_tilt": )~"
                    R"~(["float32", "(frames, n_axes)"], "reference_axis": ["float32", "(frames, 3)"], )~"
                    R"~("distance": ["float32", "(frames, n_axes)"], "z_shift": ["float32", "(frames, n_axes)"], )~"
                    R"~("kink": ["when", [["kink_selection is not None", ["float32", "(frames, n_axes, 3)"]], )~"
                    R"~([null, ["none", null]]]], "kink_angle": ["when", [["kink_selection is not None", )~"
                    R"~(["float32", "(frames, n_axes)"]], [null, ["none", null]]]], "kink_radial": ["when", )~"
                    R"~([["kink_selection is not None", ["float32", "(frames, n_axes)"]], [null, ["none", null]]]], )~"
                    R"~("kink_lateral": ["when", [["kink_selection is not None", ["float32", "(frames, n_axes)"]], )~"
                    R"~([null, ["none", null]]]], "frames": ["int", "frames"], "axes": ["int", null]}])~"},
        [](Arg<"top_selection", Sel> top, Arg<"bottom_selection", Sel> bottom, Arg<"n_axes", Count> n_axes,
           Arg<"kink_selection", OptSel, "None"> kink, Arg<"use_z_reference", Flag, "False"> use_z_reference,
           Arg<"mass_weighted", Flag, "True"> mass_weighted, Arg<"length_scale", OptReal, "None"> length_scale) {
            // The two selections are neighbours of the same type, so swapping top and bottom would
            // compile without a complaint. length_scale is passed on as an optional, leaving the
            // case of None to the plan.
            pl::BundlePlan plan(std::move(top.v), std::move(bottom.v), static_cast<std::size_t>(n_axes.v),
                                use_z_reference.v, mass_weighted.v, length_scale.v);
            // The kink atoms are added only if given; without this call the plan has no kink
            // selection, and the kink entries of the result are None.
            if (kink.v)
                plan.with_kink_selection(std::move(*kink.v));
            return plan;
        },
        RecordOut<ex::BundleOutput, bundle_to_py>{});
}

void register_helix_orientation_class(nb::module_& m) {
    // The side-chain selection is optional and added after construction, as with the kink atoms of
    // the bundle plan. The shapes in the returned form count the residues of ca_selection, not
    // those of the side-chain selection.
    define_plan<"PyHelixOrientationPlan", with_frames>(
        m,
        {.what = "Helix orientation per frame and residue, as a dictionary: local \"axis\", \"center\", "
                 "\"residue_vector\" and \"normal\" (frames x residues x 3), \"rise\" and \"radius\" (Å times "
                 "`length_scale`), \"twist\", \"bending\" and the \"tilt\" and \"rotation\" (degrees) of each "
                 "residue's frame since the first frame of the run (so 0 in the first frame) or, with "
                 "`incremental`, since the previous frame.",
         .options = {{"ca_selection", "C-alpha atoms"},
                     {"sidechain_selection", "side-chain reference"},
                     {"incremental", "incremental fit"}},
         .returns = R"~(["dict", {"labels": ["list[str]", "residues(ca_selection)"], "time": ["float32", )~"
                    R"~("(frames,)"], "axis": ["float32", "(frames, residues(ca_selection), 3)"], "center": )~"
                    R"~(["float32", "(frames, residues(ca_selection), 3)"], "residue_vector": ["float32", )~"
                    R"~("(frames, residues(ca_selection), 3)"], "normal": ["float32", "(frames, )~"
                    R"~(residues(ca_selection), 3)"], "rise": ["float32", "(frames, )~"
                    R"~(residues(ca_selection))"], "radius": ["float32", "(frames, residues(ca_selection))"], )~"
                    R"~("twist": ["float32", "(frames, residues(ca_selection))"], "bending": ["float32", )~"
                    R"~("(frames, residues(ca_selection))"], "tilt": ["float32", "(frames, )~"
                    R"~(residues(ca_selection))"], "rotation": ["float32", "(frames, )~"
                    R"~(residues(ca_selection))"], "theta1": ["float32", "(frames, residues(ca_selection))"], )~"
                    R"~("theta2": ["float32", "(frames, residues(ca_selection))"], "theta3": ["float32", )~"
                    R"~("(frames, residues(ca_selection))"], "frames": ["int", "frames"], "residues": ["int", )~"
                    R"~(null]}])~"},
        [](Arg<"ca_selection", Sel> ca, Arg<"sidechain_selection", OptSel, "None"> sidechain,
           Arg<"incremental", Flag, "False"> incremental, Arg<"length_scale", OptReal, "None"> length_scale) {
            // incremental is fixed when the plan is made: it decides whether tilt and rotation are
            // measured from the previous frame or from the first one.
            pl::HelixOrientationPlan plan(std::move(ca.v), incremental.v, length_scale.v);
            // The value is moved out of the optional, which is why the test comes first; reading
            // an empty optional this way would be undefined.
            if (sidechain.v)
                plan.with_sidechain_selection(std::move(*sidechain.v));
            return plan;
        },
        RecordOut<ex::HelixOrientOutput, helix_orientation_to_py>{});
}

void register_salt_bridge_class(nb::module_& m) {
    // The returned form names the keys that are present in each result. The keys truncate,
    // contact_cutoff, contact_count and contact_fraction are added by SaltBridgeOut only when
    // their options are set.
    define_plan<"PySaltBridgePlan", with_frames>(
        m,
        {.what = "Salt bridges between charged groups, as a dictionary: \"distance\" (frames x pairs, Å times "
                 "`length_scale`), \"min_distance\" per pair, the \"group_labels\" and \"group_charge\" (e) of "
                 "the charged groups, \"pair_group_index\" (pairs x 2), \"pair_labels\" and \"pair_class\".",
         .options = {{"charges", "per-atom charges (e)"},
                     {"group_by", "\"atom\", \"resid\", \"chain\" or \"resid_chain\": what one charged group is"},
                     {"truncate", "distance cut"},
                     {"contact_cutoff", "contact distance"}},
         .returns = R"~(["dict", {"time": ["float32", "(frames,)"], "distance": ["float32", "(frames, )~"
                    R"~(pairs)"], "group_labels": ["list[str]", "groups"], "group_charge": ["float64", )~"
                    R"~("(groups,)"], "pair_group_index": ["uint32", "(pairs, 2)"], "pair_labels": )~"
                    R"~(["list[str]", "pairs"], "pair_class": ["list[str]", "pairs"], "min_distance": )~"
                    R"~(["float32", "(pairs,)"]}])~"},
        [](Arg<"selection", Sel> selection, Arg<"charges", RealList> charges,
           Arg<"group_by", Text, "\"atom\""> group_by, Arg<"truncate", OptReal, "None"> truncate,
           Arg<"contact_cutoff", OptReal, "None"> contact_cutoff, Arg<"length_scale", OptReal, "None"> length_scale) {
            pl::SaltBridgeOptions o;
            // The text is parsed while the options are filled, ahead of making the plan, so a
            // grouping name the parser rejects never reaches the plan.
            o.group_by = parse_group_by(group_by.v);
            // The charges are moved in without being counted against the selection here, since a
            // selection has no atoms until it is applied to a system.
            o.charges = std::move(charges.v);
            // Both cut-offs stay optional. SaltBridgeOut later reads them back from the plan's
            // options to decide which keys to add, so None must not be replaced by a number here.
            o.truncate = truncate.v;
            o.contact_cutoff = contact_cutoff.v;
            // This option is a plain number, so None is turned into 1.0 here, which leaves
            // distances in Å. The bundle, helix and distance-matrix plans take the optional as it
            // is.
            o.length_scale = length_scale.v.value_or(1.0);
            return pl::SaltBridgePlan(std::move(selection.v), std::move(o));
        },
        SaltBridgeOut{});
}

void register_docking_class(nb::module_& m) {
    // The result goes through the shared matrix converter: one row per event instead of one per
    // frame, so the number of rows is known only after the run, and a frame without events has no
    // row.
    define_plan<"PyDockingPlan", with_frames>(
        m,
        {.what = "Receptor-ligand interactions per frame (contacts, hydrogen bonds, salt bridges, clashes, "
                 "...): a float32 array of one row per event and 6 columns, frame index, receptor atom, ligand "
                 "atom, interaction code (1 hydrogen bond, 2 hydrophobic, 3 close contact, 4 clash, 5 salt "
                 "bridge, 6 halogen bond, 7 metal coordination, 8 cation-pi, 9 pi stacking), distance (Å times "
                 "`length_scale`) and strength (1 - distance / cut-off, within [0, 1]). Residue names are "
                 "typed by the chemistry of their protonation state: every histidine name (HIS, HID, HIE, HIP, "
                 "HSD, HSE, HSP, HISD, HISE, HISH, HISA, HISB) has an aromatic ring, and only HIS, HIP, HSP "
                 "and HISH are cations; LYS and LYSH are cations, LYN, LSN and LYSN not; ARG is one, ARN not; "
                 "ASP and GLU are anions, ASH, ASPP, ASPH, GLH, GLUP and GLUH not.",
         .options = {{"receptor", "receptor atoms"},
                     {"ligand", "ligand atoms"},
                     {"close_contact_cutoff", "largest distance of a close contact"},
                     {"hydrophobic_cutoff", "largest distance of a hydrophobic contact"},
                     {"hydrogen_bond_cutoff", "largest donor-acceptor distance of a hydrogen bond"},
                     {"clash_cutoff", "distances below this are clashes"},
                     {"salt_bridge_cutoff", "largest distance of a salt bridge"},
                     {"halogen_bond_cutoff", "largest distance of a halogen bond"},
                     {"metal_coordination_cutoff", "largest metal-ligand distance"},
                     {"cation_pi_cutoff", "largest cation to ring-centre distance"},
                     {"pi_pi_cutoff", "largest ring-centre distance of a stacking"},
                     {"hbond_min_angle_deg", "smallest donor-hydrogen-acceptor angle (degrees)"},
                     {"donor_hydrogen_cutoff", "largest donor-hydrogen distance for a hydrogen to count as the "
                                               "donor's"},
                     {"allow_missing_hydrogen", "accept hydrogen bonds of donors without hydrogens on distance "
                                                "alone"},
                     {"max_events_per_frame", "most events kept per frame"}},
         .returns = R"~(["float32", "(events, 6)"])~",
         .analysis = "docking"},
        [](Arg<"receptor", Sel> receptor, Arg<"ligand", Sel> ligand,
           Arg<"close_contact_cutoff", Real, "4.0"> close_contact, Arg<"hydrophobic_cutoff", Real, "4.0"> hydrophobic,
           Arg<"hydrogen_bond_cutoff", Real, "3.5"> hydrogen_bond, Arg<"clash_cutoff", Real, "2.5"> clash,
           Arg<"salt_bridge_cutoff", Real, "5.5"> salt_bridge, Arg<"halogen_bond_cutoff", Real, "5.5"> halogen_bond,
           Arg<"metal_coordination_cutoff", Real, "3.5"> metal, Arg<"cation_pi_cutoff", Real, "6.0"> cation_pi,
           Arg<"pi_pi_cutoff", Real, "7.5"> pi_pi, Arg<"hbond_min_angle_deg", Real, "120.0"> min_angle,
           Arg<"donor_hydrogen_cutoff", Real, "1.25"> donor_hydrogen,
           Arg<"allow_missing_hydrogen", Flag, "False"> allow_missing_hydrogen,
           Arg<"length_scale", Real, "1.0"> length_scale, Arg<"max_events_per_frame", Count, "20000"> max_events) {
            // Six settings go in by position and four of them are plain numbers, so their order
            // must follow the constructor: close contact, hydrophobic, hydrogen bond, clash. A
            // swap would compile and only change the results.
            pl::DockingAnalysisPlan plan(std::move(receptor.v), std::move(ligand.v), close_contact.v, hydrophobic.v,
                                         hydrogen_bond.v, clash.v);
            // The remaining cut-offs are set by name on the finished plan. A new option needs both
            // an Arg in the list above and an assignment here; without the assignment the value
            // would be read from Python and then ignored.
            plan.salt_bridge_cutoff = salt_bridge.v;
            plan.halogen_bond_cutoff = halogen_bond.v;
            plan.metal_coordination_cutoff = metal.v;
            plan.cation_pi_cutoff = cation_pi.v;
            plan.pi_pi_cutoff = pi_pi.v;
            plan.hbond_min_angle_deg = min_angle.v;
            plan.donor_hydrogen_cutoff = donor_hydrogen.v;
            plan.allow_missing_hydrogen = allow_missing_hydrogen.v;
            plan.length_scale = length_scale.v;
            // The cast only changes the type; no lower limit is applied to the count here.
            plan.max_events_per_frame = static_cast<std::size_t>(max_events.v);
            return plan;
        },
        out::matrix);
}

void register_water_count_class(nb::module_& m) {
    // Registered as without_frames, unlike the other classes here, because the result is a summary
    // over the run with no value per frame.
    define_plan<"PyWaterCountPlan", without_frames>(
        m,
        {.what = "Atoms of `water_selection` counted per voxel of a region (atoms, not molecules: give the "
                 "water oxygens to count waters), summarised over the run as a dictionary: \"dims\" (nx, ny, "
                 "nz), each ceil(region_size / box_unit) (the voxels that cover the region; voxel i of an axis "
                 "holds i box_unit <= p < (i + 1) box_unit, the edges 0, box_unit, ..., n box_unit that "
                 "numpy's histogramdd takes, which also counts a point exactly on the last edge), and per "
                 "voxel (flat, x fastest: ix + nx (iy + ny iz)) the \"mean\", \"std\", \"first\", \"last\", "
                 "\"min\" and \"max\" over the frames; no per-frame values. The region's lower corner is the "
                 "mean position of `center_selection` minus `shift` (0 by default), so by default the centre "
                 "selection sits at the region's corner: give shift = region_size / 2 to centre the region on "
                 "it.",
         .options = {{"water_selection", "the atoms counted"},
                     {"center_selection", words::kCornerCenterSelection},
                     {"shift", words::kCornerShift},
                     {"box_unit", "(ux, uy, uz) voxel edges"},
                     {"region_size", "(sx, sy, sz)"}},
         .returns = words::kVoxelsForm,
         .analysis = "water_count"},
        [](Arg<"water_selection", Sel> water, Arg<"center_selection", Sel> center, Arg<"box_unit", Tuple<3>> box_unit,
           Arg<"region_size", Tuple<3>> region_size, Arg<"shift", OptTuple<3>, "None"> shift,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // box_unit and region_size are both triples of the same kind, so their order matters
            // and the compiler would not catch a swap.
            pl::WaterCountPlan plan(std::move(water.v), std::move(center.v), box_unit.v, region_size.v);
            // Only a given shift is written, so None keeps the value the plan was built with.
            // length_scale below works the same way.
            if (shift.v)
                plan.shift = *shift.v;
            if (length_scale.v)
                plan.length_scale = *length_scale.v;
            return plan;
        },
        RecordOut<ex::GridOutput, grid_to_py>{});
}

void register_backbone_classes(nb::module_& m) {
    // This class needs only the standard run method, so define_plan registers it in one call. The
    // two classes after it take an extra argument to run and are registered in two steps.
    define_plan<"PyRamaPlan", with_frames>(
        m,
        {.what = "Ramachandran phi/psi angles per residue and frame, as a dictionary: \"labels\" (one per "
                 "residue), \"phi\" and \"psi\" (frames x residues, degrees, NaN where undefined). The "
                 "neighbours of a residue are the residues before and after it in its chain, selected or not "
                 "(so `resname GLY` or `resid 5:10` gives the angles the whole chain gives); an angle across a "
                 "neighbour needs a peptide bond, a C-N distance of at most 2.5 Å in the frame, so a chain's "
                 "first residue has no phi, its last no psi, and a gap in the chain or the start of another "
                 "chain of a GRO file (which has no chain ids) gives NaN. Every bond of a torsion is taken at "
                 "its nearest image in the frame's cell, so a protein stored wrapped into its box gives the "
                 "angles of the whole chain.",
         .options = {{"range360", "0 to 360"}},
         .returns = R"~(["dict", {"phi": ["float32", "(frames, residues(selection))"], "psi": ["float32", )~"
                    R"~("(frames, residues(selection))"]}])~"},
        [](Arg<"selection", Sel> selection, Arg<"range360", Flag, "False"> range360) {
            // Both settings go straight to the constructor; range360 chooses the range in which
            // the angles are reported, 0 to 360 when true.
            return pl::RamaPlan(std::move(selection.v), range360.v);
        }, RamaOut{});
    {
        // plan_type and def_run are used separately because run takes the extra argument
        // simplified, which the single define_plan call has no place for. The surrounding braces
        // keep the name cls local, so the next class can use it again.
        auto cls = plan_type<"PyDsspPlan">(
            m,
            {.what = "DSSP secondary structure by the DSSP program's rules, those of DSSP 2.x as MDTraj's "
                     "`compute_dssp` assigns them (eight classes; no polyproline `P` of DSSP 4); returns "
                     "(labels, codes frames x residues, letters, frames, residues, averages per class). Only "
                     "amino acids (residues with N, CA, C and O atoms, the O named O or OT1, at a C-terminus "
                     "also OC1 or O1 as MDTraj reads them) get a column: water, ions and ligands in the "
                     "selection are left out. An amino acid without its carbonyl O gets no column either "
                     "(MDTraj's \"NA\") and the chain breaks there, as the DSSP program breaks it at an "
                     "incomplete residue: no helix, turn or bridge runs across it, where MDTraj, which never "
                     "breaks a chain, can carry one to the residues beside it (1cbs without LYS 30's O: VAL "
                     "26-LEU 28 are T in both, residues 29 and 31 H in MDTraj and none here); further away the "
                     "letters are MDTraj's. The amide hydrogens are always placed as the program places them, "
                     "1 Å from N along the previous residue's O→C, whatever hydrogens the topology holds; a "
                     "hydrogen bond is an N-H's two lowest Kabsch-Sander energies below -0.5 kcal/mol (pairs "
                     "whose CA atoms lie 9 Å or more apart are not scored; energies are floored at -9.9); a "
                     "chain breaks where C-N exceeds 2.5 Å. Caps bonded to a chain's ends take part as the "
                     "program takes them but get no column (MDTraj's \"NA\"): a residue with C and O but no N "
                     "just before an amino acid (ACE: its C=O places the next residue's hydrogen and makes it "
                     "a bridge's neighbour, so a strand can start right after it), one with N but no CA or O "
                     "just after one (NME, NHE); left out of the selection, the chain starts one residue "
                     "later. The classes are those of the selected atoms alone: bonds to residues outside the "
                     "selection do not count, and no atom the selection leaves out stands in for a backbone "
                     "atom (MDTraj on an `atom_slice` of the same atoms gives the same letters; a selection of "
                     "N, CA and C alone holds no carbonyl O, so none of its residues is one); a selection "
                     "without an amino acid (water or ions alone, a ligand, a bare N-CA-C trace) is refused "
                     "when the run starts, naming its text: \"mismatch: dssp selection 'resname SOL' holds no amino acid (a residue "
                     "with N, CA, C and a carbonyl O)\"; for part of a protein "
                     "within the whole, run on the protein and take that part's columns. Candidate pairs come "
                     "from cells, so time and memory grow with the residues. Then bridges (never at a chain's "
                     "first or last residue), bulge-linked ladders (E over their whole span, B for a lone "
                     "bridge), α-helices over everything, 3₁₀-helices only where all three residues are free, "
                     "π-helices also over α, turns on the residues strictly inside each n-turn and bends (κ "
                     "above 70°), as MDTraj's `compute_dssp` assigns them. Codes and letters (the dictionary "
                     "keys in this order): 0 \"0\" none (DSSP's blank), 1 \"b\" strand in a ladder (DSSP's "
                     "\"E\": `letters == \"E\"` finds none), 2 \"B\" isolated bridge, 3 \"G\" 3₁₀-helix, 4 "
                     "\"H\" α-helix, 5 \"I\" π-helix, 6 \"T\" turn, 7 \"S\" bend; DSSP's letters are `\" "
                     "EBGHITS\"[code]`. cpptraj's `secstruct` differs at the ends of ladders: on its own "
                     "test.4.pdb its two antiparallel ladders run one residue further each way (residues 17 "
                     "and 27 a strand, blank here and in MDTraj), and with `betadetail` it writes an "
                     "antiparallel strand B. `run(..., simplified=True)` gives three states: H for G, H and I; "
                     "E for b and B; C for the rest (MDTraj's `simplified=True`; MDAnalysis's DSSP writes C as "
                     "\"-\" and assigns on its own rules, which differ from the program's at 3 % of the "
                     "residues of its test files).",
             .returns = R"~(["tuple", [["list[str]", "residues(selection)"], ["uint8", "(frames, )~"
                        R"~(residues(selection))"], ["list[str]", "frames * residues(selection)"], ["int", )~"
                        R"~("frames"], ["int", null], ["dict", {"none_avg": ["float32", )~"
                        R"~("(residues(selection),)"], "extended_avg": ["float32", "(residues(selection),)"], )~"
                        R"~("bridge_avg": ["float32", "(residues(selection),)"], "3-10_avg": ["float32", )~"
                        R"~("(residues(selection),)"], "alpha_avg": ["float32", "(residues(selection),)"], )~"
                        R"~("pi_avg": ["float32", "(residues(selection),)"], "turn_avg": ["float32", )~"
                        R"~("(residues(selection),)"], "bend_avg": ["float32", "(residues(selection),)"]}]]])~",
             .analysis = "dssp"},
                                           [](Arg<"selection", Sel> selection) {
                                               // The selection is the plan's only setting.
                                               // simplified belongs to run, so one plan object can
                                               // be run either way without being made anew.
                                               return pl::DsspPlan(std::move(selection.v));
                                           });
        // DsspRunArgs lists the extra arguments of run, and DsspOut receives them as its third
        // parameter. The type named here and the one in DsspOut must stay the same.
        def_run<with_frames, DsspRunArgs>(cls, "run", DsspOut{});
    }
    {
        // Registered in the same two steps as the class before it, this time for the dense
        // argument of run. The returned form describes the sparse keys; energies is added by
        // KabschSanderOut only with dense=True.
        auto cls = plan_type<"PyKabschSanderPlan">(
            m,
            {.what = "Kabsch-Sander backbone hydrogen bonds per frame, as a dictionary of the bonding pairs, "
                     "frame after frame: \"labels\" (one per residue), \"offsets\" (uint64, frames + 1 "
                     "entries: frame f holds rows offsets[f] to offsets[f + 1] - 1), per row \"acceptor\" and "
                     "\"donor\" (uint32 indices into \"labels\": the residue whose C=O accepts, the one whose "
                     "N-H donates) and \"energy\" (float32, kcal/mol), \"rows\" (frames) and \"cols\" "
                     "(residues², the columns of the dense layout). A pair is listed when its residues are at "
                     "least two apart and its energy is below -0.5 kcal/mol, the bond threshold, with no CA "
                     "cut-off and no floor; rows come in (acceptor, donor) order. The residues are those "
                     "`PyDsspPlan` reads: the amino acids of the selection (N, CA, C and a carbonyl O) and the "
                     "caps bonded to their chain ends (ACE, NME, ...), from the selected atoms alone; water, "
                     "ions and ligands are no residue, and an amino acid without its carbonyl O is none either "
                     "(MDTraj lists no pair with it). A selection without an amino acid is refused as "
                     "`PyDsspPlan` refuses it (\"mismatch: kabsch_sander selection '...' holds no amino acid "
                     "...\"). The pairs come from cells of the largest distance at which a pair can "
                     "still reach the threshold, so none is missed and time and memory grow with the residues "
                     "and the bonds: on solvated adenylate kinase (MDAnalysisTests' adk_oplsaa, 11,302 "
                     "residues with the water) 214 residues and about 156 pairs per frame, under 2 kB, where a "
                     "residues² matrix over every residue of the selection took 511 MB per frame. Frame f as "
                     "MDTraj lays it out: `scipy.sparse.csr_matrix((energy[lo:hi], (acceptor[lo:hi], "
                     "donor[lo:hi])), shape=(n, n))` with lo, hi = offsets[f], offsets[f + 1] and n residues. "
                     "`run(..., dense=True)` also gives \"energies\" (float32, frames x residues², each "
                     "frame's matrix row-major, acceptor rows and donor columns, NaN where no pair is listed); "
                     "a matrix larger than this machine's memory (or the process's address-space limit) is "
                     "refused with MemoryError before it is allocated. The amide hydrogens are the topology's "
                     "where it has them, else placed as the DSSP program and MDTraj place them: 1 Å from N "
                     "along the previous residue's O→C, across a peptide bond (C-N at most 2.5 Å) only. On a "
                     "topology without hydrogens the energies are then MDTraj's `kabsch_sander` to float "
                     "precision (within 2e-5 kcal/mol on MDAnalysisTests' 4E43 and 1osm), its pairs the same "
                     "but for three differences: MDTraj's matrices are square over every residue of the "
                     "topology, waters included (408 on 4E43 against 204 residues here); it leaves out pairs "
                     "whose CA atoms lie 9 Å or more apart and floors energies at -9.9; and it also scores a "
                     "residue's N-H against the next residue's C=O (up to -0.70 kcal/mol there), which this "
                     "list leaves out. On a topology with hydrogens MDTraj still places its own, so the "
                     "energies differ: by up to 0.70 kcal/mol on MDAnalysisTests's NMR entries (3e8mA), 1.7 "
                     "kcal/mol on adenylate kinase. `PyDsspPlan` never reads topology hydrogens.",
             .returns = R"~(["dict", {"labels": ["list[str]", "residues(selection)"], "offsets": ["uint64", )~"
                        R"~("(frames + 1,)"], "acceptor": ["uint32", "(offsets[-1],)"], "donor": ["uint32", )~"
                        R"~("(offsets[-1],)"], "energy": ["float32", "(offsets[-1],)"], "rows": ["int", "frames"], "cols": )~"
                        R"~(["int", null]}])~"},
            [](Arg<"selection", Sel> selection) { return pl::KabschSanderPlan(std::move(selection.v)); });
        // dense affects only the conversion after the run: the engine's output is the same list of
        // pairs, and the matrix is filled from it.
        def_run<with_frames, KabschSanderRunArgs>(cls, "run", KabschSanderOut{});
    }
    // The two residue bounds use OptResidue, so a number beyond 32 signed bits raises
    // OverflowError when the plan is made instead of wrapping to another residue.
    define_plan<"PyHelixPlan", with_frames>(
        m,
        {.what = "Helix geometry per frame, as a dictionary: \"labels\" per residue; per frame the fitted "
                 "\"radius\", \"rise\", \"length\" and \"rmsd\" (Å times `length_scale`), \"twist\", \"phi\", "
                 "\"psi\" and \"ca_phi\" (degrees), the hydrogen-bond counts and the fragment; per frame and "
                 "residue \"fragment_mask\" and \"residue_rmsd\"; per residue \"helicity_fraction\". Without "
                 "`residue_start` and `residue_end` the fragment is the longest helical run, found from phi, "
                 "psi and O(i)-N(i+4) contacts, which needs the atoms N, CA, C and O: a selection in which no "
                 "residue has all four (a CA-only trace) is refused, naming the missing atoms; give the "
                 "residue range to fit such a trace. Radius, twist and rise are taken about one straight axis "
                 "of the whole fragment: with `fit` the CA points superposed onto the ideal alpha-helix "
                 "(radius 2.3 Å, 100° and 1.5 Å per residue), whose axis it is, else the line through the CAs' "
                 "centroid along the first-to-last CA vector. Twist is the mean turn between consecutive CAs "
                 "about that axis, rise the mean advance along it. MDAnalysis's HELANAL measures both locally, "
                 "per window of four CAs about the window's own axis, so on a bent helix the two differ "
                 "(adenylate kinase residues 161-187: twist 97.54° and rise 1.431 Å here, 98.83° and 1.529 Å "
                 "as HELANAL's means); on an ideal helix both give its 100° and 1.5 Å with `fit` (without it "
                 "the first-to-last line is tilted from the helix axis unless the fragment spans whole turns: "
                 "94.74° for 20 residues of 100°).",
         .options = {{"fit", "superpose the fragment's CAs onto the ideal alpha-helix and measure about its "
                             "axis (true), or about the first-to-last CA line (false)"},
                     {"check_each_frame", "re-check the helix per frame"},
                     {"residue_start", "first residue"},
                     {"residue_end", "last residue"}},
         .returns = R"~(["dict", {"labels": ["list[str]", "residues(selection)"], "time": ["float32", )~"
                    R"~("(frames,)"], "fragment_start": ["int32", "(frames,)"], "fragment_end": ["int32", )~"
                    R"~("(frames,)"], "radius": ["float32", "(frames,)"], "twist": ["float32", "(frames,)"], )~"
                    R"~("rise": ["float32", "(frames,)"], "length": ["float32", "(frames,)"], "dipole": )~"
                    R"~(["float32", "(frames,)"], "rmsd": ["float32", "(frames,)"], "ca_phi": ["float32", )~"
                    R"~("(frames,)"], "phi": ["float32", "(frames,)"], "psi": ["float32", "(frames,)"], "hb3": )~"
                    R"~(["float32", "(frames,)"], "hb4": ["float32", "(frames,)"], "hb5": ["float32", )~"
                    R"~("(frames,)"], "ellipticity": ["float32", "(frames,)"], "fragment_mask": ["bool", )~"
                    R"~("(frames, residues(selection))"], "residue_rmsd": ["float32", "(frames, )~"
                    R"~(residues(selection))"], "helicity_fraction": ["float32", "(residues(selection),)"], )~"
                    R"~("jca_ha": ["float32", "(residues(selection),)"], "frames": ["int", "frames"], )~"
                    R"~("residues": ["int", null]}])~"},
        [](Arg<"selection", Sel> selection, Arg<"fit", Flag, "True"> fit,
           Arg<"check_each_frame", Flag, "False"> check_each_frame,
           Arg<"residue_start", OptResidue, "None"> residue_start, Arg<"residue_end", OptResidue, "None"> residue_end,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // The options are filled by name, which keeps the two flags and the two residue
            // numbers from being mixed up as they could be in a positional call.
            pl::HelixOptions o;
            o.fit = fit.v;
            o.check_each_frame = check_each_frame.v;
            // The bounds are passed on separately and are not compared with each other here. With
            // both None the plan searches for the fragment itself.
            o.residue_start = residue_start.v;
            o.residue_end = residue_end.v;
            o.length_scale = length_scale.v;
            return pl::HelixPlan(std::move(selection.v), o);
        },
        RecordOut<ex::HelixOutput, helix_to_py>{});
    // The contact and per-frame parts are optional, and the returned form marks each with a
    // condition on its flag. Per-frame matrices grow with frames times residues squared: 1,000
    // frames of 200 residues hold 40,000,000 values.
    define_plan<"PyMdmatPlan", with_frames>(
        m,
        {.what = "Mean residue-residue minimum-distance matrix, with optional contact counts and per-frame "
                 "matrices. Every distance is reported in full; none is cut. When a frame has a box, distances "
                 "are between nearest periodic images.",
         .options = {{"truncate", "contact cut-off for `include_contacts` (an atom of another residue closer "
                                  "than this counts), in the output unit; it does not cut the matrix. The "
                                  "default 1.5 (Å) catches only covalent neighbours, such as the peptide bond "
                                  "to the next residue: use about 4 to 6 Å for contacts"},
                     {"include_contacts", "add contact counts"},
                     {"include_frames", "add per-frame matrices"},
                     {"length_scale", "factor from Å to the output unit of the distances and of `truncate` "
                                      "(0.1 for nanometres)"}},
         .returns = R"~(["dict", {"labels": ["list[str]", "residues(selection)"], "mean_matrix": ["float32", )~"
                    R"~("(residues(selection), residues(selection))"], "frame_matrices": ["when", )~"
                    R"~([["include_frames", ["float32", "(frames, residues(selection), )~"
                    R"~(residues(selection))"]], [null, ["none", null]]]], "contact_ratio": ["when", )~"
                    R"~([["include_contacts", ["float32", "(residues(selection),)"]], [null, ["none", )~"
                    R"~(null]]]], "frames": ["int", "frames"], "residues": ["int", null]}])~"},
        [](Arg<"selection", Sel> selection, Arg<"truncate", Real, "1.5"> truncate,
           Arg<"include_contacts", Flag, "False"> include_contacts, Arg<"include_frames", Flag, "False"> include_frames,
           Arg<"length_scale", OptReal, "None"> length_scale) {
            // The two flags stand side by side in the constructor, so their order, contacts before
            // frames, has to be kept. truncate goes in unscaled, as it is given in the output
            // unit.
            return pl::MdmatPlan(std::move(selection.v), truncate.v, include_contacts.v, include_frames.v,
                                 length_scale.v);
        },
        RecordOut<ex::MdmatOutput, mdmat_to_py>{});
}

}  // namespace quor_py::correlation
