// Receptor-ligand interactions: atom typing, ring and charged-group perception, and the frame loop.

#include "quor_engine/plans/protein/docking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "quor_core/cancel.hpp"
#include "quor_core/error.hpp"
#include "quor_core/math.hpp"
#include "quor_core/ascii_text.hpp"

namespace quor_engine::plans {

using quor_core::TrajError;

namespace {


bool is_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// An id the interner cannot resolve becomes an empty string. Callers depend on that: empty element
// text makes element_symbol fall back to the atom name.
std::string text_of(const quor_core::System& system, std::uint32_t id) {
    const auto text = system.interner().resolve(id);
    return text ? std::string(*text) : std::string();
}

// The element symbol used for typing: the letters of the element text, else one derived from the
// atom name.
std::string element_symbol(const std::string& element, const std::string& name) {
    // Digits and charge signs are dropped before typing, so element text such as "Fe2+" gives
    // "FE".
    std::string letters;
    for (char ch : element)
        if (is_letter(ch)) letters.push_back(ch);
    if (!letters.empty()) return quor_core::ascii_upper(letters);
    const std::string n = quor_core::ascii_upper(name);
    // Only chlorine and bromine keep two letters when the symbol comes from the name. A name of CA
    // with no element text therefore goes on to the loop below and types as carbon, not calcium.
    if (n.size() >= 2 && (n.starts_with("CL") || n.starts_with("BR"))) return n.substr(0, 2);
    // The first letter decides, so a name with a leading digit such as "1HB" still types as
    // hydrogen. A name with no letter at all ends as carbon.
    for (char ch : n)
        if (is_letter(ch)) return std::string(1, ch);
    return "C";
}

// The match is exact and case-sensitive, so callers upper-case the text first.
bool one_of(const std::string& s, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), s) != names.end();
}

// The side-chain chemistry a residue name stands for, protonation states included: the AMBER,
// CHARMM and GROMACS names of one amino acid share a family, and `charged` says whether that name
// carries the side chain's ionic charge. PDB's plain names keep the charge of the common state at
// neutral pH (HIS counts as the cation, as before).
enum class Family { Other, PheTyr, Trp, His, Lys, Arg, Asp, Glu };

// The defaults describe a residue with no table entry: no known side chain and no charge.
struct Chemistry {
    Family family = Family::Other;
    bool charged = false;
};

// Looks the whole name up by linear scan, so the caller must pass it in upper case. HIP gives
// {His, true} and HIE gives {His, false}: both keep the ring, but only HIP can carry positive
// atoms.
Chemistry chemistry(const std::string& residue) {
    struct Entry {
        std::string_view name;
        Family family;
        bool charged;
    };
    static constexpr Entry kTable[] = {
        {"PHE", Family::PheTyr, false}, {"TYR", Family::PheTyr, false}, {"TYM", Family::PheTyr, false},
        {"TRP", Family::Trp, false},
        {"HIS", Family::His, true},     {"HIP", Family::His, true},     {"HSP", Family::His, true},
        {"HISH", Family::His, true},    {"HID", Family::His, false},    {"HIE", Family::His, false},
        {"HSD", Family::His, false},    {"HSE", Family::His, false},    {"HISD", Family::His, false},
        {"HISE", Family::His, false},   {"HISA", Family::His, false},   {"HISB", Family::His, false},
        {"HIS1", Family::His, false},   {"HIS2", Family::His, false},
        {"LYS", Family::Lys, true},     {"LYSH", Family::Lys, true},    {"LYN", Family::Lys, false},
        {"LSN", Family::Lys, false},    {"LYSN", Family::Lys, false},
        {"ARG", Family::Arg, true},     {"ARN", Family::Arg, false},
        {"ASP", Family::Asp, true},     {"ASH", Family::Asp, false},    {"ASPP", Family::Asp, false},
        {"ASPH", Family::Asp, false},
        {"GLU", Family::Glu, true},     {"GLH", Family::Glu, false},    {"GLUP", Family::Glu, false},
        {"GLUH", Family::Glu, false},
    };
    for (const Entry& e : kTable)
        if (e.name == residue) return {e.family, e.charged};
    return {};
}

// Unweighted mean in the frame's own units; length_scale is applied later, to distances. An empty
// list returns the origin instead of dividing by zero.
std::array<float, 3> mean_position(std::span<const quor_core::Row4> frame, const std::vector<std::size_t>& atoms) {
    std::array<float, 3> c{};
    if (atoms.empty()) return c;
    for (std::size_t a : atoms)
        for (int k = 0; k < 3; ++k) c[k] += frame[a][k];
    for (float& v : c) v /= static_cast<float>(atoms.size());
    return c;
}

// The subtraction is done in float and the squares and root in double. Moving the conversion ahead
// of the subtraction would change the last digits of reported distances.
double distance_f(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    const double x = dx, y = dy, z = dz;
    return std::sqrt(x * x + y * y + z * z);
}

}  // namespace

// Gives one entry per system atom, indexed by atom number, so later code can look up an atom
// straight from a selection index. Everything is derived from names and element text; coordinates
// play no part.
std::vector<AtomFlags> build_atom_flags(const quor_core::System& system) {
    const auto& t = system.atoms();
    std::vector<AtomFlags> out(system.n_atoms());
    const std::vector<std::uint32_t> runs = quor_core::residue_runs(t);
    for (std::size_t a = 0; a < out.size(); ++a) {
        AtomFlags& f = out[a];
        const std::string name = quor_core::ascii_upper(text_of(system, t.atom_name_ids[a]));
        const std::string res = quor_core::ascii_upper(text_of(system, t.residue_name_ids[a]));
        const std::string el =
            element_symbol(a < t.element_ids.size() ? text_of(system, t.element_ids[a]) : std::string(), name);
        // Together with chain this forms the key that groups atoms into residues. It is the value
        // from residue_runs, not the residue number in the input.
        f.resid = a < runs.size() ? static_cast<std::int32_t>(runs[a]) : 0;
        f.chain = a < t.chain_ids.size() ? t.chain_ids[a] : 0;
        // Donor and acceptor are set together for N, O and S. Whether a donor really has a
        // hydrogen to give is settled per frame in donor_acceptor_hbond_score.
        f.donor = f.acceptor = one_of(el, {"N", "O", "S"});
        f.carbon = el == "C";
        f.halogen = one_of(el, {"F", "CL", "BR", "I"});
        // CA here is an element symbol. An alpha carbon has the symbol C, so it does not match.
        f.metal = one_of(el, {"K", "LI", "NA", "RB", "CS", "MG", "CA", "SR", "BA", "ZN", "MN", "FE", "CO", "NI", "CU",
                              "CD"});
        f.hydrogen = el == "H";
        const Chemistry chem = chemistry(res);
        if (el == "C" || el == "N") {
            if (chem.family == Family::PheTyr) {
                f.aromatic = one_of(name, {"CG", "CZ", "CD1", "CD2", "CE1", "CE2"});
            } else if (chem.family == Family::Trp) {
                f.aromatic = one_of(name, {"CG", "CD1", "CD2", "NE1", "CE2", "CE3", "CZ2", "CZ3", "CH2"});
            } else if (chem.family == Family::His) {
                f.aromatic = one_of(name, {"CG", "ND1", "CD2", "CE1", "NE2"});
            }
        }
        // A neutral form such as LYN or ASH keeps its family but fails the charge tests below, so
        // its side chain gets no sign.
        const bool ionic = chem.charged;
        // Metals count as positive whatever their residue. A nitrogen whose name ends in "+" also
        // counts, which lets a ligand state its charge through atom names; the "-" ending does the
        // same for oxygen below.
        f.positive = f.metal || (ionic && chem.family == Family::Lys && name.starts_with("NZ")) ||
                     (ionic && chem.family == Family::Arg && (name.starts_with("NE") || name.starts_with("NH"))) ||
                     (ionic && chem.family == Family::His && (name.starts_with("ND") || name.starts_with("NE"))) ||
                     (el == "N" && name.ends_with("+"));
        f.negative = (ionic && chem.family == Family::Asp && name.starts_with("OD")) ||
                     (ionic && chem.family == Family::Glu && name.starts_with("OE")) || name == "OXT" ||
                     (el == "O" && name.ends_with("-"));
    }
    return out;
}

// Gathers the selected atoms by residue and turns each residue into rings and charge centres. Only
// membership, sign and side are fixed here; centres, normals and radii start empty and are filled
// by process_frame for each frame.
std::pair<std::vector<Ring>, std::vector<ChargeCenter>> build_rings_and_charge_centers(
    const quor_core::System& system, std::span<const AtomFlags> flags, std::span<const std::uint32_t> receptor,
    std::span<const std::uint32_t> ligand) {
    const auto& t = system.atoms();
    // Binary search requires the selection lists to be in ascending order.
    const auto in = [](std::span<const std::uint32_t> list, std::size_t a) {
        return std::binary_search(list.begin(), list.end(), static_cast<std::uint32_t>(a));
    };
    // Residue groups in ascending residue key.
    std::map<ResidueKey, std::vector<std::size_t>> groups;
    // Only selected atoms enter a group, so a residue that is partly selected is perceived from
    // the selected part alone. The ordered map keeps the order of rings and centres, and hence of
    // their events, the same from run to run.
    for (auto list : {receptor, ligand})
        for (std::uint32_t a : list) groups[{flags[a].chain, flags[a].resid}].push_back(a);
    std::vector<Ring> rings;
    std::vector<ChargeCenter> centres;
    for (auto& [key, atoms] : groups) {
        // Receptor atoms are appended before ligand atoms, so a group fed by both lists may be out
        // of order or hold an atom twice. A duplicate would count twice in the mean position, and
        // front() is used as the lowest index.
        std::sort(atoms.begin(), atoms.end());
        atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
        const std::string res = quor_core::ascii_upper(text_of(system, t.residue_name_ids[atoms.front()]));
        // The lowest atom decides the side for the whole residue. An atom present in both
        // selections counts as receptor.
        const bool side = in(receptor, atoms.front());
        const auto name_of = [&](std::size_t a) { return quor_core::ascii_upper(text_of(system, t.atom_name_ids[a])); };
        // Returns matches in atom index order, not in the order of the names given. Ring normals
        // are later built from the first three entries.
        const auto named = [&](std::initializer_list<std::string_view> names) {
            std::vector<std::size_t> out;
            for (std::size_t a : atoms)
                if (one_of(name_of(a), names)) out.push_back(a);
            return out;
        };
        const auto add_ring = [&](std::vector<std::size_t> ring) {
            rings.push_back({std::move(ring), {}, {}, 0.0f, side});
        };
        const Chemistry chem = chemistry(res);
        if (chem.family == Family::PheTyr) {
            if (auto r = named({"CG", "CD1", "CD2", "CE1", "CE2", "CZ"}); !r.empty()) add_ring(std::move(r));
        } else if (chem.family == Family::His) {
            if (auto r = named({"CG", "ND1", "CD2", "CE1", "NE2"}); !r.empty()) add_ring(std::move(r));
        } else if (chem.family == Family::Trp) {
            // The indole system is entered as two rings, one of five atoms and one of six, that
            // share CD2 and CE2. Each is added only when complete, so one may be present without
            // the other.
            if (auto r = named({"CG", "CD1", "CD2", "NE1", "CE2"}); r.size() == 5) add_ring(std::move(r));
            if (auto r = named({"CD2", "CE2", "CE3", "CZ2", "CZ3", "CH2"}); r.size() == 6) add_ring(std::move(r));
        } else {
            std::vector<std::size_t> r;
            for (std::size_t a : atoms)
                if (flags[a].aromatic) r.push_back(a);
            if (r.size() == 5 || r.size() == 6) add_ring(std::move(r));
        }
        const auto add_centre = [&](std::vector<std::size_t> members, bool positive) {
            // Empty centres are never stored, which is why process_frame can take atoms.front() of
            // any centre without a check.
            if (!members.empty()) centres.push_back({std::move(members), {}, positive, side});
        };
        const bool ionic = chem.charged;
        if (ionic && chem.family == Family::Asp) {
            add_centre(named({"OD1", "OD2"}), false);
        } else if (ionic && chem.family == Family::Glu) {
            add_centre(named({"OE1", "OE2"}), false);
        } else if (ionic && chem.family == Family::Arg) {
            // Both nitrogens form one centre at their midpoint, so an arginine facing a
            // carboxylate gives one salt bridge row, not one for each N-O pair.
            add_centre(named({"NH1", "NH2"}), true);
        } else if (ionic && chem.family == Family::Lys) {
            std::vector<std::size_t> nz;
            for (std::size_t a : atoms)
                if (name_of(a).starts_with("NZ")) nz.push_back(a);
            add_centre(std::move(nz), true);
        } else {
            // Remaining residues get one centre per charged atom. A charged histidine with ND1 and
            // NE2 selected thus has two positive centres, and a metal ion has one.
            std::optional<std::size_t> carbonyl_o;
            for (std::size_t a : atoms)
                if (name_of(a) == "O") {
                    carbonyl_o = a;
                    break;
                }
            for (std::size_t a : atoms) {
                if (flags[a].positive) {
                    add_centre({a}, true);
                } else if (flags[a].negative) {
                    // A terminal carboxylate is centred between O and OXT. If O was not selected,
                    // OXT stands alone.
                    if (name_of(a) == "OXT" && carbonyl_o) {
                        add_centre({*carbonyl_o, a}, false);
                    } else {
                        add_centre({a}, false);
                    }
                }
            }
        }
    }
    return {std::move(rings), std::move(centres)};
}

// Returns whether the bond is accepted and its strength from 0 to 1. It looks up the donor's
// residue hydrogens and measures the angle at the hydrogen between donor and acceptor, where 180
// degrees is a straight bond. The caller has already checked the donor-acceptor distance.
std::pair<bool, double> donor_acceptor_hbond_score(std::size_t donor, std::size_t acceptor,
                                                   std::span<const quor_core::Row4> frame,
                                                   std::span<const AtomFlags> flags, const HbondTest& test,
                                                   const HydrogenMap& hydrogens_by_residue) {
    const auto it = hydrogens_by_residue.find({flags[donor].chain, flags[donor].resid});
    // Used when the residue has no hydrogens, or none near enough to the donor. Depending on the
    // setting, the pair passes on distance alone with a middle strength of 0.5, or fails.
    const auto missing = [&] {
        return test.allow_missing_hydrogen ? std::pair{true, 0.5} : std::pair{false, 0.0};
    };
    if (it == hydrogens_by_residue.end() || it->second.empty()) return missing();
    const auto pos = [&](std::size_t a) {
        return std::array<double, 3>{frame[a][0] * test.length_scale, frame[a][1] * test.length_scale,
                                     frame[a][2] * test.length_scale};
    };
    const auto d = pos(donor), acc = pos(acceptor);
    bool found = false;
    // Stays at minus infinity if no angle can be measured, which then fails the threshold and
    // clamps to strength 0.
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t h : it->second) {
        if (h == donor || h == acceptor) continue;
        const auto p = pos(h);
        const std::array<double, 3> u{d[0] - p[0], d[1] - p[1], d[2] - p[2]};
        const std::array<double, 3> w{acc[0] - p[0], acc[1] - p[1], acc[2] - p[2]};
        const double uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
        const double ww = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
        if (uu <= test.donor_hydrogen_cutoff2) found = true;
        // A hydrogen lying exactly on the donor or acceptor has no direction, and dividing by its
        // zero length would give NaN.
        if (uu != 0.0 && ww != 0.0) {
            const double c = (u[0] * w[0] + u[1] * w[1] + u[2] * w[2]) / (std::sqrt(uu) * std::sqrt(ww));
            // Rounding can push the cosine just past 1 or -1, where acos returns NaN, hence the
            // clamp.
            best = std::max(best, std::acos(std::clamp(c, -1.0, 1.0)) * quor_core::kRadToDeg<double>);
        }
    }
    if (!found) return missing();
    const double theta = test.min_angle_deg;
    // Strength rises linearly from the threshold to 180 degrees: with a minimum of 120, an angle
    // of 150 gives 30 / 60 = 0.5. The floor of 1.0 on the divisor avoids dividing by zero when the
    // minimum is 180.
    return {best >= theta, std::clamp((best - theta) / std::max(180.0 - theta, 1.0), 0.0, 1.0)};
}

// Checks only the values passed in here; the other cut-offs and settings are plain members and are
// checked in init.
DockingAnalysisPlan::DockingAnalysisPlan(quor_core::Selection receptor, quor_core::Selection ligand,
                                         double close_contact_cutoff, double hydrophobic_cutoff,
                                         double hydrogen_bond_cutoff, double clash_cutoff)
    : receptor_(std::move(receptor)),
      ligand_(std::move(ligand)),
      close_contact_cutoff_(close_contact_cutoff),
      hydrophobic_cutoff_(hydrophobic_cutoff),
      hydrogen_bond_cutoff_(hydrogen_bond_cutoff),
      clash_cutoff_(clash_cutoff) {
    if (receptor_.size() == 0) throw TrajError::mismatch("docking receptor selection must be non-empty");
    if (ligand_.size() == 0) throw TrajError::mismatch("docking ligand selection must be non-empty");
    const auto positive = [](double v, const char* name) {
        if (!std::isfinite(v) || v <= 0.0)
            throw TrajError::parse(std::string("docking ") + name + " must be finite and > 0");
    };
    positive(close_contact_cutoff_, "close_contact_cutoff");
    positive(hydrophobic_cutoff_, "hydrophobic_cutoff");
    positive(hydrogen_bond_cutoff_, "hydrogen_bond_cutoff");
    // Zero is allowed, unlike for the other cut-offs, because it switches clash detection off in
    // process_frame.
    if (!std::isfinite(clash_cutoff_) || clash_cutoff_ < 0.0)
        throw TrajError::parse("docking clash_cutoff must be finite and >= 0");
    if (hydrophobic_cutoff_ > close_contact_cutoff_)
        throw TrajError::parse("docking hydrophobic_cutoff must be <= close_contact_cutoff");
    if (hydrogen_bond_cutoff_ > close_contact_cutoff_)
        throw TrajError::parse("docking hydrogen_bond_cutoff must be <= close_contact_cutoff");
    if (clash_cutoff_ > close_contact_cutoff_)
        throw TrajError::parse("docking clash_cutoff must be <= close_contact_cutoff");
}

// Validates the settings, then builds what depends on the system but not on coordinates. It must
// run before process_chunk, which reads flags_, rings_, charge_centers_ and the hydrogen map.
void DockingAnalysisPlan::init(const quor_core::System& system, const executor::Device&) {
    if (!std::isfinite(length_scale) || length_scale <= 0.0)
        throw TrajError::parse("docking length_scale must be finite and > 0");
    if (max_events_per_frame == 0) throw TrajError::parse("docking max_events_per_frame must be >= 1");
    const std::pair<double, const char*> cutoffs[] = {
        {salt_bridge_cutoff, "salt_bridge_cutoff"}, {halogen_bond_cutoff, "halogen_bond_cutoff"},
        {metal_coordination_cutoff, "metal_coordination_cutoff"}, {cation_pi_cutoff, "cation_pi_cutoff"},
        {pi_pi_cutoff, "pi_pi_cutoff"}, {donor_hydrogen_cutoff, "donor_hydrogen_cutoff"}};
    for (const auto& [value, name] : cutoffs)
        if (!std::isfinite(value) || value <= 0.0)
            throw TrajError::parse(std::string("docking ") + name + " must be finite and > 0");
    if (!std::isfinite(hbond_min_angle_deg) || hbond_min_angle_deg <= 0.0 || hbond_min_angle_deg > 180.0)
        throw TrajError::parse("docking hbond_min_angle_deg must be finite and in (0, 180]");
    // Selection indices are used below to index per-atom arrays directly, so they must be checked
    // before perception starts.
    for (auto list : {receptor_.view(), ligand_.view()})
        for (std::uint32_t a : list)
            if (a >= system.n_atoms()) throw TrajError::mismatch("docking selection index out of system bounds");
    // The flags come first because both the ring and charge perception and the hydrogen map read
    // them.
    flags_ = build_atom_flags(system);
    std::tie(rings_, charge_centers_) =
        build_rings_and_charge_centers(system, flags_, receptor_.view(), ligand_.view());
    hydrogens_by_residue_.clear();
    // Hydrogens come from the whole system, not just the selections, so a donor finds its
    // hydrogens even when only heavy atoms were selected.
    for (std::size_t a = 0; a < flags_.size(); ++a)
        if (flags_[a].hydrogen) hydrogens_by_residue_[{flags_[a].chain, flags_[a].resid}].push_back(a);
    // Clearing the results lets the same plan be run again from frame 0.
    events_.clear();
    frames_ = 0;
}

// Frame numbers continue across chunks: after a first chunk of 100 frames, the next one starts at
// 100. For that reason frames_ advances only once the whole chunk is done.
void DockingAnalysisPlan::process_chunk(const quor_core::FrameChunk& chunk, const quor_core::System&,
                                        const executor::Device&) {
    for (std::uint32_t a : receptor_.view())
        if (a >= chunk.n_atoms) throw TrajError::mismatch("docking receptor index out of trajectory bounds");
    for (std::uint32_t a : ligand_.view())
        if (a >= chunk.n_atoms) throw TrajError::mismatch("docking ligand index out of trajectory bounds");
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
        quor_core::poll_cancel();
        process_frame(chunk.frame(f), static_cast<float>(frames_ + f));
    }
    frames_ += chunk.n_frames;
}

// Refreshes ring and centre geometry, writes at most one row per receptor-ligand atom pair, then
// adds salt bridge, cation-pi and stacking rows from the centres and rings.
void DockingAnalysisPlan::process_frame(std::span<const quor_core::Row4> frame, float frame_index) {
    const double ls = length_scale;
    for (Ring& ring : rings_) {
        ring.center = mean_position(frame, ring.atoms);
        ring.normal = {0.0f, 0.0f, 0.0f};
        // With fewer than three atoms, or three on a line, the normal stays zero. The cation-pi
        // test then takes the full offset as lateral instead of dividing by zero here.
        if (ring.atoms.size() >= 3) {
            const auto& p0 = frame[ring.atoms[0]];
            const auto& p1 = frame[ring.atoms[1]];
            const auto& p2 = frame[ring.atoms[2]];
            const float ax = p1[0] - p0[0], ay = p1[1] - p0[1], az = p1[2] - p0[2];
            const float bx = p2[0] - p0[0], by = p2[1] - p0[1], bz = p2[2] - p0[2];
            const std::array<float, 3> n{ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx};
            const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            if (len > 0.0f) ring.normal = {n[0] / len, n[1] / len, n[2] / len};
        }
        ring.radius = 0.0f;
        for (std::size_t a : ring.atoms) {
            const float dx = frame[a][0] - ring.center[0], dy = frame[a][1] - ring.center[1],
                        dz = frame[a][2] - ring.center[2];
            ring.radius = std::max(ring.radius, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
    }
    for (ChargeCenter& c : charge_centers_) c.center = mean_position(frame, c.atoms);

    // Each event is six consecutive floats: frame, receptor atom, ligand atom, code, distance,
    // strength. finalize relies on this width and order.
    const auto row = [&](std::size_t r, std::size_t l, int code, double d, double strength) {
        events_.insert(events_.end(), {frame_index, static_cast<float>(r), static_cast<float>(l),
                                       static_cast<float>(code), static_cast<float>(d),
                                       static_cast<float>(std::clamp(strength, 0.0, 1.0))});
    };
    // A pair beyond the largest cut-off cannot match any branch below, so it is dropped before the
    // square root and the hydrogen bond search.
    const double largest = std::max({close_contact_cutoff_, hydrophobic_cutoff_, hydrogen_bond_cutoff_, clash_cutoff_,
                                      salt_bridge_cutoff, halogen_bond_cutoff, metal_coordination_cutoff,
                                      cation_pi_cutoff, pi_pi_cutoff});
    const double largest2 = largest * largest;
    const HbondTest test{donor_hydrogen_cutoff * donor_hydrogen_cutoff, hbond_min_angle_deg, ls,
                         allow_missing_hydrogen};
    std::size_t pair_rows = 0;
    // A long contact cut-off makes an event of nearly every receptor-ligand pair.
    quor_core::CancelPoll poll(std::uint64_t{1} << 14);
    for (std::uint32_t r : receptor_.view()) {
        poll.tick(ligand_.view().size() + 1);
        const AtomFlags& fr = flags_[r];
        for (std::uint32_t l : ligand_.view()) {
            // Scaling brings frame coordinates into the unit of the cut-offs: with a length_scale
            // of 10, a separation of 0.35 is compared as 3.5.
            const double dx = (static_cast<double>(frame[r][0]) - frame[l][0]) * ls;
            const double dy = (static_cast<double>(frame[r][1]) - frame[l][1]) * ls;
            const double dz = (static_cast<double>(frame[r][2]) - frame[l][2]) * ls;
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 > largest2) continue;
            const double d = std::sqrt(d2);
            const AtomFlags& fl = flags_[l];
            std::pair<bool, double> hb{false, 0.0};
            if (d2 <= hydrogen_bond_cutoff_ * hydrogen_bond_cutoff_) {
                // The receptor atom is tried as donor first; when that finds no bond, the ligand
                // atom is, so bonds that the ligand donates are found too.
                if (fr.donor && fl.acceptor)
                    hb = donor_acceptor_hbond_score(r, l, frame, flags_, test, hydrogens_by_residue_);
                if (!hb.first && fl.donor && fr.acceptor)
                    hb = donor_acceptor_hbond_score(l, r, frame, flags_, test, hydrogens_by_residue_);
            }
            int code = 0;
            double strength = 0.0;
            // The first matching branch wins, so the order is a priority list. Strengths based on
            // distance fall linearly to 0 at the cut-off: a clash at 1.5 with a cut-off of 2.0
            // scores 0.25.
            if (clash_cutoff_ > 0.0 && d2 <= clash_cutoff_ * clash_cutoff_) {
                code = kClash;
                strength = 1.0 - d / clash_cutoff_;
            } else if (d2 <= metal_coordination_cutoff * metal_coordination_cutoff &&
                       ((fr.metal && fl.acceptor) || (fl.metal && (fr.donor || fr.acceptor)))) {
                code = kMetalCoordination;
                strength = 1.0 - d / metal_coordination_cutoff;
            } else if (d2 <= halogen_bond_cutoff * halogen_bond_cutoff &&
                       ((fr.halogen && fl.acceptor) || (fl.halogen && fr.acceptor))) {
                code = kHalogenBond;
                strength = 1.0 - d / halogen_bond_cutoff;
            } else if (((fr.positive && fl.negative) || (fr.negative && fl.positive)) &&
                       d2 <= salt_bridge_cutoff * salt_bridge_cutoff) {
                // Opposite charges in range get no atom row, because salt bridges are reported
                // from the charge centres further down. Without this skip the same contact could
                // also appear as a hydrogen bond or close contact.
                continue;
            } else if (hb.first) {
                code = kHydrogenBond;
                strength = hb.second;
            } else if (fr.hydrogen || fl.hydrogen) {
                // Placed after the specific interactions, so a hydrogen can still be reported as a
                // clash but never as a hydrophobic or plain close contact.
                continue;
            } else if (d2 <= hydrophobic_cutoff_ * hydrophobic_cutoff_ && fr.carbon && fl.carbon) {
                code = kHydrophobic;
                strength = 1.0 - d / hydrophobic_cutoff_;
            } else if (d2 <= close_contact_cutoff_ * close_contact_cutoff_) {
                code = kCloseContact;
                strength = 1.0 - d / close_contact_cutoff_;
            } else {
                continue;
            }
            // The count is raised before the comparison, so a frame with exactly the maximum
            // number of pair rows passes and the next one throws.
            if (++pair_rows > max_events_per_frame)
                throw TrajError::mismatch("docking event count exceeded max_events_per_frame");
            row(r, l, code, d, strength);
        }
    }

    for (std::size_t i = 0; i < charge_centers_.size(); ++i)
        for (std::size_t j = i + 1; j < charge_centers_.size(); ++j) {
            const ChargeCenter& a = charge_centers_[i];
            const ChargeCenter& b = charge_centers_[j];
            // Starting j after i visits each pair once, in either side order, so rec and lig are
            // sorted out below to keep the receptor atom in its column.
            if (a.receptor == b.receptor || a.positive == b.positive) continue;
            const double d = distance_f(a.center, b.center) * ls;
            if (d > salt_bridge_cutoff) continue;
            const ChargeCenter& rec = a.receptor ? a : b;
            const ChargeCenter& lig = a.receptor ? b : a;
            // A centre is represented by its lowest atom index, while the distance is measured
            // between the centres, so it need not equal the distance between the two atoms listed.
            row(rec.atoms.front(), lig.atoms.front(), kSaltBridge, d, 1.0 - d / salt_bridge_cutoff);
        }
    for (const Ring& ring : rings_)
        for (const ChargeCenter& c : charge_centers_) {
            if (ring.receptor == c.receptor || !c.positive || ring.atoms.empty()) continue;
            const double d = distance_f(c.center, ring.center) * ls;
            if (d > cation_pi_cutoff) continue;
            const std::array<float, 3> v{c.center[0] - ring.center[0], c.center[1] - ring.center[1],
                                         c.center[2] - ring.center[2]};
            // Splits the offset into a part along the normal and a part in the ring plane. The
            // sign of the normal does not matter, since it cancels in the lateral part.
            const float tt = v[0] * ring.normal[0] + v[1] * ring.normal[1] + v[2] * ring.normal[2];
            const std::array<float, 3> lateral{v[0] - tt * ring.normal[0], v[1] - tt * ring.normal[1],
                                               v[2] - tt * ring.normal[2]};
            // The cation must sit over the ring face, not beside it: a ring radius of 1.4 admits
            // lateral offsets up to 2.15.
            if (distance_f(lateral, {0.0f, 0.0f, 0.0f}) > ring.radius + 0.75) continue;
            const std::size_t rec = ring.receptor ? ring.atoms.front() : c.atoms.front();
            const std::size_t lig = ring.receptor ? c.atoms.front() : ring.atoms.front();
            row(rec, lig, kCationPi, d, 1.0 - d / cation_pi_cutoff);
        }
    for (std::size_t i = 0; i < rings_.size(); ++i)
        for (std::size_t j = i + 1; j < rings_.size(); ++j) {
            const Ring& a = rings_[i];
            const Ring& b = rings_[j];
            if (a.receptor == b.receptor || a.atoms.empty() || b.atoms.empty()) continue;
            const double d = distance_f(a.center, b.center) * ls;
            if (d > pi_pi_cutoff) continue;
            const Ring& rec = a.receptor ? a : b;
            const Ring& lig = a.receptor ? b : a;
            // Stacking is judged by centre distance alone; the ring normals are not compared, so
            // parallel and tilted pairs share one code.
            row(rec.atoms.front(), lig.atoms.front(), kPiStacking, d, 1.0 - d / pi_pi_cutoff);
        }
}

// Copies the rows collected so far and leaves events_ in place. With no events the result is a
// matrix of 0 rows and 6 columns.
executor::PlanOutput DockingAnalysisPlan::finalize() {
    executor::Matrix out;
    out.data = events_;
    out.rows = events_.size() / 6;
    out.cols = 6;
    return out;
}

}  // namespace quor_engine::plans
