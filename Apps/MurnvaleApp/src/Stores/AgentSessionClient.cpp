// One request and its reply over the session's connection, with the reply
// time-out, the status bookkeeping of workRequest and the fire-and-report
// form perform for user actions.
//
// The reply is decoded on the connection's reader thread; the waiting
// coroutine resumes on the GUI thread, where it checks that the connection
// it used is still the store's one.
#include "Stores/AgentSession.h"

#include "Services/AppClock.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/WorkspaceStore.h"

#include "Stores/ErrorText.h"
#include "Stores/ReplyGate.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::app {

namespace {

constexpr const char* kNotConnected = "索引代理尚未连接";
constexpr const char* kTimedOut = "请求超时，请查看索引状态";
constexpr const char* kDisconnected = "本地服务已断开，重新连接后即可继续搜索。";
constexpr const char* kSavingSources = "正在保存来源，请完成后再移出目录。";

auto log() { return logging::category("AppActions"); }

}  // namespace

std::size_t AgentSession::encodedSize(AgentRequest& request) {
    request.language = std::string(language::rawValue(L10n::language()));
    return json::encode(request).size();
}

Task<AgentResponse> AgentSession::send(AgentRequest request, std::stop_token stop) {
    request.language = std::string(language::rawValue(L10n::language()));
    if (!connection_) throw MurnvaleError(L10n::string(kNotConnected));
    if (stop.stop_requested()) throw OperationCancelled();
    const std::shared_ptr<AgentConnection> used = connection_;
    const std::string text = json::encode(request);
    const Bytes bytes(text.begin(), text.end());

    ReplyGate gate;
    const auto id = used->send(bytes, [gate](Bytes reply, std::exception_ptr error) {
        if (error) return gate.resolve(error);
        try {
            gate.resolve(json::decode<AgentResponse>(
                std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size())));
        } catch (...) {
            gate.resolve(std::current_exception());
        }
    });
    // Never cancelled: a reply that comes first leaves this to find the gate taken.
    std::weak_ptr<AgentConnection> weakConnection = used;
    clock_->afterDelay(agent::replyTimeout(request.action), [gate, weakConnection, id] {
        gate.resolve(std::make_exception_ptr(MurnvaleError(L10n::string(kTimedOut))));
        if (auto connection = weakConnection.lock()) connection->abandon(id);
    });
    // A cancelled caller stops waiting now; the agent's late reply is dropped.
    auto cancelled = [gate, weakConnection, id] {
        gate.resolve(std::make_exception_ptr(OperationCancelled()));
        if (auto connection = weakConnection.lock()) connection->abandon(id);
    };
    const std::stop_callback<decltype(cancelled)> onStop(stop, cancelled);

    // Named, never a temporary inside co_await: GCC 12 destroys such temporaries twice.
    const Deferred<AgentResponse> result = gate.result();
    AgentResponse response = co_await result;
    if (connection_ != used) throw MurnvaleError(L10n::string(kDisconnected));
    co_return response;
}

Task<AgentResponse> AgentSession::workRequest(AgentRequest request, std::stop_token stop) {
    auto sending = send(std::move(request), std::move(stop));
    AgentResponse reply = co_await std::move(sending);
    if (reply.status) setStatus(*reply.status);
    if (reply.error) throw MurnvaleError(*reply.error);
    co_return reply;
}

Task<void> AgentSession::perform(AgentRequest request, std::optional<std::string> userFacingError) {
    const std::string action = request.action;
    const auto kind = agent::actionNamed(action);
    if (kind == AgentAction::removeRoot && localSources_.saving()) {
        workspace_.setError(L10n::string(kSavingSources));
        co_return;
    }
    AgentResponse reply;
    auto sending = send(std::move(request));
    try {
        reply = co_await std::move(sending);
    } catch (const std::exception& e) {
        const std::string reason = localizedDescription(e);
        log()->error("Action {} failed: {}", action, logging::redact(reason));
        workspace_.setError(userFacingError ? *userFacingError : reason);
        co_return;
    }
    if (reply.status) setStatus(*reply.status);
    if (reply.error) {
        log()->error("Action {} failed: {}", action, logging::redact(*reply.error));
        workspace_.setError(userFacingError ? *userFacingError : *reply.error);
        co_return;
    }
    if (kind == AgentAction::removeRoot || kind == AgentAction::unloadModel || kind == AgentAction::loadModel) {
        if (kind == AgentAction::removeRoot) localSources_.refreshSelection(status_.roots);
        Q_EMIT searchOutdated(false);
    }
}

}  // namespace murnvale::app
