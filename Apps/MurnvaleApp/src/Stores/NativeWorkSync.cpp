// The sync of a directly read cloud source: the credential is checked
// against the source, the agent says what it holds already, the service is
// read on a worker (with the credential refreshed and stored again when it
// must be), and the agent gets one full snapshot and then each downloaded
// attachment by path. The per-sync folder of the read is removed on every
// way out, before the source leaves nativeSyncing.
//
// The mail reader streams its snapshot into a file; every other service's
// snapshot travels inside the request unless the request would reach the
// agent's size limit, in which case it is written as a snapshot file into
// the same per-sync folder and only its path is sent.
#include <filesystem>

#include "Services/Worker.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudSyncRun.h"
#include "Stores/CloudWorkServices.h"
#include "murnvale/connectorcore/NativeAuthorizedRead.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

namespace murnvale::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSnapshotFileName = "snapshot.ndjson";

// What one read left in its per-sync folder, and how to hand it over.
struct ReadResult {
    std::optional<NativeContentClient::SnapshotFile> mail;
    std::optional<NativeSnapshotResult> items;

    const std::map<std::string, fs::path>& assets() const { return mail ? mail->assets : items->assets; }
    void cleanUp() const {
        if (items) return items->cleanUp();
        std::error_code ignored;
        fs::remove_all(mail->temporaryDirectory, ignored);
    }
};

// The snapshot request, or the path of the file it was written to instead.
struct SnapshotHandOver {
    std::optional<AgentRequest> request;
    fs::path file;
};

// The read's items move into the snapshot: a large read is never held twice.
SnapshotHandOver handOver(NativeSnapshotResult& result, const CloudWorkSource& source, const std::string& language,
                          std::stop_token stop) {
    SnapshotHandOver out;
    out.request = requests::applyWorkSnapshot(result.takeValidatedSnapshot(source, stop));
    // Measured as the store will send it, language included.
    out.request->language = language;
    const bool fits = agent::withinRequestLimit(json::encode(*out.request).size());
    out.request->language.reset();
    if (fits) return out;
    out.file = result.temporaryDirectory / kSnapshotFileName;
    WorkSnapshotWriter writer(out.file, source);
    for (const auto& item : out.request->workSnapshot->items) {
        if (stop.stop_requested()) throw OperationCancelled();
        writer.append(item);
    }
    writer.finish();
    out.request.reset();
    return out;
}

}  // namespace

void CloudSyncRun::setNativeSyncing(std::set<std::string> ids) {
    if (replaceIfDifferent(nativeSyncing_, std::move(ids))) Q_EMIT changed();
}

Task<void> CloudSyncRun::syncNative(CloudWorkSource source, Bytes credential, TaskHandle handle) {
    const std::string id = source.id;
    auto syncing = nativeSyncing_;
    syncing.insert(id);
    setNativeSyncing(std::move(syncing));

    auto body = [](const CloudWorkContext& context, CloudWorkSource source, Bytes bytes, AgentSession& agent,
                   TaskHandle handle, std::shared_ptr<std::optional<ReadResult>> read) -> Task<void> {
        const auto stored = json::decode<NativeCredential>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (native::rawValue(stored.platform) != source.providerID || stored.connectionID != source.connectionID ||
            !(native::apiOrigin(stored.platform) == source.serviceURL))
            throw ConnectorContractError(ConnectorContractError::Kind::identityMismatch);
        const bool mail = stored.platform == NativePlatform::outlook;

        AgentRequest asking = requests::workInventory(source.id);
        auto inventory = agent.workRequest(std::move(asking));
        const AgentResponse held = co_await std::move(inventory);
        const std::vector<CloudWorkItem> known = held.workItems.value_or(std::vector<CloudWorkItem>{});
        std::set<std::string> cached;
        for (const auto& item : held.cachedWorkItemIDs.value_or(std::vector<std::string>{})) cached.insert(item);
        if (!mail)
            for (const auto& item : held.indexedWorkItemIDs.value_or(std::vector<std::string>{})) cached.insert(item);

        SecretStore* vault = &context.secrets();
        // Runs on the reading worker, which waits for the keyring before it reads on.
        const std::function<void(const NativeCredential&)> save = [vault, id = source.id](const NativeCredential& fresh) {
            WorkCredentialVault::save(Bytes(json::encode(fresh)), id, *vault);
        };
        auto reading = runOnWorker([reads = context.nativeAuthorizedRead(), options = context.nativeContentOptions(),
                                    transport = context.newTransport(), save, stored, source, known, cached, mail,
                                    stop = handle.token()] {
            ReadResult result;
            if (mail) {
                result.mail = reads.perform<NativeContentClient::SnapshotFile>(
                    stored, save,
                    [&](const NativeCredential& used) {
                        return NativeContentClient(used, transport, options)
                            .outlookSnapshotFile(source, known, cached, stop);
                    },
                    stop);
            } else {
                result.items = reads.perform<NativeSnapshotResult>(
                    stored, save,
                    [&](const NativeCredential& used) {
                        return NativeContentClient(used, transport, options)
                            .snapshot(source.collections, source.downloadAssets.value_or(false), known, cached, stop);
                    },
                    stop);
            }
            return result;
        });
        *read = co_await reading;
        if (handle.isCancelled()) throw OperationCancelled();

        std::optional<AgentRequest> snapshot;
        if (mail) {
            snapshot = requests::applyWorkSnapshotFile((*read)->mail->file.string());
        } else {
            auto preparing = runOnWorker([read, source, language = std::string(language::rawValue(L10n::language())),
                                          stop = handle.token()] {
                return handOver(*(*read)->items, source, language, stop);
            });
            SnapshotHandOver prepared = co_await preparing;
            if (prepared.request) snapshot = std::move(*prepared.request);
            else snapshot = requests::applyWorkSnapshotFile(prepared.file.string());
        }
        auto applying = agent.workRequest(std::move(*snapshot));
        co_await std::move(applying);

        for (const auto& [itemID, file] : (*read)->assets()) {
            if (handle.isCancelled()) throw OperationCancelled();
            AgentRequest caching = requests::cacheWorkAsset(source, itemID, file.string());
            auto sending = agent.workRequest(std::move(caching));
            co_await std::move(sending);
        }
    };

    auto read = std::make_shared<std::optional<ReadResult>>();
    std::exception_ptr failure;
    auto running = body(context_, std::move(source), std::move(credential), agent_, handle, read);
    try {
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (*read) {
        auto removing = runOnWorker([read] { (*read)->cleanUp(); });
        co_await removing;
    }
    auto done = nativeSyncing_;
    done.erase(id);
    setNativeSyncing(std::move(done));
    // A request stopped by the cancel fails with the transport's error: still a cancellation.
    if (failure && handle.isCancelled()) throw OperationCancelled();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace murnvale::app
