// Stand-in for the execution module: until it is linked in, every accepted run fails here.
#include "vorn_cg/agent_entry.hpp"
#include "vorn_cg/error.hpp"

namespace vorn_cg::agent {

nlohmann::json execute_request(const CgRequest&, std::chrono::steady_clock::time_point) {
    throw CgError("coarse-grained agent execution is not available in this build");
}

}  // namespace vorn_cg::agent
