// The session's QObject face: parts, signals and the callback address.
#include "Stores/AccountSession.h"

#include "Services/QtExecutor.h"
#include "murnvale/platformmac/MemorySecretStore.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// A vault that keeps nothing beyond the process, for sessions that were given no storage.
class MemoryAccountVault final : public AccountVault {
public:
    // The flag is ignored; the result is empty until the first write() and again after clear().
    std::optional<Bytes> read(bool) override { return bytes_; }
    void write(const Bytes& bytes) override { bytes_ = bytes; }
    void clear() override { bytes_.reset(); }

private:
    std::optional<Bytes> bytes_;
};

}  // namespace

// Only the browser is given: the three empty parts get their defaults in the constructor below,
// and the clock and sleep keep the initializers in Parts.
AccountSession::AccountSession(std::shared_ptr<AccountBrowser> browser) : AccountSession(Parts{{}, {}, {}, browser}) {}

// The core works on *executor_, so executor_ has to be set before core_ is built; the declaration
// order in the class also releases this object's hold on core_ first.
AccountSession::AccountSession(Parts parts)
    : executor_(parts.executor ? parts.executor : std::make_shared<QtExecutor>()), browser_(parts.browser) {
    auto api = parts.api ? parts.api : std::make_shared<ValdruneAPI>();
    auto persistence = parts.persistence ? parts.persistence
                                         : std::make_shared<AccountPersistence>(std::make_shared<MemoryAccountVault>());
    core_ = std::make_shared<murnvale::AccountSession>(*executor_, std::move(api), std::move(persistence), browser_,
                                                       std::move(parts.now), std::move(parts.sleep));
    core_->setListener(this);
    core_->onIdentityChange = [this] { identityChanged(); };
}

// The core is shared and may outlive this object, while both hooks point back to it; clearing them
// keeps a late change from reaching a destroyed QObject.
AccountSession::~AccountSession() {
    core_->setListener(nullptr);
    core_->onIdentityChange = nullptr;
}

void AccountSession::identityChanged() {
    if (onIdentityChange) onIdentityChange();
}

void AccountSession::changed(murnvale::AccountSession::Property property) {
    using P = murnvale::AccountSession::Property;
    // A property without a signal of its own falls to the default and is still announced by
    // stateChanged() below; the others emit their own signal first, then stateChanged().
    switch (property) {
        case P::phase: Q_EMIT isBusyChanged(); break;
        case P::user: Q_EMIT userChanged(); break;
        case P::isAuthenticated: Q_EMIT isAuthenticatedChanged(); break;
        case P::showAccount: Q_EMIT showAccountChanged(); break;
        case P::saved: Q_EMIT needsReauthenticationChanged(); break;
        default: break;
    }
    Q_EMIT stateChanged();
}

std::string AccountSession::statusLabel() const {
    if (!probe_) return core_->statusLabel();
    if (probe_->needsReauthentication) return L10n::string("需要重新登录");
    if (!probe_->user) return L10n::string("未登录");
    return L10n::string("已登录");
}

Task<void> AccountSession::start() { return core_->start(); }

// The fully encoded form keeps percent escapes in the query, so an escaped separator inside a
// value isn't taken for a real one.
bool AccountSession::handleDesktopCallback(const QUrl& url) {
    return core_->handleDesktopCallback(url.toString(QUrl::FullyEncoded).toStdString());
}

Task<std::string> AccountSession::validAccessToken() {
    if (probe_) {
        // Both the user and a token source are needed; logout() clears both, so a later request
        // through the probe ends here.
        if (!probe_->user || !probe_->tokens) throw AccountError(AccountError::unauthorized);
        auto asking = probe_->tokens();
        co_return co_await std::move(asking);
    }
    co_return co_await core_->validAccessToken();
}

Task<void> AccountSession::logout() {
    if (probe_) {
        // All of the probe's state changes before the first signal, so a slot that reads user() or
        // sessionGeneration() already sees the signed-out account. With the core at 4 and the
        // probe at 0, sessionGeneration() goes from 4 to 5.
        probe_->tokens = {};
        probe_->user.reset();
        ++probe_->generation;
        Q_EMIT userChanged();
        Q_EMIT isAuthenticatedChanged();
        Q_EMIT stateChanged();
        // The core takes no part in this branch, so its identity hook won't fire and the call is
        // made here.
        identityChanged();
        co_return;
    }
    co_await core_->logout();
}

// Creates the probe on first use; from then on user(), isAuthenticated(), isBusy() and the token
// and logout calls answer from it instead of the core.
AccountSession::Probe& AccountSession::probe() {
    if (!probe_) probe_.emplace();
    return *probe_;
}

}  // namespace murnvale::app
