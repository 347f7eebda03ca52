// native_sync_bench: one direct sync of an Outlook mail source of 50,000
// messages (pages of 50 from a loopback TLS fake of Graph), streamed by the
// reader into a snapshot file that the scripted agent reads back whole.
// Reported: the run's time and the process's peak memory growth over the
// run (VmHWM after the run, reset before it, less VmRSS before it); target
// growth under 64 MiB.
#include <cstdio>
#include <fstream>
#include <string>

#include <QCoreApplication>

#include "support/CloudWorkFixture.h"
#include "support/NativeServiceFake.h"
#include "murnvale/sharedprotocol/AgentActions.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
namespace fs = std::filesystem;

namespace {

// The whole exchange runs in one process: main wires a fake Graph service, an app fixture and a
// scripted agent together, then drives one syncNative call. The service builds each page as it is
// asked for, and the agent's answer callback counts the items of the file named in the request.
// Memory readings bracket the run, so their order around it matters. The exit code is 0 only if
// the sync, the count, the memory target and the clean-up of the hand-over folder all hold.
constexpr int kMessages = 50'000;
constexpr int kPage = 50;
constexpr double kTargetMiB = 64;

// A field of /proc/self/status in KiB.
long statusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    // The colon keeps a field from matching a longer name that starts the same way. stol skips the
    // blanks and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Page 0 holds m0 to m49 and page 999 holds m49950 to m49999.
testsupport::Reply page(int index) {
    json::Value messages = json::Value::array();
    const std::string text(512, 'm');
    for (int i = index * kPage; i < (index + 1) * kPage; ++i)
        messages.push_back({{"id", "m" + std::to_string(i)},
                            {"subject", "Message " + std::to_string(i)},
                            {"lastModifiedDateTime", "2026-01-02T03:04:05Z"},
                            {"body", {{"contentType", "text"}, {"content", text}}},
                            {"hasAttachments", false}});
    json::Value answer = {{"value", messages}};
    // The missing link is what marks the last page: for index 999, 1000 * 50 is not below 50,000.
    // Index 0 links to page=1.
    if ((index + 1) * kPage < kMessages)
        answer["@odata.nextLink"] = "https://graph.microsoft.com/v1.0/me/mailFolders/inbox/messages?page=" +
                                    std::to_string(index + 1);
    return NativeServiceFake::json(answer.dump());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    NativeServiceFake service;
    service.handle([](const testsupport::ServedRequest& r) -> std::optional<testsupport::Reply> {
        if (NativeServiceFake::keyOf(r) != "GET graph.microsoft.com /v1.0/me/mailFolders/inbox/messages")
            return std::nullopt;
        // The first request carries no page number and gets page 0; the later ones follow the link
        // made in page().
        const auto at = r.target.find("page=");
        return page(at == std::string::npos ? 0 : std::stoi(r.target.substr(at + 5)));
    });
    TemporaryFolder home;
    const fs::path handOver = home.path() / "murnvale";
    fs::create_directories(handOver);
    // Replaces the mode, so group and others have no access whatever the umask left.
    fs::permissions(handOver, fs::perms::owner_all);
    CloudWorkServices extra;
    extra.transport = service.transports();
    extra.downloadParent = handOver;
    CloudWorkFixture f(std::move(extra));
    // -1 means no snapshot was read to its end, which 0, an empty one, would not tell.
    std::int64_t verified = -1;
    f.answer = [&](const AgentRequest& r) -> std::optional<ScriptedReply> {
        if (agent::actionNamed(r.action) != AgentAction::applyWorkSnapshotFile) return std::nullopt;
        WorkSnapshotReader reader(*r.path);
        std::int64_t n = 0;
        while (reader.next()) ++n;
        // Set only after the last item, so a reader that throws midway leaves -1.
        verified = n;
        return f.s.agent.standardReply(r);
    };

    CloudWorkSource source(uuid::random(), "outlook-mail", "Mail", native::apiOrigin(NativePlatform::outlook),
                           "conn-1", {WorkCollection("inbox", "Inbox")});
    source.execution = ConnectorExecution::device;
    const NativeCredential credential(NativePlatform::outlook, "conn-1", "Mail", "access", uuid::random(),
                                      f.now().addingSeconds(3600), NativeAppConfiguration{"client-id", "common", {}});

    const long before = statusKiB("VmRSS");
    // The temporary stream closes at the end of this statement, which writes the value out before
    // the run starts.
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts VmHWM from the current size
    const auto started = std::chrono::steady_clock::now();
    std::string failure;
    // The lambda captures nothing: source and bytes are parameters, so the coroutine's own frame
    // keeps them.
    f.run([](CloudWorkStore& cloud, CloudWorkSource source, Bytes bytes, AppStore& store,
             std::string& failure) -> Task<void> {
        auto syncing = cloud.runs().syncNative(std::move(source), std::move(bytes), TaskHandle{});
        try {
            co_await std::move(syncing);
        } catch (const std::exception& e) {
            // Kept as text, so the figures are still printed after a failed sync.
            failure = e.what();
        }
    }(*f.cloud, source, Bytes(json::encode(credential)), *f.s.store, failure));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double growthMiB = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;

    // The two iterators are equal only when the folder is empty, so a snapshot left behind also
    // prints MISSED, even with growth under the target.
    const bool ok = failure.empty() && verified == kMessages && growthMiB < kTargetMiB &&
                    fs::directory_iterator(handOver) == fs::directory_iterator();
    std::printf("direct sync of %d mail items as a snapshot file    %8.2f s\n", kMessages, seconds);
    std::printf("items the agent verified                          %8lld\n", static_cast<long long>(verified));
    std::printf("peak memory growth                                %8.2f MiB (target < %.0f) %s\n", growthMiB,
                kTargetMiB, ok ? "ok" : "MISSED");
    if (!failure.empty()) std::printf("failed: %s\n", failure.c_str());
    return ok ? 0 : 1;
}
