// A fake cloud service for the reader tests: the loopback TLS server
// answering for the API host, a content host and a foreign host, answers
// looked up by "METHOD target" (path and query as sent) with a handler for
// the rest, and a content client over the real transport pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "DirectTestSupport.h"
#include "murnvale/connectorcore/NativeContentClient.h"

namespace connectortest {

using NK = NativeConnectorError::Kind;

template <class F>
std::optional<NK> kindOf(F&& f) {
    auto e = errorOf<NativeConnectorError>(std::forward<F>(f));
    return e ? std::optional(e->kind()) : std::nullopt;
}

inline testsupport::Reply jsonReply(std::string body, int status = 200) {
    testsupport::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

class ServiceFake {
public:
    using Handler = std::function<std::optional<testsupport::Reply>(const testsupport::ServedRequest&)>;

    explicit ServiceFake(NativePlatform platform) {
        const std::string raw(native::rawValue(platform));
        endpoints_ = ConnectorEndpoints::withOverrides(
            R"({"apiOrigins":{")" + raw +
            R"(":"https://api.fake"},"contentHosts":{"dropbox":[".content.fake"]},"githubWebOrigin":"https://web.fake","gmailWebOrigin":"https://mail.fake"})");
        fake_ = std::make_unique<TLSFake>(std::vector<std::string>{"api.fake", "dl.content.fake", "evil.fake"},
                                          [this](const testsupport::ServedRequest& r) { return serve(r); });
        options_.sleeper = sleeper_;
        options_.endpoints = endpoints_;
        options_.syncParent = scratch_ / "handover";
        client_ = std::make_unique<NativeContentClient>(credentialFor(platform), fake_->transport(), options_);
    }

    const NativeContentClient& client() const { return *client_; }
    const NativeContentOptions& options() const { return options_; }
    const std::filesystem::path& syncParent() const { return options_.syncParent; }
    std::shared_ptr<RecordingSleeper> sleeper() const { return sleeper_; }
    int port() const { return fake_->server().port(); }
    std::filesystem::path caFile() const { return fake_->scratch() / "ca.pem"; }

    void route(const std::string& key, testsupport::Reply reply) {
        std::lock_guard lock(m_);
        routes_[key] = std::move(reply);
    }
    void serveJson(const std::string& key, std::string body) { route(key, jsonReply(std::move(body))); }
    void handle(Handler h) {
        std::lock_guard lock(m_);
        handler_ = std::move(h);
    }

    // "target" for the API host, "host target" for the others, in order.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& r : fake_->server().requests()) {
            std::string host = testsupport::requestHost(r);
            out.push_back(host == "api.fake" ? r.target : host + " " + r.target);
        }
        return out;
    }
    std::vector<testsupport::ServedRequest> requests() const { return fake_->server().requests(); }
    std::size_t count() const { return fake_->server().requestCount(); }

    std::unique_ptr<NativeSnapshotBuilder> builder(const std::vector<CloudWorkItem>& known = {},
                                                   std::set<std::string> cached = {}) const {
        return std::make_unique<NativeSnapshotBuilder>(known, std::move(cached), NativeSnapshotBuilder::ItemSink{},
                                                       options_.syncParent);
    }
    std::vector<std::filesystem::path> folders() const {
        std::vector<std::filesystem::path> out;
        if (std::filesystem::exists(options_.syncParent))
            for (const auto& e : std::filesystem::directory_iterator(options_.syncParent)) out.push_back(e.path());
        return out;
    }

private:
    testsupport::Reply serve(const testsupport::ServedRequest& r) {
        Handler h;
        {
            std::lock_guard lock(m_);
            std::string key = r.method + " " + r.target;
            if (testsupport::requestHost(r) != "api.fake") key = testsupport::requestHost(r) + " " + key;
            if (auto it = routes_.find(key); it != routes_.end()) return it->second;
            h = handler_;
        }
        if (h)
            if (auto reply = h(r)) return *reply;
        return jsonReply(R"({"message":"Not Found"})", 404);
    }

    ScratchDir scratch_;
    ConnectorEndpoints endpoints_;
    std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
    mutable std::mutex m_;
    std::map<std::string, testsupport::Reply> routes_;
    Handler handler_;
    std::unique_ptr<TLSFake> fake_;
    NativeContentOptions options_;
    std::unique_ptr<NativeContentClient> client_;
};

// A device source over the given collections, as the application makes it for a direct read.
inline CloudWorkSource deviceSource(const std::string& provider, const std::vector<WorkCollection>& collections) {
    CloudWorkSource s("src-1", provider, provider, *Url::parse("https://api.fake"), "conn-1", collections);
    s.execution = ConnectorExecution::device;
    return s;
}

inline const CloudWorkItem* findItem(const std::vector<CloudWorkItem>& items, const std::string& id) {
    for (const auto& i : items)
        if (i.id == id) return &i;
    return nullptr;
}

inline std::string chunkText(const CloudWorkItem& item) {
    std::string s;
    for (const auto& c : item.chunks) s += c.text;
    return s;
}

}  // namespace connectortest
