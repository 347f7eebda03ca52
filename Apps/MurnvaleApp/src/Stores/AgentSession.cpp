// The session's construction, its field writers and the status line.
#include "Stores/AgentSession.h"

#include "Services/AppServices.h"
#include "Stores/StoreFields.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// The services are copied into members, but the two stores are held by reference and must outlive
// this session.
AgentSession::AgentSession(const AppServices& services, WorkspaceStore& workspace,
                           EnhancedLocalSourcesStore& localSources)
    : executor_(services.executor),
      clock_(services.clock),
      connector_(services.connector),
      secrets_(services.secrets),
      dataFolder_(services.dataFolder),
      workspace_(workspace),
      localSources_(localSources) {}

AgentSession::~AgentSession() {
    if (pollTask_) pollTask_->cancel();
    if (connection_) {
        // The close handler is emptied before close(), so closing here can't call back into a
        // session that is being destroyed.
        connection_->onClose({});
        connection_->close();
    }
}

std::string AgentSession::indexTitle() const {
    const char* text;
    // The first match wins, so the order is the priority: a status both paused and running reads
    // as paused, and source issues show even with no roots. Failures count only when there are
    // roots: 3 failed files with an empty root list still give the last text.
    if (!connected_) text = starting_ ? "正在连接" : "连接已断开";
    else if (status_.paused) text = "索引已暂停";
    else if (status_.running) text = "正在整理文件";
    else if (status_.enhancedSourceIssues && !status_.enhancedSourceIssues->empty()) text = "部分来源需要检查访问权限";
    else if (!status_.roots.empty() && status_.failed >= 1) text = "部分文件未完成";
    else if (!status_.roots.empty()) text = "索引已就绪";
    else text = "尚未添加目录";
    return L10n::string(text);
}

void AgentSession::setStatus(IndexStatus status) {
    // Compared before the move below overwrites the old revision. An equal revision emits
    // statusChanged() alone.
    const bool revisionChanged = status.searchRevision != status_.searchRevision;
    status_ = std::move(status);
    if (revisionChanged) {
        // Set after status_ and before the signal, so a slot sees the new status with the flag
        // raised, and a revisionSearched() call made from that slot isn't undone here.
        searchRevisionNeedsRefresh_ = true;
        Q_EMIT searchRevisionChanged();
    }
    Q_EMIT statusChanged();
}

void AgentSession::setConnectionError(std::optional<std::string> v) {
    assignNotifying(this, connectionError_, std::move(v), &AgentSession::connectionErrorChanged);
}
void AgentSession::setConnected(bool v) { assignNotifying(this, connected_, v, &AgentSession::connectedChanged); }
void AgentSession::setStarting(bool v) { assignNotifying(this, starting_, v, &AgentSession::startingChanged); }

}  // namespace murnvale::app
