// The directly read services on their real hosts (Drive with Google's token
// endpoint, Dropbox with its download host, Microsoft Graph), served by the
// connector tests' loopback TLS fake through the real transport with its
// CA. Answers are looked up by "METHOD host path" (query left out), with a
// handler for the rest; unknown requests get a 404. A held key waits for
// the test to open its gate before it is answered. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ConnectorTestSupport.h"

namespace murnvale::app::testing {

// Holds requests until opened; remembers that one arrived.
struct RequestGate {
    std::promise<void> opening;
    std::shared_future<void> opened = opening.get_future().share();
    std::atomic<int> arrived{0};
    std::atomic<bool> done{false};
    void open() {
        if (!done.exchange(true)) opening.set_value();
    }
};

class NativeServiceFake {
public:
    using Handler = std::function<std::optional<testsupport::Reply>(const testsupport::ServedRequest&)>;

    NativeServiceFake()
        : fake_({"www.googleapis.com", "oauth2.googleapis.com", "api.dropboxapi.com", "dl.dropboxusercontent.com",
                 "graph.microsoft.com", "login.microsoftonline.com"},
                [this](const testsupport::ServedRequest& r) { return serve(r); }) {}
    // A gate a failed case left closed must not keep the server from stopping.
    ~NativeServiceFake() {
        std::lock_guard lock(mutex_);
        for (auto& [key, gate] : holds_) gate->open();
    }

    std::function<std::shared_ptr<WorkplaceTransport>()> transports() const {
        return [this] { return fake_.transport(); };
    }

    static testsupport::Reply json(std::string body, int status = 200) {
        testsupport::Reply r;
        r.status = status;
        r.body = std::move(body);
        r.headers = {{"Content-Type", "application/json"}};
        return r;
    }
    void route(const std::string& key, testsupport::Reply reply) {
        std::lock_guard lock(mutex_);
        routes_[key] = std::move(reply);
    }
    // Requests of `key` from now on wait until the gate opens.
    std::shared_ptr<RequestGate> hold(const std::string& key) {
        auto gate = std::make_shared<RequestGate>();
        std::lock_guard lock(mutex_);
        holds_[key] = gate;
        return gate;
    }
    void handle(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    // "METHOD host path" of every request, in order.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& r : fake_.server().requests()) out.push_back(keyOf(r));
        return out;
    }
    std::size_t count(const std::string& key) const {
        std::size_t n = 0;
        for (const auto& k : log()) n += k == key;
        return n;
    }
    std::vector<testsupport::ServedRequest> requests() const { return fake_.server().requests(); }

    static std::string keyOf(const testsupport::ServedRequest& r) {
        return r.method + " " + testsupport::requestHost(r) + " " + r.target.substr(0, r.target.find('?'));
    }

private:
    testsupport::Reply serve(const testsupport::ServedRequest& r) {
        std::shared_ptr<RequestGate> gate;
        {
            std::lock_guard lock(mutex_);
            if (auto it = holds_.find(keyOf(r)); it != holds_.end()) gate = it->second;
        }
        if (gate) {
            ++gate->arrived;
            gate->opened.wait();
        }
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            if (auto it = routes_.find(keyOf(r)); it != routes_.end()) return it->second;
            handler = handler_;
        }
        if (handler)
            if (auto reply = handler(r)) return *reply;
        return json(R"({"error":"not found"})", 404);
    }

    mutable std::mutex mutex_;
    std::map<std::string, testsupport::Reply> routes_;
    Handler handler_;
    std::map<std::string, std::shared_ptr<RequestGate>> holds_;
    // Last: it serves from its own thread until it is gone.
    mutable connectortest::TLSFake fake_;
};

}  // namespace murnvale::app::testing
