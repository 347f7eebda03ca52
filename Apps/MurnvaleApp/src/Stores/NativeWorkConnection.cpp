// The direct connection of a cloud account as a whole: opening a service's
// panel, turning the chosen collections into a new source, and the reset of
// an open connection, of either path.
#include "Stores/NativeWorkConnection.h"

#include <algorithm>

#include "Services/Worker.h"
#include "Stores/CloudSourceActions.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudWorkServices.h"
#include "Stores/ErrorText.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"
#include "Stores/PendingConnection.h"
#include "murnvale/platformmac/CredentialVault.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::app {

namespace {

constexpr std::size_t kMaxCollections = 100;

}  // namespace

// While an authorisation or a save is under way the call does nothing, so the panel that is open
// stays. Otherwise the reset has to come first: cancelSelection clears both the replaced source's
// id and the configuration platform, so setting either one before it would lose the value.
void NativeWorkConnection::connectNative(NativePlatform platform, std::optional<std::string> replacing) {
    if (parts_.pending.busyProvider() || parts_.pending.savingSelection()) return;
    cancelSelection();
    authorization_.setNativeProviders(std::nullopt);
    authorization_.setNativeServiceError(std::nullopt);
    authorization_.setNativeAuthorizationError(std::nullopt);
    parts_.pending.setReplacingSourceID(std::move(replacing));
    authorization_.setNativeConfigurationPlatform(platform);
}

Task<void> NativeWorkConnection::addNativeSelection() {
    if (!parts_.pending.pendingNativeCredential()) co_return;
    // Exactly 100 collections still pass; 101, or none at all, end the call without a message.
    // Testing savingSelection and setting it below happen with no suspension between them, so a
    // second call on this thread cannot register the same choice twice.
    if (parts_.pending.selection().empty() || parts_.pending.selection().size() > kMaxCollections ||
        parts_.pending.savingSelection())
        co_return;
    parts_.pending.setSavingSelection(true);

    // The work sits in its own coroutine so that each early co_return resumes the caller below,
    // which then clears savingSelection.
    auto body = [](NativeWorkConnection& self) -> Task<void> {
        const NativeCredential credential = *self.parts_.pending.pendingNativeCredential();
        std::vector<WorkCollection> chosen;
        // Walks the listed collections, not the selection, so the source keeps the list's order
        // and a selected id that is no longer listed drops out: with a, b, c listed and {c, a, x}
        // selected, chosen is a, c.
        for (const auto& c : self.parts_.pending.collections())
            if (self.parts_.pending.selection().count(c.id)) chosen.push_back(c);
        CloudWorkSource source(uuid::random(), std::string(native::rawValue(credential.platform)),
                               credential.accountName, native::apiOrigin(credential.platform), credential.connectionID,
                               std::move(chosen));
        source.downloadAssets = self.parts_.pending.downloadAssets();
        source.execution = ConnectorExecution::device;

        std::optional<Bytes> encoded;
        try {
            encoded = Bytes(json::encode(credential));
        } catch (...) {
            self.parts_.pending.setCollectionError(localizedDescription(std::current_exception()));
            co_return;
        }
        SecretStore* vault = &self.context_.secrets();
        auto registering = self.parts_.actions.add(source, std::move(*encoded));
        // Registration hands its failure back as a value. On failure the pending credential and
        // the selection are left in place, and the source to be replaced has not been touched yet.
        const std::exception_ptr failure = co_await std::move(registering);
        if (failure) {
            self.parts_.pending.setCollectionError(localizedDescription(failure));
            co_return;
        }

        if (self.parts_.pending.replacingSourceID()) {
            const std::string replaced = *self.parts_.pending.replacingSourceID();
            const auto listed = [&self, &replaced] {
                return std::any_of(self.parts_.list.sources().begin(), self.parts_.list.sources().end(),
                                   [&](const CloudWorkSource& s) { return s.id == replaced; });
            };
            CloudWorkSource old(replaced, source.providerID, source.name, source.serviceURL, source.connectionID, {});
            old.execution = ConnectorExecution::device;
            for (const auto& s : self.parts_.list.sources())
                if (s.id == replaced) old = s;
            // The removal's own notices are not the re-connection's: the store's
            // text stays as it was, a failure goes to the picker.
            const std::optional<std::string> shown = self.parts_.list.error();
            auto removing = self.parts_.actions.remove(old);
            co_await std::move(removing);
            const std::optional<std::string> removalText = self.parts_.list.error();
            auto checking = runOnWorker([vault, replaced] {
                try {
                    return WorkCredentialVault::load(replaced, *vault).has_value();
                } catch (...) {
                    // An unreadable vault counts as still holding the credential, because its
                    // absence could not be confirmed.
                    return true;
                }
            });
            const bool credentialKept = co_await checking;
            self.parts_.list.setError(shown);
            // Replacement counts as done only when the old id is gone from both the list and the
            // vault. If either remains, the picker stays open with the removal's text, and the
            // reload and first sync are skipped.
            if (listed() || credentialKept) {
                self.parts_.pending.setCollectionError(removalText);
                co_return;
            }
        }

        // Comes after the replacement, since it clears the replaced id. The sync below is
        // unaffected, because source is a local copy that the reset does not reach.
        self.cancelSelection();
        auto reloading = self.parts_.list.reload();
        co_await std::move(reloading);
        self.parts_.scheduler.sync(source);
    };
    auto adding = body(*this);
    co_await std::move(adding);
    parts_.pending.setSavingSelection(false);
}

void NativeWorkConnection::cancelSelection() {
    // Running work is stopped before the state it uses is cleared. stopLoading also drops the load
    // id, so a collection read that finishes late finds itself outdated and writes nothing into
    // the emptied picker.
    authorization_.cancelAuthorization();
    collections_.stopLoading();
    authorization_.setNativeServiceCheckID(std::nullopt);
    authorization_.setCheckingNativeService(false);
    authorization_.setNativeConfigurationPlatform(std::nullopt);
    authorization_.setNativeAuthorizationError(std::nullopt);
    collections_.setNativeAccountWarning(std::nullopt);
    parts_.pending.setShowCollections(false);
    if (parts_.pending.pendingCredential()) parts_.pending.setPendingCredential(std::nullopt);
    if (parts_.pending.pendingNativeCredential()) parts_.pending.setPendingNativeCredential(std::nullopt);
    parts_.pending.setPendingServiceURL(std::optional<Url>{});
    parts_.pending.setSelection({});
    parts_.pending.setReplacingSourceID(std::nullopt);
}

}  // namespace murnvale::app
