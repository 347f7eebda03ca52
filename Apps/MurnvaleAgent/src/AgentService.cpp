// The request front of the agent: size, decoding, language, "initialize".
#include "AgentService.h"

#include <future>

#include <openssl/crypto.h>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::agentservice {

namespace {

auto log() { return logging::category("AgentService"); }

void wipe(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

AgentResponse errorOnly(std::string text) {
    AgentResponse r;
    r.error = std::move(text);
    return r;
}

}  // namespace

Bytes encodeReply(const AgentResponse& response) {
    try {
        return Bytes(json::encode(response));
    } catch (...) {
        log()->error("reply could not be encoded");
        return {};
    }
}

std::string describeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurnvaleError& e) {
        return e.description();
    } catch (const OperationCancelled&) {
        return indexcore::cancellationDescription();
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return indexcore::cancellationDescription();
    }
}

AgentService::AgentService(indexcore::SerialExecutor& executor, AgentServiceOptions options)
    : executor_(executor), options_(std::move(options)) {}

AgentService::~AgentService() = default;

void AgentService::request(Bytes bytes, Reply reply) {
    if (!agent::withinRequestLimit(bytes.size())) {
        reply({});
        return;
    }
    auto decoded = agent::decodeRequest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The bytes may hold the index key (Base64 in "initialize" and "reopenEmpty").
    wipe(bytes);
    if (!decoded) {
        reply({});
        return;
    }
    if (decoded->language) {
        auto language = language::fromRawValue(*decoded->language);
        if (language && *language != AppLanguage::system) LocalizationSettings::shared().setLanguage(*language);
    }
    executor_.post([this, request = std::move(*decoded), reply = std::move(reply)]() mutable {
        if (request.action == "initialize") {  // not-localized
            initialize(request, reply);
            return;
        }
        if (!coordinator_) {
            // The source text itself: the application matches on it.
            reply(encodeReply(errorOnly("索引代理尚未初始化")));
            return;
        }
        coordinator_->submit(std::move(request),
                             [reply = std::move(reply)](AgentResponse response) { reply(encodeReply(response)); });
    });
}

void AgentService::initialize(AgentRequest& request, const Reply& reply) {
    if (!coordinator_) {
        try {
            if (!request.bootstrapKey || request.bootstrapKey->size() != kKeyBytes) {
                if (request.bootstrapKey) wipe(*request.bootstrapKey);
                throw MurnvaleError("密钥初始化无效");
            }
            indexcore::IndexCoordinator::Options options;
            options.directory = options_.dataDirectory;
            options.key = std::move(request.bootstrapKey);
            options.localSourceHome = options_.localSourceHome;
            options.runtime = options_.runtime;
            coordinator_ = indexcore::IndexCoordinator::create(executor_, std::move(options));
            log()->info("index opened");
        } catch (...) {
            if (request.bootstrapKey) wipe(*request.bootstrapKey);
            auto text = describeError(std::current_exception());
            log()->warn("initialize failed");
            reply(encodeReply(errorOnly(std::move(text))));
            return;
        }
    }
    if (request.bootstrapKey) wipe(*request.bootstrapKey);
    AgentResponse ready;
    ready.message = "ready";  // not-localized
    reply(encodeReply(ready));
}

bool AgentService::shutdown(std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    executor_.post([this, done] {
        if (coordinator_) coordinator_->cancelRunningWork();
        coordinator_.reset();
        done->set_value();
    });
    return finished.wait_for(timeout) == std::future_status::ready;
}

}  // namespace murnvale::agentservice
