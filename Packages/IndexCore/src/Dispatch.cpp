// The one entry of every request but "initialize": the purge gate, the switch
// over the actions, and the rules that turn a branch's result or error into the
// reply (always with the status taken after the branch).
#include <openssl/crypto.h>
#include <optional>

#include "murnvale/indexcore/IndexCoordinator.h"

#include "CloudWorkActions.h"
#include "CloudWorkIndexing.h"
#include "IndexContext.h"
#include "IndexSearch.h"
#include "ModelActions.h"
#include "Previews.h"
#include "Purge.h"
#include "RootQueue.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

// Takes the status after the failure, so an error reply still tells the application the current
// state.
AgentResponse IndexCoordinator::errorReply(std::exception_ptr error) {
    AgentResponse reply(context_->currentStatus());
    reply.error = errorText(error, ErrorTextForm::display);
    return reply;
}

Task<AgentResponse> IndexCoordinator::handle(AgentRequest request) {
    auto self = shared_from_this();  // a request in flight keeps the coordinator alive
    // The error is kept and not answered inside the catch block, so the key is wiped below on
    // success and failure alike.
    std::exception_ptr error;
    AgentResponse response;
    try {
        response = co_await dispatch(request);
    } catch (...) {
        error = std::current_exception();
    }
    // Wiped only after dispatch, since a branch may still need the key. OPENSSL_cleanse is used
    // because a plain memset on memory that is not read again may be optimised away.
    if (request.bootstrapKey) OPENSSL_cleanse(request.bootstrapKey->data(), request.bootstrapKey->size());
    if (error) co_return errorReply(error);
    response.status = context_->currentStatus();
    co_return response;
}

void IndexCoordinator::submit(AgentRequest request, std::function<void(AgentResponse)> reply) {
    auto self = shared_from_this();
    // Only posts the request; the work starts in the executor's own turn. The lambda is mutable so
    // that the request and the reply function can be moved on without a copy, and `self` keeps the
    // coordinator alive until then.
    executor_.post([self, request = std::move(request), reply = std::move(reply)]() mutable {
        auto result = murnvale::start(self->executor_, self->handle(std::move(request)));
        // The callback holds the result itself, because it has to take the value out of it once
        // complete.
        result.onComplete([result, reply = std::move(reply)] {
            AgentResponse response;
            try {
                response = result.take();
            } catch (...) {
                // handle() already turns a branch's error into a reply. This catches what escapes
                // it, such as a failure while the reply is being built, so that the caller is
                // still answered, though without a current status.
                response.error = errorText(std::current_exception(), ErrorTextForm::display);
            }
            reply(std::move(response));
        });
    });
}

// The request is taken by reference, which holds because handle() owns it and stays suspended
// until this coroutine ends.
Task<AgentResponse> IndexCoordinator::dispatch(AgentRequest& request) {
    const std::optional<AgentAction> action = agent::actionNamed(request.action);
    AgentResponse response;

    // The gate comes before the test for unknown names. After a purge an unknown action differs
    // from all three permitted ones, so it gets the purge message and not the one about
    // unsupported requests.
    if (context_->purged && action != AgentAction::status && action != AgentAction::purge &&
        action != AgentAction::reopenEmpty)
        throw MurnvaleError("索引已清空，等待前台重新建立密钥。请重试清除或重启应用。");
    // The switch reads the optional without a test, so an unknown name must be gone by here.
    if (!action) throw MurnvaleError("不支持的代理请求");

    // No default: an action added to the table without a case here does not build.
    switch (*action) {
        case AgentAction::initialize:  // the service answers it before the coordinator exists
            throw MurnvaleError("不支持的代理请求");
        case AgentAction::status:
            // A status request does more than read: it refreshes the enhanced access and calls
            // begin() on the cloud indexing. It also passes the gate, so both calls can happen
            // after a purge.
            roots_->refreshEnhancedAccess(false);
            cloudIndexing_->begin();
            break;
        case AgentAction::search: co_await search_->handle(request, response); break;
        case AgentAction::workSources:
        case AgentAction::addWorkSource:
        case AgentAction::removeWorkSource:
        case AgentAction::setWorkSourceState:
        case AgentAction::enableWorkAssetSearch:
        case AgentAction::applyWorkPage:
        case AgentAction::applyWorkPageFile:
        case AgentAction::applyWorkSnapshot:
        case AgentAction::applyWorkSnapshotFile:
        case AgentAction::workInventory:
        case AgentAction::workAssets:
        // The handler serves several actions, so it is told which one it has. It fills the
        // response in place, and the status is added later by handle().
        case AgentAction::cacheWorkAsset: co_await cloudActions_->handle(*action, request, response); break;
        case AgentAction::workVideoPreview:
        case AgentAction::workPreview:
        case AgentAction::releaseWorkPreview:
        case AgentAction::localPreview: co_await previews_->handle(*action, request, response); break;
        case AgentAction::cacheWorkVideo:
        case AgentAction::setWorkOfflineVideo:
        case AgentAction::forgetWorkOfflineVideo:
        case AgentAction::workVideoCacheUsage:
        case AgentAction::workCacheUsage:
        case AgentAction::clearWorkVideoCache:
            co_await cloudActions_->handleVideoCache(*action, request, response);
            break;
        case AgentAction::activate: roots_->activate(); break;
        case AgentAction::setEnhancedSources: roots_->setEnhancedSources(request); break;
        case AgentAction::addRoot: roots_->addRoot(request); break;
        case AgentAction::removeRoot: roots_->removeRoot(request); break;
        case AgentAction::pause: roots_->pause(); break;
        case AgentAction::resume: roots_->resume(); break;
        case AgentAction::rescan: roots_->rescan(); break;
        case AgentAction::prioritize: roots_->prioritize(request); break;
        // Awaited, so this request is suspended until loading ends and its reply carries the
        // status from after the load. An error thrown by the load becomes the error reply.
        case AgentAction::loadModel: co_await modelActions_->loadModel(request.path); break;
        case AgentAction::unloadModel: co_await modelActions_->unloadModel(); break;
        case AgentAction::purge:
            // Runs without an await, so this branch does not suspend between the purge and its
            // message. If the purge throws, the message is not set and the caller gets the error
            // instead.
            purge_->purge();
            response.message = "索引文件已删除，等待前台轮换密钥。";
            break;
        case AgentAction::reopenEmpty:
            // The whole request is passed on, including its optional bootstrapKey, which handle()
            // wipes once this branch has returned or thrown.
            purge_->reopenEmpty(request);
            response.message = "旧索引及密钥已删除，空索引已就绪。";
            break;
    }
    co_return response;
}

}  // namespace murnvale::indexcore
