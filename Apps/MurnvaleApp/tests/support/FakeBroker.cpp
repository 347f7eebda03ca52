// The authorisation broker's fake and the store fixture over it.
#include "support/FakeBroker.h"
#include "Stores/NativeAuthorization.h"

#include <fstream>

#include "murnvale/connectorcore/ConnectorTime.h"
#include "murnvale/connectorcore/ProofKey.h"

namespace murnvale::app::testing {

// Plays the authorisation broker over loopback TLS and wires stores to it. Each request goes
// through answer, which logs it, waits while its path is held, then replies from the state the
// test has set; mutex_ guards that state and released_ wakes the waiting requests. The fixtures
// make the broker first, because the store is built with the broker's transports and Info.json.
// Tests then step through the result polls by moving the manual clock, each time only after the
// store has gone to sleep on it.
const std::string& FakeBroker::sessionID() {
    static const std::string id = "Sess_" + std::string(36, 'a') + "-1";
    return id;
}

// Members are initialised in the order the class declares them, not the order here. server_ is
// declared last, so all that answer touches exists before the first request and outlives the last
// one.
FakeBroker::FakeBroker(std::function<Date()> now)
    : now_(std::move(now)),
      certificates_(testsupport::TestCertificates::make(kHost)),
      providers_(R"({"protocolVersion":1,"providers":[)"
                 R"({"providerID":"google-drive","available":true},{"providerID":"outlook-mail","available":true},)"
                 R"({"providerID":"zoom","available":true},{"providerID":"teams-chat","available":true},)"
                 R"({"providerID":"notion","available":true},{"providerID":"onedrive","available":true},)"
                 R"({"providerID":"sharepoint","available":true},{"providerID":"dropbox","available":true},)"
                 R"({"providerID":"github","available":true},{"providerID":"linear","available":true},)"
                 R"({"providerID":"gmail","available":true}]})"),
      server_([this](const testsupport::ServedRequest& r) { return answer(r); }, &certificates_) {
    // The temporary stream closes at the end of the statement, so the certificate is fully on disk
    // before a transport can read it.
    std::ofstream(folder_.path() / "ca.pem") << certificates_.caPem;
    options_.caFile = folder_.path() / "ca.pem";
    options_.connectTo.push_back(std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server_.port()));
}

FakeBroker::~FakeBroker() {
    // The server joins its connections: none may still wait on a gate.
    {
        std::lock_guard lock(mutex_);
        // Waking the waiters isn't enough: each checks held_ again and would go back to sleep if
        // its path were still there.
        held_.clear();
    }
    released_.notify_all();
}

std::function<std::shared_ptr<WorkplaceTransport>()> FakeBroker::transports() const {
    // The options are copied into the function, so it doesn't refer back to the broker; each call
    // makes a new transport.
    return [o = options_] { return std::make_shared<WorkplaceURLTransport>(o); };
}

std::function<void(CloudWorkServices&)> FakeBroker::services(
    std::shared_ptr<std::optional<std::string>> infoURL) const {
    return [transports = transports(), infoURL](CloudWorkServices& services) {
        services.transport = transports;
        // infoURL is shared and read on each call, so a test can change or clear it after the
        // store is built. An empty string still writes the key; only nullopt leaves it out.
        services.bundleInfo = [infoURL] {
            json::Value info = json::Value::object();
            if (*infoURL) info["MVConnectorAuthURL"] = **infoURL;
            return info;
        };
    };
}

// A request already held on "v1/providers" gets the new body too, since answer reads it after the
// gate opens.
void FakeBroker::setProviders(std::string body, int status) {
    std::lock_guard lock(mutex_);
    providers_ = std::move(body);
    providersStatus_ = status;
}

// Affects sessions started from now on; one already handed out keeps the expiry and interval it
// was sent.
void FakeBroker::setSession(double seconds, double pollInterval) {
    std::lock_guard lock(mutex_);
    seconds_ = seconds;
    pollInterval_ = pollInterval;
}

void FakeBroker::script(std::vector<testsupport::Reply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& r : replies) results_.push_back(std::move(r));
}

testsupport::Reply FakeBroker::pending() {
    testsupport::Reply r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = R"({"state":"pending"})";
    return r;
}

testsupport::Reply FakeBroker::status(int code, std::vector<std::pair<std::string, std::string>> headers) {
    testsupport::Reply r;
    r.status = code;
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = "{}";
    return r;
}

// The expiry is in Unix seconds, `now` plus 3600, so `now` should come from the clock the store
// under test runs on.
testsupport::Reply FakeBroker::credential(Date now) {
    testsupport::Reply r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = json::dump({{"state", "authorized"},
                         {"connectionID", "conn_" + std::string(38, 'c')},
                         {"providerID", "dropbox"},
                         {"refreshTicket", "ticket-1"},
                         {"token",
                          {{"token_type", "bearer"},
                           {"access_token", "access-1"},
                           {"refresh_token", "refresh-1"},
                           {"expires_at", now.unixSeconds() + 3600}}}});
    return r;
}

void FakeBroker::hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
}

void FakeBroker::release(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(path);
    }
    // Wakes all waiters, since they share one condition: those of other held paths check again and
    // sleep on, while notify_one might wake only one of these.
    released_.notify_all();
}

// "/v1/providers?x=1" becomes "v1/providers", the form that hold, count and requests compare with.
// Without a '?' the whole target is kept.
std::string FakeBroker::pathOf(const std::string& target) {
    auto path = target.substr(0, target.find('?'));
    return path.starts_with("/") ? path.substr(1) : path;
}

std::size_t FakeBroker::count(const std::string& path) const { return requests(path).size(); }

std::vector<testsupport::ServedRequest> FakeBroker::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<testsupport::ServedRequest> out;
    for (const auto& r : log_)
        if (pathOf(r.target) == path) out.push_back(r);
    return out;
}

testsupport::Reply FakeBroker::answer(const testsupport::ServedRequest& request) {
    const std::string path = pathOf(request.target);
    std::unique_lock lock(mutex_);
    // Logged before the gate, so a test can wait until a held request shows up in count and then
    // release it.
    log_.push_back(request);
    // The wait gives up mutex_ while it sleeps, so release and count can still run. The rest of
    // the method holds it again, which is why now_ mustn't call back into the broker.
    released_.wait(lock, [&] { return !held_.count(path); });
    testsupport::Reply reply;
    reply.headers.emplace_back("Content-Type", "application/json");
    const std::string session = "v1/authorizations/" + sessionID();
    if (path == "v1/providers" && request.method == "GET") {
        reply.status = providersStatus_;
        reply.body = providers_;
    } else if (path == "v1/authorizations" && request.method == "POST") {
        auto body = json::parse(request.body);
        reply.body = json::dump({{"protocolVersion", 1},
                                 {"id", sessionID()},
                                 {"providerID", body.value("providerID", "")},
                                 {"browserURL", "https://" + std::string(kHost) + "/" + session + "/start"},
                                 {"expiresAt", connectortime::formatInternetDate(now_().addingSeconds(seconds_))},
                                 {"pollInterval", pollInterval_}});
    } else if (path == session + "/result" && request.method == "POST") {
        if (results_.empty()) return pending();
        // Replaces the whole reply, including the Content-Type set above, so a scripted answer
        // must bring its own headers.
        reply = std::move(results_.front());
        results_.pop_front();
    } else if (path == session + "/cancel" && request.method == "POST") {
        reply.body = R"({"state":"cancelled"})";
    } else {
        // A known path with the wrong method ends here too, such as a GET of "v1/authorizations".
        reply.status = 404;
        reply.body = "{}";
    }
    return reply;
}

BrokerFixture::BrokerFixture() {
    // f is still null here and is looked up only when a session starts, by which time the fixture
    // exists. The broker is declared after f and so goes first, while the clock it reads is still
    // there.
    broker = std::make_unique<FakeBroker>([this] { return f->now(); });
    CloudWorkServices extra;
    broker->services(infoURL)(extra);
    // The transport is already set in `extra`, so the fixture keeps it and doesn't put its own
    // connection service in its place.
    f = std::make_unique<CloudWorkFixture>(std::move(extra));
}

void BrokerFixture::open(NativePlatform platform) {
    cloud().native().connectNative(platform, std::nullopt);
    f->run(cloud().nativeAuthorization().checkNativeService());
}

void BrokerFixture::advanceAsleep(double seconds) {
    // Moving the clock before the poll sleeps would wake nothing, and the sleep begun afterwards
    // would still have its full time to run.
    pumpUntil([&] { return f->clock->pendingSleeps() > 0; });
    f->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

// Derives the challenge anew from each later request's verifier and compares it with the one sent
// at the start. Two starts, no later request or an empty challenge give false, so a match can't
// come from missing data.
bool BrokerFixture::verifierMatchesChallenge(const std::string& path) const {
    auto starts = broker->requests("v1/authorizations");
    auto later = broker->requests(path);
    if (starts.size() != 1 || later.empty()) return false;
    const std::string challenge = json::parse(starts[0].body).value("codeChallenge", "");
    for (const auto& r : later)
        if (ProofKey::withVerifier(json::parse(r.body).value("codeVerifier", "")).challenge() != challenge) return false;
    return !challenge.empty();
}

BrokerAppFixture::BrokerAppFixture() {
    broker = std::make_unique<FakeBroker>([clock = parts.clock] { return clock->now(); });
    auto services = parts.services(agent.options());
    services.opener = browser;
    // Hands over the function itself for the application store to use, where BrokerFixture applies
    // it at once.
    services.cloudWork = broker->services(infoURL);
    store = std::make_unique<AppStore>(std::move(services));
}

// `polls` counts from the broker's start, not from the last call: 1, then 2, for two steps. The
// count alone isn't enough, because a poll is logged before it is answered and the store sleeps
// only after the answer.
void BrokerAppFixture::advanceAfterPolls(std::size_t polls, double seconds) {
    const std::string result = "v1/authorizations/" + FakeBroker::sessionID() + "/result";
    // Nothing else of the unconnected store sleeps on its clock.
    pumpUntil([&] { return broker->count(result) >= polls && parts.clock->pendingSleeps() > 0; });
    pumpFor(std::chrono::milliseconds(2));
    parts.clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    pumpFor(std::chrono::milliseconds(5));
}

}  // namespace murnvale::app::testing
