// Pieces of the direct-road tests: a clock the tests move, a sleeper that
// records its waits and moves that clock, credentials and fake service hosts,
// what the tests read from items and errors, and the developer tool run as a
// process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/testing/Process.h"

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

using NK = NativeConnectorError::Kind;

// Base64url without padding, as the mail service sends part bodies.
inline std::string url64(std::string_view bytes) {
    std::string s = base64Encode(Bytes(bytes));
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

// The kind of the connector error a call throws; none when it succeeds.
template <class F>
std::optional<NK> kindOf(F&& f) {
    auto e = errorOf<NativeConnectorError>(std::forward<F>(f));
    return e ? std::optional(e->kind()) : std::nullopt;
}

inline const CloudWorkItem* findItem(const std::vector<CloudWorkItem>& items, const std::string& id) {
    for (const auto& i : items)
        if (i.id == id) return &i;
    return nullptr;
}

inline std::vector<std::string> idsOf(const std::vector<CloudWorkItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// An item's chunks joined: the text it indexes.
inline std::string textOf(const CloudWorkItem& item) {
    std::string out;
    for (const auto& c : item.chunks) out += c.text;
    return out;
}

// The per-sync folders a client left under its sync parent.
inline std::vector<std::filesystem::path> foldersIn(const std::filesystem::path& syncParent) {
    std::vector<std::filesystem::path> out;
    if (std::filesystem::exists(syncParent))
        for (const auto& e : std::filesystem::directory_iterator(syncParent)) out.push_back(e.path());
    return out;
}

// The developer tool with these arguments: its exit status, standard output and standard error.
inline murnvale::testing::ProcessResult runConnectorTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), MURNVALE_CONNECTOR_TOOL);
    return murnvale::testing::runProcess(arguments);
}

}  // namespace connectortest
