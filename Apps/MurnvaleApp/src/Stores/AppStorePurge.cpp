// Clearing every piece of search data under a new index key: the cloud
// sources and their credentials, the search, and the index itself.
#include "Stores/AppStore.h"
#include "Stores/CloudSourceList.h"

#include "Services/Worker.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/platformmac/SecureKey.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::app {

namespace {

// Replaces the index and its key in steps that can be taken up again after a failure. purge()
// holds the workspace's flag around clearSearchData(), which lists the cloud sources, has the
// agent purge, removes the credentials, empties the local stores and reopens an empty index under
// a new key. pendingPurgeSourceIDs_ carries the listed ids from a failed run to the next one.
// Failures in these steps end as a logged reason and a general message in the workspace.
constexpr const char* kPurgeIncomplete = "清除操作未完成，请重试。";

// Rethrows the stored exception to get its type back. The specific handlers stand before
// std::exception so that their description() is used. The pointer must not be null, which holds
// for both callers.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurnvaleError& e) {
        return e.description();
    } catch (const CredentialVaultError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A reply's error text as the failure of the step that got it.
void throwIfRefused(const AgentResponse& reply) {
    if (reply.error) throw MurnvaleError(*reply.error);
}

}  // namespace

Task<void> AppStore::purge() {
    // Nothing suspends between this test and setting the flag, so on the one GUI thread two calls
    // cannot both get past it.
    if (workspace_->purging()) co_return;
    workspace_->setPurging(true);
    // The failure is kept until the flag is lowered. Letting it leave directly would keep
    // purging() true and block each later purge.
    std::exception_ptr failure;
    try {
        auto clearing = clearSearchData();
        co_await std::move(clearing);
    } catch (...) {
        failure = std::current_exception();
    }
    workspace_->setPurging(false);
    if (failure) std::rethrow_exception(failure);
}

Task<void> AppStore::clearSearchData() {
    auto log = logging::category("AppActions");
    // This refusal comes before anything is cancelled, so running searches and syncs go on
    // undisturbed.
    if (enhancedLocalSources_->saving()) {
        workspace_->setError(L10n::string("正在保存来源，请完成后再清除索引。"));
        co_return;
    }
    cloudWork_->cancelAll();
    search_->cancel();

    std::exception_ptr failure;
    bool credentialLeft = false;
    try {
        // After the agent purged it refuses "workSources": a retry of a purge
        // that got that far uses the ids it listed before.
        std::vector<std::string> sourceIDs;
        bool retry = pendingPurgeSourceIDs_.has_value();
        if (retry) {
            sourceIDs = *pendingPurgeSourceIDs_;
        } else {
            auto listing = agent_->workRequest(requests::workSources());
            auto listed = co_await std::move(listing);
            for (const auto& source : listed.workSources.value_or(std::vector<CloudWorkSource>{}))
                sourceIDs.push_back(source.id);
            // Stored before "purge" is sent, so the ids survive even when the reply to it is lost.
            pendingPurgeSourceIDs_ = sourceIDs;
        }

        // Uses send() rather than workRequest(), which would throw on a refusal before the mark
        // could be dropped. On a retry the mark stays even after a refusal, because the earlier
        // purge may already have taken effect.
        auto purging = agent_->send(requests::purge());
        auto purged = co_await std::move(purging);
        // A refusal means the index is still there; a lost reply keeps the mark.
        if (purged.error && !retry) pendingPurgeSourceIDs_.reset();
        throwIfRefused(purged);

        SecretStore* secrets = services_.secrets;
        for (const auto& id : sourceIDs) {
            // Each removal has its own handler, so one failing credential neither keeps the others
            // from being removed nor stops the purge. It only leads to the message at the end.
            try {
                auto removal = runOnWorker([secrets, id] {
                    WorkCredentialVault::remove(id, *secrets);
                    return true;
                });
                co_await removal;
            } catch (...) {
                log->error("Credential cleanup failed: {}", logging::redact(describe(std::current_exception())));
                credentialLeft = true;
            }
        }

        cloudWork_->list().setSources({});
        search_->reset();
        // The status has to be set before refreshSelection(), which reads the roots from it. A
        // reply without a status counts as an empty index.
        agent_->setStatus(purged.status.value_or(IndexStatus{}));
        enhancedLocalSources_->refreshSelection(agent_->status().roots);

        // This is the account name open() uses as well, so the next start loads the key
        // provisioned here. The old key is removed first, and the three key steps share one worker
        // call so that they run in this order.
        auto account = agent_->keychainAccount();
        auto agent = services_.connector.agentExecutable;
        auto keying = runOnWorker([secrets, account, agent] {
            SecureKey::remove(account, *secrets);
            SecureKey::provision(account, agent, *secrets);
            return SecureKey::load(account, /*create=*/false, /*allowInteraction=*/false, *secrets);
        });
        auto key = co_await keying;
        AgentRequest reopen = requests::reopenEmpty(std::move(key));
        auto reopening = agent_->send(std::move(reopen));
        auto reopened = co_await std::move(reopening);
        throwIfRefused(reopened);
        agent_->setStatus(reopened.status.value_or(IndexStatus{}));
        // Reached only once the empty index has been reopened. A failure at any earlier step
        // leaves the ids in place for the retry.
        pendingPurgeSourceIDs_.reset();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log->error("Search data cleanup failed: {}", logging::redact(describe(failure)));
        // The failure is not thrown on, so purge() ends normally and the user sees a general
        // message while the redacted reason goes to the log.
        workspace_->setError(L10n::string(kPurgeIncomplete));
        co_return;
    }
    if (credentialLeft) workspace_->setError(L10n::string("搜索数据已清除，但部分账户连接信息未能移除，请联系支持。"));
}

}  // namespace murnvale::app
