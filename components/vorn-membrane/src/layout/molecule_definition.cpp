// Molecule definition documents of inserted components: the strict reader, the loader's checks
// and the bead list.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vorn_common/files.hpp"
#include "contract/request_fields.hpp"
#include "vorn_common/text_util.hpp"
#include "vorn_membrane/layout/inserted.hpp"

namespace vorn_membrane {

namespace vc = vorn_common;

namespace {
namespace vc = vorn_common;
using request_fields::F32,
      request_fields::Str,
      request_fields::dflt,
      request_fields::opt,
      request_fields::req;

// A single-precision request number held in a double member.
struct F32AsDouble {
    using value_type = double;
    // The text is parsed at single precision and then widened, so the double holds the float's
    // value: 0.47 becomes about 0.4699999988, not the nearest double to 0.47.
    static double read(vc::JsonReader& r) { return static_cast<double>(F32::read(r)); }
    // Narrowing loses nothing for a value that came through read; a double set by other code is
    // rounded to the nearest float here.
    static vc::OrderedJson write(double v) { return F32::write(static_cast<float>(v)); }
    template <class W>
    static void emit(W& w, double v) { F32::emit(w, static_cast<float>(v)); }
    static vc::OrderedJson schema(vc::SchemaGenerator& g) { return F32::schema(g); }
};

// Carries a std::size_t member as a 64-bit unsigned number by delegating to that codec. Bonds need
// it for their indices, while angles and dihedrals use the 64-bit codec directly.
struct IndexCodec {
    using value_type = std::size_t;
    static std::size_t read(vc::JsonReader& r) { return static_cast<std::size_t>(vc::JsonCodec<std::uint64_t>::read(r)); }
    static vc::OrderedJson write(std::size_t v) { return static_cast<std::uint64_t>(v); }
    template <class W>
    static void emit(W& w, std::size_t v) { w.unsigned_integer(v); }
    static vc::OrderedJson schema(vc::SchemaGenerator& g) { return vc::JsonCodec<std::uint64_t>::schema(g); }
};

using Beads = vc::ListCodec<vc::JsonCodec<BuildBeadTemplate>>;
using U64 = vc::JsonCodec<std::uint64_t>;

}  // namespace

// Parameters declared with opt stay unset when omitted, so the loader checks their range only when
// they are given, and molecule_definition_topology_block supplies the fallback, such as 0.47 nm
// for a bond length.
VORN_RECORD_DESCRIPTION(vc::request_record, MoleculeDefinitionResidue, opt<Str>("name", &R::name), req<Beads>("beads", &R::beads))
VORN_RECORD_DESCRIPTION(vc::request_record, MoleculeDefinitionBond,
                        req<vc::FixedArrayCodec<IndexCodec, 2>>("bead_indices", &R::bead_indices),
                        opt<F32AsDouble>("length_nm", &R::length_nm), opt<F32AsDouble>("force_kj_mol_nm2", &R::force_kj_mol_nm2))
VORN_RECORD_DESCRIPTION(vc::request_record, MoleculeDefinitionAngle, req<vc::FixedArrayCodec<U64, 3>>("bead_indices", &R::bead_indices),
                        opt<F32>("angle_degrees", &R::angle_degrees), opt<F32>("force_kj_mol_rad2", &R::force_kj_mol_rad2))
VORN_RECORD_DESCRIPTION(vc::request_record, MoleculeDefinitionDihedral,
                        req<vc::FixedArrayCodec<U64, 4>>("bead_indices", &R::bead_indices),
                        opt<F32>("phase_degrees", &R::phase_degrees), opt<F32>("force_kj_mol", &R::force_kj_mol),
                        opt<U64>("multiplicity", &R::multiplicity))
VORN_RECORD_DESCRIPTION(vc::request_record, MoleculeDefinition, dflt<Str>("schema_version", &R::schema_version),
                        opt<Str>("name", &R::name), dflt<Beads>("beads", &R::beads),
                        dflt<vc::ListCodec<vc::JsonCodec<MoleculeDefinitionResidue>>>("residues", &R::residues),
                        dflt<vc::ListCodec<vc::JsonCodec<MoleculeDefinitionBond>>>("bonds", &R::bonds),
                        dflt<vc::ListCodec<vc::JsonCodec<MoleculeDefinitionAngle>>>("angles", &R::angles),
                        dflt<vc::ListCodec<vc::JsonCodec<MoleculeDefinitionDihedral>>>("dihedrals", &R::dihedrals),
                        opt<F32>("net_charge_e", &R::net_charge_e))

MoleculeDefinition read_molecule_definition(std::string_view text) { return vc::read_json_document<MoleculeDefinition>(text, vc::kValueFaultsNamePath); }

// Flattens the definition into the one bead order that all bead_indices count in, from zero. With
// residues of 3 and 2 beads, the second residue's first bead has index 3. Reordering the residues
// therefore changes what the bonds, angles and dihedrals refer to. Residue names are not carried
// into the result.
std::vector<BuildBeadTemplate> molecule_definition_beads(const MoleculeDefinition& d) {
    // Accepting both forms would leave it unclear which list the indices count in.
    if (!d.beads.empty() && !d.residues.empty())
        throw std::runtime_error("molecule definition cannot contain both top-level beads and residues");
    std::vector<BuildBeadTemplate> beads = d.beads;
    if (beads.empty())
        for (const auto& residue : d.residues) beads.insert(beads.end(), residue.beads.begin(), residue.beads.end());
    // Also reached when residues are present but every one of them has an empty bead list.
    if (beads.empty()) throw std::runtime_error("molecule definition must contain at least one bead");
    return beads;
}

// Reads, parses and then checks the document, throwing std::runtime_error at the first problem
// found. The checks depend on their order: the bead list must be built before any index can be
// compared with its size.
MoleculeDefinition load_molecule_definition(const std::string& path) {
    std::string text;
    try {
        text = vorn_common::read_input_file(path);
    } catch (const vorn_common::FileError& e) {
        throw std::runtime_error("failed to read molecule definition " + path + ": " + e.reason());
    }
    MoleculeDefinition d;
    // Only the parse sits in this try, so the checks further down keep their own wording instead
    // of being reported as parse failures.
    try {
        d = read_molecule_definition(text);
    } catch (const std::exception& e) {
        throw std::runtime_error("failed to parse molecule definition " + path + ": " + e.what());
    }
    const std::string at = "molecule definition " + path + " ";
    if (d.schema_version != kMoleculeDefinitionSchemaVersion)
        throw std::runtime_error(at + "schema_version must be " + kMoleculeDefinitionSchemaVersion);
    const auto beads = molecule_definition_beads(d);
    // Always throws, so code after a failed check never runs. The index for beads is the flattened
    // one: the second bead of the second residue, after a residue of 3, is reported as beads[4].
    const auto fail = [&](const char* list, std::size_t i, const std::string& rest) {
        throw std::runtime_error(at + list + "[" + std::to_string(i) + "]." + rest);
    };
    for (std::size_t i = 0; i < beads.size(); ++i) {
        const auto& b = beads[i];
        // Trimming first means that a name made only of blanks is rejected like an empty one.
        if (quor_core::trim_ascii(b.name).empty()) fail("beads", i, "name must not be empty");
        for (const float v : b.offset_angstrom)
            if (!std::isfinite(v)) fail("beads", i, "offset_angstrom values must be finite");
        if (!std::isfinite(b.charge_e)) fail("beads", i, "charge_e must be finite");
    }
    const std::size_t n = beads.size();
    const std::string range = "bead_indices out of range for " + std::to_string(n) + " beads";
    // Compares every pair, at most six for a dihedral's four indices. It is generic because the
    // index arrays differ in length and element type.
    const auto distinct = [](const auto& idx) {
        for (std::size_t a = 0; a < idx.size(); ++a)
            for (std::size_t b = a + 1; b < idx.size(); ++b)
                if (idx[a] == idx[b]) return false;
        return true;
    };
    // The indices are unsigned, so the upper bound is the only one to test: with 5 beads, 4 passes
    // and 5 fails.
    const auto in_range = [n](const auto& idx) {
        for (const auto v : idx)
            if (v >= n) return false;
        return true;
    };
    for (std::size_t i = 0; i < d.bonds.size(); ++i) {
        const auto& b = d.bonds[i];
        // Repetition is tested before range, so a bond of 7 and 7 in a 5-bead molecule is reported
        // as not distinct.
        if (!distinct(b.bead_indices)) fail("bonds", i, "bead_indices must reference two distinct beads");
        if (!in_range(b.bead_indices)) fail("bonds", i, range);
        if (b.length_nm && !(std::isfinite(*b.length_nm) && *b.length_nm > 0)) fail("bonds", i, "length_nm must be finite and > 0");
        // Zero is allowed for a force constant, unlike for the length above.
        if (b.force_kj_mol_nm2 && !(std::isfinite(*b.force_kj_mol_nm2) && !(*b.force_kj_mol_nm2 < 0)))
            fail("bonds", i, "force_kj_mol_nm2 must be finite and >= 0");
    }
    for (std::size_t i = 0; i < d.angles.size(); ++i) {
        const auto& a = d.angles[i];
        if (!distinct(a.bead_indices)) fail("angles", i, "bead_indices must reference three distinct beads");
        if (!in_range(a.bead_indices)) fail("angles", i, range);
        // Both ends are excluded: 179.9 passes, 0 and 180 do not.
        if (a.angle_degrees && !(std::isfinite(*a.angle_degrees) && *a.angle_degrees > 0 && *a.angle_degrees < 180))
            fail("angles", i, "angle_degrees must be finite and between 0 and 180");
        if (a.force_kj_mol_rad2 && !(std::isfinite(*a.force_kj_mol_rad2) && !(*a.force_kj_mol_rad2 < 0)))
            fail("angles", i, "force_kj_mol_rad2 must be finite and >= 0");
    }
    for (std::size_t i = 0; i < d.dihedrals.size(); ++i) {
        const auto& h = d.dihedrals[i];
        if (!distinct(h.bead_indices)) fail("dihedrals", i, "bead_indices must reference four distinct beads");
        if (!in_range(h.bead_indices)) fail("dihedrals", i, range);
        // The phase is neither limited nor wrapped, so -90 and 540 are both kept as given.
        if (h.phase_degrees && !std::isfinite(*h.phase_degrees)) fail("dihedrals", i, "phase_degrees must be finite");
        if (h.force_kj_mol && !(std::isfinite(*h.force_kj_mol) && !(*h.force_kj_mol < 0)))
            fail("dihedrals", i, "force_kj_mol must be finite and >= 0");
        if (h.multiplicity && *h.multiplicity == 0) fail("dihedrals", i, "multiplicity must be > 0");
    }
    // Returned as parsed: omitted parameters stay unset and residues stay unflattened, so callers
    // get the bead list by calling molecule_definition_beads again, as build_topology_text does.
    return d;
}

}  // namespace vorn_membrane
