// The maker's connection service on svc.test for the store tests: the real
// client over TLS reaches a loopback server that answers from what the test
// sets. Change pages, refreshes, attachments and disconnects answer through
// replaceable functions of the request's JSON body; any path can be held
// (its request waits in the server until release()).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/ScriptedAgent.h"

namespace murnvale::app::testing {

class WorkplaceFake {
public:
    using Answer = std::function<testsupport::Reply(const json::Value& body)>;

    WorkplaceFake();
    // Lets held requests go, so the server can stop.
    ~WorkplaceFake();

    std::function<std::shared_ptr<WorkplaceTransport>()> transports() const;

    void setCapabilities(std::vector<CloudProviderCapability> providers);
    void setAuthorization(Date expiresAt, double pollInterval);
    // The answer to every poll from now on.
    void setResult(CloudAuthorizationResult result);
    void setPage(const std::string& cursor, CloudCollectionPage page);
    // "changes": default, the last page, empty, answering the request's cursor.
    void onChanges(Answer answer);
    // "credentials/refresh": default, a new credential for the connection, valid for an hour of `now`.
    void onRefresh(Answer answer);
    // "assets/content": default 404.
    void onAsset(Answer answer);
    // "connections/disconnect": default {"disconnected":true}.
    void onDisconnect(Answer answer);
    // The clock of the default refresh answer.
    void setNow(std::function<Date()> now);

    // Requests of `path` (below "v1/workplace/") wait until release().
    void hold(const std::string& path);
    // Also holds the requests whose path this rule names (asked on the server's threads).
    void setHoldRule(std::function<bool(const std::string& path)> rule);
    // Lets the waiting requests go; the rule goes on holding later ones.
    void release();
    std::size_t waiting() const;

    std::size_t count(const std::string& path) const;
    // The JSON bodies of the requests of `path`, in order.
    std::vector<json::Value> bodies(const std::string& path) const;
    // The bearer tokens the requests of `path` carried, in order.
    std::vector<std::string> tokens(const std::string& path) const;

    static testsupport::Reply answerJson(std::string body, int status = 200);
    // A change page answering `request` (its body): same source and epoch, its cursor as previousCursor.
    static testsupport::Reply page(const json::Value& request, std::optional<std::string> next, bool hasMore,
                                   std::vector<CloudWorkItem> items = {}, std::vector<std::string> deleted = {});

private:
    testsupport::Reply answer(const testsupport::ServedRequest& r);

    TemporaryFolder folder_;
    testsupport::TestCertificates certificates_;
    WorkplaceTransportOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::set<std::string> held_;
    std::function<bool(const std::string&)> holdRule_;
    bool stopping_ = false;
    std::size_t waiting_ = 0;
    std::uint64_t releases_ = 0;
    std::string capabilities_ = R"({"protocolVersion":1,"providers":[]})";
    std::string authorization_;
    std::string result_ = R"({"state":"pending"})";
    std::map<std::string, std::string> pages_;
    Answer changes_, refresh_, asset_, disconnect_;
    std::function<Date()> now_ = [] { return Date::now(); };
    int refreshes_ = 0;
    testsupport::LoopbackServer server_;
};

}  // namespace murnvale::app::testing
