// Solvent and ion libraries: constant tables in text form ("name x y z [q]; ..." bead rows,
// "i-j length force; ..." bond rows) and the lookup order that walks them.

#include "vorn_membrane/solvent/solvents.hpp"
#include "vorn_common/text_util.hpp"
#include "quor_core/ascii_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vorn_membrane {
namespace {

// Turns a solvent, molecule or ion name into library data: named beads with offsets and charges,
// and for solvents a mapping ratio, molar mass and density. The data sits in constant text tables
// that small split helpers parse again at each call, so no mutable state is shared and calls may
// come in any order. lookup_solvent_library walks its sources in a fixed order and the first match
// wins, which makes that order part of the behaviour wherever two tables hold the same name.
// resolved_solvent_species sits on top: it looks up each requested name and merges the entry with
// the figures of the policy. Ions have their own three-stage lookup and do not pass through the
// solvent tables.
constexpr float kWaterMass = 18.01528f;
// Both water figures have a second role. They fill the entries that have no figures of their own
// (tail-code molecules, amino acids), and resolved_solvent_species reads them in a request as "not
// set". Changing one therefore also changes which requests take the library's value.
constexpr float kWaterDensity = 996.69f;

// ---------------------------------------------------------------------------------------------
// Table text helpers

std::vector<std::string> split_on(std::string_view text, char sep) {
    // Empty pieces are kept: "a;;b" gives three pieces and an empty text gives one empty piece.
    // Callers that want only filled rows have to skip the empty ones themselves.
    std::vector<std::string> out;
    std::size_t pos = 0;
    // The comparison includes the end of the text so that a trailing separator yields a last empty
    // piece. For "a;" the first pass leaves pos at 2, equal to the size; the second pass adds ""
    // and moves pos to 3, which ends the loop.
    while (pos <= text.size()) {
        std::size_t end = text.find(sep, pos);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::vector<std::string> words(std::string_view text) {
    // Runs of spaces and spaces at either end vanish, because split_on returns them as empty
    // pieces and those are dropped. Only the space character separates; a tab would stay inside a
    // word.
    std::vector<std::string> out;
    for (auto& w : split_on(text, ' '))
        if (!w.empty()) out.push_back(std::move(w));
    return out;
}

bool has_word(std::string_view list, std::string_view word) {
    // Whole words are compared, case included, so "TIP3" does not match an entry "TIP3P". An empty
    // word matches nothing, since words never returns an empty piece. Callers must bring the word
    // into the case and spelling of the table first.
    for (const auto& w : words(list))
        if (w == word) return true;
    return false;
}

// Text that does not start with a number reads as 0 instead of failing, so a mistyped table field
// shows up as a zero coordinate or charge and not as an error.
float number(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

// "name x y z [q]; ..." with every field separated by spaces.
std::vector<SolventLibraryBead> parse_beads(std::string_view text) {
    // Each non-blank row needs a name and three coordinates, because those fields are indexed
    // without a length check. The charge is optional: "PO4 0 0 3 -1" gives a bead at z = 3 with
    // charge -1, while "COH 0 0 3" gives charge 0.
    std::vector<SolventLibraryBead> beads;
    for (const auto& row : split_on(text, ';')) {
        const auto f = words(row);
        // A row without words, such as the one behind a trailing semicolon, adds no bead. The
        // check has to come before the fields are indexed.
        if (f.empty()) continue;
        SolventLibraryBead b{f[0], {number(f[1]), number(f[2]), number(f[3])}, 0.0f};
        if (f.size() > 4) b.charge_e = number(f[4]);
        beads.push_back(std::move(b));
    }
    return beads;
}

// Beads on the x axis: "name x; ...".
std::vector<SolventLibraryBead> parse_axis_beads(std::string_view text) {
    // Only the name and x are read; y, z and the charge are set to zero. Solvents whose beads come
    // through here are therefore straight and neutral bead by bead, and a charged or bent one
    // would need the parse_beads format.
    std::vector<SolventLibraryBead> beads;
    for (const auto& row : split_on(text, ';')) {
        const auto f = words(row);
        if (f.empty()) continue;
        beads.push_back({f[0], {number(f[1]), 0.0f, 0.0f}, 0.0f});
    }
    return beads;
}

using quor_core::ascii_upper;
using quor_core::ascii_lower;

using quor_core::trim_ascii;

float bead_charge_sum(const std::vector<SolventLibraryBead>& beads) {
    // Negative zero is the exact identity of float addition: -0 + x gives x back even when x is
    // -0, whereas starting from +0 would lose that sign. An empty list returns -0, which still
    // compares equal to 0.
    float q = -0.0f;
    for (const auto& b : beads) q += b.charge_e;
    return q;
}

// ---------------------------------------------------------------------------------------------
// Fixed names: coarse-grained and atomistic waters

struct CgWaterRow {
    std::string_view name;
    float mapping_ratio;
};
// Names here are compared directly with the normalised request, so they must be upper-case letters
// and digits. The name serves as entry name and as the name of the single neutral bead at the
// origin.
constexpr std::array<CgWaterRow, 4> kCgWaters{{{"W", 4}, {"SW", 3}, {"TW", 2}, {"WF", 4}}};

// Water models: site offsets and charges; atom names are given per naming row.
constexpr std::array<std::string_view, 3> kWaterModels{
    "O 0 0 0 -0.834; H1 0.74 0.64 0 0.417; H2 -0.74 0.64 0 0.417",
    "O 0 0 0 0; H1 0.74 0.64 0 0.52; H2 -0.74 0.64 0 0.52; M 0 0.32 0 -1.04",
    "O 0 0 0 0; H1 0.74 0.64 0 0.241; H2 -0.74 0.64 0 0.241; L1 0.2 0.2 0 -0.241; L2 -0.2 -0.2 0 -0.241",
};

struct AtomisticWaterRow {
    std::string_view names;  // normalised names
    std::string_view entry;
    // Index into kWaterModels: 0 has three sites, 1 has four and 2 has five. A negative value
    // selects kOpcBeads, whose text already carries its final atom names, and the atoms field is
    // then not read.
    int model;               // sites - 3
    // Must hold at least as many names as the model has sites, because the lookup takes one name
    // per bead by position. Model 1 has four beads, so its rows list four names, ending in MW.
    std::string_view atoms;  // atom names in site order
};
// The spellings are stored without punctuation because the request is normalised first:
// "SOL-TIP3P" arrives as "SOLTIP3P" and matches the first row. Several rows share one model and
// differ only in entry name and atom names.
constexpr std::array<AtomisticWaterRow, 9> kAtomisticWaters{{
    {"SOL SOLTIP3 SOLTIP3P TIP3SOL TIP3PSOL", "SOL", 0, "OW HW1 HW2"},
    {"SOLTIP4 SOLTIP4P TIP4SOL TIP4PSOL", "SOL", 1, "OW HW1 HW2 MW"},
    {"SOLTIP5 SOLTIP5P TIP5SOL TIP5PSOL", "SOL", 2, "OW HW1 HW2 LP1 LP2"},
    {"TIP3 TIP3P", "TIP3", 0, "OW HW1 HW2"},
    {"TIP4 TIP4P", "TIP4", 1, "OW HW1 HW2 MW"},
    {"TIP5 TIP5P", "TIP5", 2, "OW HW1 HW2 LP1 LP2"},
    {"CHARMMTIP3 CHARMMTIP3P", "TIP3", 0, "OH2 H1 H2"},
    {"TP3 AMBERTIP3 AMBERTIP3P", "TP3", 0, "O H1 H2"},
    {"OPC", "OPC", -1, ""},
}};
// The charges cancel: twice 0.679142 equals the 1.358284 taken off at EPW. Keep that balance when
// editing, since the species charge is summed from these beads.
constexpr std::string_view kOpcBeads =
    "O 0 0 0 0; H1 0.54 0.686 0 0.679142; H2 -0.54 0.686 0 0.679142; EPW 0 0.16 0 -1.358284";

// Fixed names backed by a molecule template row, with their own molar mass and density.
struct TemplateSolventRow {
    std::string_view names;
    // Has to be a name that lookup_molecule_template knows, because the beads are fetched through
    // it. If it finds none, the solvent lookup ends with nothing and does not try the later
    // tables.
    std::string_view entry;
    float molar_mass;
    float density;
};
// Each molecule here needs a partner row in kTemplateRows: this table supplies the mass and
// density, the other one the beads. Aliases such as MIM lead to the same entry as C1, so the
// result is always named by the entry column.
constexpr std::array<TemplateSolventRow, 25> kTemplateSolvents{{
    {"C1 MIM", "C1", 97.14f, 1000}, {"C2 EIM", "C2", 111.16f, 1000}, {"C4 BIM", "C4", 139.22f, 1000},
    {"C8 OIM", "C8", 196.33f, 1000}, {"C12 DIM", "C12", 252.44f, 1000}, {"BF4", "BF4", 86.8f, 1000},
    {"DA", "DA", 331.22f, 1000}, {"DC", "DC", 307.2f, 1000}, {"DG", "DG", 347.22f, 1000},
    {"DT", "DT", 322.21f, 1000}, {"WT4", "WT4", 200, 996.69f}, {"BENZ", "BENZ", 78.114f, 876.5f},
    {"TOLU", "TOLU", 92.141f, 866.9f}, {"ENAPH", "ENAPH", 156.228f, 992}, {"SUCR SUCROSE", "SUCR", 342.3f, 1587},
    {"GLYL", "GLYL", 92.094f, 1261}, {"PUT", "PUT", 88.15f, 877}, {"SPER", "SPER", 145.25f, 925},
    {"UREA", "UREA", 60.056f, 1320}, {"TREH", "TREH", 342.3f, 1587}, {"ADEN", "ADEN", 135.13f, 1000},
    {"CYTO", "CYTO", 111.1f, 1000}, {"GUAN", "GUAN", 151.13f, 1000}, {"THYM", "THYM", 126.11f, 1000},
    {"URAC", "URAC", 112.09f, 1000},
}};

// ---------------------------------------------------------------------------------------------
// Standard registry

struct RegistryRow {
    // The name an entry is returned under and the exact key that standard_solvent_bonds expects.
    std::string_view canonical;
    // Written in normalised form, so "HEXA-2-ONE" must be listed as HEXA2ONE; a hyphen in this
    // column could never match.
    std::string_view aliases;
    std::string_view beads;  // "name x; ..."
    float mapping_ratio;
    float molar_mass;
    float density;
    // Lengths are a tenth of the spacing in the beads column: the DMSO beads lie 3 apart and their
    // bond is 0.3; the OCO beads C2 and PC lie 3.5 apart and theirs is 0.35. When a bead moves,
    // its bond length has to follow.
    std::string_view bonds;  // "i-j length force; ..." bead numbers from 1
};
// These rows are searched before the amino acids, so a name found in both belongs to the registry:
// lookup_solvent_library gives the one-bead propanol row for "PRO", not proline. Check new
// canonical names and aliases against the other tables for the same effect.
constexpr std::array<RegistryRow, 57> kRegistry{{
    {"DMSO", "DMS", "S1 0; O2 3", 1, 78.13f, 1095, "1-2 0.3 8000"},
    {"ACN", "", "ACN 0", 1, 41.05f, 786, ""},
    {"HEX", "", "C1 -2.025; C2 2.025", 1, 86.18f, 655, "1-2 0.405 5000"},
    {"OCT", "", "C1 -2.375; C2 2.375", 1, 114.23f, 703, "1-2 0.475 3800"},
    {"DOD", "", "C1 -4.75; C2 0; C3 4.75", 1, 170.34f, 750, "1-2 0.475 3800; 2-3 0.475 3800"},
    {"HD", "HEXADECANE", "C1 -7.125; C2 -2.375; C3 2.325; C4 7.075", 1, 226.44f, 773,
     "1-2 0.475 3800; 2-3 0.47 3800; 3-4 0.475 3800"},
    {"HXE", "HEXENE", "D1 -1.975; C2 1.975", 1, 84.16f, 673, "1-2 0.395 5000"},
    {"OCE", "OCTENE", "D1 -2.35; C2 2.35", 1, 112.21f, 715, "1-2 0.47 3800"},
    {"DOE", "DODECENE", "D1 -4.725; C2 -0.025; C3 4.725", 1, 168.32f, 758, "1-2 0.47 3800; 2-3 0.475 3800"},
    {"HXY", "HEXYNE", "T1 -1.95; C2 1.95", 1, 82.15f, 715, "1-2 0.39 5000"},
    {"OCY", "OCTYNE", "T1 -2.34; C2 2.34", 1, 110.2f, 746, "1-2 0.468 3800"},
    {"HXD14", "HEXADIENE", "D1 -1.925; D2 1.925", 1, 82.15f, 680, "1-2 0.385 5000"},
    {"OCD912", "OCTADECADIENE", "C1 -7.35; C2 -2.45; C3 2.45; C4 7.35", 1, 252.48f, 790,
     "1-2 0.49 3800; 2-3 0.49 3800; 3-4 0.49 3800"},
    {"DCE", "DICHLOROETHANE", "CX 0", 1, 98.96f, 1250, ""},
    {"CLF", "CHLOROFORM", "CX 0", 1, 119.38f, 1489, ""},
    {"TCM", "TETRACHLOROMETHANE CARBONTETRACHLORIDE", "CX 0", 1, 153.82f, 1594, ""},
    {"TCE", "TRICHLOROETHYLENE", "CX 0", 1, 131.39f, 1460, ""},
    {"TFEOL", "TFE TRIFLUOROETHANOL", "CO -1.5; CX 1.5", 1, 100.04f, 1383, "1-2 0.3 5000"},
    {"MEO", "METHANOL", "MEO 0", 2, 32.04f, 792, ""},
    {"ETO", "ETHANOL", "ETO 0", 1, 46.07f, 789, ""},
    {"IPO", "ISOPROPANOL", "IPO 0", 1, 60.1f, 786, ""},
    {"PRO", "PROP PROPANOL", "PRO 0", 1, 60.1f, 803, ""},
    {"BTO", "BUTANOL", "C1 -1.55; O2 1.55", 1, 74.12f, 810, "1-2 0.31 7000"},
    {"HXO", "HEXANOL", "C1 -1.925; R2 1.925", 1, 102.17f, 819, "1-2 0.385 7000"},
    {"HPO", "HEPTANOL", "C1 -2.3; R2 2.3", 1, 116.2f, 822, "1-2 0.46 7000"},
    {"OCO", "OCTANOL", "C1 -3.7; C2 0.2; PC 3.7", 1, 130.23f, 824, "1-2 0.39 5000; 2-3 0.35 5000"},
    {"ETH", "DIETHYLETHER", "CO 0", 1, 74.12f, 713, ""},
    {"DISH", "DIISOPROPYLETHER", "C1 -3.55; O2 0; C3 3.55", 1, 102.18f, 724, "1-2 0.355 5000; 2-3 0.355 5000"},
    {"DXE", "GLYME DIMETHOXYETHANE", "R1 -1.65; R2 1.65", 1, 90.12f, 868, "1-2 0.33 7000"},
    {"TXE", "TRIGLYME", "R1 -3.3; R2 0; R3 3.3", 1, 178.23f, 986, "1-2 0.33 7000; 2-3 0.33 7000"},
    {"DISS", "DIISOPROPYLSULFIDE", "C1 -3.6; S2 0; C3 3.6", 1, 118.24f, 830, "1-2 0.36 5000; 2-3 0.36 5000"},
    {"PPN", "ACETONE", "CO 0", 1, 58.08f, 784, ""},
    {"BTN", "BUTANONE", "CO 0", 1, 72.11f, 805, ""},
    {"ANN", "ACETYLACETONE", "R1 -1.75; R2 1.75", 1, 100.12f, 975, "1-2 0.35 7000"},
    {"HXN", "HEXA2ONE HEXANONE", "C1 -1.9; R2 1.9", 1, 100.16f, 811, "1-2 0.38 7000"},
    {"HPN", "HEPTA2ONE HEPTANONE", "C1 -2.25; R2 2.25", 1, 114.19f, 819, "1-2 0.45 7000"},
    {"BTA", "BUTANAL", "C1 -1.55; N2 1.55", 1, 72.11f, 800, "1-2 0.31 7000"},
    {"HXA", "HEXANAL", "C1 -1.925; R2 1.925", 1, 100.16f, 815, "1-2 0.385 7000"},
    {"HPA", "HEPTANAL", "C1 -2.275; R2 2.275", 1, 114.19f, 817, "1-2 0.455 7000"},
    {"MEA", "METHYLACETATE", "CO 0", 1, 74.08f, 932, ""},
    {"ETA", "ETHYLACETATE", "R1 -1.55; R2 1.55", 1, 88.11f, 902, "1-2 0.31 7000"},
    {"IBA", "ISOBUTYLACETATE", "R1 -1.875; R2 1.875", 1, 116.16f, 871, "1-2 0.375 3500"},
    {"TBA", "TBUTYLACETATE TERTBUTYLACETATE", "R1 -1.88; R2 1.88", 1, 116.16f, 867, "1-2 0.376 7000"},
    {"NBA", "NBUTYLACETATE", "R1 -2.025; R2 2.025", 1, 116.16f, 882, "1-2 0.405 7000"},
    {"DEI", "DIETHYLAMINE", "N1 0", 1, 73.14f, 707, ""},
    {"TMI", "TRIMETHYLAMINE", "N1 0", 1, 59.11f, 671, ""},
    {"PPI", "PROPYLAMINE", "N1 0", 1, 59.11f, 719, ""},
    {"NDI", "DIMETHYLETHYLAMINE", "N1 0", 1, 73.14f, 680, ""},
    {"BTI", "BUTYLAMINE", "C1 -1.55; N2 1.55", 1, 73.14f, 740, "1-2 0.31 7000"},
    {"PTI", "PENTYLAMINE", "C1 -1.7; N2 1.7", 1, 87.17f, 755, "1-2 0.34 7000"},
    {"HXI", "HEXYLAMINE", "C1 -1.925; N2 1.925", 1, 101.19f, 766, "1-2 0.385 7000"},
    {"HPI", "HEPTYLAMINE", "C1 -2.3; N2 2.3", 1, 115.22f, 775, "1-2 0.46 7000"},
    {"OCI", "OCTYLAMINE", "C1 -3.9; C2 0; NC 3.5", 1, 129.25f, 782, "1-2 0.39 5000; 2-3 0.35 5000"},
    {"ACAC", "ACETICACID", "CO 0", 1, 60.05f, 1049, ""},
    {"PRAC", "PROPANOICACID", "CO 0", 1, 74.08f, 993, ""},
    {"DMFD", "DMF DIMETHYLFORMAMIDE", "CNO 0", 1, 73.09f, 944, ""},
    {"DMAD", "DMA DIMETHYLACETAMIDE", "CNO 0", 1, 87.12f, 937, ""},
}};

// Matches the canonical name or one of the aliases, first row first. The pointer refers to the
// constant table and stays valid for the whole run; null means that the name is not in the
// registry.
const RegistryRow* registry_row(std::string_view normalised) {
    for (const auto& row : kRegistry)
        if (row.canonical == normalised || has_word(row.aliases, normalised)) return &row;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Amino acids

constexpr std::array<std::string_view, 33> kAminoAcids{
    "GLY", "ALA", "CYS", "VAL", "LEU", "ILE", "MET", "PRO", "HYP", "ASN", "GLN",
    "THR", "SER", "ASPP", "ASH", "GLUP", "GLH", "ASP", "GLU", "ARG", "LYS", "LSN",
    "LYN", "PHE", "HIS", "HIE", "HSE", "HSD", "HID", "HSP", "HIP", "TYR", "TRP"};

struct AminoGroupRow {
    std::string_view residues;
    // Charge of the whole side chain. Layouts 2 and 3 put it on the last bead, and layout 4 splits
    // it over two: HSP with 1 gets 0.5 on SC2 and 0.5 on SC3. The other layouts do not read it.
    float q;
    int layout;  // 1 one bead, 2 two beads, 3 three beads, 4 four beads, 5 tyrosine, 6 tryptophan
};
// Every amino acid name offered elsewhere must appear in one of these groups;
// lookup_molecule_template dereferences the result of amino_acid_beads without testing it.
constexpr std::array<AminoGroupRow, 9> kAminoGroups{{
    {"GLY", 0, 1},
    {"ALA CYS VAL LEU ILE MET HYP ASN GLN THR SER ASH GLH ASPP GLUP PRO", 0, 2},
    {"ASP GLU", -1, 2},
    {"ARG LYS", 1, 3},
    {"LSN LYN", 0, 3},
    {"PHE HIS HIE HSE HSD HID", 0, 4},
    {"HSP HIP", 1, 4},
    {"TYR", 0, 5},
    {"TRP", 0, 6},
}};

// Finds the first group that lists the name and builds its beads from the layout number. The name
// must already be upper case; an unknown one gives an empty optional, not an empty list.
std::optional<std::vector<SolventLibraryBead>> amino_acid_beads(std::string_view name) {
    for (const auto& g : kAminoGroups) {
        if (!has_word(g.residues, name)) continue;
        std::vector<SolventLibraryBead> b;
        switch (g.layout) {
            case 1: b = {{"BB", {0, 0, 0}, 0}}; break;
            case 2: b = {{"BB", {2.5f, 0, 0}, 0}, {"SC1", {-2.5f, 0, 0}, g.q}}; break;
            case 3: b = {{"BB", {2.5f, 0, 0}, 0}, {"SC1", {0, 0, 0}, 0}, {"SC2", {-2.5f, 1.25f, 0}, g.q}}; break;
            case 4:
                b = {{"BB", {2.5f, 0, 0}, 0}, {"SC1", {0, 0, 0}, 0}, {"SC2", {-2.5f, 1.25f, 0}, g.q / 2},
                     {"SC3", {-2.5f, -1.25f, 0}, g.q / 2}};
                break;
            // Layouts 5 and 6 share these five beads, and 6 then adds SC5. Any new layout number
            // without a case of its own would land here too.
            default:
                b = {{"BB", {2.5f, 1.25f, 0}, 0}, {"SC1", {2.5f, 0, 0}, 0}, {"SC2", {0, -1.25f, 0}, 0},
                     {"SC3", {0, 1.25f, 0}, 0}, {"SC4", {-2.5f, 0, 0}, 0}};
                if (g.layout == 6) b.push_back({"SC5", {-2.5f, 1.25f, 0}, 0});
        }
        return b;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Molecule template table (rows 1 to 33 are the amino acids, in this order)

constexpr std::array<std::string_view, 33> kTemplateAminoOrder{
    "ARG", "LYS", "GLY", "ALA", "CYS", "VAL", "LEU", "ILE", "MET", "PRO", "HYP",
    "ASN", "GLN", "THR", "SER", "ASPP", "ASH", "GLUP", "GLH", "ASP", "GLU", "LSN",
    "LYN", "PHE", "HIS", "HIE", "HSE", "HSD", "HID", "HSP", "HIP", "TYR", "TRP"};

struct TemplateRow {
    // Compared without regard to case, which lets mixed-case names such as NaW be stored as they
    // are to be returned.
    std::string_view name;
    std::string_view source_key;
    std::string_view beads;
};
// One bead text can serve several rows: BENZ and TOLU both use this one, so an edit here changes
// both molecules. The same holds for the named texts below that a row and its alias share.
constexpr std::string_view kBenzBeads = "R1 1.053333 0.54 1.01; R2 -1.046667 -1.06 0.46; R3 -0.006667 0.52 -1.47";
constexpr std::string_view kSucrBeads =
    "A 0.0125 0 -1.5; B -2.9875 1.6 -1.5; C -2.9875 -1.6 -1.5; VS -2.0875 0 -1.5; A 0.0125 0 1.5; "
    "B 3.2125 0 3.1; C 3.2125 0 -0.1; VS 1.6125 0 1.5";
constexpr std::string_view kMimBeads =
    "SI1 0.583333 1.193333 -1.246667 0.5; SI2 1.103333 -1.336667 0.563333 0.5; SI3 -1.686667 0.143333 0.683333";
constexpr std::string_view kEimBeads = "SI1 -0.923333 -1.44 0.34 0.5; SI2 0.246667 1.25 1.51 0.5; SI3 0.676667 0.19 -1.85";
constexpr std::string_view kBimBeads =
    "SI1 0.195 0.8575 0.36 0.5; SI2 0.175 0.3075 -2.75 0.5; SI3 -2.015 -1.0225 -0.9; SI4 1.645 -0.1425 3.29";
constexpr std::string_view kOimBeads =
    "SI1 -0.024 -0.126 -1.246 0.5; SI2 -0.384 0.554 -4.306 0.5; SI3 1.706 2.164 -2.566; SI4 -0.374 -1.036 1.974; "
    "SI5 -0.924 -1.556 6.144";
constexpr std::string_view kDimBeads =
    "SI1 -2.796667 -0.673333 1.111667 0.5; SI2 -3.056667 -3.103333 -0.888333 0.5; SI3 -5.616667 -2.003333 0.601667; "
    "SI4 0.453333 -0.563333 0.521667; SI5 3.503333 2.336667 0.861667; SI6 7.513333 4.006667 -2.208333";
// An alias is a full row of its own, as with SUCR and SUCROSE or C1 and MIM, and so counts
// separately in molecule_template_count. The first row whose name matches is used.
constexpr std::array<TemplateRow, 33> kTemplateRows{{
    {"BENZ", "martini3_small_molecule_library.BENZ", kBenzBeads},
    {"TOLU", "martini3_small_molecule_library.TOLU", kBenzBeads},
    {"ENAPH", "martini3_small_molecule_library.ENAPH",
     "C1 -2.011667 1.79 1.791667; R2 -0.781667 1.97 -0.458333; R3 1.288333 1.4 -1.858333; "
     "R4 0.348333 -0.4 -0.288333; R5 -0.551667 -2.21 1.271667; R6 1.708333 -2.55 -0.458333"},
    {"SUCR", "martini3_sugar_library.SUCR", kSucrBeads},
    {"SUCROSE", "martini3_sugar_library.SUCR", kSucrBeads},
    {"GLYL", "martini2_bacterial_membrane_osmolyte_library.GLYL", "P01 0 0 0"},
    {"PUT", "martini2_bacterial_membrane_osmolyte_library.PUT", "P01 0.845 0.265 -1.305; P02 -0.845 -0.265 1.305"},
    {"SPER", "martini2_bacterial_membrane_osmolyte_library.SPER",
     "P01 -1.913333 1.44 1.24; C01 0.556667 0.43 -0.52; P02 1.356667 -1.87 -0.72"},
    {"UREA", "martini2_bacterial_membrane_osmolyte_library.UREA", "P01 0 0 0"},
    {"TREH", "martini2_bacterial_membrane_osmolyte_library.TREH",
     "S01 1.518889 1.028889 -3.302222; S02 -0.601111 0.118889 -2.552222; P01 3.128889 2.118889 -1.632222; "
     "S03 0.768889 1.548889 -1.012222; P02 0.148889 -0.501111 -0.152222; S04 -1.071111 -2.081111 2.857778; "
     "P03 -3.341111 -1.601111 2.047778; S05 -1.441111 -0.041111 1.497778; S06 0.888889 -0.591111 2.247778"},
    {"C1", "ionic_liquid_tutorial_library.MIM", kMimBeads},
    {"MIM", "ionic_liquid_tutorial_library.MIM", kMimBeads},
    {"C2", "ionic_liquid_tutorial_library.EIM", kEimBeads},
    {"EIM", "ionic_liquid_tutorial_library.EIM", kEimBeads},
    {"C4", "ionic_liquid_tutorial_library.BIM", kBimBeads},
    {"BIM", "ionic_liquid_tutorial_library.BIM", kBimBeads},
    {"C8", "ionic_liquid_tutorial_library.OIM", kOimBeads},
    {"OIM", "ionic_liquid_tutorial_library.OIM", kOimBeads},
    {"C12", "ionic_liquid_tutorial_library.DIM", kDimBeads},
    {"DIM", "ionic_liquid_tutorial_library.DIM", kDimBeads},
    {"BF4", "ionic_liquid_tutorial_library.BF4", "BF4 0 0 0 -1"},
    {"DA", "martini2_dna_tutorial_library.DA",
     "BB1 3.763286 2.446571 -1.334143 -1; BB2 0.090286 2.472571 -1.380143; BB3 -0.081714 2.518571 0.504857; "
     "SC1 -0.662714 -0.461429 0.439857; SC2 -2.681714 -1.596429 0.689857; SC3 -1.106714 -3.858429 0.689857; "
     "SC4 0.679286 -1.521429 0.389857"},
    {"DC", "martini2_dna_tutorial_library.DC",
     "BB1 2.7885 -2.466333 -1.192167 -1; BB2 1.6795 1.035667 -1.238167; BB3 1.6675 1.210667 0.646833; "
     "SC1 -0.7175 0.005667 0.474833; SC2 -2.3535 1.495667 0.713833; SC3 -3.0645 -1.281333 0.594833"},
    {"DG", "martini2_dna_tutorial_library.DG",
     "BB1 1.150286 -4.445286 -1.345 -1; BB2 2.312286 -0.961286 -1.391; BB3 2.405286 -0.809286 0.494; "
     "SC1 -0.242714 0.662714 0.429; SC2 -0.700714 3.580714 0.748; SC3 -3.296714 2.182714 0.682; "
     "SC4 -1.627714 -0.210286 0.383"},
    {"DT", "martini2_dna_tutorial_library.DT",
     "BB1 -0.804167 3.557833 -1.184 -1; BB2 -1.966167 0.073833 -1.23; BB3 -2.059167 -0.078167 0.655; "
     "SC1 0.555833 -0.516167 0.483; SC2 1.033833 -2.668167 0.723; SC3 3.239833 -0.369167 0.553"},
    {"ADEN", "martini3_nucleobase_library.ADEN",
     "N1 -2 0 0; N2 0.68 0 0; N3 1.9 0.8 0; N4 2.3 -2.35 0; N5 -0.87 -1.5 0; N6 0 -0.75 0"},
    {"CYTO", "martini3_nucleobase_library.CYTO", "N1 -1.7 0 0; N2 0.85 0 0; N3 1.2 -1.6 0; N4 1.7 -2.95 0"},
    {"GUAN", "martini3_nucleobase_library.GUAN",
     "N1 -2.7 0 0; N2 2.96 0 0; N3 1.4 -1.2 0; N4 2.13 -4.34 0; N5 0.13 0 0; N6 0.6 -1 0"},
    {"THYM", "martini3_nucleobase_library.THYM", "N1 -2 0 0; N2 0.86 0 0; N3 1.3 -1.7 0; N4 1.51 -3.57 0; N5 -0.08 -2.44 0"},
    {"URAC", "martini3_nucleobase_library.URAC", "N1 -2 0 0; N2 0.9 0 0; N3 1.3 -1.7 0; N4 1.54 -3.58 0; N5 -0.3 -2 0"},
    {"WT4", "sirah.WT4",
     "WN1 -2.8675 -0.835 0.0275 -0.41; WN2 0.1525 1.195 -2.4325 -0.41; WP1 1.9725 -1.925 0.1775 0.41; "
     "WP2 0.7425 1.565 2.2275 0.41"},
    {"NaW", "sirah.NaW", "NaW 0 0 0 1"},
    {"ClW", "sirah.ClW", "ClW 0 0 0 -1"},
}};


// ---------------------------------------------------------------------------------------------
// Ion library

struct IonRow {
    std::string_view inputs;  // space-separated inputs after the stage's transformation
    IonLibraryEntry entry;
};
// Sodium and chloride, however the request spells them, take the atom names of the force field's
// ion file (NA and CL), as the molecule types they share do: the coordinates and the topology
// must name one atom alike.
constexpr std::array<IonRow, 2> kIonsStage1{{{"Na", {"NA", "NA", 1, 1}}, {"Cl", {"CL", "CL", -1, -1}}}};
// The sign is still part of the key at this stage. "CA+" is caught here and gets its own entry;
// once the sign is stripped in the third stage, it would meet the CA row, which holds different
// values.
constexpr std::array<IonRow, 4> kIonsStage2{{
    {"NA+", {"NA", "NA", 1, 1}},
    {"CL-", {"CL", "CL", -1, -1}},
    {"NC3 NC3+", {"NC3+", "NC3", 1, 1}},
    {"CA+", {"CA+", "CA+", 1, 1}},
}};
// Keys are normalised while the returned names keep their own case: a request for "NaW" is looked
// up as NAW and answered with NaW. "NO3-" reaches the NO3 row because its sign has been dropped.
constexpr std::array<IonRow, 18> kIonsStage3{{
    {"K", {"K", "K", 1, 1}},       {"NA", {"NA", "NA", 1, 1}},      {"MG", {"MG", "MG", 2, 1}},
    {"CA", {"CA", "CA", 2, 1}},    {"CL", {"CL", "CL", -1, -1}},    {"BR", {"BR", "BR", -1, -1}},
    {"ID IOD", {"IOD", "ID", -1, -1}}, {"SOD", {"SOD", "SOD", 1, 1}}, {"TMA", {"TMA", "TMA", 1, 1}},
    {"NAW", {"NaW", "NaW", 1, 1}}, {"CLA", {"CLA", "CLA", -1, -1}},  {"CLW", {"ClW", "ClW", -1, -1}},
    {"ACE", {"ACE", "CL", -1, -1}}, {"BF4", {"BF4", "BF4", -1, -1}}, {"PF6", {"PF6", "PF6", -1, -1}},
    {"SCN", {"SCN", "SCN", -1, -1}}, {"NO3", {"NO3", "NO3", -1, -1}}, {"CLO CLO4", {"CLO4", "CLO", -1, -1}},
}};

// Takes the key as the caller has transformed it and returns the entry of the first row listing
// it. An empty key matches no row.
template <std::size_t N>
std::optional<IonLibraryEntry> ion_stage(const std::array<IonRow, N>& rows, std::string_view key) {
    for (const auto& row : rows)
        if (has_word(row.inputs, key)) return row.entry;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Tail-code molecules

enum class TailFamily { Hydrocarbon, FattyAcid, Monoglyceride, Diglyceride, Triglyceride, Bmp2, Bmp3, Cardiolipin };

// Adds one bead per letter, numbered from 1 and spaced 3 apart down the z axis. "CDCC" with chain
// "A" from z0 = -3 gives C1A at -3, D2A at -6, C3A at -9 and C4A at -12. An empty code or an
// unknown letter returns false, and beads added before the bad letter stay in the list, so a
// caller must then discard it.
bool append_tailcode_beads(std::vector<SolventLibraryBead>& beads, std::string_view code, std::string_view chain,
                           float x0, float y0, float z0) {
    if (code.empty()) return false;
    for (std::size_t k = 1; k <= code.size(); ++k) {
        char letter = 0;
        switch (code[k - 1]) {
            // Lower-case c is accepted as C, but T and t remain two different beads. For that
            // reason codes must not be changed in case before they reach this switch.
            case 'C': case 'c': letter = 'C'; break;
            case 'D': letter = 'D'; break;
            case 'F': letter = 'F'; break;
            case 'T': letter = 'T'; break;
            case 't': letter = 't'; break;
            default: return false;
        }
        std::string name(1, letter);
        name += std::to_string(k);
        name.append(chain);
        beads.push_back({std::move(name), {x0, y0, z0 - 3.0f * static_cast<float>(k - 1)}, 0.0f});
    }
    return true;
}

// Tail-code molecules share one set of figures, with mapping ratio 1 and the water mass and
// density, whatever their size.
SolventLibraryEntry tailcode_entry(std::string name, std::vector<SolventLibraryBead> beads) {
    return {std::move(name), std::move(beads), 1.0f, kWaterMass, kWaterDensity};
}

std::optional<SolventLibraryEntry> build_tailcode_solvent_library(std::string name, TailFamily family,
                                                                  const std::vector<std::string>& codes) {
    // Beads are written in the order in which the molecule is to list them, head group first and
    // then each tail, so the order of the calls below fixes the bead order of the result.
    std::vector<SolventLibraryBead> b;
    auto tails = [&](std::initializer_list<std::tuple<std::size_t, std::string_view, float, float>> list) {
        for (const auto& [i, chain, x, z] : list)
            if (!append_tailcode_beads(b, codes[i], chain, x, 0.0f, z)) return false;
        return true;
    };
    // The number of codes is settled before any are read, because the tails helper indexes codes
    // without a bounds check. A family with more tails needs both its count here and its case in
    // the second switch.
    std::size_t needed = 1;
    switch (family) {
        case TailFamily::Diglyceride: case TailFamily::Bmp2: case TailFamily::Bmp3: needed = 2; break;
        case TailFamily::Triglyceride: needed = 3; break;
        case TailFamily::Cardiolipin: needed = 4; break;
        default: break;
    }
    if (codes.size() != needed) return std::nullopt;
    bool ok = true;
    switch (family) {
        case TailFamily::Hydrocarbon: ok = tails({{0, "A", 0, 0}}); break;
        case TailFamily::FattyAcid:
            b = parse_beads("COO 0 0 0 -1");
            ok = tails({{0, "A", 0, -3}});
            break;
        case TailFamily::Monoglyceride:
            b = parse_beads("DOH 0 0 3; GL1 0 0 0");
            ok = tails({{0, "A", 0, -3}});
            break;
        case TailFamily::Diglyceride:
            b = parse_beads("COH 0 0 3; GL1 0 0 0; GL2 2.5 0 0");
            ok = tails({{0, "A", 0, -3}, {1, "B", 2.5f, -3}});
            break;
        case TailFamily::Triglyceride:
            b = parse_beads("GL1 0 0 0; GL2 2.5 0 0; GL3 5 0 0");
            ok = tails({{0, "A", 0, -3}, {1, "B", 2.5f, -3}, {2, "C", 5, -3}});
            break;
        case TailFamily::Bmp2:
            b = parse_beads("PO4 0 0 0 -1; OH1 2 0 -2.5; GL1 2 0 -5.5");
            ok = tails({{0, "A", 2, -8.5f}});
            // The second arm is added after the first tail so that each arm stays in one piece:
            // PO4, OH1, GL1, tail A, OH2, GL2, tail B. Joining ok with the next result keeps an
            // earlier failure from being overwritten.
            for (auto& x : parse_beads("OH2 -2 0 -2.5; GL2 -2 0 -5.5")) b.push_back(x);
            ok = ok && tails({{1, "B", -2, -8.5f}});
            break;
        case TailFamily::Bmp3:
            b = parse_beads("PO4 0 0 0 -1; GL1 2 0 -2.5; OH1 4.5 0 -2.5");
            ok = tails({{0, "A", 2, -5.5f}});
            for (auto& x : parse_beads("GL2 -2 0 -2.5; OH2 -4.5 0 -2.5")) b.push_back(x);
            ok = ok && tails({{1, "B", -2, -5.5f}});
            break;
        case TailFamily::Cardiolipin:
            b = parse_beads("GLC 0 0 0");
            for (auto& x : parse_beads("PO41 -1.5 0 -3; GL11 -1.5 0 -6; GL21 -4 0 -6")) b.push_back(x);
            ok = tails({{0, "A1", -1.5f, -9}, {1, "B1", -4, -9}});
            // Each half is finished before the next begins. With four codes "CCC" that makes 1 + 3
            // + 6 + 3 + 6 = 19 beads, and the chain suffixes A1, B1, A2 and B2 keep the tail bead
            // names distinct.
            for (auto& x : parse_beads("PO42 1.5 0 -3; GL12 1.5 0 -6; GL22 4 0 -6")) b.push_back(x);
            ok = ok && tails({{2, "A2", 1.5f, -9}, {3, "B2", 4, -9}});
            break;
    }
    // A refused code leaves a partly filled list behind, so the whole molecule is dropped here and
    // no shortened one gets out.
    if (!ok) return std::nullopt;
    return tailcode_entry(std::move(name), std::move(b));
}

struct SphingoHeadRow {
    std::string_view head;
    // For the inositol heads these beads come on top of kInositolRing; for the others they are the
    // whole head.
    std::string_view beads;
};
constexpr std::string_view kInositolRing = "C1 0 0 6.333333; C2 -2 0 9.666667; C3 2 0 8.833333; C4 0 0 8; PO4 0 0 3 -1";
constexpr std::array<SphingoHeadRow, 14> kSphingoHeads{{
    {"CER", "COH 0 0 3"},
    {"PC", "NC3 0 0 6 1; PO4 0 0 3 -1"},
    {"PE", "NH3 0 0 6 1; PO4 0 0 3 -1"},
    {"PG", "GL0 0 0 6; PO4 0 0 3 -1"},
    {"PA", "PO4 0 0 3 -1"},
    {"PS", "CNO 0 0 6; PO4 0 0 3 -1"},
    {"PI", ""},
    {"P1", "P3 2.75 0 10.5 -2"},
    {"P2", "P3 2.75 0 10.5 -1.5; P4 1.75 0 11.333333 -1.5"},
    {"P3", "P3 2.75 0 10.5 -1.3; P4 1.75 0 11.333333 -1.4; P5 -2 0 12.166667 -1.3"},
    {"P4", "P4 1.75 0 11.333333 -2"},
    {"P5", "P5 -2 0 12.166667 -2"},
    {"P6", "P4 1.75 0 11.333333 -1.5; P5 -2 0 12.166667 -1.5"},
    {"P7", "P3 2.75 0 10.5 -1.5; P5 -2 0 12.166667 -1.5"},
}};

// Assembles head, the two linking beads OH1 and AM2, the sphingoid tail on chain A and the acyl
// tail on chain B, in that order. The two tails start at z = -3 below their linking beads, at x =
// 0 and x = 2.5. An unknown head or a refused code gives nothing; the name is passed through as
// given.
std::optional<SolventLibraryEntry> build_sphingolipid_solvent_library(std::string name, std::string_view head,
                                                                      std::string_view sphingoid,
                                                                      std::string_view acyl) {
    const std::string key = normalize_library_name(head);
    const auto row = std::find_if(kSphingoHeads.begin(), kSphingoHeads.end(),
                                  [&](const SphingoHeadRow& r) { return r.head == key; });
    if (row == kSphingoHeads.end()) return std::nullopt;
    std::vector<SolventLibraryBead> b;
    // PI and P1 to P7 stand on the shared ring, which already brings PO4 with -1. P1 adds one bead
    // with -2, so its head carries -3 in total. PA, PC and the other heads that begin with P fail
    // the digit test.
    const bool inositol = key == "PI" || (key.size() == 2 && key[0] == 'P' && key[1] >= '1' && key[1] <= '7');
    if (inositol) {
        b = parse_beads(kInositolRing);
        for (auto& x : parse_beads(row->beads)) b.push_back(std::move(x));
    } else {
        b = parse_beads(row->beads);
    }
    for (auto& x : parse_beads("OH1 0 0 0; AM2 2.5 0 0")) b.push_back(std::move(x));
    if (!append_tailcode_beads(b, sphingoid, "A", 0, 0, -3)) return std::nullopt;
    if (!append_tailcode_beads(b, acyl, "B", 2.5f, 0, -3)) return std::nullopt;
    return tailcode_entry(std::move(name), std::move(b));
}

struct ShortcutRow {
    std::string_view names;
    TailFamily family;
    std::string_view codes;  // codes separated by spaces, one per name, or "*": one shared list
};
// Names and codes pair up by position, so both lists of a row must have the same length: LA is
// second and takes CDDC. The exception is the row with DO2B and DO3B, where the first code serves
// both names.
constexpr std::array<ShortcutRow, 7> kNamedShortcuts{{
    {"C16 C20 C24", TailFamily::Hydrocarbon, "CCCC CCCCC CCCCCC"},
    {"IC1 IC2 IC3 IC4 IC5 IC6 IC7 IC8 IC9", TailFamily::Hydrocarbon,
     "CCDCC CCDDC CDDDD CDDDD CDDDD CDCCC CDCDD CDCDC CDCCD"},
    {"OA LA LNA MA PA SA", TailFamily::FattyAcid, "CDCC CDDC CDDD CCC CCCC CCCC"},
    {"MO ML MLN MS MP MM MLA", TailFamily::Monoglyceride, "CDCC CDDC CDDD CCCC CCCC CCC CCC"},
    {"TO TL TLN TS TP TM TLA", TailFamily::Triglyceride, "CDCC CDDC CDDD CCCC CCCC CCC CCC"},
    {"DO2B DO3B", TailFamily::Bmp2, "CDCC CDCC"},
    {"TMCL TOCL", TailFamily::Cardiolipin, "CCC CCCC"},
}};

// Diglyceride shortcuts: first two letters, tail A, tail B.
constexpr std::string_view kDiglycerideShortcuts =
    "DT CC CC; DJ CC CC; DU CCC CCC; DM CCC CCC; MP CCCC CCC; MS CCCC CCC; PM CCC CCCC; SM CCC CCCC; "
    "DP CCCC CCCC; DS CCCC CCCC; PS CCCC CCCC; DK CCCCC CCCCC; DB CCCCC CCCCC; DX CCCCC CCCCCC; "
    "DC CCCCCC CCCCCC; DR CDC CDC; DY CCDC CCDC; DV CCDC CCDC; DO CDCC CDCC; YO CDCC CCDC; OE CCDCC CDCC; "
    "DG CCDCC CCDCC; DE CCDCC CCDCC; DN CCCDCC CCCDCC; DL CDDC CDDC; DF CDDD CDDD; DA CDDDC CDDDC; "
    "DD DDDDD DDDDD; PY CCDC CCCC; PO CDCC CCCC; SO CDCC CCCC; PE CCDCC CCCC; PL CDDC CCCC; SL CDDC CCCC; "
    "PI CCDDC CCCC; PF CDDD CCCC; PQ CDDDC CCCC; PA CDDDC CCCC; SA CDDDC CCCC; PD DDDDD CCCC; SD DDDDD CCCC; "
    "OL CDDC CDCC; OD DDDDD CDCC; LF CDDD CDDC";
// Keyed by the first letter of a name ending in CER or SM. P leads to CCCC, so PCER and PSM share
// an acyl tail and differ in the head.
constexpr std::string_view kSphingoAcylCodes =
    "B CCCCC; C CCCCC; K CCCCC; M CCC; N CCCDCC; O CDCC; P CCCC; S CCCC; U CCC; X CCCCCC";

// Column 0 is the key itself and the codes start at 1. In the diglyceride table, key "PO" gives
// CDCC for column 1 and CCCC for column 2. A missing key or a column past the end of the row gives
// nothing.
std::optional<std::string> keyed_code(std::string_view table, std::string_view key, std::size_t column) {
    for (const auto& row : split_on(table, ';')) {
        const auto f = words(row);
        if (!f.empty() && f[0] == key && column < f.size()) return f[column];
    }
    return std::nullopt;
}

// Expects a normalised name. The listed names are tried first, then the two patterns that derive
// tails from the leading letters; a name that fits no pattern, or whose letters are not in the
// code tables, gives nothing.
std::optional<SolventLibraryEntry> named_tailcode_shortcut(const std::string& n) {
    for (const auto& row : kNamedShortcuts) {
        const auto names = words(row.names);
        const auto codes = words(row.codes);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != n) continue;
            TailFamily family = row.family;
            // DO3B shares the row of DO2B, so the family is corrected here before the tail count
            // and the code are chosen.
            if (family == TailFamily::Bmp2 && n == "DO3B") family = TailFamily::Bmp3;
            std::size_t count = 1;
            if (family == TailFamily::Triglyceride) count = 3;
            if (family == TailFamily::Bmp2 || family == TailFamily::Bmp3) count = 2;
            if (family == TailFamily::Cardiolipin) count = 4;
            const std::string& code = family == TailFamily::Bmp2 || family == TailFamily::Bmp3 ? codes[0] : codes[i];
            // The one code is repeated for every tail: TO becomes three times CDCC and TMCL four
            // times CCC.
            return build_tailcode_solvent_library(n, family, std::vector<std::string>(count, code));
        }
    }
    // The first two letters select both tails: PODG gives tail A CDCC and tail B CCCC. The length
    // test keeps the plain name DG out, which belongs to another table.
    if (n.size() == 4 && n.ends_with("DG")) {
        const auto a = keyed_code(kDiglycerideShortcuts, n.substr(0, 2), 1);
        const auto b = keyed_code(kDiglycerideShortcuts, n.substr(0, 2), 2);
        if (a && b) return build_tailcode_solvent_library(n, TailFamily::Diglyceride, {*a, *b});
    }
    // The single letter in front chooses the acyl tail, while the sphingoid tail is TCCC for all
    // of them. PCER has the CER head and PSM the PC head.
    if ((n.size() == 4 && n.ends_with("CER")) || (n.size() == 3 && n.ends_with("SM"))) {
        if (const auto acyl = keyed_code(kSphingoAcylCodes, n.substr(0, 1), 1))
            return build_sphingolipid_solvent_library(n, n.size() == 4 ? "CER" : "PC", "TCCC", *acyl);
    }
    return std::nullopt;
}

// Splits at every "," or "+", trimming each piece; wrong count or an empty piece gives nothing.
std::optional<std::vector<std::string>> split_generated_tailcodes(std::string_view rest, std::size_t count) {
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = rest.find_first_of(",+", pos);
        const auto piece = trim_ascii(rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        // Rejecting empty pieces makes a doubled or trailing separator an error: "CDCC," fails
        // here even if one code was expected, and does not pass as one.
        if (piece.empty()) return std::nullopt;
        pieces.emplace_back(piece);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    if (pieces.size() != count) return std::nullopt;
    return pieces;
}

struct PrefixRow {
    // Stored in lower case, to match the prefix that the lookup lowers before comparing.
    std::string_view prefixes;
    TailFamily family;
    std::size_t codes;
    std::string_view label;
};
constexpr std::array<PrefixRow, 8> kGeneratedPrefixes{{
    {"hc hydrocarbon", TailFamily::Hydrocarbon, 1, "HC"},
    {"fa fattyacid fatty-acid", TailFamily::FattyAcid, 1, "FA"},
    {"mg monoglyceride mono-glyceride", TailFamily::Monoglyceride, 1, "MG"},
    {"dg diglyceride di-glyceride", TailFamily::Diglyceride, 2, "DG"},
    {"tg triglyceride tri-glyceride", TailFamily::Triglyceride, 3, "TG"},
    {"bmp2", TailFamily::Bmp2, 2, "B2"},
    {"bmp3", TailFamily::Bmp3, 2, "B3"},
    {"cl cardiolipin cardio-lipin", TailFamily::Cardiolipin, 4, "L"},
}};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string normalize_library_name(std::string_view name) {
    // Drops everything but ASCII letters and digits and raises the letters, so "Charmm-TIP3" and
    // "CHARMM TIP3" both become CHARMMTIP3. A name made only of other characters returns empty,
    // which callers have to check for.
    std::string out;
    for (const char c : name) {
        if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> split_tailcode_solvent_name(std::string_view name) {
    const auto t = trim_ascii(name);
    // The order of the separators matters more than their position. With the colon tried first,
    // "fatty-acid:CDCC" splits into fatty-acid and CDCC; "fatty-acid-CDCC" splits at its first
    // hyphen, and the prefix "fatty" is then unknown.
    for (const char sep : {':', '/', '_', '-'}) {
        const auto at = t.find(sep);
        if (at != std::string_view::npos) return std::pair{std::string(t.substr(0, at)), std::string(t.substr(at + 1))};
    }
    return std::nullopt;
}

std::optional<SolventLibraryEntry> lookup_tailcode_solvent_library(std::string_view raw_name) {
    // Shortcuts are tried on the normalised name; the generated forms below need the raw text,
    // since normalising would remove the separators they are split at.
    if (auto shortcut = named_tailcode_shortcut(normalize_library_name(raw_name))) return shortcut;
    const auto split = split_tailcode_solvent_name(raw_name);
    if (!split) return std::nullopt;
    const std::string prefix = ascii_lower(trim_ascii(split->first));
    const std::string rest(trim_ascii(split->second));
    if (rest.empty()) return std::nullopt;
    if (prefix == "sm" || prefix == "sphingolipid" || prefix == "sphingo-lipid") {
        const auto parts = split_generated_tailcodes(rest, 3);
        if (!parts) return std::nullopt;
        const std::string head = normalize_library_name((*parts)[0]);
        // The name is built from S, the head (cut to one letter if longer than two) and the first
        // letter of each tail. "sm:PC,TCCC,CCCC" becomes SPCTC, and with the head CER it becomes
        // SCTC.
        std::string name = "S" + (head.size() <= 2 ? head : head.substr(0, 1));
        name += (*parts)[1].substr(0, 1) + (*parts)[2].substr(0, 1);
        return build_sphingolipid_solvent_library(std::move(name), (*parts)[0], (*parts)[1], (*parts)[2]);
    }
    // A prefix found in no row ends in an empty result and not an error. Ordinary names with a
    // hyphen, such as DIETHYL-ETHER, depend on this: they split too, and then go on to the other
    // solvent tables.
    for (const auto& row : kGeneratedPrefixes) {
        if (!has_word(row.prefixes, prefix)) continue;
        std::vector<std::string> codes;
        if (row.codes == 1) {
            // A family with one tail takes the remaining text unsplit. A comma in it is then
            // refused as an unknown tail letter when the beads are built.
            codes = {rest};
        } else {
            auto parts = split_generated_tailcodes(rest, row.codes);
            if (!parts) return std::nullopt;
            codes = std::move(*parts);
        }
        std::string name(row.label);
        // Most families put the full codes into the name, so "dg:CDCC,CCCC" becomes DGCDCCCCCC.
        // Cardiolipin uses first letters only, which gives names such as LCCCC, and those do not
        // tell the tails apart.
        for (const auto& c : codes) name += row.family == TailFamily::Cardiolipin ? c.substr(0, 1) : c;
        return build_tailcode_solvent_library(std::move(name), row.family, codes);
    }
    return std::nullopt;
}

std::optional<MoleculeTemplate> lookup_molecule_template(std::string_view name) {
    // The amino acids come first, so "PRO" gives the amino acid here although
    // lookup_solvent_library answers the same name from the registry. Names are compared as given,
    // without the normalising used for solvents.
    for (const auto aa : kTemplateAminoOrder)
        if (quor_core::iequals_ascii(aa, name))
            return MoleculeTemplate{aa, "martini3_amino_acid_library." + std::string(aa), *amino_acid_beads(aa)};
    for (const auto& row : kTemplateRows)
        if (quor_core::iequals_ascii(row.name, name)) return MoleculeTemplate{row.name, std::string(row.source_key), parse_beads(row.beads)};
    return std::nullopt;
}

// Counts names, not distinct molecules, because alias rows are included. It matches the length of
// known_molecule_template_names, which joins the same two tables.
std::size_t molecule_template_count() { return kTemplateAminoOrder.size() + kTemplateRows.size(); }

std::vector<std::string_view> known_molecule_template_names() {
    std::vector<std::string_view> out(kTemplateAminoOrder.begin(), kTemplateAminoOrder.end());
    for (const auto& row : kTemplateRows) out.push_back(row.name);
    return out;
}

std::vector<std::string_view> known_amino_acid_solvent_names() { return {kAminoAcids.begin(), kAminoAcids.end()}; }

std::optional<SolventLibraryEntry> lookup_solvent_library(std::string_view name) {
    // The raw name goes in here, before normalising, because tail codes depend on their separators
    // and on the case of their letters.
    if (auto tail = lookup_tailcode_solvent_library(name)) return tail;
    const std::string n = normalize_library_name(name);
    if (n.empty()) return std::nullopt;
    for (const auto& w : kCgWaters)
        if (w.name == n) return SolventLibraryEntry{n, {{n, {0, 0, 0}, 0}}, w.mapping_ratio, kWaterMass, kWaterDensity};
    for (const auto& w : kAtomisticWaters) {
        if (!has_word(w.names, n)) continue;
        if (w.model < 0) return SolventLibraryEntry{std::string(w.entry), parse_beads(kOpcBeads), 1, kWaterMass, kWaterDensity};
        auto beads = parse_beads(kWaterModels[static_cast<std::size_t>(w.model)]);
        const auto atoms = words(w.atoms);
        // The models have generic site names; the row's own atom names replace them by position,
        // so OH2 from a CHARMM spelling lands on the oxygen bead.
        for (std::size_t i = 0; i < beads.size(); ++i) beads[i].name = atoms[i];
        return SolventLibraryEntry{std::string(w.entry), std::move(beads), 1, kWaterMass, kWaterDensity};
    }
    for (const auto& row : kTemplateSolvents) {
        if (!has_word(row.names, n)) continue;
        const auto t = lookup_molecule_template(row.entry);
        if (!t) return std::nullopt;
        return SolventLibraryEntry{std::string(row.entry), t->beads, 1, row.molar_mass, row.density};
    }
    // Placed before the amino acids on purpose of precedence: swapping these two steps would turn
    // "PRO" from the registry solvent into the amino acid.
    if (const auto* row = registry_row(n))
        return SolventLibraryEntry{std::string(row->canonical), parse_axis_beads(row->beads), row->mapping_ratio,
                                   row->molar_mass, row->density};
    // The amino acid names have three characters except ASPP and GLUP, so other lengths can skip
    // the search. A new longer name would have to be added to this condition as well.
    if (n.size() == 3 || n == "ASPP" || n == "GLUP") {
        if (auto beads = amino_acid_beads(n);
            beads && std::find(kAminoAcids.begin(), kAminoAcids.end(), n) != kAminoAcids.end())
            return SolventLibraryEntry{n, std::move(*beads), 1, kWaterMass, kWaterDensity};
    }
    return std::nullopt;
}

// Accepts only the canonical name in its exact spelling; an alias such as DMS gives no bonds. A
// caller with a user's spelling should take the name from the looked-up entry first.
std::vector<MoleculeDefinitionBond> standard_solvent_bonds(std::string_view canonical_name) {
    const RegistryRow* row = nullptr;
    for (const auto& r : kRegistry)
        if (r.canonical == canonical_name) row = &r;
    std::vector<MoleculeDefinitionBond> out;
    if (!row) return out;
    for (const auto& bond : split_on(row->bonds, ';')) {
        const auto f = words(bond);
        if (f.size() != 3) continue;
        const auto ends = split_on(f[0], '-');
        // Bead numbers change from one-based in the table to zero-based: "1-2 0.3 8000" joins
        // beads 0 and 1. The values pass through float before widening, so 0.3 arrives as about
        // 0.300000012 and should not be compared with the double 0.3.
        out.push_back({{std::stoul(ends[0]) - 1, std::stoul(ends[1]) - 1},
                       static_cast<double>(number(f[1])), static_cast<double>(number(f[2]))});
    }
    return out;
}

std::optional<IonLibraryEntry> lookup_ion_library(std::string_view name) {
    const auto t = trim_ascii(name);
    // The stages go from the strictest spelling to the loosest: exact case, then upper case with
    // signs kept, then letters and digits only. "Na+" misses the first, becomes "NA+" and matches
    // the second; "K+" gets through to the third as K.
    if (auto e = ion_stage(kIonsStage1, t)) return e;
    if (auto e = ion_stage(kIonsStage2, ascii_upper(t))) return e;
    const std::string n = normalize_library_name(name);
    if (n.empty()) return std::nullopt;
    return ion_stage(kIonsStage3, n);
}

std::string ion_atom_name(std::string_view name) {
    // Keeps up to five ASCII letters and digits in upper case, so "Zn2+" becomes ZN2. If nothing
    // remains, the name is ION, so the result is never empty.
    std::string out;
    for (const char c : name) {
        if (out.size() == 5) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out.empty() ? "ION" : out;
}

std::vector<ResolvedSolventBead> resolved_solvent_beads(std::string_view solvent_name,
                                                        const std::optional<SolventLibraryEntry>& entry,
                                                        float charge_e) {
    // A library entry brings its own beads with their charges, and charge_e is then not used. It
    // only counts for the single stand-alone bead below.
    if (entry) return entry->beads;
    std::string bead;
    for (const char c : solvent_name) {
        if (bead.size() == 5) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            bead.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    // An unknown solvent becomes one bead at the origin that carries the whole charge, named from
    // the first five letters or digits: "my solvent" gives MYSOL. SOL is used when none are left.
    return {{bead.empty() ? "SOL" : bead, {0, 0, 0}, charge_e}};
}

std::vector<ResolvedSolventSpecies> resolved_solvent_species(const SolventPolicy& policy) {
    // A value this close to the default counts as not set, so an explicit request for the default
    // cannot be told apart from no request: a mapping ratio of 4 for SW yields the library's 3.
    // NaN fails the comparison and is passed on unchanged.
    const auto is_default = [](float v, float d) { return std::fabs(v - d) <= 1e-6f; };
    std::vector<ResolvedSolventSpecies> out;
    if (!policy.species.empty()) {
        for (const auto& c : policy.species) {
            const auto entry = lookup_solvent_library(c.name);
            // A non-zero charge from the request wins. Zero means "use the library" and gives the
            // sum over the beads, but for a name without an entry the requested value stands, zero
            // included.
            const float charge = (!entry || c.charge_e != 0.0f) ? c.charge_e : bead_charge_sum(entry->beads);
            ResolvedSolventSpecies s;
            // A found entry replaces the spelling of the request with its own name, so "methanol"
            // comes out as MEO. An unknown name is kept as written.
            s.name = entry ? entry->name : c.name;
            s.mapping_ratio = entry && is_default(c.mapping_ratio, 4.0f) ? entry->mapping_ratio : c.mapping_ratio;
            s.molar_mass_g_mol =
                entry && is_default(c.molar_mass_g_mol, kWaterMass) ? entry->molar_mass_g_mol : c.molar_mass_g_mol;
            s.density_kg_m3 = entry && is_default(c.density_kg_m3, kWaterDensity) ? entry->density_kg_m3 : c.density_kg_m3;
            s.ratio = c.ratio;
            s.charge_e = charge;
            s.beads = resolved_solvent_beads(c.name, entry, charge);
            out.push_back(std::move(s));
        }
        return out;
    }
    // With no species list, the policy's own name describes a single solvent with ratio 1. Its
    // charge comes from the library alone and is 0 when there is no entry.
    const auto entry = lookup_solvent_library(policy.name);
    const float charge = entry ? bead_charge_sum(entry->beads) : 0.0f;
    ResolvedSolventSpecies s;
    s.name = entry ? entry->name : policy.name;
    s.mapping_ratio = entry && is_default(policy.mapping_ratio, 4.0f) ? entry->mapping_ratio : policy.mapping_ratio;
    s.molar_mass_g_mol =
        entry && is_default(policy.molar_mass_g_mol, kWaterMass) ? entry->molar_mass_g_mol : policy.molar_mass_g_mol;
    s.density_kg_m3 = entry && is_default(policy.density_kg_m3, kWaterDensity) ? entry->density_kg_m3 : policy.density_kg_m3;
    s.ratio = 1.0f;
    s.charge_e = charge;
    s.beads = resolved_solvent_beads(policy.name, entry, charge);
    out.push_back(std::move(s));
    return out;
}

std::vector<std::string_view> known_solvent_library_names() {
    // Hyphenated spellings are meant for reading and still resolve, because the lookup strips the
    // hyphens. The forms with angle brackets only show the syntax: looked up literally they give
    // nothing. The array size is written out, so adding a name means raising it, and a size too
    // large would leave empty names at the end.
    static constexpr std::array<std::string_view, 161> kBlock1{
        "W", "SW", "TW", "WF", "SOL", "SOL-TIP3", "SOL-TIP4", "SOL-TIP5", "TIP3", "TIP4", "TIP5", "CHARMM-TIP3",
        "TP3", "OPC", "DMSO", "DMS", "ACN", "HEX", "OCT", "DOD", "HD", "HEXADECANE", "HXE", "HEXENE", "OCE",
        "OCTENE", "DOE", "DODECENE", "HXY", "HEXYNE", "OCY", "OCTYNE", "HXD14", "HEXADIENE", "OCD912",
        "OCTADECADIENE", "DCE", "DICHLOROETHANE", "CLF", "CHLOROFORM", "TCM", "TETRACHLOROMETHANE", "TCE",
        "TRICHLOROETHYLENE", "TFEOL", "TFE", "TRIFLUOROETHANOL", "MEO", "METHANOL", "ETO", "ETHANOL", "IPO",
        "ISOPROPANOL", "PRO", "PROPANOL", "BTO", "BUTANOL", "HXO", "HEXANOL", "HPO", "HEPTANOL", "OCO", "OCTANOL",
        "ETH", "DIETHYL-ETHER", "DISH", "DIISOPROPYL-ETHER", "DXE", "GLYME", "DIMETHOXYETHANE", "TXE", "TRIGLYME",
        "DISS", "DIISOPROPYL-SULFIDE", "PPN", "ACETONE", "BTN", "BUTANONE", "ANN", "ACETYLACETONE", "HXN",
        "HEXA-2-ONE", "HPN", "HEPTA-2-ONE", "BTA", "BUTANAL", "HXA", "HEXANAL", "HPA", "HEPTANAL", "MEA",
        "METHYL-ACETATE", "ETA", "ETHYL-ACETATE", "IBA", "ISO-BUTYL-ACETATE", "TBA", "T-BUTYL-ACETATE", "NBA",
        "N-BUTYL-ACETATE", "DEI", "DIETHYLAMINE", "TMI", "TRIMETHYLAMINE", "PPI", "PROPYLAMINE", "NDI",
        "DIMETHYLETHYLAMINE", "BTI", "BUTYLAMINE", "PTI", "PENTYLAMINE", "HXI", "HEXYLAMINE", "HPI", "HEPTYLAMINE",
        "OCI", "OCTYLAMINE", "ACAC", "ACETIC-ACID", "PRAC", "PROPANOIC-ACID", "DMFD", "DIMETHYLFORMAMIDE", "DMAD",
        "DIMETHYLACETAMIDE", "BENZ", "TOLU", "ENAPH", "SUCR", "SUCROSE", "GLYL", "PUT", "SPER", "UREA", "TREH",
        "C1", "C2", "C4", "C8", "C12", "BF4", "DA", "DC", "DG", "DT", "ADEN", "CYTO", "GUAN", "THYM", "URAC", "WT4",
        "hydrocarbon:<tailcode>", "fattyacid:<tailcode>", "monoglyceride:<tailcode>",
        "diglyceride:<tailcode>,<tailcode>", "triglyceride:<tailcode>,<tailcode>,<tailcode>",
        "bmp2:<tailcode>,<tailcode>", "bmp3:<tailcode>,<tailcode>",
        "cardiolipin:<tailcode>,<tailcode>,<tailcode>,<tailcode>", "sphingolipid:<head>,<tailcode>,<tailcode>"};
    // These names repeat the shortcut tables and patterns by hand; nothing links the two, so a new
    // shortcut has to be entered here as well to be listed.
    static constexpr std::array<std::string_view, 100> kBlock2{
        "C16", "C20", "C24", "IC1", "IC2", "IC3", "IC4", "IC5", "IC6", "IC7", "IC8", "IC9", "OA", "LA", "LNA",
        "MA", "PA", "SA", "MO", "ML", "MLN", "MS", "MP", "MM", "MLA", "DTDG", "DJDG", "DUDG", "DMDG", "MPDG",
        "MSDG", "PMDG", "SMDG", "DPDG", "DSDG", "PSDG", "DKDG", "DBDG", "DXDG", "DCDG", "DRDG", "DYDG", "DODG",
        "DVDG", "YODG", "OEDG", "DGDG", "DEDG", "DNDG", "DLDG", "DFDG", "DADG", "DDDG", "PYDG", "PODG", "SODG",
        "PEDG", "PLDG", "SLDG", "PIDG", "PFDG", "PQDG", "PADG", "SADG", "PDDG", "SDDG", "OLDG", "ODDG", "LFDG",
        "TO", "TL", "TLN", "TS", "TP", "TM", "TLA", "DO2B", "DO3B", "TMCL", "TOCL", "BCER", "BSM", "CCER", "CSM",
        "KCER", "KSM", "MCER", "MSM", "NCER", "NSM", "OCER", "OSM", "PCER", "PSM", "SCER", "SSM", "UCER", "USM",
        "XCER", "XSM"};
    std::vector<std::string_view> out(kBlock1.begin(), kBlock1.end());
    out.insert(out.end(), kBlock2.begin(), kBlock2.end());
    // The amino acids are added without removing duplicates, and PRO, already in the first block,
    // therefore appears twice. Code that needs unique names must filter the list itself.
    out.insert(out.end(), kAminoAcids.begin(), kAminoAcids.end());
    return out;
}

}  // namespace vorn_membrane
