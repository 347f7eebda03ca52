// A fake service for the reader tests. A route answers each request by
// method, host, path and decoded query; `Routes` is the scripted kind, by
// "METHOD target" as sent, with a route of its own for the rest. The
// in-memory transport records every request and fails the test on one no
// route knows; ServiceFake.h serves the same routes over TLS for curl.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DirectTestSupport.h"

namespace connectortest {

struct Asked {
    std::string method;
    std::string host;
    std::string path;      // as sent, still escaped
    std::string rawQuery;  // as sent
    std::map<std::string, std::string> query;  // decoded
    std::string body;
    std::optional<std::string> authorization;
    std::map<std::string, std::string> headers;  // names in lower case

    // Path and query as sent.
    std::string target() const { return rawQuery.empty() ? path : path + "?" + rawQuery; }
    // "GET /v1/pages/p1?x=1"
    std::string route() const { return method + " " + target(); }
    std::optional<std::string> header(std::string name) const {
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto it = headers.find(name);
        return it == headers.end() ? std::nullopt : std::optional(it->second);
    }
};

// None: the request was not expected.
using Route = std::function<std::optional<Scripted>(const Asked&)>;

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

inline Asked askedOf(std::string method, std::string host, std::string_view target, std::string body,
                     std::map<std::string, std::string> lowerCaseHeaders) {
    Asked a;
    a.method = std::move(method);
    a.host = std::move(host);
    auto mark = target.find('?');
    a.path = std::string(target.substr(0, mark));
    if (mark != std::string_view::npos) {
        a.rawQuery = std::string(target.substr(mark + 1));
        a.query = decodeQuery(a.rawQuery);
    }
    a.body = std::move(body);
    a.headers = std::move(lowerCaseHeaders);
    a.authorization = a.header("authorization");
    return a;
}

// Answers by "METHOD target" (path and query as sent), or by
// "METHOD //host target" for one host only; several answers for one key go
// out in order and the last repeats. What no key names goes to the route
// given to otherwise(). Copies share their answers.
class Routes {
public:
    void on(const std::string& key, std::vector<Scripted> answers) {
        std::lock_guard lock(state_->m);
        state_->answers[key] = std::deque<Scripted>(answers.begin(), answers.end());
    }
    void on(const std::string& key, Scripted answer) { on(key, std::vector<Scripted>{std::move(answer)}); }
    void otherwise(Route route) {
        std::lock_guard lock(state_->m);
        state_->otherwise = std::move(route);
    }

    std::optional<Scripted> operator()(const Asked& a) const {
        Route otherwise;
        {
            std::lock_guard lock(state_->m);
            auto it = state_->answers.find(a.method + " //" + a.host + a.target());
            if (it == state_->answers.end()) it = state_->answers.find(a.route());
            if (it != state_->answers.end()) {
                Scripted s = it->second.front();
                if (it->second.size() > 1) it->second.pop_front();
                return s;
            }
            otherwise = state_->otherwise;
        }
        return otherwise ? otherwise(a) : std::nullopt;
    }

private:
    struct State {
        std::mutex m;
        std::map<std::string, std::deque<Scripted>> answers;
        Route otherwise;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RoutedTransport final : public WorkplaceTransport {
public:
    explicit RoutedTransport(Route route) : route_(std::move(route)) {}
    Result data(const WorkplaceRequest& request, std::stop_token) override {
        std::map<std::string, std::string> headers;
        for (const auto& [k, v] : request.headers) headers[lowerASCII(k)] = v;
        Asked a = askedOf(request.method, request.url.host().value_or(""),
                        request.url.path() + (request.url.query() ? "?" + *request.url.query() : ""),
                        request.body.value_or(""), std::move(headers));
        {
            std::lock_guard lock(m_);
            asked_.push_back(a);
        }
        auto s = route_(a);
        if (!s) {
            {
                std::lock_guard lock(m_);
                unexpected_.push_back(a.method + " //" + a.host + a.target());
            }
            ADD_FAILURE() << "unexpected request " << a.method << " //" << a.host << a.target();
            throw std::logic_error("unexpected request");
        }
        if (s->fail) s->fail();
        WorkplaceResponse r;
        r.status = s->status;
        r.url = s->finalURL ? *Url::parse(*s->finalURL) : request.url;
        for (const auto& [k, v] : s->headers) r.headers[lowerASCII(k)] = v;
        return {s->body, r};
    }

    std::vector<Asked> asked() const {
        std::lock_guard lock(m_);
        return asked_;
    }
    std::vector<std::string> unexpected() const {
        std::lock_guard lock(m_);
        return unexpected_;
    }
    // Every request as "METHOD target", in order.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& a : asked()) out.push_back(a.route());
        return out;
    }
    std::size_t count(const std::function<bool(const Asked&)>& which) const {
        std::size_t n = 0;
        for (const auto& a : asked())
            if (which(a)) ++n;
        return n;
    }
    std::size_t count(const std::string& route) const {
        return count([&](const Asked& a) { return a.route() == route; });
    }

private:
    static std::string lowerASCII(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    Route route_;
    mutable std::mutex m_;
    std::vector<Asked> asked_;
    std::vector<std::string> unexpected_;
};

// A content client over the in-memory transport, answered by `routes` and
// then by the route it was made with.
struct ReaderFixture {
    Routes routes;
    std::shared_ptr<RoutedTransport> transport = std::make_shared<RoutedTransport>(routes);
    ScratchDir scratch;
    NativeContentOptions options;
    std::optional<NativeContentClient> client;

    explicit ReaderFixture(NativePlatform platform, ConnectorEndpoints endpoints = fakeEndpoints())
        : ReaderFixture(platform, Route(), std::move(endpoints)) {}
    ReaderFixture(NativePlatform platform, Route route, ConnectorEndpoints endpoints = fakeEndpoints()) {
        routes.otherwise(std::move(route));
        options.sleeper = std::make_shared<RecordingSleeper>();
        options.endpoints = std::move(endpoints);
        options.syncParent = scratch / "handover";
        client.emplace(credentialFor(platform), transport, options);
    }
    NativeContentClient* operator->() { return &*client; }

    // The collections by id, each named by its id.
    NativeSnapshotResult snapshot(const std::vector<std::string>& ids, bool download = false,
                                  const std::vector<CloudWorkItem>& known = {}, const std::set<std::string>& cached = {}) {
        std::vector<WorkCollection> cols;
        for (const auto& id : ids) cols.emplace_back(id, id);
        return client->snapshot(cols, download, known, cached);
    }
    std::vector<std::filesystem::path> folders() const { return foldersIn(options.syncParent); }
};

}  // namespace connectortest
