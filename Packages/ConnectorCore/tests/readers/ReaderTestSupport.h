// The service readers' tests: a fake service that answers by method and
// target ("GET /v1/pages/p1?x=1") and fails the test on anything it was not
// told about, and a client over it with the application's reader table.
#pragma once

#include <gtest/gtest.h>

#include <map>

#include "../DirectTestSupport.h"
#include "murnvale/connectorcore/NativeContentClient.h"

namespace readertest {

using namespace murnvale;
using namespace connectortest;
using NK = NativeConnectorError::Kind;
namespace fs = std::filesystem;

// Runs a content client against scripted answers held in memory. ReaderClient builds the client
// over a RoutedTransport; each request reaches data(), which records it, picks an answer by route
// and returns it or throws. Tests set their routes before the call and read the recorded requests
// afterwards. Routes and requests share one mutex, and the small helpers at the end reduce errors
// and items to values that are easy to compare.
inline std::string targetOf(const Url& url) {
    return url.path() + (url.query() ? "?" + *url.query() : std::string());
}

class RoutedTransport final : public WorkplaceTransport {
public:
    // Answers for one route in order; the last one repeats.
    void on(const std::string& route, std::vector<Scripted> answers) {
        // Setting a route again replaces what was left of its answers. The list must hold at least
        // one answer, since data() takes the front without a check.
        std::lock_guard lock(m_);
        routes_[route] = std::deque<Scripted>(answers.begin(), answers.end());
    }
    void on(const std::string& route, Scripted answer) { on(route, std::vector<Scripted>{std::move(answer)}); }
    // Consulted for routes not set with on() ("GET /path?query"); none means unexpected.
    std::function<std::optional<Scripted>(const std::string& route, const WorkplaceRequest&)> fallback;

    Result data(const WorkplaceRequest& request, std::stop_token) override {
        // A route can name its host, as in "GET //dl.sharepoint.fake/f?sig=1", or leave it out, as
        // in "GET /f?sig=1". The form with the host is looked up first, so it wins when both are
        // set.
        const std::string route = request.method + " " + (request.url.host() ? "//" + *request.url.host() : "") +
                                  targetOf(request.url);
        const std::string local = request.method + " " + targetOf(request.url);
        Scripted s;
        {
            std::lock_guard lock(m_);
            // Recorded before the lookup, so a request that turns out to be unexpected still shows
            // in requests().
            requests_.push_back(request);
            auto it = routes_.find(route);
            if (it == routes_.end()) it = routes_.find(local);
            if (it != routes_.end()) {
                s = it->second.front();
                if (it->second.size() > 1) it->second.pop_front();
            } else if (auto f = fallback ? fallback(local, request) : std::nullopt) {
                s = *f;
            } else {
                // The test failure is recorded as well as thrown, so it stays even if the calling
                // code catches the exception.
                ADD_FAILURE() << "unexpected request " << route;
                throw std::logic_error("unexpected request");
            }
        }
        // Runs after the lock is released. If fail returns instead of throwing, the response is
        // built as usual.
        if (s.fail) s.fail();
        WorkplaceResponse r;
        r.status = s.status;
        r.url = s.finalURL ? *Url::parse(*s.finalURL) : request.url;
        for (auto& [k, v] : s.headers) {
            // Header names are stored in lower case; two that differ only in case become one, with
            // the later value. The cast to unsigned char keeps std::tolower defined for bytes
            // above 127.
            std::string lower = k;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[lower] = v;
        }
        return {s.body, r};
    }

    std::vector<WorkplaceRequest> requests() const {
        std::lock_guard lock(m_);
        return requests_;
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.method + " " + targetOf(r.url));
        return out;
    }
    // Compares with targets without a host, so a route written with "//host" counts as zero here.
    std::size_t count(const std::string& route) const {
        std::size_t n = 0;
        for (const auto& t : targets()) n += t == route;
        return n;
    }

private:
    mutable std::mutex m_;
    std::map<std::string, std::deque<Scripted>> routes_;
    std::vector<WorkplaceRequest> requests_;
};

// The client is declared last and is therefore destroyed first, before the scratch directory and
// the options it was built with.
struct ReaderClient {
    std::shared_ptr<RoutedTransport> transport = std::make_shared<RoutedTransport>();
    ScratchDir scratch;
    NativeContentOptions options;
    std::optional<NativeContentClient> client;

    explicit ReaderClient(NativePlatform p, ConnectorEndpoints endpoints = fakeEndpoints()) {
        options.sleeper = std::make_shared<RecordingSleeper>();
        options.endpoints = std::move(endpoints);
        options.syncParent = scratch / "handover";
        // Comes after the options are filled in; the client is optional so that it can be built
        // here and not in the initializer list.
        client.emplace(credentialFor(p), transport, options);
    }
    NativeContentClient* operator->() { return &*client; }
    RoutedTransport& fake() { return *transport; }

    NativeSnapshotResult snapshot(const std::vector<std::string>& ids, bool download = false,
                                  const std::vector<CloudWorkItem>& known = {}, const std::set<std::string>& cached = {}) {
        std::vector<WorkCollection> cols;
        // The id also serves as the collection's name.
        for (const auto& id : ids) cols.emplace_back(id, id);
        return client->snapshot(cols, download, known, cached);
    }
    std::vector<fs::path> folders() const {
        std::vector<fs::path> out;
        // The parent may not exist yet, for instance when a read is refused early; that counts as
        // no folders. The order of the paths is not defined.
        if (fs::exists(options.syncParent))
            for (const auto& e : fs::directory_iterator(options.syncParent)) out.push_back(e.path());
        return out;
    }
};

// Returns nullopt when errorOf yields no error, so comparing with an expected kind fails if the
// call succeeded.
template <class F>
std::optional<NK> kindOf(F&& f) {
    auto e = errorOf<NativeConnectorError>(std::forward<F>(f));
    return e ? std::optional(e->kind()) : std::nullopt;
}

inline std::vector<std::string> idsOf(const std::vector<CloudWorkItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// Chunks are joined without a separator, so a text split over several chunks reads as one.
inline std::string textOf(const CloudWorkItem& item) {
    std::string out;
    for (const auto& c : item.chunks) out += c.text;
    return out;
}

}  // namespace readertest
