// A fake service for the reader tests: one routing function answers every
// request by method, path and decoded query, either over an in-memory
// transport (which records the requests and fails on any the route does not
// know) or over curl through the loopback TLS fake, so that one fixture
// serves both.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DirectTestSupport.h"
#include "murnvale/connectorcore/NativeContentClient.h"

namespace connectortest {

struct Asked {
    std::string method;
    std::string host;
    std::string path;  // as sent, still escaped
    std::map<std::string, std::string> query;  // decoded
    std::string body;
    std::optional<std::string> authorization;
    std::map<std::string, std::string> headers;  // names in lower case

    std::string target() const {
        std::string t = path;
        for (const auto& [k, v] : query) t += (t == path ? "?" : "&") + k + "=" + v;
        return t;
    }
};

struct Answer {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
};

inline Answer json200(std::string body) { return Answer{200, std::move(body), {}}; }

// None: the request was not expected.
using Route = std::function<std::optional<Answer>(const Asked&)>;

inline std::map<std::string, std::string> decodeQuery(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        std::string key = percentDecode(pair.substr(0, eq)).value_or("?");
        std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1)).value_or("?");
        out[key] = value;
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

class RoutedTransport final : public WorkplaceTransport {
public:
    explicit RoutedTransport(Route route) : route_(std::move(route)) {}
    Result data(const WorkplaceRequest& request, std::stop_token) override {
        Asked asked;
        asked.method = request.method;
        asked.host = request.url.host().value_or("");
        asked.path = request.url.path();
        asked.query = decodeQuery(request.url.query().value_or(""));
        asked.body = request.body.value_or("");
        asked.authorization = request.header("Authorization");
        for (const auto& [k, v] : request.headers) {
            std::string lower = k;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            asked.headers[lower] = v;
        }
        {
            std::lock_guard lock(m_);
            asked_.push_back(asked);
        }
        auto answer = route_(asked);
        if (!answer) {
            std::lock_guard lock(m_);
            unexpected_.push_back(asked.host + asked.target());
            throw std::logic_error("unexpected request");
        }
        WorkplaceResponse r;
        r.status = answer->status;
        r.url = request.url;
        r.headers = answer->headers;
        return {answer->body, r};
    }
    std::vector<Asked> asked() const {
        std::lock_guard lock(m_);
        return asked_;
    }
    std::vector<std::string> unexpected() const {
        std::lock_guard lock(m_);
        return unexpected_;
    }
    std::size_t count(const std::function<bool(const Asked&)>& which) const {
        std::size_t n = 0;
        for (const auto& a : asked())
            if (which(a)) ++n;
        return n;
    }

private:
    Route route_;
    mutable std::mutex m_;
    std::vector<Asked> asked_;
    std::vector<std::string> unexpected_;
};

// The same route behind the TLS fake, for the curl runs.
inline testsupport::Handler tlsHandler(Route route) {
    return [route = std::move(route)](const testsupport::ServedRequest& r) {
        Asked asked;
        asked.method = r.method;
        asked.host = testsupport::requestHost(r);
        auto mark = r.target.find('?');
        asked.path = r.target.substr(0, mark);
        if (mark != std::string::npos) asked.query = decodeQuery(std::string_view(r.target).substr(mark + 1));
        asked.body = r.body;
        asked.authorization = r.header("authorization");
        asked.headers = r.headers;
        testsupport::Reply reply;
        auto answer = route(asked);
        if (!answer) {
            reply.status = 599;
            return reply;
        }
        reply.status = answer->status;
        reply.body = answer->body;
        for (const auto& [k, v] : answer->headers) reply.headers.emplace_back(k, v);
        return reply;
    };
}

struct ReaderFixture {
    std::shared_ptr<RoutedTransport> transport;
    ScratchDir scratch;
    NativeContentOptions options;
    std::optional<NativeContentClient> client;

    ReaderFixture(NativePlatform platform, Route route, ConnectorEndpoints endpoints = fakeEndpoints())
        : transport(std::make_shared<RoutedTransport>(std::move(route))) {
        options.sleeper = std::make_shared<RecordingSleeper>();
        options.endpoints = std::move(endpoints);
        options.syncParent = scratch / "handover";
        client.emplace(credentialFor(platform), transport, options);
    }
    NativeContentClient* operator->() { return &*client; }
    std::vector<std::filesystem::path> folders() const {
        std::vector<std::filesystem::path> out;
        if (std::filesystem::exists(options.syncParent))
            for (const auto& e : std::filesystem::directory_iterator(options.syncParent)) out.push_back(e.path());
        return out;
    }
};

inline const CloudWorkItem* findItem(const std::vector<CloudWorkItem>& items, const std::string& id) {
    for (const auto& i : items)
        if (i.id == id) return &i;
    return nullptr;
}

inline std::string joinedText(const CloudWorkItem& item) {
    std::string s;
    for (const auto& c : item.chunks) s += c.text;
    return s;
}

}  // namespace connectortest
