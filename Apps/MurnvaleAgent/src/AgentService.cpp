// The request front of the agent: size, decoding, language, "initialize".
#include "AgentService.h"

#include <future>
#include <thread>

#include <openssl/crypto.h>

#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::agentservice {

namespace {

auto log() { return logging::category("AgentService"); }

// How often shutdown looks whether cancelled work has let go of the coordinator.
constexpr std::chrono::milliseconds kReleasePoll{5};

// OPENSSL_cleanse is used because the compiler may drop a plain memset on a buffer that is not
// read again. The size stays as it was.
void wipe(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

AgentResponse errorOnly(std::string text) {
    AgentResponse r;
    r.error = std::move(text);
    return r;
}

}  // namespace

// An encoding failure ends here as empty bytes, so the caller can still send its one reply.
Bytes encodeReply(const AgentResponse& response) {
    try {
        return Bytes(json::encode(response));
    } catch (...) {
        log()->error("reply could not be encoded");
        return {};
    }
}

// The executor is held by reference and must outlive the service.
AgentService::AgentService(murnvale::SerialExecutor& executor, AgentServiceOptions options)
    : executor_(executor), options_(std::move(options)) {}

AgentService::~AgentService() = default;

// Runs in two stages: size check, decoding and language on the calling thread, the rest as an
// executor job. A request refused in the first stage gets an empty reply before this returns.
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
    // An unknown language, or "system", leaves the current setting in place.
    if (decoded->language) {
        auto language = language::fromRawValue(*decoded->language);
        if (language && *language != AppLanguage::system) LocalizationSettings::shared().setLanguage(*language);
    }
    // The job holds a bare `this`, so the service must stay alive until its queued jobs have run.
    executor_.post([this, request = std::move(*decoded), reply = std::move(reply)]() mutable {
        if (agent::actionNamed(request.action) == AgentAction::initialize) {
            initialize(request, reply);
            return;
        }
        // Also the case after a failed "initialize" and once shutdown() has dropped the
        // coordinator.
        if (!coordinator_) {
            // The source text itself: the application matches on it.
            reply(encodeReply(errorOnly("索引代理尚未初始化")));
            return;
        }
        coordinator_->submit(std::move(request),
                             [reply = std::move(reply)](AgentResponse response) { reply(encodeReply(response)); });
    });
}

// A repeated "initialize" keeps the open coordinator, wipes the key it brought unused and still
// answers "ready". After a failure coordinator_ stays null, so a later request can try again.
void AgentService::initialize(AgentRequest& request, const Reply& reply) {
    if (!coordinator_) {
        try {
            // A key of 31 or 33 bytes is wiped and refused; the throw lands in the catch below,
            // which sends the error reply.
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
            auto text = errorText(std::current_exception(), ErrorTextForm::display);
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

// One deadline covers all three waits: with 2 s, a first job that takes 1.5 s leaves 0.5 s for the
// rest. Calling this on the executor would block the very jobs it waits for. After false, those
// jobs may still run, so the service must not be destroyed.
bool AgentService::shutdown(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Shared with the job, which may run after a timeout has ended this call.
    auto released = std::make_shared<std::promise<std::weak_ptr<indexcore::IndexCoordinator>>>();
    auto future = released->get_future();
    executor_.post([this, released] {
        // The weak pointer shows when the last owner lets go without being one itself. With no
        // coordinator it counts as expired at once.
        std::weak_ptr<indexcore::IndexCoordinator> coordinator = coordinator_;
        if (coordinator_) coordinator_->cancelRunningWork();
        coordinator_.reset();
        released->set_value(std::move(coordinator));
    });
    if (future.wait_until(deadline) != std::future_status::ready) return false;
    // Cancelled work that still holds the coordinator ends on the executor, and
    // the last of it closes the index there.
    const std::weak_ptr<indexcore::IndexCoordinator> coordinator = future.get();
    // expired() turns true when the last owner lets go, while the destructor may still be running;
    // hence the extra job below.
    while (!coordinator.expired()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kReleasePoll);
    }
    // The job that dropped it is over once a later one has run.
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    executor_.post([drained] { drained->set_value(); });
    return done.wait_until(deadline) == std::future_status::ready;
}

}  // namespace murnvale::agentservice
