// Quick start: load a small structure, compile a few atom selections, and measure a distance
// across the periodic boundary with the minimum-image convention.
//
//   quor_quickstart [structure.pdb]
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "quor_core/elements.hpp"
#include "quor_core/error.hpp"
#include "quor_core/pbc_math.hpp"
#include "quor_core/pdb_gro.hpp"
#include "quor_core/system.hpp"

using namespace quor_core;

namespace {

// Turns parsed PDB atoms into a System. The table is held as parallel columns, so each pass of the
// loop must push exactly one entry to each column and to positions; skipping one would shift later
// atoms against their data.
System system_from_pdb(const std::string& path) {
    PdbParseOptions options;
    // Set before parsing, since the bonds handed to the system below come from the parse result.
    options.read_conect = true;
    const PdbParseResult parsed = parse_pdb_file(path, options);
    StringInterner interner;
    AtomTable table;
    std::vector<Row4> positions;
    for (const PdbAtom& a : parsed.atoms) {
        table.atom_name_ids.push_back(interner.intern_upper(a.name));
        table.residue_name_ids.push_back(interner.intern_upper(a.resname));
        table.residue_numbers.push_back(a.resid);
        // The chain is turned into a one-character, zero-terminated string. Codes of 128 and above
        // become '?', so such chains share one id.
        const char chain[2] = {a.chain < 128 ? static_cast<char>(a.chain) : '?', 0};
        table.chain_ids.push_back(interner.intern_upper(chain));
        table.element_ids.push_back(interner.intern_upper(a.element));
        table.masses.push_back(mass_for_element(a.element));
        positions.push_back({a.x, a.y, a.z, 1.0f});
    }
    // Table, interner and positions are moved from here and must not be read afterwards; parsed
    // stays intact, which the bonds below rely on.
    System system = System::with_atoms(std::move(table), std::move(interner), std::move(positions));
    system.validate_positions0();
    system.set_topology_metadata(parsed.bonds, {});
    return system;
}

// The CRYST1 record's edge lengths (an orthorhombic cell), when the file has one.
FrameBox box_from_pdb(const std::string& path) {
    // Reads the file a second time, apart from the atom parse. If it cannot be opened, the loop
    // does not run and the result is no box.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The prefix test is followed by a length check: the last field starts at offset 24 and is
        // 9 wide, so 33 characters are needed.
        if (line.rfind("CRYST1", 0) == 0 && line.size() >= 33) {
            return FrameBox::orthorhombic(std::stof(line.substr(6, 9)), std::stof(line.substr(15, 9)),
                                          std::stof(line.substr(24, 9)));
        }
    }
    return FrameBox::none();
}

}  // namespace

int main(int argc, char** argv) {
    // QUOR_EXAMPLE_DATA must be a string literal, because it is joined to the file name at compile
    // time.
    const std::string path = argc > 1 ? argv[1] : QUOR_EXAMPLE_DATA "/tripeptide_water.pdb";
    try {
        System system = system_from_pdb(path);
        std::printf("%s: %zu atoms\n", path.c_str(), system.n_atoms());
        for (const char* text : {"protein", "backbone", "sidechain and protein", "resname SOL and name OW",
                                 "resid 2-3 and not element H", "name CA or (resname SER and name OG)"}) {
            const Selection sel = system.select(text);
            std::printf("  %-40s %3zu atoms:", std::string("'").append(text).append("'").c_str(), sel.size());
            std::size_t shown = 0;
            for (std::uint32_t i : sel.view()) {
                // Prints at most eight indices. A ninth atom triggers the dots, while a selection
                // of exactly eight ends without them.
                if (shown++ == 8) {
                    std::printf(" ...");
                    break;
                }
                std::printf(" %u", i);
            }
            std::printf("\n");
        }
        // This inner try keeps the deliberate syntax error, an "and" with no right-hand side, from
        // reaching the outer handler and ending the program.
        try {
            system.select("name CA and");
        } catch (const TrajError& e) {
            std::printf("  a bad selection is reported: %s\n", e.what());
        }

        const FrameBox box = box_from_pdb(path);
        const Selection waters = system.select("resname SOL and name OW");
        // Without two water oxygens and a box the measurement is skipped, and the program still
        // returns 0.
        if (waters.size() >= 2 && box.kind != FrameBox::Kind::None) {
            const auto& pos = *system.positions0();
            const std::uint32_t i = waters.view()[0], j = waters.view()[1];
            const Vec3d a{pos[i][0], pos[i][1], pos[i][2]};
            const Vec3d b{pos[j][0], pos[j][1], pos[j][2]};
            const Vec3d direct = sub(b, a);
            // Along one 10 A edge, atoms at 1 and 9.5 are 8.5 apart directly but 1.5 apart through
            // the boundary.
            const Vec3d image = minimum_image_vector(a, b, box, 1.0);
            std::printf("water oxygens %u and %u in a %.1f A box: direct %.3f A, minimum image %.3f A\n", i, j,
                        box.lengths[0], std::sqrt(dot(direct, direct)), std::sqrt(dot(image, image)));
        }
    } catch (const TrajError& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
