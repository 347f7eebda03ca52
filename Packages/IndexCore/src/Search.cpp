// The "search" action: names, titles and meaning, fused and filtered.

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

Task<void> IndexCoordinator::search(AgentRequest& request, AgentResponse& response) {
    throw MurnvaleError("不支持的代理请求");
    co_return;
}

}  // namespace murnvale::indexcore
