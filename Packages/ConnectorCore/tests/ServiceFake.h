// The fake cloud service over TLS, for the readers over the real transport
// (curl): the loopback TLS server and a content client pointed at it. By
// default it answers for the API host "api.fake", a content host and a
// foreign host, by replies looked up by "METHOD target" (path and query as
// sent) with a handler for the rest; or, over hosts and endpoints of a
// test's choice, by a reader test's route. What nothing answers is a 404,
// and listed as unexpected.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "ReaderTestSupport.h"

namespace connectortest {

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

    explicit ServiceFake(NativePlatform platform)
        : ServiceFake(platform, {"api.fake", "dl.content.fake", "evil.fake"},
                      ConnectorEndpoints::withOverrides(
                          R"({"apiOrigins":{")" + std::string(native::rawValue(platform)) +
                          R"(":"https://api.fake"},"contentHosts":{"dropbox":[".content.fake"]},"githubWebOrigin":"https://web.fake","gmailWebOrigin":"https://mail.fake"})")) {}
    // Every request answered by `route` (its failures and final URLs are the
    // in-memory transport's alone).
    ServiceFake(NativePlatform platform, const std::vector<std::string>& hosts, ConnectorEndpoints endpoints,
                Route route)
        : ServiceFake(platform, hosts, std::move(endpoints)) {
        handle([route = std::move(route)](const testsupport::ServedRequest& r) -> std::optional<testsupport::Reply> {
            auto s = route(askedOf(r.method, testsupport::requestHost(r), r.target, r.body, r.headers));
            if (!s) return std::nullopt;
            testsupport::Reply reply;
            reply.status = s->status;
            reply.body = s->body;
            for (const auto& [k, v] : s->headers) reply.headers.emplace_back(k, v);
            return reply;
        });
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
    // "host target" of each request nothing answered.
    std::vector<std::string> unexpected() const {
        std::lock_guard lock(m_);
        return unexpected_;
    }

    std::unique_ptr<NativeSnapshotBuilder> builder(const std::vector<CloudWorkItem>& known = {},
                                                   std::set<std::string> cached = {}) const {
        return std::make_unique<NativeSnapshotBuilder>(known, std::move(cached), NativeSnapshotBuilder::ItemSink{},
                                                       options_.syncParent);
    }
    std::vector<std::filesystem::path> folders() const { return foldersIn(options_.syncParent); }

private:
    ServiceFake(NativePlatform platform, const std::vector<std::string>& hosts, ConnectorEndpoints endpoints)
        : endpoints_(std::move(endpoints)) {
        fake_ = std::make_unique<TLSFake>(hosts, [this](const testsupport::ServedRequest& r) { return serve(r); });
        options_.sleeper = sleeper_;
        options_.endpoints = endpoints_;
        options_.syncParent = scratch_ / "handover";
        client_ = std::make_unique<NativeContentClient>(credentialFor(platform), fake_->transport(), options_);
    }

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
        std::lock_guard lock(m_);
        unexpected_.push_back(testsupport::requestHost(r) + " " + r.target);
        return jsonReply(R"({"message":"Not Found"})", 404);
    }

    ScratchDir scratch_;
    ConnectorEndpoints endpoints_;
    std::shared_ptr<RecordingSleeper> sleeper_ = std::make_shared<RecordingSleeper>();
    mutable std::mutex m_;
    std::map<std::string, testsupport::Reply> routes_;
    Handler handler_;
    std::vector<std::string> unexpected_;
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

}  // namespace connectortest
