// Fuzz target: the GRO structure parser on arbitrary text, strict and lenient.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "quor_core/error.hpp"
#include "quor_core/pdb_gro.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool strict : {false, true}) {
        std::istringstream in(text);
        try {
            (void)quor_core::parse_gro_reader(in, strict);
        } catch (const quor_core::TrajError&) {
        }
    }
    return 0;
}
