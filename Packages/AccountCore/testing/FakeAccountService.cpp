// The fake account service's endpoints and state.
#include "FakeAccountService.h"

#include <fstream>

#include "murnvale/accountcore/AccountModels.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::accounttest {

using json::Value;
using testsupport::Reply;

namespace {

Reply jsonReply(int status, const Value& body) {
    Reply r;
    r.status = status;
    // Every JSON answer, errors included, sets a cookie, so a client that kept cookies would show
    // it in the requests recorded later.
    r.headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "tracker=1; Path=/"}};
    r.body = body.dump();
    return r;
}

Reply errorReply(int status, const std::string& code) { return jsonReply(status, Value{{"error", code}}); }

std::string pathOf(const std::string& target) {
    // "/auth/me?x=1" becomes "auth/me", the form used by the comparisons in handle() and by the
    // keys of faults_.
    std::string path = target.substr(0, target.find('?'));
    return path.starts_with('/') ? path.substr(1) : path;
}

}  // namespace

AccountSettings fakeSettings() {
    return AccountSettings::checked(std::string("https://") + kAPIHost, {kLoginHost, kOtherLoginHost});
}

// The process id and the object's address keep the folders of parallel test runs and of several
// fakes apart. server_ is declared last in the class, so the certificates and all state that
// handle() uses exist before it is constructed.
FakeAccountService::FakeAccountService()
    : folder_(std::filesystem::temp_directory_path() / ("fake-account-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)))),
      certificates_(testsupport::TestCertificates::make(std::vector<std::string>{kAPIHost})),
      server_([this](const testsupport::ServedRequest& r) { return handle(r); }, &certificates_) {
    std::filesystem::create_directories(folder_);
    caFile_ = folder_ / "ca.pem";
    // The client takes the CA as a file path. The temporary stream closes at the end of this
    // statement, so the file is complete before options() can hand it out.
    std::ofstream(caFile_) << certificates_.caPem;
}

FakeAccountService::~FakeAccountService() {
    // The server is stopped before the folder is removed and the members handle() uses are
    // destroyed. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    server_.stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

std::string FakeAccountService::connectTo() const {
    return std::string(kAPIHost) + ":443:127.0.0.1:" + std::to_string(server_.port());
}

ValdruneAPIOptions FakeAccountService::options(std::chrono::seconds idle, std::chrono::seconds total) const {
    ValdruneAPIOptions o;
    o.idleTimeout = idle;
    o.totalTimeout = total;
    o.caFile = caFile_;
    o.connectTo = {connectTo()};
    return o;
}

void FakeAccountService::approve(const std::string& sessionID) {
    std::lock_guard lock(mutex_);
    // Only a pending session moves on; an unknown id is ignored, and an exchanged session cannot
    // be reopened.
    if (auto it = sessions_.find(sessionID); it != sessions_.end() && it->second.state == Session::pending)
        it->second.state = Session::approved;
}

void FakeAccountService::fault(const std::string& path, Reply reply, int times) {
    std::lock_guard lock(mutex_);
    // A second fault for the same path replaces the first along with its remaining count.
    faults_[path] = {std::move(reply), times};
}

void FakeAccountService::setSessionLifetime(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    lifetime_ = seconds;
}

void FakeAccountService::setUser(const AccountUser& user) {
    std::lock_guard lock(mutex_);
    user_ = user;
}

bool FakeAccountService::revoked(const std::string& refreshToken) const {
    std::lock_guard lock(mutex_);
    return revoked_.count(refreshToken) > 0;
}

std::string FakeAccountService::lastSessionID() const {
    std::lock_guard lock(mutex_);
    return lastSession_;
}

// Called with mutex_ held.
Reply FakeAccountService::tokensFor(const std::string& sessionID) {
    // The counter is shared with the session ids and never repeats: a first session "desk-1" gets
    // "fake-access-2-desk-1", and its next refresh gives "fake-access-3-desk-1".
    ++counter_;
    std::string n = std::to_string(counter_);
    std::string access = "fake-access-" + n + "-" + sessionID;
    std::string refresh = "fake-refresh-" + n + "-" + sessionID;
    accessTokens_[access] = sessionID;
    refreshTokens_[refresh] = sessionID;
    Value user{{"id", user_.id}, {"email", user_.email}};
    if (user_.name) user["name"] = *user_.name;
    return jsonReply(200, Value{{"access_token", access},
                                {"refresh_token", refresh},
                                {"expires_in", 3600},
                                {"token_type", "Bearer"},
                                {"session_mode", "managed"},
                                {"session_id", sessionID},
                                {"session_expires_at", 4102444800.0},
                                {"user", user}});
}

Reply FakeAccountService::handle(const testsupport::ServedRequest& request) {
    const std::string path = pathOf(request.target);
    // Held for the whole request, so each one sees and changes the state as a single step. The
    // mutex is not recursive, so nothing called from here may lock it again.
    std::lock_guard lock(mutex_);
    // Faults are answered before the body is read, so a faulted request changes nothing else: a
    // refresh token sent with it stays valid.
    if (auto f = faults_.find(path); f != faults_.end() && f->second.second > 0) {
        // With times 2, the first request leaves 1 and the second brings it to 0 and removes the
        // entry. The reply is copied before the erase, which destroys the stored one.
        if (--f->second.second == 0) {
            Reply r = f->second.first;
            faults_.erase(f);
            return r;
        }
        return f->second.first;
    }
    Value body;
    try {
        if (!request.body.empty()) body = Value::parse(request.body);
    } catch (const std::exception&) {
        return errorReply(400, "bad_request");
    }
    auto field = [&](const char* key) -> std::string {
        // A missing or non-string field reads as an empty string, so the endpoints reject it
        // through their ordinary checks.
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
    };

    if (path == "auth/desktop/session" && request.method == "POST") {
        if (field("code_challenge_method") != "S256" || field("session_mode") != "managed")
            return errorReply(400, "bad_request");
        std::string id = "desk-" + std::to_string(++counter_);
        sessions_[id] = Session{field("code_challenge")};
        lastSession_ = id;
        return jsonReply(200, Value{{"session_id", id},
                                    {"login_url", std::string("https://") + kLoginHost + "/desktop?session_id=" + id},
                                    {"expires_in", lifetime_}});
    }
    if (path == "auth/desktop/token" && request.method == "POST") {
        auto it = sessions_.find(field("session_id"));
        if (it == sessions_.end()) return errorReply(400, "invalid_session");
        // The order decides which error the client sees. A used session is refused whatever the
        // verifier, and a wrong verifier is reported even before approval. "pending" changes no
        // state, so the client can ask again with the same verifier.
        if (it->second.state == Session::exchanged) return errorReply(400, "already_used");
        if (PKCE::challenge(field("code_verifier")) != it->second.challenge)
            return errorReply(400, "invalid_verifier");
        if (it->second.state == Session::pending) return errorReply(400, "pending");
        it->second.state = Session::exchanged;
        return tokensFor(it->first);
    }
    if (path == "auth/desktop/refresh" && request.method == "POST") {
        auto it = refreshTokens_.find(field("refresh_token"));
        if (it == refreshTokens_.end()) return errorReply(401, "invalid_grant");
        // Copied first, because the erase invalidates the iterator.
        std::string session = it->second;
        refreshTokens_.erase(it);  // single use: the answer carries its successor
        return tokensFor(session);
    }
    if (path == "auth/me" && request.method == "GET") {
        auto auth = request.header("authorization").value_or("");
        // substr(7) drops "Bearer ". Access tokens are not removed by a refresh or a logout, so
        // older ones keep working here.
        if (!auth.starts_with("Bearer ") || !accessTokens_.count(auth.substr(7))) return errorReply(401, "unauthorized");
        Value user{{"id", user_.id}, {"email", user_.email}};
        if (user_.name) user["name"] = *user_.name;
        return jsonReply(200, Value{{"user", user}});
    }
    if (path == "auth/desktop/logout" && request.method == "POST") {
        std::string token = field("refresh_token");
        // An unknown token also gets success and is recorded as revoked. A later refresh with a
        // logged-out token finds nothing and gets 401.
        refreshTokens_.erase(token);
        revoked_.insert(token);
        return jsonReply(200, Value{{"success", true}});
    }
    if (path == "test/approve" && request.method == "POST") {
        auto it = sessions_.find(field("session_id"));
        if (it == sessions_.end()) return errorReply(404, "unknown");
        // The state is changed here directly, since approve() would lock mutex_ a second time. A
        // session already approved or exchanged stays as it is and still answers success.
        if (it->second.state == Session::pending) it->second.state = Session::approved;
        return jsonReply(200, Value{{"success", true}});
    }
    // A known path with the wrong method ends here too.
    return errorReply(404, "not_found");
}

}  // namespace murnvale::accounttest
