// Fuzz target: the PDB structure parser on arbitrary text, with every option set and unset.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "quor_core/error.hpp"
#include "quor_core/pdb_gro.hpp"

// Parses the same text under four option sets; a TrajError ends only its own pass, and the next
// one still runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Bits map to options: 5 is 1 + 4 (read_conect, record_ter), 10 is 2 + 8
    // (conect_fixed_columns, strict).
    for (int mask : {0, 31, 5, 10}) {
        quor_core::PdbParseOptions opt;
        opt.read_conect = mask & 1;
        opt.conect_fixed_columns = mask & 2;
        opt.record_ter = mask & 4;
        opt.strict = mask & 8;
        opt.first_model_only = mask & 16;
        std::istringstream in(text);
        try {
            const quor_core::PdbParseResult r = quor_core::parse_pdb_reader(in, opt);
            // The lower index must come first, so bounding b by the atom count bounds a too.
            for (const auto& [a, b] : r.bonds)
                if (a >= b || b >= r.atoms.size()) __builtin_trap();
            for (std::size_t t : r.ter_indices)
                if (t >= r.atoms.size()) __builtin_trap();
        } catch (const quor_core::TrajError&) {
        }
    }
    return 0;
}
