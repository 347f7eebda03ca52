// The one entry of every request but "initialize": the purge gate, the table
// of actions, and the rules that turn a branch's result or error into the
// reply (always with the status taken after the branch).
#include <array>
#include <openssl/crypto.h>
#include <string_view>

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

namespace {

constexpr std::array<std::string_view, 12> kCloudWorkActions{
    "workSources", "addWorkSource", "removeWorkSource", "setWorkSourceState", "enableWorkAssetSearch",
    "applyWorkPage", "applyWorkPageFile", "applyWorkSnapshot", "applyWorkSnapshotFile", "workInventory",
    "workAssets", "cacheWorkAsset"};  // not-localized
constexpr std::array<std::string_view, 4> kPreviewActions{"workVideoPreview", "workPreview", "releaseWorkPreview",
                                                          "localPreview"};  // not-localized
constexpr std::array<std::string_view, 6> kVideoCacheActions{
    "cacheWorkVideo", "setWorkOfflineVideo", "forgetWorkOfflineVideo", "workVideoCacheUsage", "workCacheUsage",
    "clearWorkVideoCache"};  // not-localized

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& names, std::string_view action) {
    for (auto name : names)
        if (name == action) return true;
    return false;
}

}  // namespace

AgentResponse IndexCoordinator::errorReply(std::exception_ptr error) {
    AgentResponse reply(context_->currentStatus());
    reply.error = errorText(error, ErrorTextForm::display);
    return reply;
}

Task<AgentResponse> IndexCoordinator::handle(AgentRequest request) {
    auto self = shared_from_this();  // a request in flight keeps the coordinator alive
    std::exception_ptr error;
    AgentResponse response;
    try {
        response = co_await dispatch(request);
    } catch (...) {
        error = std::current_exception();
    }
    if (request.bootstrapKey) OPENSSL_cleanse(request.bootstrapKey->data(), request.bootstrapKey->size());
    if (error) co_return errorReply(error);
    response.status = context_->currentStatus();
    co_return response;
}

void IndexCoordinator::submit(AgentRequest request, std::function<void(AgentResponse)> reply) {
    auto self = shared_from_this();
    executor_.post([self, request = std::move(request), reply = std::move(reply)]() mutable {
        auto result = murnvale::start(self->executor_, self->handle(std::move(request)));
        result.onComplete([result, reply = std::move(reply)] {
            AgentResponse response;
            try {
                response = result.take();
            } catch (...) {
                response.error = errorText(std::current_exception(), ErrorTextForm::display);
            }
            reply(std::move(response));
        });
    });
}

Task<AgentResponse> IndexCoordinator::dispatch(AgentRequest& request) {
    const std::string& action = request.action;
    AgentResponse response;

    if (context_->purged && action != "status" && action != "purge" && action != "reopenEmpty")
        throw MurnvaleError("索引已清空，等待前台重新建立密钥。请重试清除或重启应用。");

    if (action == "status") {
        roots_->refreshEnhancedAccess(false);
        cloudIndexing_->begin();
    } else if (action == "search") {
        co_await search_->handle(request, response);
    } else if (isIn(kCloudWorkActions, action)) {
        co_await cloudActions_->handle(request, response);
    } else if (isIn(kPreviewActions, action)) {
        co_await previews_->handle(request, response);
    } else if (isIn(kVideoCacheActions, action)) {
        co_await cloudActions_->handleVideoCache(request, response);
    } else if (action == "activate") {
        roots_->activate();
    } else if (action == "setEnhancedSources") {
        roots_->setEnhancedSources(request);
    } else if (action == "addRoot") {
        roots_->addRoot(request);
    } else if (action == "removeRoot") {
        roots_->removeRoot(request);
    } else if (action == "pause") {
        roots_->pause();
    } else if (action == "resume") {
        roots_->resume();
    } else if (action == "rescan") {
        roots_->rescan();
    } else if (action == "prioritize") {
        roots_->prioritize(request);
    } else if (action == "loadModel") {
        co_await modelActions_->loadModel(request.path);
    } else if (action == "unloadModel") {
        co_await modelActions_->unloadModel();
    } else if (action == "purge") {
        purge_->purge();
        response.message = "索引文件已删除，等待前台轮换密钥。";
    } else if (action == "reopenEmpty") {
        purge_->reopenEmpty(request);
        response.message = "旧索引及密钥已删除，空索引已就绪。";
    } else {
        throw MurnvaleError("不支持的代理请求");
    }
    co_return response;
}

}  // namespace murnvale::indexcore
