// The account session under test: the real session and persistence on a
// manual executor, with a scripted service, a clock, a sleeper, a browser
// and a vault in memory whose calls the test can hold and release.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "AccountFixtures.h"
#include "FakeAccountService.h"
#include "murnvale/accountcore/AccountSession.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::accounttest {

// Each call is recorded with its result; a set `on...` answers at once, else the test resolves it.
class FakeAPI final : public AccountAPI {
public:
    template <class T>
    struct Call {
        std::string argument;
        Deferred<T> result;
    };
    template <class T>
    using Answer = std::function<T(const std::string&)>;

    Deferred<DesktopSession> createSession(std::string challenge, std::stop_token) override {
        return record(sessions, onSession, challenge);
    }
    Deferred<AuthTokens> exchange(std::string sessionID, std::string verifier, std::stop_token) override {
        verifiers.push_back(verifier);
        return record(exchanges, onExchange, sessionID);
    }
    Deferred<AuthTokens> refresh(std::string refreshToken, std::stop_token) override {
        return record(refreshes, onRefresh, refreshToken);
    }
    Deferred<AccountUser> user(std::string accessToken, std::stop_token) override {
        return record(users, onUser, accessToken);
    }
    Deferred<void> logout(std::string refreshToken, std::stop_token) override {
        Deferred<void> d;
        logouts.push_back({refreshToken, d});
        if (onLogout) completeWith(d, [&] { onLogout(refreshToken); });
        return d;
    }

    std::vector<Call<DesktopSession>> sessions;
    std::vector<Call<AuthTokens>> exchanges;
    std::vector<Call<AuthTokens>> refreshes;
    std::vector<Call<AccountUser>> users;
    std::vector<Call<void>> logouts;
    std::vector<std::string> verifiers;
    Answer<DesktopSession> onSession;
    Answer<AuthTokens> onExchange;
    Answer<AuthTokens> onRefresh;
    Answer<AccountUser> onUser;
    std::function<void(const std::string&)> onLogout;

private:
    template <class T>
    Deferred<T> record(std::vector<Call<T>>& calls, const Answer<T>& answer, const std::string& argument) {
        Deferred<T> d;
        calls.push_back({argument, d});
        if (answer) completeWith(d, [&] { return answer(argument); });
        return d;
    }
};

inline std::exception_ptr failure(AccountError::Case c) { return std::make_exception_ptr(AccountError(c)); }

// Sleeps that either pass at once (moving the clock) or wait for the test.
class FakeSleeper {
public:
    struct Sleep {
        double seconds;
        Deferred<void> done;
        std::stop_token stop;
        std::shared_ptr<std::stop_callback<std::function<void()>>> onStop;
    };
    FakeSleeper(Date& now) : now_(now) {}
    AccountSession::Sleep sleep() {
        return [this](double seconds, std::stop_token stop) {
            Deferred<void> d;
            Sleep s{seconds, d, stop, nullptr};
            if (automatic) {
                now_ = now_.addingSeconds(seconds);
                d.resolve();
            } else {
                s.onStop = std::make_shared<std::stop_callback<std::function<void()>>>(
                    stop, std::function<void()>([d] { d.fail(std::make_exception_ptr(OperationCancelled())); }));
            }
            sleeps.push_back(std::move(s));
            return d;
        };
    }
    bool automatic = true;
    std::vector<Sleep> sleeps;

private:
    Date& now_;
};

class FakeBrowser final : public AccountBrowser {
public:
    void open(const Url& url, Completion completion) override {
        if (refuse) throw AccountError(AccountError::browserUnavailable);
        opened.push_back(url.absoluteString());
        this->completion = std::move(completion);
    }
    void cancel() override { ++cancels; }
    bool refuse = false;
    std::vector<std::string> opened;
    Completion completion;
    int cancels = 0;
};

// Bytes in memory; while held, every call waits until released.
class GateVault final : public AccountVault {
public:
    std::optional<Bytes> read(bool) override {
        wait("read");
        std::lock_guard lock(mutex_);
        if (failRead) throw AccountError(AccountError::storage);
        return signedOut ? std::nullopt : bytes;
    }
    void write(const Bytes& b) override {
        wait("write");
        std::lock_guard lock(mutex_);
        if (failWrite) throw AccountError(AccountError::storage);
        bytes = b;
        signedOut = false;
    }
    void clear() override {
        {
            std::lock_guard lock(mutex_);
            signedOut = true;
        }
        wait("clear");
        std::lock_guard lock(mutex_);
        if (failClear) throw AccountError(AccountError::storage);
        bytes.reset();
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits until `n` calls are blocked on the gate.
    bool waiting(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }
    std::optional<SavedAccount> stored() {
        std::lock_guard lock(mutex_);
        if (!bytes) return std::nullopt;
        return json::decode<SavedAccount>(bytes->view());
    }
    void store(const SavedAccount& a) {
        std::lock_guard lock(mutex_);
        bytes = Bytes(json::encode(a));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::optional<Bytes> bytes;
    bool signedOut = false;
    bool failRead = false;
    bool failWrite = false;
    bool failClear = false;

private:
    void wait(const char* what) {
        std::unique_lock lock(mutex_);
        calls_.push_back(what);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        --waiting_;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::size_t waiting_ = 0;
    std::vector<std::string> calls_;
};

inline constexpr double kStart = 1900000000.0;  // 2030, in seconds since 1970

class SessionTest : public ::testing::Test {
public:
    SessionTest() : sleeper(now) { fresh(); }
    // New parts but the executor and the clock, for a table of cases.
    void fresh() {
        if (session) session->setListener(nullptr);
        if (vault) vault->release();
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
    ~SessionTest() override {
        vault->release();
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
