// Killing the agent at any moment loses and duplicates nothing. The real
// MurnvaleAgentTest indexes a generated folder of mixed files while it is
// killed with SIGKILL again and again; what it finally stores must equal a
// run that was never killed, with no stale rows and no workspace left, and
// the work after each kill must be little more than what was in flight.
// "purge" and a big "applyWorkSnapshotFile" killed midway leave the index as
// before or as after; a full disk fails files, not the index.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "AgentProcessHarness.h"
#include "murnvale/fileparsers/testing/PdfFile.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/testing/IndexProbe.h"
#include "murnvale/storage/WorkItems.h"

extern char** environ;

namespace murnvale::agenttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// readIndex opens what the agent wrote with this key, and the snapshot test creates with it an
// index that the agent opens later. Both sides must therefore use the same 32 bytes.
const Bytes& agentKey() {
    static const Bytes key(std::string(32, '\x5a'));  // what initializeRequest(32) sends
    return key;
}

std::vector<std::string> plainEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

// A failed ASSERT leaves this function but not its caller, so tests that generate media check
// HasFatalFailure afterwards. A tool still running after 120 s has no exit status, which differs
// from 0 and so fails as well.
void run(const std::vector<std::string>& argv) {
    Process tool(argv, plainEnvironment(), false);
    auto status = tool.waitForExit(120s);
    ASSERT_EQ(status, 0) << argv[0] << " " << argv.back();
}

// The stream is a temporary, so it is flushed and closed by the end of the statement, and a reader
// started next sees the whole file.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---- the generated folder ----

class Words {
public:
    // Draws 400 words of two or three syllables from the seeded generator. The same generator then
    // serves word(), line() and below(), so an added or reordered draw changes the text of
    // everything generated after it.
    explicit Words(std::uint64_t seed) : rng_(seed) {
        static const char* syllables[] = {"ka", "lo", "mi", "ven", "tor", "sa", "rue", "bel", "dan", "fi",
                                          "gor", "hu", "jen", "qua", "zi", "pol", "ren", "ost", "ule", "wyn"};
        for (int i = 0; i < 400; ++i) {
            std::string w;
            // The 20 is the length of the syllable array and has to change with it.
            for (int n = 2 + static_cast<int>(rng_() % 2); n > 0; --n) w += syllables[rng_() % 20];
            vocabulary_.push_back(w);
        }
    }
    std::string word() { return vocabulary_[rng_() % vocabulary_.size()]; }
    // Appends whole words until the length is reached, so the result is never shorter than asked.
    // The longest word has nine letters, so line(20) gives 20 to 29 characters.
    std::string line(std::size_t characters) {
        std::string out;
        while (out.size() < characters) out += (out.empty() ? "" : " ") + word();
        return out;
    }
    // Gives 0 to n - 1. n must not be 0, as it is the divisor.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
    std::vector<std::string> vocabulary_;
};

// A PDF with one line of text per page, written by hand.
std::string pdf(Words& words, int pages) {
    // References count objects from 1 in vector order: catalog 1, page tree 2, font 3. The page
    // tree stays an empty placeholder until its children are known, which keeps its number 2 valid
    // for the /Parent entries.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int p = 0; p < pages; ++p) {
        std::string content = fmt::format("BT /F1 12 Tf 10 {} Td ({}) Tj ET 0 0 1 rg {} 10 30 30 re f",
                                          60 + words.below(60), words.line(20), 10 + words.below(150));
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
        // objects.size() is read before this push and again after it. For the first page it is 4
        // here, the number of the content stream just added, and 5 in the line for kids, the
        // number of the page itself.
        objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 150] /Resources << /Font "
                                      "<< /F1 3 0 R >> >> /Contents {} 0 R >>",
                                      objects.size()));
        kids += fmt::format("{} 0 R ", objects.size());
    }
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
    return murnvale::testing::pdfFile(objects);
}

// Filled by position in the tests, so the order of the fields matters. imagesPerKind counts twice,
// once as PNG and once as JPEG: {1770, 8, 8, 10, 120, 3, 2} makes 1770 + 8 + 8 + 10 + 240 + 3 + 2
// = 2041 files.
struct CorpusShape {
    int texts = 0, tables = 0, mails = 0, pdfs = 0, imagesPerKind = 0, sounds = 0, videos = 0;
};

// Seeded: the same folder on every run, so versions and vectors can be compared.
void makeCorpus(const fs::path& root, const CorpusShape& shape, std::uint64_t seed) {
    // One Words object serves the text, table, mail and PDF loops in turn, so changing the number
    // of files of one kind also changes the contents of the kinds after it.
    Words words(seed);
    for (int i = 0; i < shape.texts; ++i) {
        std::string body;
        for (std::size_t lines = 1 + words.below(4); lines > 0; --lines) body += words.line(30 + words.below(70)) + "\n";
        // Spreads the texts over 25 folders and makes every third one Markdown: i = 26 becomes
        // notes-01/n-0026.txt, i = 27 becomes notes-02/n-0027.md.
        writeFile(root / fmt::format("notes-{:02d}", i % 25) / fmt::format("n-{:04d}.{}", i, i % 3 ? "txt" : "md"),
                  body);
    }
    for (int i = 0; i < shape.tables; ++i) {
        std::string csv = "item,amount,comment\n";
        for (std::size_t rows = 3 + words.below(15); rows > 0; --rows)
            csv += fmt::format("{},{},{}\n", words.word(), words.below(1000), words.line(20));
        writeFile(root / "tables" / fmt::format("t-{:02d}.csv", i), csv);
    }
    for (int i = 0; i < shape.mails; ++i) {
        std::string mail = fmt::format(
            "From: {0}@example.com\nTo: team@example.com\nSubject: {1}\nDate: Mon, {2} Jan 2024 10:00:00 +0000\n"
            "Message-ID: <m{3}@example.com>\nContent-Type: text/plain; charset=utf-8\n\n{4}\n{5}\n",
            words.word(), words.line(15), 1 + i % 28, i, words.line(70), words.line(50));
        writeFile(root / "mail" / fmt::format("m-{:02d}.eml", i), mail);
    }
    for (int i = 0; i < shape.pdfs; ++i)
        writeFile(root / "pdf" / fmt::format("r-{:02d}.pdf", i), pdf(words, 1 + i % 2));
    // ffmpeg numbers the frames of a test pattern into separate files, so -frames:v sets how many
    // images appear. It does not create the output folder, which therefore has to exist first.
    if (shape.imagesPerKind > 0) {
        fs::create_directories(root / "images");
        const std::string frames = std::to_string(shape.imagesPerKind);
        run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=96x72:rate=25", "-frames:v",
             frames, (root / "images" / "p-%03d.png").string()});
        run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=80x60:rate=25", "-frames:v",
             frames, "-q:v", "5", (root / "images" / "j-%03d.jpg").string()});
    }
    if (shape.sounds + shape.videos > 0) fs::create_directories(root / "media");
    for (int i = 0; i < shape.sounds; ++i)
        run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             fmt::format("sine=frequency={}:duration=3:sample_rate=16000", 220 + 40 * i), "-ac", "1",
             (root / "media" / fmt::format("talk-{}.wav", i)).string()});
    // Two seconds of red followed by two of blue under a four-second tone: each clip has one hard
    // cut in the middle as well as an audio track.
    for (int i = 0; i < shape.videos; ++i)
        run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=160x120:rate=25:duration=2",
             "-f", "lavfi", "-i", "color=c=blue:size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
             fmt::format("sine=frequency={}:duration=4", 330 + 60 * i), "-filter_complex",
             "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map", "[v]", "-map", "2:a", "-c:v", "libx264", "-pix_fmt",
             "yuv420p", "-c:a", "aac", "-shortest", (root / "media" / fmt::format("clip-{}.mp4", i)).string()});
}

std::size_t countFiles(const fs::path& root) {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) ++n;
    return n;
}

// ---- one agent process and its client ----

class Session {
public:
    // agent_ is declared before client_, so the agent is started before the client connects, and
    // on destruction the client goes first. Swapping the two members would reverse both.
    Session(AgentHome& home, const std::vector<std::string>& extra) : agent_(home.startAgent(extra)), client_(home.connect()) {
        ready = client_.call(next(), initializeRequest(32)) == R"({"message":"ready"})";
    }

    // Replies to requests sent without waiting are passed over.
    std::string call(const std::string& request) {
        // Replies are matched by id, and a frame with another id answers an earlier send() and is
        // dropped. When no further frame comes, the result is an empty object, which still parses:
        // status() then has no fields, and the polling loops see no progress instead of throwing.
        const std::uint64_t id = next();
        client_.send(id, request);
        while (auto frame = client_.read()) {
            if (frame->id == id) return frame->payload;
        }
        return "{}";
    }
    void send(const std::string& request) { client_.send(next(), request); }
    // A reply without a status becomes an empty object, so callers test contains() before they
    // read a field.
    json::Value status() {
        auto reply = json::parse(call(R"({"action":"status"})"));
        return reply.contains("status") ? reply["status"] : json::Value::object();
    }
    // The path goes into the JSON text as it is, so it must not contain quotes, backslashes or
    // other characters that need escaping.
    std::string loadModel(const fs::path& folder) {
        return call(R"({"action":"loadModel","path":")" + folder.string() + "\"}");
    }
    std::string addRoot(const fs::path& folder) {
        return call(json::encode(requests::addRoot(RootRecord("R", folder.string()))));
    }
    // No scan running or queued, three times in a row.
    bool waitUntilIdle(std::chrono::seconds timeout) {
        // One busy or incomplete status sets the count back to zero: idle, idle, busy, idle, idle,
        // idle succeeds at the sixth poll. The polls are 150 ms apart, so a short gap between two
        // scans is not taken for the end. Returns false at the deadline.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int quiet = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            auto s = status();
            bool idle = s.contains("running") && !s["running"].get<bool>() && s["pending"].get<std::int64_t>() == 0;
            quiet = idle ? quiet + 1 : 0;
            if (quiet == 3) return true;
            std::this_thread::sleep_for(150ms);
        }
        return false;
    }
    // The orderly end: the last client leaves, the agent closes the index and exits.
    bool finish() {
        // Closing the client's input is what starts the shutdown. True means that the agent exited
        // within 60 s; its exit code is not looked at.
        client_.process().closeInput();
        return agent_.waitForExit(60s).has_value();
    }
    // Waits until the process is gone, because callers go on to count its encodes, open its
    // database or start another agent on the same home.
    void kill() {
        agent_.kill(SIGKILL);
        agent_.waitForExit(20s);
    }
    Process& agent() { return agent_; }

    bool ready = false;

private:
    std::uint64_t next() { return ++id_; }
    Process agent_;
    Relay client_;
    std::uint64_t id_ = 0;
};

// Counts newlines, so a last line without one is left out. A file that does not exist yet counts
// as 0, which lets callers poll before the agent has written anything.
std::size_t lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

// Counts the lines that equal `kind` exactly, to tell text encodes from other entries in the
// counter file.
std::size_t lines(const fs::path& file, const std::string& kind) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == kind;
    return n;
}

// ---- what the index holds, read through the database layer with the agent's key ----

using StoredIndex = storage::testing::LocalIndexContents;

// Opens the database in the test process itself, so it is called after the agent using that home
// has finished or been killed.
StoredIndex readIndex(const AgentHome& home) {
    storage::IndexDatabase db(fs::path(home.dataFolder()) / "index.sqlite", agentKey());
    return storage::testing::IndexProbe(db).localContents();
}

// Everything below a folder, relative; nothing when it does not exist.
std::set<std::string> listing(const fs::path& folder) {
    // Holds names of files and folders, not their contents. A missing folder and an empty one give
    // the same result, so a comparison with the empty set covers both.
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(folder, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
    return out;
}

fs::path cacheFolder(const AgentHome& home) { return fs::path(home.root) / "home/.cache/murnvale"; }

// No test puts a model in this folder; it exists to give loadModel a path.
fs::path modelFolder(const AgentHome& home) {
    fs::path model = fs::path(home.root) / "model";
    fs::create_directories(model);
    return model;
}

// Indexes `root` in `home` from scratch to the end, counting encodes into
// `counter`; the final status goes to `last` when asked for.
void indexToTheEnd(AgentHome& home, const fs::path& root, const fs::path& counter, std::chrono::seconds timeout,
                   json::Value* last = nullptr) {
    // The status has to be read before finish(), since no agent answers after it. With `last` the
    // caller judges errors itself; without it a lastError fails the test.
    Session s(home, {"--count-encodes-into", counter.string()});
    ASSERT_TRUE(s.ready);
    ASSERT_EQ(json::parse(s.loadModel(modelFolder(home))).value("error", ""), "");
    ASSERT_EQ(json::parse(s.addRoot(root)).value("error", ""), "");
    ASSERT_TRUE(s.waitUntilIdle(timeout));
    auto status = s.status();
    if (last) *last = status;
    else EXPECT_FALSE(status.contains("lastError")) << status.dump();
    ASSERT_TRUE(s.finish());
}

class CrashRecovery : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a string literal.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/murnvale-recovery-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    static fs::path folder_;
};

fs::path CrashRecovery::folder_;

// About 2,000 files of every kind, indexed once without interruption and
// once with 20 kills at seeded points, then compared row by row.
TEST_F(CrashRecovery, TwentyKillsStoreWhatAnUninterruptedRunStores) {
    const fs::path corpus = folder_ / "corpus";
    makeCorpus(corpus, {1770, 8, 8, 10, 120, 3, 2}, 20'261'216);
    // makeCorpus runs ffmpeg through run(), whose failed assertion does not end this test by
    // itself.
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t fileCount = countFiles(corpus);

    // The uninterrupted run goes on beside the killed one.
    AgentHome reference;
    const fs::path referenceCounter = fs::path(reference.root) / "encodes";
    json::Value referenceStatus;
    double fullRunSeconds = 0;
    // The thread writes referenceStatus and fullRunSeconds, so this test must not read them before
    // the join further down. If an ASSERT leaves the test early, the jthread joins in its
    // destructor, and being declared after the variables it uses, it does so while they still
    // exist.
    std::jthread referenceRun([&] {
        auto began = std::chrono::steady_clock::now();
        // Where no shot model is installed the videos fail, alike in both runs.
        indexToTheEnd(reference, corpus, referenceCounter, 600s, &referenceStatus);
        fullRunSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    });

    // Kill points: mostly when the status shows a seeded share of the files
    // indexed (plus a few milliseconds), every fifth a seeded time after the start.
    std::mt19937_64 rng(77);
    constexpr int kKills = 20;
    std::vector<std::int64_t> thresholds;
    // With 2041 files the thresholds lie between 61 and 1979. Sorting them makes the kills follow
    // the growing index; a small threshold after a large one would be met at the first status.
    for (int k = 0; k < kKills; ++k)
        thresholds.push_back(static_cast<std::int64_t>(fileCount * std::uniform_real_distribution(0.03, 0.97)(rng)));
    std::sort(thresholds.begin(), thresholds.end());

    AgentHome killed;
    const fs::path counter = fs::path(killed.root) / "encodes";
    std::vector<std::size_t> countsAtKill;
    // All sessions share one home and one counter file, so the index and the number of encodes add
    // up across the kills.
    for (int k = 0; k < kKills; ++k) {
        Session s(killed, {"--count-encodes-into", counter.string()});
        ASSERT_TRUE(s.ready) << "kill " << k;
        // Sent without waiting, so that a timed kill can also land while the model is loading. The
        // folder is added in the first session alone; later agents have to find it in the index
        // they reopen.
        s.send(R"({"action":"loadModel","path":")" + modelFolder(killed).string() + "\"}");
        if (k == 0) s.send(json::encode(requests::addRoot(RootRecord("R", corpus.string()))));
        // Applies to k = 4, 9, 14 and 19: these kills come 0 to 800 ms after the requests,
        // whatever the progress, and so can hit the start of an agent.
        if (k % 5 == 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 800)(rng)));
        } else {
            // Replies to the requests sent above come first; status replies carry the progress.
            auto deadline = std::chrono::steady_clock::now() + 300s;
            while (std::chrono::steady_clock::now() < deadline && s.agent().running()) {
                auto v = s.status();
                if (v.contains("indexed") && v["indexed"].get<std::int64_t>() >= thresholds[k]) break;
                std::this_thread::sleep_for(30ms);
            }
            // Up to 15 ms more moves the kill away from the moment a status was answered, which
            // would otherwise be the same point of the work each time.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 15)(rng)));
        }
        // The polling loop also ends when the agent exits by itself. Without this check such an
        // exit would pass for a kill.
        ASSERT_TRUE(s.agent().running()) << "the agent ended before kill " << k;
        s.kill();
        countsAtKill.push_back(lines(counter));
    }
    {
        Session s(killed, {"--count-encodes-into", counter.string()});
        ASSERT_TRUE(s.ready);
        ASSERT_EQ(json::parse(s.loadModel(modelFolder(killed))).value("error", ""), "");
        ASSERT_TRUE(s.waitUntilIdle(600s));
        // The join must come before referenceStatus is read. Failures are then compared with the
        // reference run instead of with zero, because videos may fail in both.
        referenceRun.join();
        auto status = s.status();
        EXPECT_EQ(status["failed"], referenceStatus["failed"]) << status.dump();
        EXPECT_EQ(status.value("lastError", ""), referenceStatus.value("lastError", "")) << status.dump();
        ASSERT_TRUE(s.finish());
    }
    const std::size_t fullRun = lines(referenceCounter);
    const StoredIndex expected = readIndex(reference);
    // Guards against an empty comparison: two runs that indexed nothing would agree on everything
    // below.
    ASSERT_GT(fullRun, fileCount / 2);
    ASSERT_GE(expected.files.size(), fileCount);

    const StoredIndex stored = readIndex(killed);
    EXPECT_EQ(stored.files, expected.files);
    EXPECT_EQ(stored.passes, expected.passes);
    EXPECT_EQ(stored.chunks.size(), expected.chunks.size());
    // Compared inside EXPECT_TRUE so that a mismatch prints one sentence and not thousands of
    // rows. The set built next drops duplicates, so a smaller size than the list shows a chunk
    // stored twice.
    EXPECT_TRUE(stored.chunks == expected.chunks) << "the stored chunks differ from the uninterrupted run's";
    EXPECT_EQ(std::set<std::string>(stored.chunks.begin(), stored.chunks.end()).size(), stored.chunks.size())
        << "a chunk is stored twice";
    EXPECT_EQ(stored.staleChunks, 0);
    EXPECT_EQ(stored.strayRows, 0);
    EXPECT_EQ(listing(killed.dataFolder()), listing(reference.dataFolder()));
    EXPECT_EQ(listing(cacheFolder(killed)), listing(cacheFolder(reference)));

    const std::size_t total = lines(counter);
    // The counts are unsigned, so the subtraction is guarded against wrapping. A full run of 5000
    // encodes and a total of 5012 give 12 redone, within the 20 allowed. A total below the full
    // run gives 0 here and is caught by the last check instead.
    const std::size_t redone = total > fullRun ? total - fullRun : 0;
    const std::size_t afterLastKill = total - countsAtKill.back();
    std::printf("crash recovery: %zu files, full run %.1f s and %zu encodes; with %d kills %zu encodes (%zu redone, "
                "%.2f%% of a full run); after the last kill %zu encodes (%.1f%% of a full run)\n",
                fileCount, fullRunSeconds, fullRun, kKills, total, redone, 100.0 * redone / fullRun, afterLastKill,
                100.0 * afterLastKill / fullRun);
    // A kill costs at most the chunk that was being encoded.
    EXPECT_LE(redone, static_cast<std::size_t>(kKills));
    EXPECT_GE(total, fullRun);
}

// A file of ten chunks killed while its seventh is encoded keeps six, and
// the next pass encodes the other four only.
TEST_F(CrashRecovery, AKillInsideAFileResumesAtTheFirstMissingChunk) {
    AgentHome home;
    const fs::path root = fs::path(home.root) / "docs";
    Words words(10);
    std::string ten;
    // Each line of at least 380 characters is expected to become one chunk, text-0 to text-9.
    for (int i = 0; i < 10; ++i) ten += words.line(380) + "\n";
    writeFile(root / "ten.txt", ten);
    const fs::path counter = fs::path(home.root) / "encodes";
    {
        // Held calls are counted from 0, so 6 holds the seventh. Its line is in the counter file
        // before the hold, which is why the test waits for seven lines while six chunks are
        // stored.
        Session s(home, {"--count-encodes-into", counter.string(), "--hold-encode-call", "6"});
        ASSERT_TRUE(s.ready);
        ASSERT_EQ(json::parse(s.loadModel(modelFolder(home))).value("error", ""), "");
        ASSERT_EQ(json::parse(s.addRoot(root)).value("error", ""), "");
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (lines(counter) < 7 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(lines(counter, "encodeText"), 7u);
        s.kill();
    }
    // Takes the second field of a row, keeps it if it starts with ":s:", and returns what follows
    // its last colon: a field ":s:x:text-3" gives "text-3". Sorting as text is enough for ten
    // chunks, since the numbers have one digit.
    auto keys = [&] {
        std::vector<std::string> out;
        for (const auto& row : readIndex(home).chunks) {
            auto key = row.substr(row.find('|') + 1);
            key = key.substr(0, key.find('|'));
            if (key.starts_with(":s:")) out.push_back(key.substr(key.rfind(':') + 1));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // The file's row is already there after the kill and must be the same at the end, while its
    // pass is missing until the remaining chunks are stored.
    const auto published = readIndex(home).files;
    EXPECT_EQ(keys(), (std::vector<std::string>{"text-0", "text-1", "text-2", "text-3", "text-4", "text-5"}));
    EXPECT_TRUE(readIndex(home).passes.empty());

    // Removing the old counter makes the next count cover the second agent alone: ten chunks less
    // the six kept leaves 4 encodes.
    fs::remove(counter);
    {
        Session s(home, {"--count-encodes-into", counter.string()});
        ASSERT_TRUE(s.ready);
        ASSERT_EQ(json::parse(s.loadModel(modelFolder(home))).value("error", ""), "");
        ASSERT_TRUE(s.waitUntilIdle(60s));
        ASSERT_TRUE(s.finish());
    }
    EXPECT_EQ(lines(counter, "encodeText"), 4u);
    EXPECT_EQ(keys().size(), 10u);
    EXPECT_EQ(readIndex(home).passes.size(), 1u);
    EXPECT_EQ(readIndex(home).files, published);
    EXPECT_EQ(readIndex(home).staleChunks, 0);
}

// "purge" killed at seeded moments around it, and right after the database
// file itself is gone: the index that opens afterwards is the full one or an
// empty one.
TEST_F(CrashRecovery, AKilledPurgeLeavesTheIndexAsBeforeOrAsAfter) {
    AgentHome home;
    const fs::path root = fs::path(home.root) / "docs";
    makeCorpus(root, {120, 0, 0, 0, 0, 0, 0}, 5);
    indexToTheEnd(home, root, fs::path(home.root) / "encodes", 300s);
    ASSERT_FALSE(HasFatalFailure());
    const StoredIndex before = readIndex(home);
    ASSERT_FALSE(before.chunks.empty());
    const fs::path database = fs::path(home.dataFolder()) / "index.sqlite";
    const fs::path saved = fs::path(home.root) / "saved-data";
    // Copied after the agent has exited, so the files are at rest. Each attempt ends by putting
    // this copy back, which gives the next purge a full index to remove.
    fs::copy(home.dataFolder(), saved, fs::copy_options::recursive);

    std::mt19937_64 rng(3);
    std::map<std::string, int> outcomes;
    for (int attempt = 0; attempt < 6; ++attempt) {
        {
            Session s(home, {});
            ASSERT_TRUE(s.ready) << "the index does not open after kill " << attempt - 1;
            // Waits for the pause to be confirmed before sending the purge, so that indexing does
            // not change the rows while the purge is being judged.
            ASSERT_NE(s.call(R"({"action":"pause"})").find("\"paused\":true"), std::string::npos);
            s.send(R"({"action":"purge"})");
            if (attempt % 2 == 0) {
                // The moment the database file is gone, before its companions are.
                auto deadline = std::chrono::steady_clock::now() + 10s;
                // Spins without sleeping, because even a short sleep could let the purge finish
                // before the kill. The deadline ends the loop if the file stays.
                while (fs::exists(database) && std::chrono::steady_clock::now() < deadline) {
                }
            } else {
                // Between 0 and 3 ms after the request, so the kill may come before the purge
                // starts, during it or after it.
                std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 3000)(rng)));
            }
            s.kill();
        }
        StoredIndex after = readIndex(home);
        EXPECT_TRUE(after.empty() || after == before) << "attempt " << attempt << ": " << after.files.size()
                                                      << " files, " << after.chunks.size() << " chunks";
        ++outcomes[after.empty() ? "after" : after == before ? "before" : "between"];
        fs::remove_all(home.dataFolder());
        fs::copy(saved, home.dataFolder(), fs::copy_options::recursive);
    }
    {
        Session s(home, {});
        EXPECT_TRUE(s.ready) << "the index does not open after the last kill";
    }
    std::printf("killed purge: %d before, %d after, %d between\n", outcomes["before"], outcomes["after"],
                outcomes["between"]);
    EXPECT_EQ(outcomes["between"], 0);
    // If each kill came too early, the index would be unchanged every time and the test would show
    // nothing about an interrupted purge.
    EXPECT_GT(outcomes["after"], 0) << "no kill landed after the purge began";
}

// One chunk per item, so a complete set of items has as many chunks as ids. outcomeOf relies on
// this.
CloudWorkItem workItem(const std::string& id, const std::string& text) {
    ParsedChunk chunk;
    chunk.text = text;
    return CloudWorkItem(id, "root", "Title " + id, WorkContentKind::file, "v1", std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, WorkContentAvailability::content, {chunk});
}

std::pair<std::int64_t, std::set<std::string>> workItems(const AgentHome& home) {
    storage::IndexDatabase db(fs::path(home.dataFolder()) / "index.sqlite", agentKey());
    storage::testing::IndexProbe inspection(db);
    std::set<std::string> ids;
    for (const auto& [local, remote] : inspection.workRemoteIDs()) ids.insert(remote);
    return {inspection.workChunkCount(), ids};
}

// A big sync snapshot killed while it is being stored: the items are the old
// page's or the snapshot's, never a mixture.
TEST_F(CrashRecovery, AKilledSnapshotApplyLeavesTheItemsAsBeforeOrAsAfter) {
    constexpr int kItems = 5'000;
    // One home made once: the index with a device source and its first page, and the snapshot file.
    AgentHome made;
    // The request built below names the snapshot by its absolute path, so restored copies have to
    // go back to this same folder.
    const std::string madeHome = made.root + "/home";
    const fs::path handOver = cacheFolder(made) / "sync";
    std::set<std::string> before, after;
    {
        Words words(12);
        fs::create_directories(made.dataFolder());
        fs::permissions(made.dataFolder(), fs::perms::owner_all);
        storage::IndexDatabase db(fs::path(made.dataFolder()) / "index.sqlite", agentKey());
        CloudWorkSource s("D1", "google-drive", "Drive", *Url::parse("https://drive.google.com"), "conn",
                          {WorkCollection("root", "My Drive")});
        s.execution = ConnectorExecution::device;
        s.syncEpoch = "e";
        db.workItems().saveWorkSource(s);
        std::vector<CloudWorkItem> old;
        for (int i = 0; i < 5; ++i) {
            old.push_back(workItem(fmt::format("old-{}", i), words.line(50)));
            before.insert(old.back().id);
        }
        // The page names the same source id and epoch as the source saved above. The ids were
        // copied into `before` earlier, since the items are moved away here.
        db.workItems().commitWorkPage(CloudWorkPage("D1", "e", std::nullopt, "c1", false, std::move(old), {}));
        // Goes from the outer folder to the inner one and sets the mode on each; creating the
        // innermost alone would leave its parents with default permissions.
        for (const auto& f : {fs::path(madeHome) / ".cache", cacheFolder(made), handOver}) {
            fs::create_directories(f);
            fs::permissions(f, fs::perms::owner_all, fs::perm_options::replace);
        }
        WorkSnapshotWriter writer(handOver / "drive.jsonl", db.workItems().workSources().at(0));
        for (int i = 0; i < kItems; ++i) {
            auto id = fmt::format("new-{:05d}", i);
            writer.append(workItem(id, words.line(200)));
            after.insert(id);
        }
        writer.finish();
    }
    const std::string apply = [&] {
        AgentRequest r(AgentAction::applyWorkSnapshotFile);
        r.path = (handOver / "drive.jsonl").string();
        return json::encode(r);
    }();
    // Checks ids and chunks together, since the ids are a set and would hide leftovers: 5000 new
    // ids with 5005 chunks is reported as "between" even though the ids look complete.
    auto outcomeOf = [&](const AgentHome& home) {
        auto [chunks, ids] = workItems(home);
        if (ids == before && chunks == 5) return std::string("before");
        if (ids == after && chunks == kItems) return std::string("after");
        return fmt::format("between ({} items, {} chunks)", ids.size(), chunks);
    };

    // Each attempt starts from a copy of that home, at the same path.
    const fs::path saved = fs::path(made.root) / "saved-home";
    fs::copy(madeHome, saved, fs::copy_options::recursive);
    // Removes the whole home first, so that files an earlier attempt created do not survive beside
    // the copied ones. No agent may be running on it at that time.
    auto restore = [&] {
        fs::remove_all(madeHome);
        fs::copy(saved, madeHome, fs::copy_options::recursive);
    };

    // Uninterrupted, to learn how long the apply takes.
    double seconds = 0;
    {
        Session s(made, {});
        ASSERT_TRUE(s.ready);
        auto began = std::chrono::steady_clock::now();
        auto reply = json::parse(s.call(apply));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ASSERT_FALSE(reply.contains("error")) << reply.dump();
        ASSERT_TRUE(s.finish());
    }
    // Shows that a complete apply is recognised as "after", on which the verdicts below depend.
    ASSERT_EQ(outcomeOf(made), "after");

    std::mt19937_64 rng(11);
    std::map<std::string, int> outcomes;
    for (double share : {0.15, 0.4, 0.65, 0.9}) {
        restore();
        {
            Session s(made, {});
            ASSERT_TRUE(s.ready);
            s.send(apply);
            // The kill time scales with the measured run: with 2 s and a share of 0.4 it falls
            // 0.80 to 0.81 s after the request. The shares cover the apply from early to late on
            // faster and slower machines alike.
            std::this_thread::sleep_for(std::chrono::duration<double>(
                seconds * share + std::uniform_real_distribution(0.0, 0.01)(rng)));
            s.kill();
        }
        auto outcome = outcomeOf(made);
        EXPECT_TRUE(outcome == "before" || outcome == "after") << "kill at " << share << ": " << outcome;
        ++outcomes[outcome];
    }
    {
        // The home is not restored after the last attempt, so this agent opens exactly what that
        // kill left.
        Session s(made, {});
        EXPECT_TRUE(s.ready) << "the index does not open after the last kill";
    }
    std::printf("killed snapshot apply (%.2f s uninterrupted): %d before, %d after\n", seconds, outcomes["before"],
                outcomes["after"]);
}

// Killed while a conversion has its workspace open: the next agent leaves
// no workspace behind once it is idle.
TEST_F(CrashRecovery, AKillInsideAWorkspaceLeavesNoneBehind) {
    AgentHome home;
    const fs::path root = fs::path(home.root) / "docs";
    // Ogg audio is always converted, in a media workspace of its own, by the tools found here.
    struct Tools {
        // Set before the first agent starts. The destructor removes both variables even when an
        // ASSERT leaves the test early, so later tests do not inherit them.
        Tools() {
            ::setenv("MV_FFMPEG_EXECUTABLE", "/usr/bin/ffmpeg", 1);
            ::setenv("MV_FFPROBE_EXECUTABLE", "/usr/bin/ffprobe", 1);
        }
        ~Tools() {
            ::unsetenv("MV_FFMPEG_EXECUTABLE");
            ::unsetenv("MV_FFPROBE_EXECUTABLE");
        }
    } tools;
    fs::create_directories(root);
    run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=40", "-c:a",
         "libvorbis", (root / "talk.ogg").string()});
    ASSERT_FALSE(HasFatalFailure());
    int caught = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Session s(home, {});
        ASSERT_TRUE(s.ready);
        s.send(R"({"action":"loadModel","path":")" + modelFolder(home).string() + "\"}");
        // The folder stays in the index after the first attempt, so later agents are asked for a
        // rescan instead of being given it again.
        if (attempt == 0) s.send(json::encode(requests::addRoot(RootRecord("R", root.string()))));
        else s.send(R"({"action":"rescan"})");
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // An entry below the cache folder is the sign that a workspace is open. The poll is short
        // so that the kill comes while the conversion is still running; after 20 s without one the
        // agent is killed anyway and the attempt is not counted.
        while (listing(cacheFolder(home)).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        caught += !listing(cacheFolder(home)).empty();
        s.kill();
    }
    {
        Session s(home, {});
        ASSERT_TRUE(s.ready);
        ASSERT_EQ(json::parse(s.loadModel(modelFolder(home))).value("error", ""), "");
        ASSERT_TRUE(s.waitUntilIdle(60s));
        ASSERT_TRUE(s.finish());
    }
    std::printf("killed inside a workspace %d of 3 times\n", caught);
    // Without one kill inside a workspace, the empty folder checked next would prove nothing about
    // the cleanup.
    EXPECT_GT(caught, 0);
    EXPECT_EQ(listing(cacheFolder(home)), std::set<std::string>{});
}

// A tmpfs under the data folder, removed with the test.
class SmallDisk {
public:
    // Mounting needs privileges that a test run may lack, so a failure is kept in mounted_ for the
    // test to skip on.
    SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={},mode=0700", bytes).c_str()) == 0;
    }
    ~SmallDisk() {
        // A detaching unmount succeeds even while something still has files open there. In the
        // test below the disk is declared after the home and is therefore unmounted before the
        // home is destroyed.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    bool grow(std::size_t bytes) {
        // A remount changes the size and keeps the files, so the index that ran out of room is the
        // one that goes on.
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, fmt::format("size={},mode=0700", bytes).c_str()) == 0;
    }

private:
    fs::path at_;
    bool mounted_ = false;
};

// The index's file system fills up while files are indexed: the files fail
// with the database's error, the index still opens, and once there is room
// again a rescan completes the index.
TEST_F(CrashRecovery, AFullDiskFailsFilesAndIndexingCompletesOnceThereIsRoom) {
    AgentHome home;
    const fs::path root = fs::path(home.root) / "docs";
    // The documents lie outside the small file system, so its 1.5 MB are left to what the agent
    // stores there.
    makeCorpus(root, {400, 0, 0, 0, 0, 0, 0}, 8);
    SmallDisk disk(fs::path(home.root) / "home/.local/share", 1'500'000);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
    {
        Session s(home, {});
        ASSERT_TRUE(s.ready);
        ASSERT_EQ(json::parse(s.loadModel(modelFolder(home))).value("error", ""), "");
        ASSERT_EQ(json::parse(s.addRoot(root)).value("error", ""), "");
        ASSERT_TRUE(s.waitUntilIdle(300s));
        auto status = s.status();
        ASSERT_TRUE(status.contains("lastError")) << status.dump();
        // A file that did not fit, or the maintenance at the end of the scan.
        const std::string error = status["lastError"].get<std::string>();
        // Compared word for word with the agent's message, so the two texts have to change
        // together.
        const std::string full = "磁盘空间不足，索引无法写入。请释放空间后重试。";
        EXPECT_TRUE(error == full || (error.starts_with("部分文件未完成：") && error.ends_with("：" + full))) << error;
        ASSERT_TRUE(s.finish());
    }
    ASSERT_TRUE(disk.grow(256'000'000));
    {
        Session s(home, {});
        ASSERT_TRUE(s.ready) << "the index does not open after the disk was full";
        // Neither the folder nor a rescan is requested here: loading the model in a new agent must
        // be enough to take up the files that failed.
        ASSERT_EQ(json::parse(s.loadModel(modelFolder(home))).value("error", ""), "");
        ASSERT_TRUE(s.waitUntilIdle(300s));
        auto status = s.status();
        EXPECT_FALSE(status.contains("lastError")) << status.dump();
        EXPECT_EQ(status["indexed"].get<std::int64_t>(), 400);
        ASSERT_TRUE(s.finish());
    }
    const StoredIndex stored = readIndex(home);
    // One file row and one pass for each of the 400 texts: the failed attempts left neither
    // duplicates nor gaps.
    EXPECT_EQ(stored.files.size(), 400u);
    EXPECT_EQ(stored.passes.size(), 400u);
    EXPECT_EQ(stored.staleChunks, 0);
}

}  // namespace
}  // namespace murnvale::agenttest
