// The cloud work actions: sources, sync pages and snapshots, inventory, attachments.

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

Task<void> IndexCoordinator::cloudWorkAction(AgentRequest& request, AgentResponse& response) {
    throw MurnvaleError("不支持的代理请求");
    co_return;
}

}  // namespace murnvale::indexcore
