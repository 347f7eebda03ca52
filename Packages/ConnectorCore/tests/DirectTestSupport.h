// Pieces of the direct-road tests: a clock the tests move, a sleeper that
// records its waits and moves that clock, credentials and fake service hosts.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/NativeConnection.h"

namespace connectortest {

class FakeClock {
public:
    explicit FakeClock(Date start = Date::fromUnixSeconds(1'743'379'200)) : now_(std::make_shared<Shared>(start)) {}
    Clock clock() const {
        auto s = now_;
        return [s] {
            std::lock_guard lock(s->m);
            return s->now;
        };
    }
    Date now() const { return clock()(); }
    void advance(double seconds) const {
        std::lock_guard lock(now_->m);
        now_->now = now_->now.addingSeconds(seconds);
    }

private:
    struct Shared {
        explicit Shared(Date d) : now(d) {}
        std::mutex m;
        Date now;
    };
    std::shared_ptr<Shared> now_;
};

// Records each wait and moves the clock by it.
class ClockSleeper final : public Sleeper {
public:
    explicit ClockSleeper(FakeClock clock) : clock_(std::move(clock)) {}
    void sleep(std::chrono::duration<double> d, std::stop_token stop) override {
        {
            std::lock_guard lock(m_);
            waits_.push_back(d.count());
        }
        if (onSleep) onSleep();
        if (stop.stop_requested()) throw OperationCancelled();
        clock_.advance(d.count());
    }
    std::vector<double> waits() const {
        std::lock_guard lock(m_);
        return waits_;
    }
    std::function<void()> onSleep;

private:
    FakeClock clock_;
    mutable std::mutex m_;
    std::vector<double> waits_;
};

inline NativeCredential credentialFor(NativePlatform platform, Date expiresAt = Date::fromUnixSeconds(4'000'000'000)) {
    return NativeCredential(platform, "conn-1", "Account", "access-token", std::string("refresh-token"), expiresAt,
                            NativeAppConfiguration{"client-id", "common", std::nullopt});
}

// Every service's API origin on its own fake host.
inline ConnectorEndpoints fakeEndpoints() {
    ConnectorEndpoints e = ConnectorEndpoints::defaults();
    for (auto p : native::allPlatforms)
        e.apiOrigins[p] = *Url::parse("https://" + std::string(native::rawValue(p)) + ".api.fake");
    return e;
}

inline Scripted ok(std::string body) { return Scripted{200, std::move(body), {}, {}, {}}; }
inline Scripted answer(int status, std::string body = "{}") { return Scripted{status, std::move(body), {}, {}, {}}; }

}  // namespace connectortest
