// Shared pieces of the connector tests: a scripted in-memory transport that
// records what it is asked, a sleeper that records its waits, and the
// loopback TLS fake set up for several fake service hosts.
#pragma once

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "murnvale/connectorcore/ConnectorTime.h"
#include "murnvale/connectorcore/WorkplaceTransport.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace connectortest {

using namespace murnvale;

// Lets connector tests run without any outside service. A test either queues answers in
// ScriptedTransport, whose data() logs the request, takes the front answer and then throws or
// builds a response, or it starts TLSFake, which writes its CA file into a ScratchDir and hands
// out real transports aimed at its own loopback port. The scripted transport guards its queue and
// log with one mutex; RecordingSleeper has no lock, so read its waits once the code under test is
// done. errorOf turns an expected throw into a value a test can compare.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::current_path() / "scratch-XXXXXX").string();
        // mkdtemp creates the directory and overwrites the XXXXXX in place, so path_ can be set
        // only after it succeeds.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One scripted answer: a status with headers and body, or an error to throw.
struct Scripted {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    // Runs before the response is built, so a throw makes status, body and headers irrelevant.
    std::function<void()> fail;  // throws instead of answering
    std::optional<std::string> finalURL;  // the response URL, the request's when absent
};

class ScriptedTransport final : public WorkplaceTransport {
public:
    explicit ScriptedTransport(std::vector<Scripted> script = {}) : script_(script.begin(), script.end()) {}
    void push(Scripted s) {
        std::lock_guard lock(m_);
        script_.push_back(std::move(s));
    }
    Result data(const WorkplaceRequest& request, std::stop_token) override {
        Scripted s;
        {
            std::lock_guard lock(m_);
            // Logged before the script is checked, so failing and unscripted requests also show up
            // in requests().
            requests_.push_back(request);
            if (script_.empty()) throw std::logic_error("unscripted request");
            s = script_.front();
            // With repeatLast set, the final entry stays queued: a script of two serves the first
            // once and the second from then on.
            if (script_.size() > 1 || !repeatLast) script_.pop_front();
        }
        // Called after the lock is released, so the callback may itself use push() or requests().
        if (s.fail) s.fail();
        WorkplaceResponse r;
        r.status = s.status;
        r.url = s.finalURL ? *Url::parse(*s.finalURL) : request.url;
        for (auto& [k, v] : s.headers) {
            std::string lower = k;
            // The cast matters because std::tolower is undefined for negative char values.
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[lower] = v;
        }
        return {s.body, r};
    }
    std::vector<WorkplaceRequest> requests() const {
        std::lock_guard lock(m_);
        return requests_;
    }
    bool repeatLast = false;

private:
    mutable std::mutex m_;
    std::deque<Scripted> script_;
    std::vector<WorkplaceRequest> requests_;
};

class RecordingSleeper final : public Sleeper {
public:
    void sleep(std::chrono::duration<double> d, std::stop_token stop) override {
        // Recorded before the stop check, so a cancelled wait is still counted; no real time
        // passes.
        waits.push_back(d.count());
        if (stop.stop_requested()) throw OperationCancelled();
    }
    std::vector<double> waits;
};

// The loopback TLS fake answering for several hosts, and a real transport
// that reaches it through connect-to pairs.
class TLSFake {
public:
    explicit TLSFake(const std::vector<std::string>& hosts, testsupport::Handler handler)
        : certificates_(testsupport::TestCertificates::make(hosts)),
          server_(std::move(handler), &certificates_) {
        std::ofstream(scratch_ / "ca.pem") << certificates_.caPem;
        options_.caFile = scratch_ / "ca.pem";
        // Sends port 443 of each fake host to the loopback port, so URLs need no port of their
        // own.
        for (const auto& h : hosts) options_.connectTo.push_back(h + ":443:127.0.0.1:" + std::to_string(server_.port()));
    }
    std::shared_ptr<WorkplaceURLTransport> transport(std::chrono::seconds idle = std::chrono::seconds(30),
                                                     std::chrono::seconds total = std::chrono::seconds(120)) const {
        auto o = options_;
        o.idleTimeout = idle;
        o.dataTimeout = total;
        o.downloadTimeout = total;
        return std::make_shared<WorkplaceURLTransport>(o);
    }
    testsupport::LoopbackServer& server() { return server_; }
    const ScratchDir& scratch() const { return scratch_; }

private:
    ScratchDir scratch_;
    // Declared before server_, which holds a pointer to it: members are built in this order and
    // destroyed in reverse.
    testsupport::TestCertificates certificates_;
    testsupport::LoopbackServer server_;
    WorkplaceTransportOptions options_;
};

// An empty result means nothing was thrown; an exception of another type passes through to the
// caller.
template <class E, class F>
std::optional<E> errorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace connectortest
