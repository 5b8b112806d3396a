#pragma once
// The catalog's entry tables, one JSON document per family of analyses, embedded at build time
// from the component's data/ directory, in catalog order.

#include <string_view>
#include <vector>

namespace quor_py::contract::catalog {

struct CatalogTable {
    std::string_view name;  // the data file's stem
    std::string_view json;  // a JSON array of entries
};

const std::vector<CatalogTable>& catalog_tables();

}  // namespace quor_py::contract::catalog
