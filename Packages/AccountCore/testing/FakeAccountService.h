// A loopback TLS fake of the account service, speaking its wire format: the
// five endpoints, desktop sessions that go pending -> approved -> exchanged,
// the S256 check of the verifier, single-use refresh tokens that rotate, a
// test-only approval (from code, or "POST /test/approve" for a test browser)
// and injected faults. It answers for "api.valdrune.test" behind a CA made
// at run time; `options()` gives the client the CA file and the route.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "murnvale/accountcore/AccountSettings.h"
#include "murnvale/accountcore/ValdruneAPI.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"

namespace murnvale::accounttest {

inline constexpr const char* kAPIHost = "api.valdrune.test";
inline constexpr const char* kLoginHost = "login.valdrune.test";
inline constexpr const char* kOtherLoginHost = "www.valdrune.test";

// The settings that name the fake.
AccountSettings fakeSettings();

class FakeAccountService {
public:
    FakeAccountService();
    ~FakeAccountService();

    // The CA, the route to the fake and short time-outs when asked.
    ValdruneAPIOptions options(std::chrono::seconds idle = std::chrono::seconds(15),
                                         std::chrono::seconds total = std::chrono::seconds(20)) const;
    const std::filesystem::path& caFile() const { return caFile_; }
    std::string connectTo() const;
    int port() const { return server_.port(); }

    // Lets the browser step of a session succeed.
    void approve(const std::string& sessionID);
    // The fault answer for the next `times` requests to `path` ("auth/me").
    void fault(const std::string& path, testsupport::Reply reply, int times = 1);
    // Sign-in lifetime served by "auth/desktop/session".
    void setSessionLifetime(std::int64_t seconds);
    void setUser(const AccountUser& user);
    // Whether a refresh token was revoked by "auth/desktop/logout".
    bool revoked(const std::string& refreshToken) const;
    std::string lastSessionID() const;

    std::vector<testsupport::ServedRequest> requests() const { return server_.requests(); }
    std::size_t requestCount() const { return server_.requestCount(); }
    void stop() { server_.stop(); }

private:
    struct Session {
        std::string challenge;
        enum State { pending, approved, exchanged } state = pending;
    };
    testsupport::Reply handle(const testsupport::ServedRequest& request);
    testsupport::Reply tokensFor(const std::string& sessionID);

    std::filesystem::path folder_;
    std::filesystem::path caFile_;
    testsupport::TestCertificates certificates_;
    mutable std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, std::string> refreshTokens_;  // live token -> session
    std::map<std::string, std::string> accessTokens_;
    std::set<std::string> revoked_;
    std::map<std::string, std::pair<testsupport::Reply, int>> faults_;
    std::int64_t lifetime_ = 600;
    AccountUser user_{"u1", "u1@example.test", std::string("User u1")};
    std::string lastSession_;
    int counter_ = 0;
    testsupport::LoopbackServer server_;
};

}  // namespace murnvale::accounttest
