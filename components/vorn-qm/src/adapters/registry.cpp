#include "vorn_qm/adapters.hpp"

namespace vorn_qm::adapters {

void register_engine_adapters() {
    contract::register_engine_adapter("orca", orca::run);
    contract::register_engine_adapter("psi4", psi4::run);
    contract::register_engine_adapter("multiwfn", multiwfn::run);
    contract::register_engine_adapter("workflow", workflow::run);
}

}  // namespace vorn_qm::adapters
