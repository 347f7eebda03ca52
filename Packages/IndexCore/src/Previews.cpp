// Previews of local files of enhanced sources and of cached cloud attachments.

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

Task<void> IndexCoordinator::previewAction(AgentRequest& request, AgentResponse& response) {
    throw MurnvaleError("不支持的代理请求");
    co_return;
}

}  // namespace murnvale::indexcore
