// The maker's authorisation broker on broker.test, over TLS on the shared
// loopback server with a test CA that the store's transports trust (https
// checks stay on): its provider list, a started session, the answers of the
// result polls in order (pending once the script runs out), the cancel, and
// gates that hold an answer until the test lets it go. And a cloud work
// store over it, whose Info.json names the broker and whose waits and
// expiry run on the fixture's manual clock.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "murnvale/connectorcore/WorkplaceTransport.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/CloudWorkFixture.h"

namespace murnvale::app::testing {

class FakeBroker {
public:
    static constexpr const char* kHost = "broker.test";
    // The session id the broker hands out: 43 characters of the id alphabet.
    static const std::string& sessionID();

    // `now`: the clock the session's expiry is counted from.
    explicit FakeBroker(std::function<Date()> now);
    ~FakeBroker();

    std::function<std::shared_ptr<WorkplaceTransport>()> transports() const;
    // Points a cloud work store at this broker: its transports, and an
    // Info.json naming `infoURL` (none: without the key).
    std::function<void(CloudWorkServices&)> services(std::shared_ptr<std::optional<std::string>> infoURL) const;

    // The answer to "v1/providers"; default: every service available.
    void setProviders(std::string body, int status = 200);
    void setSession(double seconds, double pollInterval);
    // One result poll's answer each, in order.
    void script(std::vector<testsupport::Reply> replies);
    static testsupport::Reply pending();
    static testsupport::Reply status(int code, std::vector<std::pair<std::string, std::string>> headers = {});
    // An authorised answer for a Dropbox account whose token lasts an hour from `now`.
    static testsupport::Reply credential(Date now);

    // Holds the next answers of a path ("v1/providers", "v1/authorizations") until released.
    void hold(const std::string& path);
    void release(const std::string& path);
    // How many requests of that path arrived (held ones too).
    std::size_t count(const std::string& path) const;
    std::vector<testsupport::ServedRequest> requests(const std::string& path) const;
    std::size_t requestCount() const { return server_.requestCount(); }

private:
    testsupport::Reply answer(const testsupport::ServedRequest& request);
    static std::string pathOf(const std::string& target);

    std::function<Date()> now_;
    TemporaryFolder folder_;
    testsupport::TestCertificates certificates_;
    WorkplaceTransportOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> held_;
    std::string providers_;
    int providersStatus_ = 200;
    double seconds_ = 600;
    double pollInterval_ = 2;
    std::deque<testsupport::Reply> results_;
    std::vector<testsupport::ServedRequest> log_;
    testsupport::LoopbackServer server_;
};

// A cloud work store whose Info.json names `infoURL` (none: no key), over the broker.
struct BrokerFixture {
    std::shared_ptr<std::optional<std::string>> infoURL =
        std::make_shared<std::optional<std::string>>(std::string("https://broker.test/"));
    std::unique_ptr<CloudWorkFixture> f;
    std::unique_ptr<FakeBroker> broker;

    BrokerFixture();
    CloudWorkStore& cloud() { return *f->cloud; }
    // Opens the panel of a service and runs its check to the end.
    void open(NativePlatform platform = NativePlatform::dropbox);
    // Waits until the poll sleeps on the manual clock, then moves it.
    void advanceAsleep(double seconds);
    // The proof key's verifier the attempt sent with its polls and cancels.
    bool verifierMatchesChallenge(const std::string& path) const;
};

// An application store, not connected, whose cloud work store is pointed at
// the broker and opens pages in a recording browser; waits and expiry run on
// the store's manual clock.
struct BrokerAppFixture {
    std::shared_ptr<std::optional<std::string>> infoURL =
        std::make_shared<std::optional<std::string>>(std::string("https://broker.test/"));
    ScriptedAgent agent;
    StoreParts parts;
    std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
    std::unique_ptr<FakeBroker> broker;
    std::unique_ptr<AppStore> store;

    BrokerAppFixture();
    CloudWorkStore& cloud() { return store->cloudWork(); }
    // Moves the store's clock by `seconds` once the broker has `polls` result requests and the poll sleeps.
    void advanceAfterPolls(std::size_t polls, double seconds);
};

}  // namespace murnvale::app::testing
