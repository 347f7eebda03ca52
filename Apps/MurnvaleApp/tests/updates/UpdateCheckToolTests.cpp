// murnvale-update-check against a real loopback update server: what reaches
// the download folder is only an archive that the signed feed offers above
// the running version, of exactly its length and signature.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/UpdateTestSupport.h"

// POSIX leaves this declaration to the program. Passing it on gives the tool the test's own
// environment.
extern char** environ;

namespace murnvale::updates::testing {
namespace {

namespace fs = std::filesystem;

// Status -1 stands for a tool that did not start or was ended by a signal, so it cannot be
// mistaken for the expected 0, 1 or 2.
struct Run {
    int status = -1;
    std::string out, err;
    std::string lastLine() const {
        // Trailing newlines are skipped first. For "a\nb\n" the end is index 2 and the newline
        // before it index 1, which leaves "b"; output of newlines alone gives an empty string.
        auto end = out.find_last_not_of('\n');
        if (end == std::string::npos) return {};
        auto start = out.rfind('\n', end);
        return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    }
};

// Starts the tool without a shell, waits for it and collects its output. Both streams go to files,
// so the tool cannot block on a full pipe while this process sits in waitpid. The scratch folder
// must already exist.
Run runTool(const std::vector<std::string>& arguments, const fs::path& scratch) {
    std::vector<std::string> args{MURNVALE_UPDATE_CHECK_TOOL};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of args, so args must not change from here until the
    // spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto out = scratch / "stdout", err = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC lets several runs share one scratch folder without reading an earlier run's output.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Run run;
    // posix_spawn returns the error number itself, 0 meaning started. It takes argv[0] as a path
    // and does not search PATH.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

// Each refused archive or feed differs from a good one in a single respect, so the exit status can
// be put down to it. Status 0 means the archive was kept, 2 that nothing newer is offered, and 1
// that the feed or archive was refused.
TEST(UpdateCheckTool, OnlyASignedNewerArchiveOfItsLengthReachesTheFolder) {
    auto key = SigningKey::make(), other = SigningKey::make();
    UpdateServer server(false);
    std::string archive = makeArchive(installedCopy("0.2.0"));
    std::string url = server.base() + "/Orlivo-0.2.0.tar.gz";
    auto good = publish("0.2.0", url, archive, key);
    // Swaps the bytes the server sends while the feed still states the length and signature of the
    // real archive.
    auto served = [&](std::string bytes) {
        auto p = good;
        p.served = std::move(bytes);
        return p;
    };
    // Signs the right bytes with a chosen key; the feed itself stays signed by the expected one.
    auto signedBy = [&](const SigningKey& signer) {
        auto p = good;
        p.item.ed25519 = signer.sign(archive);
        return p;
    };
    auto at = [&](const std::string& address) {
        auto p = good;
        p.item.url = *Url::parse(address);
        return p;
    };
    // Both are correctly signed, so it is their version alone, below or equal to the running
    // 0.1.0, that rules them out.
    auto older = publish("0.0.9", server.base() + "/Orlivo-0.0.9.tar.gz", archive, key);
    auto same = publish("0.1.0", server.base() + "/Orlivo-0.1.0.tar.gz", archive, key);

    // An empty feed means the server's own address, and loopback decides whether the flag allowing
    // plain http is passed.
    struct Case {
        const char* what;
        std::vector<Published> items;
        int status;
        std::function<void()> tamper = {};
        std::string feed = {};
        bool loopback = true;
    } cases[] = {
        {"a signed newer archive", {older, good}, 0},
        {"only older and equal versions", {older, same}, 2},
        {"tampered feed bytes", {good}, 1,
         [&] { server.serveFeed(server.feedBytes() + " ", key.sign(server.feedBytes())); }},
        {"feed signed by another key", {good}, 1,
         [&] { server.serveFeed(server.feedBytes(), other.sign(server.feedBytes())); }},
        {"feed without a signature", {good}, 1, [&] { server.serveFeed(server.feedBytes(), ""); }},
        {"feed over 1 MiB", {good}, 1,
         [&] {
             std::string big = server.feedBytes();
             // The padding goes in before the closing brace, so the feed stays valid JSON while
             // the padding alone is already kMaxFeedBytes long. It is signed afresh with the right
             // key, which leaves size as the reason to refuse it.
             big.insert(big.size() - 1, ",\"pad\":\"" + std::string(kMaxFeedBytes, 'p') + "\"");
             server.serveFeed(big, key.sign(big));
         }},
        {"tampered archive bytes", {served(std::string(archive).replace(50, 1, "\x01"))}, 1},
        {"archive signed by another key", {signedBy(other)}, 1},
        {"short archive body", {served(archive.substr(0, archive.size() - 7))}, 1},
        {"long archive body", {served(archive + "trailing")}, 1},
        {"archive at an http address", {at("http://localhost:" + url.substr(url.rfind(':') + 1))}, 1},
        {"http feed without the flag", {good}, 1, {}, {}, false},
        {"http feed on another host", {good}, 1, {}, "http://localhost:1/feed.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder scratch;
        auto downloads = scratch / "downloads";
        // Publishing anew for each case undoes the previous tampering. It has to come before
        // tamper(), which starts from the current feed bytes.
        server.setFeed(c.items, key);
        if (c.tamper) c.tamper();
        std::vector<std::string> args{"--feed", c.feed.empty() ? server.feedURL() : c.feed, "--public-key",
                                      key.publicBase64(), "--current-version", "0.1.0", "--download-dir",
                                      downloads.string()};
        if (c.loopback) args.push_back("--allow-loopback-http");
        auto run = runTool(args, scratch.path());
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            EXPECT_EQ(run.lastLine(), (downloads / "Orlivo-0.2.0.tar.gz").string());
            EXPECT_EQ(readFile(run.lastLine()), archive);
            EXPECT_EQ(folderNames(downloads), std::vector<std::string>{"Orlivo-0.2.0.tar.gz"});
        } else {
            // folderNames() gives an empty list for a missing folder too, so this holds whether or
            // not the tool created it.
            EXPECT_TRUE(folderNames(downloads).empty()) << "nothing is left in the download folder";
        }
        if (c.status == 2) {
            EXPECT_EQ(run.lastLine(), "no update");
        }
        if (c.status == 1) {
            EXPECT_FALSE(run.err.empty()) << "the reason is on stderr";
        }
    }
}

TEST(UpdateCheckTool, RefusesMalformedArguments) {
    ScratchFolder scratch;
    auto key = SigningKey::make().publicBase64();
    // 31 and 32 bytes both take 44 base64 characters and differ in padding, two signs against one,
    // so checking the text's length would not catch this key.
    std::string shortKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"no download folder", {"--feed", "https://u.test/f", "--public-key", key, "--current-version", "0.1"}},
        {"a 31-byte key",
         {"--feed", "https://u.test/f", "--public-key", shortKey, "--current-version", "0.1", "--download-dir", "d"}},
        {"a version with letters",
         {"--feed", "https://u.test/f", "--public-key", key, "--current-version", "0.1b", "--download-dir", "d"}},
        {"a feed with a user",
         {"--feed", "https://me@u.test/f", "--public-key", key, "--current-version", "0.1", "--download-dir", "d"}},
        {"an unknown flag", {"--feed", "https://u.test/f", "--insecure"}},
    };
    for (const auto& c : cases) {
        auto run = runTool(c.args, scratch.path());
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_FALSE(run.err.empty()) << c.what;
    }
}

}  // namespace
}  // namespace murnvale::updates::testing
