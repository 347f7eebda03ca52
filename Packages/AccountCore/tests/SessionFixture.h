// The account session under test: the real session and persistence on a
// manual executor over the scripted stand-ins of SessionFakes.h.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "AccountFixtures.h"
#include "FakeAccountService.h"
#include "SessionFakes.h"
#include "murnvale/accountcore/AccountSession.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::accounttest {

inline constexpr double kStart = 1900000000.0;  // 2030, in seconds since 1970

class SessionTest : public ::testing::Test {
public:
    SessionTest() : sleeper(now) { fresh(); }
    // New parts but the executor and the clock, for a table of cases.
    void fresh() {
        drain();
        session.reset();
        apiState = FakeAPI();
        vault = std::make_shared<GateVault>();
        persistence = std::make_shared<AccountPersistence>(vault);
        browser = std::make_shared<FakeBrowser>();
        sleeper.sleeps.clear();
        session = std::make_shared<AccountSession>(executor, apiPtr, persistence, browser, [this] { return now; },
                                                   sleeper.sleep());
        session->onIdentityChange = [this] { ++identityChanges; };
    }
    ~SessionTest() override { drain(); }
    // Ends every wait a case left open, so that no operation stays suspended past the session.
    void drain() {
        if (!session) return;
        vault->release();
        auto cancelled = std::make_exception_ptr(OperationCancelled());
        for (int round = 0; round < 3; ++round) {
            for (auto& s : sleeper.sleeps) s.done.fail(cancelled);
            for (auto& c : api.sessions) c.result.fail(cancelled);
            for (auto& c : api.exchanges) c.result.fail(cancelled);
            for (auto& c : api.refreshes) c.result.fail(cancelled);
            for (auto& c : api.users) c.result.fail(cancelled);
            for (auto& c : api.logouts) c.result.fail(cancelled);
            executor.runUntil([] { return false; }, std::chrono::milliseconds(20));
        }
        session->setListener(nullptr);
    }

    // Runs `task` on the executor until it ends (or the time-out) and returns its result.
    template <class T>
    T run(Task<T> task) {
        auto d = start(executor, std::move(task));
        EXPECT_TRUE(executor.runUntil([&] { return d.isReady(); })) << "the operation did not end";
        if constexpr (std::is_void_v<T>) d.take();
        else return d.take();
    }
    template <class T>
    std::optional<AccountError::Case> errorOf(Task<T> task) {
        try {
            run(std::move(task));
        } catch (const AccountError& e) {
            return e.kind();
        }
        return std::nullopt;
    }
    // Starts `task` without waiting for it.
    template <class T>
    Deferred<T> begin(Task<T> task) {
        auto d = start(executor, std::move(task));
        executor.runUntilIdle();
        return d;
    }
    void settle() { executor.runUntil([] { return false; }, std::chrono::milliseconds(50)); }
    bool until(const std::function<bool()>& done) { return executor.runUntil(done, std::chrono::seconds(5)); }

    // A stored account of session "s1" whose access token lasts `seconds` more.
    SavedAccount account(double seconds, const std::string& suffix = "1", bool pending = false) {
        auto t = tokens("s1", suffix);
        return {t, t.user, now.addingSeconds(seconds), pending};
    }
    // Signed in through the start-up confirmation.
    void signIn(double seconds = 3600) {
        vault->store(account(seconds));
        api.onUser = [](const std::string&) { return user("u1"); };
        run(session->start());
        ASSERT_TRUE(session->isAuthenticated());
        api.onUser = nullptr;
        api.users.clear();
    }
    // A token answer of session "s1" with new tokens.
    AuthTokens rotated(const std::string& suffix) { return tokens("s1", suffix); }

    Date now = Date::fromUnixSeconds(kStart);
    ManualExecutor executor;
    FakeAPI apiState;
    std::shared_ptr<FakeAPI> apiPtr{std::shared_ptr<FakeAPI>(), &apiState};
    FakeAPI& api = apiState;
    std::shared_ptr<GateVault> vault;
    std::shared_ptr<AccountPersistence> persistence;
    std::shared_ptr<FakeBrowser> browser;
    FakeSleeper sleeper;
    std::shared_ptr<AccountSession> session;
    int identityChanges = 0;
};

}  // namespace murnvale::accounttest
