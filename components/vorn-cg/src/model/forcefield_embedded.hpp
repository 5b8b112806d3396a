#pragma once
// The force-field files embedded in the library at build time (a generated source defines them).

#include <cstddef>

namespace vorn_cg::detail {

struct EmbeddedFile {
    const char* name;
    const unsigned char* begin;
    const unsigned char* end;
};

extern const EmbeddedFile kEmbeddedForcefield[];
extern const std::size_t kEmbeddedForcefieldCount;

}  // namespace vorn_cg::detail
