// Scripted stand-ins for what a sign-in session talks to: the account
// service (each call recorded, answered at once by a set script or later by
// the test), sleeps that pass at once or wait, a browser, and a vault in
// memory whose calls the test can hold and release to force their order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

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

// Sleeps that either pass at once (moving the clock) or wait for the test;
// the monitor's minute always waits, so that it never spins the clock on.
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
            if (automatic && seconds < 60) {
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
        signedOut = false;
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

}  // namespace murnvale::accounttest
