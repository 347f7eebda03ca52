// The Gmail, Dropbox and GitHub readers at full size against the loopback
// TLS fake, each through snapshot() and validatedSnapshot(), and in the same
// run curl fetching the same request sequence, one connection per request
// ("Connection: close", as our transport does):
//   Gmail: one label of 10,000 small messages (100 list pages, 10,000 full GETs);
//   Dropbox: 10,000 files metadata-only (10 list pages), and 100 downloads of 1 MB;
//   GitHub: 500 documentation files and 2,000 issues with one comment each.
// Reported: requests/s of both, their ratio (target >= 0.8), request counts,
// and peak RSS of the Gmail read at 2,000 and 10,000 messages minus the
// encoded size of the items kept (target: within 16 MiB of each other).
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "BenchFake.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/sharedprotocol/Base64.h"

using namespace murnvale;

namespace {

const std::string kHost = "api.bench";
const std::string kContent = "dl.content.bench";
// The fake's pages and the URL lists for curl both derive from these counts, so a change here
// alters both sides together. The case names in main() spell the numbers out as text and have to
// be changed by hand.
constexpr int kMail = 10'000, kFiles = 10'000, kDownloads = 100, kDocs = 500, kIssues = 2'000;
constexpr std::int64_t kDownloadBytes = 1'048'576;

// main() points this at a shared anonymous mapping before the first fake is started. A plain
// global would be copied at fork, and the process that reads the count would not see the additions
// made by serve().
std::atomic<long>* served = nullptr;  // shared with the fake's process

// Turns standard base64 into the unpadded URL-safe form in which Gmail delivers body data. The
// 331-byte text in gmailMessage() encodes to 444 characters, of which two are padding, so 442
// remain.
std::string url64(std::string_view bytes) {
    std::string s = base64Encode(Bytes(bytes));
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

// Reads the number right after the first occurrence of the key; std::stoi stops at the first
// character that is no digit, so "issues/" in "/issues/17/comments?page=1" gives 17. A missing key
// gives the fallback, which makes a request without a page token page 0. A key that is present but
// not followed by a number throws.
int numberAfter(const std::string& s, const std::string& key, int fallback = 0) {
    auto at = s.find(key);
    return at == std::string::npos ? fallback : std::stoi(s.substr(at + key.size()));
}

// ---------------------------------------------------------------- Gmail

std::string gmailPage(int count, int page) {
    std::string out = R"({"messages":[)";
    // Pages count from 0 and hold up to 100 ids. With 2,000 messages, page 19 lists m1900 to m1999
    // and carries no token, since 20 * 100 is not below 2,000; that ends the listing.
    for (int i = page * 100; i < std::min(count, page * 100 + 100); ++i)
        out += fmt::format(R"({}{{"id":"m{}","threadId":"t{}"}})", i == page * 100 ? "" : ",", i, i);
    out += "]";
    if ((page + 1) * 100 < count) out += fmt::format(R"(,"nextPageToken":"p{}")", page + 1);
    return out + "}";
}

std::string gmailMessage(int k) {
    // Encoded once and reused for each message, so that the fake spends little time per reply. The
    // "size" of 331 in the JSON is the length of this text before encoding (300 + 31) and must
    // follow any change to it.
    static const std::string body = url64(std::string(300, 'm') + " plain text of the message body");
    return fmt::format(
        R"({{"id":"m{0}","threadId":"t{0}","historyId":"{1}","labelIds":["L"],"snippet":"message {0}",)"
        R"("payload":{{"mimeType":"multipart/alternative","headers":[{{"name":"Subject","value":"=?UTF-8?B?5L2g5aW9?= {0}"}},)"
        R"({{"name":"From","value":"Ann <ann@bench.fake>"}},{{"name":"To","value":"bob@bench.fake"}}],)"
        R"("parts":[{{"partId":"0","mimeType":"text/plain","body":{{"size":331,"data":"{2}"}}}},)"
        R"({{"partId":"1","mimeType":"text/html","body":{{"size":0}}}}]}}}})",
        k, 1000 + k, body);
}

// ---------------------------------------------------------------- Dropbox

std::string dropboxPage(const std::string& path, int page) {
    // The path alone picks the data set: "id:dl" is the 100 large files, and any other path, the
    // empty one included, is the 10,000 small ones.
    const bool downloads = path == "id:dl";
    const int total = downloads ? kDownloads : kFiles;
    std::string out = R"({"entries":[)";
    for (int i = page * 1000; i < std::min(total, page * 1000 + 1000); ++i)
        out += fmt::format(R"({}{{".tag":"file","id":"id:f{}","name":"file {}.txt","rev":"r{}",)"
                           R"("path_lower":"/dir/file {}.txt","size":{},"is_downloadable":true}})",
                           i == page * 1000 ? "" : ",", i, i, i, i, downloads ? kDownloadBytes : 2048);
    // The cursor carries the path and the next page as "path@page", so the fake keeps no state
    // between requests. Files 0 to 9,999 fill pages 0 to 9, and page 9 has no cursor; the 100
    // downloads fit on one page.
    const bool more = (page + 1) * 1000 < total;
    out += fmt::format(R"(],"has_more":{})", more ? "true" : "false");
    if (more) out += fmt::format(R"(,"cursor":"{}@{}")", path, page + 1);
    return out + "}";
}

// The link leads to the content host, where serve() streams the bytes. The rev and path are the
// same as in dropboxPage() and dropboxMetadata(), so a file looks unchanged from its listing to
// the check after its download.
std::string dropboxLink(int k) {
    return fmt::format(R"({{"metadata":{{"rev":"r{0}","path_lower":"/dir/file {0}.txt"}},"link":"https://{1}/f{0}"}})",
                       k, kContent);
}

std::string dropboxMetadata(int k) {
    return fmt::format(R"({{"id":"id:f{0}","rev":"r{0}","path_lower":"/dir/file {0}.txt"}})", k);
}

// ---------------------------------------------------------------- GitHub

std::string githubTree() {
    std::string out = R"({"sha":"t","truncated":false,"tree":[)";
    for (int i = 0; i < kDocs; ++i)
        out += fmt::format(R"({}{{"path":"docs/page-{}.md","mode":"100644","type":"blob","sha":"b{}","size":1200}})",
                           i ? "," : "", i, i);
    return out + "]}";
}

std::string githubBlob(int k) {
    static const std::string text = [] {
        std::string t;
        for (int line = 0; line < 20; ++line) t += "Documentation line " + std::to_string(line) + std::string(39, '.') + "\n";
        return t;
    }();
    std::string b64 = base64Encode(Bytes(text)), wrapped;
    // Breaks the base64 every 60 characters, as GitHub's blob API wraps its content. The separator
    // is a backslash and an n, two characters, because a raw newline is not allowed inside a JSON
    // string; the parser turns it into a real one.
    for (std::size_t i = 0; i < b64.size(); i += 60) wrapped += b64.substr(i, 60) + "\\n";
    return fmt::format(R"({{"sha":"b{}","size":{},"encoding":"base64","content":"{}"}})", k, text.size(), wrapped);
}

std::string githubIssues(int page) {
    std::string out = "[";
    // Pages count from 1 here, unlike the other listings. Page 20 holds issues 1,901 to 2,000, and
    // page 21 starts beyond kIssues, so the loop does not run and the reply is an empty array. No
    // token marks the end.
    for (int n = (page - 1) * 100 + 1; n <= std::min(kIssues, page * 100); ++n)
        out += fmt::format(R"({}{{"number":{},"title":"Issue {}","state":"open","body":"{}","comments":1,)"
                           R"("updated_at":"2026-01-01T00:00:00Z","html_url":"https://web.bench/o/r/issues/{}",)"
                           R"("user":{{"login":"u{}"}}}})",
                           n == (page - 1) * 100 + 1 ? "" : ",", n, n, std::string(400, 'b'), n, n % 7);
    return out + "]";
}

// ---------------------------------------------------------------- the fake

testsupport::Reply serve(const testsupport::ServedRequest& r) {
    // Counted before any routing, so downloads and 404 replies are included, and curl's requests
    // as well. readSource() therefore works with differences, not with the total.
    served->fetch_add(1);
    testsupport::Reply reply;
    const std::string& t = r.target;
    if (testsupport::requestHost(r) == kContent) {
        // Each byte depends only on its offset in the file, so the content is the same however the
        // server cuts it into blocks. This branch returns before the JSON content type is set
        // below.
        reply.source = [](std::int64_t offset, std::size_t n, char* out) {
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((offset + static_cast<std::int64_t>(i)) * 31);
        };
        reply.sourceLength = kDownloadBytes;
        return reply;
    }
    // Dropbox's POST bodies name what the GET aliases of curl put in the path.
    std::string body = r.body;
    // A plain text search instead of a JSON parse: it matches "key":" with no space after the
    // colon and reads up to the next quote, without handling escapes. The 4 added to the key's
    // length covers its two quotes, the colon and the value's opening quote. A missing field gives
    // an empty string.
    auto field = [&](const std::string& key) {
        auto at = body.find("\"" + key + "\":\"");
        if (at == std::string::npos) return std::string();
        at += key.size() + 4;
        return body.substr(at, body.find('"', at) - at);
    };
    if (t == "/2/files/list_folder") reply.body = dropboxPage(field("path"), 0);
    else if (t == "/2/files/list_folder/continue") {
        // Splits the cursor made by dropboxPage(): "@3" becomes the empty path and page 3, and
        // "id:dl@1" would become the path "id:dl" and page 1.
        std::string cursor = field("cursor");
        reply.body = dropboxPage(cursor.substr(0, cursor.find('@')), std::stoi(cursor.substr(cursor.find('@') + 1)));
    } else if (t == "/2/files/get_temporary_link") reply.body = dropboxLink(numberAfter(field("path"), "id:f"));
    else if (t == "/2/files/get_metadata") reply.body = dropboxMetadata(numberAfter(field("path"), "id:f"));
    else if (t.starts_with("/curl/dropbox/list/")) {
        // 19 is the length of "/curl/dropbox/list/"; the link and meta prefixes below are equally
        // long.
        auto rest = t.substr(19);
        reply.body = dropboxPage(rest.substr(0, rest.find('@')), std::stoi(rest.substr(rest.find('@') + 1)));
    } else if (t.starts_with("/curl/dropbox/link/")) reply.body = dropboxLink(std::stoi(t.substr(19)));
    else if (t.starts_with("/curl/dropbox/meta/")) reply.body = dropboxMetadata(std::stoi(t.substr(19)));
    else if (t.starts_with("/gmail/v1/users/me/messages?"))
        reply.body = gmailPage(numberAfter(t, "labelIds=L"), numberAfter(t, "pageToken=p"));
    else if (t.starts_with("/gmail/v1/users/me/messages/m")) reply.body = gmailMessage(numberAfter(t, "messages/m"));
    else if (t == "/repos/o/r") reply.body = R"({"id":1,"full_name":"o/r","size":120,"default_branch":"main"})";
    else if (t == "/repos/o/r/git/trees/main?recursive=1") reply.body = githubTree();
    else if (t.starts_with("/repos/o/r/git/blobs/b")) reply.body = githubBlob(numberAfter(t, "blobs/b"));
    else if (t.starts_with("/repos/o/r/issues?")) reply.body = githubIssues(numberAfter(t, "page="));
    else if (t.starts_with("/repos/o/r/issues/"))
        reply.body = fmt::format(R"([{{"user":{{"login":"c"}},"body":"comment on {}"}}])", numberAfter(t, "issues/"));
    else reply.status = 404;
    reply.headers = {{"Content-Type", "application/json"}};
    return reply;
}

// The requests of each read as GET URLs, for curl.
std::vector<std::string> gmailURLs(int count) {
    // The label carries the mailbox size: "labelIds=L2000" makes serve() answer as a mailbox of
    // 2,000 messages, so one fake function serves both sizes. For 10,000 messages this gives 100
    // list pages and then 10,000 message GETs.
    std::vector<std::string> urls;
    for (int p = 0; p * 100 < count; ++p)
        urls.push_back(fmt::format("https://{}/gmail/v1/users/me/messages?includeSpamTrash=true&labelIds=L{}&maxResults=100{}",
                                   kHost, count, p ? fmt::format("&pageToken=p{}", p) : ""));
    for (int k = 0; k < count; ++k) urls.push_back(fmt::format("https://{}/gmail/v1/users/me/messages/m{}?format=full", kHost, k));
    return urls;
}

// The metadata-only case is 10 list pages. The download case is one list page and then link,
// content and metadata for each file, 301 URLs in all.
std::vector<std::string> dropboxURLs(bool downloads) {
    std::vector<std::string> urls;
    const std::string path = downloads ? "id:dl" : "";
    for (int p = 0; p * 1000 < (downloads ? kDownloads : kFiles); ++p)
        urls.push_back(fmt::format("https://{}/curl/dropbox/list/{}@{}", kHost, path, p));
    if (downloads)
        for (int k = 0; k < kDownloads; ++k) {
            urls.push_back(fmt::format("https://{}/curl/dropbox/link/{}", kHost, k));
            urls.push_back(fmt::format("https://{}/f{}", kContent, k));
            urls.push_back(fmt::format("https://{}/curl/dropbox/meta/{}", kHost, k));
        }
    return urls;
}

std::vector<std::string> githubURLs() {
    std::vector<std::string> urls{"https://" + kHost + "/repos/o/r", "https://" + kHost + "/repos/o/r/git/trees/main?recursive=1"};
    for (int k = 0; k < kDocs; ++k) urls.push_back(fmt::format("https://{}/repos/o/r/git/blobs/b{}", kHost, k));
    // Page 20 is full, so only the empty page 21 shows the end; the loop asks for it and then
    // breaks. That makes 21 list pages and 2,000 comment requests, with 2,523 URLs in the whole
    // sequence. The count relies on kIssues being a multiple of 100.
    for (int p = 1; (p - 1) * 100 <= kIssues; ++p) {
        // The page parameter stands ahead of per_page because serve() takes the first "page=" in
        // the target, and "per_page=" ends in the same letters.
        urls.push_back(fmt::format("https://{}/repos/o/r/issues?page={}&per_page=100&state=all", kHost, p));
        if (p * 100 > kIssues) break;
        for (int n = (p - 1) * 100 + 1; n <= p * 100; ++n)
            urls.push_back(fmt::format("https://{}/repos/o/r/issues/{}/comments?page=1&per_page=100", kHost, n));
    }
    return urls;
}

// curl over a config file (10,000 URLs do not fit a command line), each request on its own connection.
double curlSeconds(const connectorbench::ChildFake& fake, const std::vector<std::string>& urls,
                   const std::filesystem::path& config) {
    {
        // The inner block closes the stream, which writes out the whole config before curl opens
        // it.
        std::ofstream out(config);
        out << "silent\nfail\ncacert = \"" << fake.ca() << "\"\nheader = \"Connection: close\"\n";
        for (const auto& c : fake.connectTo()) out << "connect-to = \"" << c << "\"\n";
        // In a curl config an output belongs to one URL, so each URL gets its own; otherwise the
        // body would go to standard output, among the results.
        for (const auto& u : urls) out << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
    }
    std::vector<std::string> args{"curl", "-K", config.string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn.
    // posix_spawnp needs the closing null pointer to find the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The clock starts before the spawn, so the time includes the start of curl itself; main()
    // estimates that part for the short case. A result of -1 stands for a run that did not
    // succeed, and the callers accept only positive times.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    std::filesystem::remove(config);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What one item holds in memory (its strings and chunks).
std::size_t bytesOf(const CloudWorkItem& item) {
    // Capacity is counted rather than length, since the reserved bytes are what occupy memory. The
    // result is an estimate to set against the growth of RSS, not an exact heap size.
    std::size_t n = sizeof(CloudWorkItem) + item.id.capacity() + item.collectionID.capacity() + item.title.capacity() +
                    item.version.capacity();
    if (item.originalURL) n += sizeof(Url) + 2 * item.originalURL->absoluteString().capacity();
    if (item.author) n += item.author->capacity();
    if (item.threadID) n += item.threadID->capacity();
    for (const auto& c : item.chunks) n += sizeof(ParsedChunk) + c.text.capacity() + c.locator.label.capacity();
    return n;
}

// Sent from the child to the parent as raw bytes through a pipe, so it may hold only plain values;
// a string or a pointer would mean nothing in the other process.
struct Run {
    double seconds = 0;
    long requests = 0;
    long growthKiB = 0;
    std::size_t items = 0, encodedBytes = 0, heldBytes = 0, assets = 0;
    // Set last in a read that went through. A default Run, which measured() returns when the child
    // delivers nothing, thus counts as a failed read.
    bool ok = false;
};

Run readSource(const WorkplaceTransportOptions& options, NativePlatform platform, const std::string& collection,
               bool download, const std::filesystem::path& parent) {
    ConnectorEndpoints endpoints = ConnectorEndpoints::defaults();
    endpoints.apiOrigins[platform] = *Url::parse("https://" + kHost);
    endpoints.contentHosts[NativePlatform::dropbox] = {kContent};
    NativeContentOptions o;
    o.endpoints = endpoints;
    o.syncParent = parent;
    NativeCredential credential(platform, "conn", "me", "token", std::nullopt, Date::now().addingSeconds(3600), {});
    NativeContentClient client(credential, std::make_shared<WorkplaceURLTransport>(options), o);
    const std::vector<WorkCollection> collections{WorkCollection(collection, collection)};
    CloudWorkSource source("src", std::string(native::rawValue(platform)), "bench", *Url::parse("https://" + kHost),
                           "conn", collections);
    source.execution = ConnectorExecution::device;

    Run run;
    // The counter runs on over all reads and curl runs, so only the difference belongs to this
    // read. That holds because the parent waits for each child and each curl before it starts the
    // next.
    const long before = served->load();
    const long base = connectorbench::peakRssKiB();
    auto start = std::chrono::steady_clock::now();
    try {
        NativeSnapshotResult result = client.snapshot(collections, download, {}, {});
        CloudWorkSnapshot snapshot = result.takeValidatedSnapshot(source);
        // Time and memory are taken before the items are encoded and counted below, so that the
        // work of measuring adds to neither.
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.growthKiB = connectorbench::peakRssKiB() - base;
        run.items = snapshot.items.size();
        run.assets = result.assets.size();
        for (const auto& item : snapshot.items) run.encodedBytes += json::encode(item).size();
        // The snapshot holds the read's items; their originals are freed page by page.
        for (const auto& item : snapshot.items) run.heldBytes += bytesOf(item);
        result.cleanUp();
        run.ok = true;
    } catch (const std::exception& e) {
        std::cerr << "read failed: " << e.what() << "\n";
    }
    // Placed after the catch so that a failed read still reports how many requests it made.
    run.requests = served->load() - before;
    return run;
}

}  // namespace

// Arguments, when given, pick the cases whose names start with one of them.
int main(int argc, char** argv) {
    const std::vector<std::string> only(argv + 1, argv + argc);
    // The mapping has to exist before any fork, since children inherit it at the same address. The
    // placement new then starts the counter's life in the raw memory, at zero.
    served = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (served) std::atomic<long>(0);
    auto parent = std::filesystem::temp_directory_path() / ("readers_bench-" + std::to_string(::getpid()));
    std::filesystem::create_directory(parent);
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all);

    // A fake of its own for each measurement (the loopback server keeps a
    // thread per connection), and each read in a child of its own, so that
    // one peak does not hide another.
    auto measured = [&](const connectorbench::ChildFake& fake, NativePlatform platform, const std::string& collection,
                        bool download) {
        std::cout.flush();
        int fds[2];
        Run run;
        if (::pipe(fds) != 0) return run;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            Run r = readSource(fake.transportOptions(), platform, collection, download, parent);
            // _exit ends the child without running destructors, which matters because it holds a
            // copy of the parent's fake. The exit status is not looked at: an incomplete write
            // shows in the parent as a short read.
            _exit(::write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
        }
        ::close(fds[1]);
        // The parent closes its own write end first, so a child that dies before writing gives end
        // of file here instead of blocking the read. Anything short of a full Run is replaced by a
        // default one.
        if (::read(fds[0], &run, sizeof run) != sizeof run) run = Run{};
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        return run;
    };
    struct Case {
        std::string name;
        NativePlatform platform;
        std::string collection;
        bool download;
        std::vector<std::string> urls;
        // A read of some tens of milliseconds is at the mercy of the
        // scheduler: such a case takes each side's best of alternating rounds.
        int rounds = 1;
    };
    const std::vector<Case> cases{
        {"Gmail, 10,000 messages", NativePlatform::gmail, "L10000", true, gmailURLs(kMail)},
        {"Dropbox, 10,000 files metadata-only", NativePlatform::dropbox, "root", false, dropboxURLs(false), 5},
        {"Dropbox, 100 downloads of 1 MB", NativePlatform::dropbox, "id:dl", true, dropboxURLs(true)},
        {"GitHub, 500 documents and 2,000 issues", NativePlatform::github, "repo:o/r", false, githubURLs()},
    };
    // The match is a case-sensitive prefix: "Gmail" picks both the message case and the memory
    // measurement at the end, while "Gmail peak" picks only the latter. No arguments pick
    // everything.
    auto picked = [&](const std::string& name) {
        if (only.empty()) return true;
        for (const auto& o : only)
            if (name.starts_with(o)) return true;
        return false;
    };
    for (const auto& c : cases) {
        if (!picked(c.name)) continue;
        std::cout.flush();
        connectorbench::ChildFake fake({kHost, kContent}, serve, "readers_bench-ca.pem");
        if (!fake.ok()) {
            std::cerr << "cannot start the fake\n";
            return 1;
        }
        Run ours;
        double theirs = -1;
        for (int round = 0; round < c.rounds; ++round) {
            Run r = measured(fake, c.platform, c.collection, c.download);
            // One failed round fails the whole case, even if earlier rounds succeeded, and curl is
            // not run for it.
            if (!r.ok) {
                ours = r;
                break;
            }
            // The first good round is taken because ours.ok is still false; later ones replace it
            // only when faster. For curl, -1 in theirs plays the same part.
            if (!ours.ok || r.seconds < ours.seconds) ours = r;
            double t = curlSeconds(fake, c.urls, parent.string() + ".curl");
            if (t > 0 && (theirs < 0 || t < theirs)) theirs = t;
        }
        if (!ours.ok) {
            std::cout << c.name << ": read failed" << std::endl;
            continue;
        }
        // Each side is divided by its own number of requests, so the ratio holds even if the
        // reader makes a few more or fewer than curl. Ten requests in 50 ms are 200/s; curl's ten
        // in 40 ms are 250/s, a ratio of 0.80.
        double mine = ours.requests / ours.seconds;
        std::cout << fmt::format("{}: {} requests, {} items, {} assets in {:.3f} s; readers {:.0f} requests/s", c.name,
                                 ours.requests, ours.items, ours.assets, ours.seconds, mine);
        if (theirs > 0) {
            std::cout << fmt::format(", curl {:.0f} requests/s ({} URLs), ratio {:.2f} (target >= 0.8)", c.urls.size() / theirs,
                                     c.urls.size(), mine / (c.urls.size() / theirs));
            // curl's time holds its own start, which on a few requests is a
            // large part: one URL alone shows it, and the ratio without it.
            if (c.rounds > 1) {
                double one = -1;
                for (int round = 0; round < c.rounds; ++round) {
                    double t = curlSeconds(fake, {c.urls.front()}, parent.string() + ".curl");
                    if (t > 0 && (one < 0 || t < one)) one = t;
                }
                // Takes curl's time as a fixed start plus an equal cost per request. With 10 URLs
                // in 40 ms and one in 13 ms, a request costs 27 / 9 = 3 ms and the start 10 ms.
                // Curl then makes 10 requests in 30 ms, and a reader at 200/s has a ratio of 0.60.
                // The division needs at least two URLs.
                const double perRequest = (theirs - one) / static_cast<double>(c.urls.size() - 1);
                const double start = one - perRequest;
                std::cout << fmt::format("; best of {} rounds each; curl on one URL {:.1f} ms, so a start of about "
                                         "{:.1f} ms, without which the ratio is {:.2f}",
                                         c.rounds, one * 1000, start * 1000,
                                         mine / (static_cast<double>(c.urls.size()) / (theirs - start)));
            }
            std::cout << std::endl;
        } else {
            std::cout << ", curl: not run" << std::endl;
        }
    }

    if (!picked("Gmail peak RSS")) {
        std::filesystem::remove_all(parent);
        return 0;
    }
    std::vector<Run> rss;
    // The order matters: the output below takes rss[0] as the 2,000 messages and rss[1] as the
    // 10,000.
    for (int n : {2000, 10000}) {
        std::cout.flush();
        connectorbench::ChildFake fake({kHost, kContent}, serve, "readers_bench-ca.pem");
        rss.push_back(measured(fake, NativePlatform::gmail, "L" + std::to_string(n), true));
    }
    // Growth is in KiB and the items in bytes, so both are brought to bytes and then to MiB:
    // 61,440 KiB less 41,943,040 bytes is 60 - 40 = 20 MiB. The arithmetic is in double, so a
    // growth smaller than the items gives a negative number instead of wrapping around.
    auto beyond = [](const Run& r, std::size_t bytes) {
        return (r.growthKiB * 1024.0 - static_cast<double>(bytes)) / 1048576.0;
    };
    for (std::size_t k = 0; k < rss.size(); ++k)
        std::cout << fmt::format("Gmail peak RSS growth at {} messages: {:.1f} MiB, items encoded {:.1f} MiB (held in "
                                 "memory {:.1f} MiB); beyond the encoded items {:.1f} MiB, beyond the held items "
                                 "{:.1f} MiB{}",
                                 k ? 10000 : 2000, rss[k].growthKiB / 1024.0, rss[k].encodedBytes / 1048576.0,
                                 rss[k].heldBytes / 1048576.0, beyond(rss[k], rss[k].encodedBytes),
                                 beyond(rss[k], rss[k].heldBytes), rss[k].ok ? "" : " (read failed)")
                  << std::endl;
    // A fixed overhead, such as buffers, appears in both runs and cancels out here. What remains
    // is the memory that grows with the number of messages beyond the items themselves.
    std::cout << fmt::format("difference 2,000 -> 10,000: {:.1f} MiB beyond the encoded items, {:.1f} MiB beyond the "
                             "held items (target: under 16 MiB)",
                             beyond(rss[1], rss[1].encodedBytes) - beyond(rss[0], rss[0].encodedBytes),
                             beyond(rss[1], rss[1].heldBytes) - beyond(rss[0], rss[0].heldBytes))
              << std::endl;
    std::filesystem::remove_all(parent);
    return 0;
}
