// The connection service fake of the store tests.
#include "support/WorkplaceFake.h"

#include <fstream>

#include "murnvale/connectorcore/ConnectorTime.h"

namespace murnvale::app::testing {

namespace {

constexpr const char* kPrefix = "/v1/workplace/";

// A missing key and a value that is not a string both read as empty, so a collections request
// without a cursor looks up the page stored under the empty cursor.
std::string textOf(const json::Value& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// server_ is the last member, so the state its handler reads is built before a request can arrive
// and is destroyed after the server. It also keeps a pointer to certificates_.
WorkplaceFake::WorkplaceFake()
    : certificates_(testsupport::TestCertificates::make("svc.test")),
      server_([this](const testsupport::ServedRequest& r) { return answer(r); }, &certificates_) {
    // The unnamed stream closes at the end of the statement, so the file is complete before a
    // transport reads it.
    std::ofstream(folder_.path() / "ca.pem") << certificates_.caPem;
    options_.caFile = folder_.path() / "ca.pem";
    // URLs keep the name svc.test, which the certificate is made for, while the connection goes to
    // the port the server got. That port is known only once server_ is built.
    options_.connectTo.push_back("svc.test:443:127.0.0.1:" + std::to_string(server_.port()));
}

// Raising releases_ wakes the requests already waiting, and stopping_ keeps later ones from being
// held. The lock is dropped before stop(), since a woken handler needs the mutex to finish its
// answer.
WorkplaceFake::~WorkplaceFake() {
    {
        std::lock_guard lock(mutex_);
        held_.clear();
        stopping_ = true;
        ++releases_;
    }
    released_.notify_all();
    server_.stop();
}

// The returned function owns a copy of the options and makes a new transport at each call.
std::function<std::shared_ptr<WorkplaceTransport>()> WorkplaceFake::transports() const {
    return [o = options_] { return std::make_shared<WorkplaceURLTransport>(o); };
}

void WorkplaceFake::setCapabilities(std::vector<CloudProviderCapability> providers) {
    std::lock_guard lock(mutex_);
    WorkplaceCapabilities c;
    c.protocolVersion = 1;
    c.providers = std::move(providers);
    capabilities_ = json::encode(c);
}

void WorkplaceFake::setAuthorization(Date expiresAt, double pollInterval) {
    std::lock_guard lock(mutex_);
    CloudAuthorization a;
    a.id = "auth-1";
    a.browserURL = *Url::parse("https://svc.test/grant/auth-1");
    a.expiresAt = WireDate{expiresAt};
    a.pollInterval = pollInterval;
    authorization_ = json::encode(a);
}

void WorkplaceFake::setResult(CloudAuthorizationResult result) {
    std::lock_guard lock(mutex_);
    result_ = json::encode(result);
}

void WorkplaceFake::setPage(const std::string& cursor, CloudCollectionPage page) {
    std::lock_guard lock(mutex_);
    pages_[cursor] = json::encode(page);
}

void WorkplaceFake::onChanges(Answer answer) {
    std::lock_guard lock(mutex_);
    changes_ = std::move(answer);
}
void WorkplaceFake::onRefresh(Answer answer) {
    std::lock_guard lock(mutex_);
    refresh_ = std::move(answer);
}
void WorkplaceFake::onAsset(Answer answer) {
    std::lock_guard lock(mutex_);
    asset_ = std::move(answer);
}
void WorkplaceFake::onDisconnect(Answer answer) {
    std::lock_guard lock(mutex_);
    disconnect_ = std::move(answer);
}
// The default refresh answer calls this clock with mutex_ held, so it must not call back into the
// fake's locking methods.
void WorkplaceFake::setNow(std::function<Date()> now) {
    std::lock_guard lock(mutex_);
    now_ = std::move(now);
}

// Applies to requests that arrive afterwards; one already past the check in answer() is not
// stopped.
void WorkplaceFake::hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
}

// The rule runs with mutex_ held, so calling a locking method of the fake from it would deadlock.
void WorkplaceFake::setHoldRule(std::function<bool(const std::string&)> rule) {
    std::lock_guard lock(mutex_);
    holdRule_ = std::move(rule);
}

void WorkplaceFake::release() {
    {
        std::lock_guard lock(mutex_);
        held_.clear();
        ++releases_;
    }
    released_.notify_all();
}

// The count falls as each woken thread takes the lock again, so it can still be above zero just
// after release().
std::size_t WorkplaceFake::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

// The whole target is compared, so a request with a query string would not count.
std::size_t WorkplaceFake::count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests())
        if (r.target == kPrefix + path) ++n;
    return n;
}

std::vector<json::Value> WorkplaceFake::bodies(const std::string& path) const {
    std::vector<json::Value> out;
    for (const auto& r : server_.requests())
        if (r.target == kPrefix + path) out.push_back(json::parse(r.body));
    return out;
}

std::vector<std::string> WorkplaceFake::tokens(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
        if (r.target == kPrefix + path) {
            std::string bearer = r.header("authorization").value_or("");
            // "Bearer " is 7 characters: "Bearer access-2" gives "access-2". Another scheme is
            // kept whole and a missing header gives an empty string, so the list has one entry per
            // request.
            out.push_back(bearer.rfind("Bearer ", 0) == 0 ? bearer.substr(7) : bearer);
        }
    return out;
}

testsupport::Reply WorkplaceFake::answerJson(std::string body, int status) {
    testsupport::Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = std::move(body);
    return reply;
}

testsupport::Reply WorkplaceFake::page(const json::Value& request, std::optional<std::string> next, bool hasMore,
                                       std::vector<CloudWorkItem> items, std::vector<std::string> deleted) {
    std::optional<std::string> previous;
    if (auto c = request.find("cursor"); c != request.end() && c->is_string()) previous = c->get<std::string>();
    CloudWorkPage p(textOf(request, "sourceID"), textOf(request, "syncEpoch"), previous, std::move(next), hasMore,
                    std::move(items), std::move(deleted));
    return answerJson(json::encode(p));
}

// Runs on the server's threads. The hold comes before any state is read, so a held request is
// answered from what the test set while it waited.
testsupport::Reply WorkplaceFake::answer(const testsupport::ServedRequest& r) {
    const std::string path = r.target.rfind(kPrefix, 0) == 0 ? r.target.substr(std::string(kPrefix).size()) : "";
    std::unique_lock lock(mutex_);
    if (!stopping_ && (held_.count(path) || (holdRule_ && holdRule_(path)))) {
        // Waiting for a change of the counter, not for a flag, lets release() free the present
        // waiters and still hold later ones. A request that saw 0 goes on at 1; one arriving then
        // sees 1 and waits for 2.
        const auto seen = releases_;
        ++waiting_;
        released_.wait(lock, [&] { return releases_ != seen; });
        --waiting_;
    }
    json::Value body = json::Value::object();
    if (!r.body.empty()) body = json::parse(r.body);
    if (path == "capabilities") return answerJson(capabilities_);
    if (path == "authorizations") return answerJson(authorization_);
    if (path == "authorizations/result") return answerJson(result_);
    if (path == "collections") {
        const std::string cursor = textOf(body, "cursor");
        // The count() check keeps an unknown cursor from adding an empty page to the map.
        return answerJson(pages_.count(cursor) ? pages_[cursor] : R"({"collections":[]})");
    }
    Answer given;
    if (path == "changes") given = changes_;
    else if (path == "credentials/refresh") given = refresh_;
    else if (path == "assets/content") given = asset_;
    else if (path == "connections/disconnect") given = disconnect_;
    else return answerJson("{}", 404);
    if (given) {
        // The test's function is a copy and runs without the lock, so it may call the setters or
        // block without stopping other requests.
        lock.unlock();
        return given(body);
    }
    if (path == "changes") return page(body, std::string("done"), false);
    if (path == "credentials/refresh") {
        // Counted before the names are built: the first refresh hands out access-2 and refresh-2,
        // the second access-3 and refresh-3.
        ++refreshes_;
        CloudCredential fresh{textOf(body, "connectionID"), "notion", "Team Notes",
                              "access-" + std::to_string(refreshes_ + 1), "refresh-" + std::to_string(refreshes_ + 1),
                              now_().addingSeconds(3600)};
        json::Value wire = json::parse(json::encode(fresh));
        // Replaces the encoded expiry with Internet date text; the other fields stay as
        // json::encode wrote them.
        wire["expiresAt"] = connectortime::formatInternetDate(fresh.expiresAt);
        return answerJson(json::dump(wire));
    }
    if (path == "connections/disconnect") return answerJson(R"({"disconnected":true})");
    return answerJson("{}", 404);
}

}  // namespace murnvale::app::testing
