#pragma once
// Shared helpers of the peptide builder tests.

#include <functional>
#include <string>

#include "vorn_pep/residue.hpp"

namespace pep_test {

// The text of the PepError that `f` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const vorn_pep::PepError& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace pep_test
