// Writing the benches' index through the database layer.
#include "SearchBenchCorpus.h"

#include <algorithm>
#include <fstream>
#include <map>

#include <stdlib.h>

#include <fmt/format.h>

#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/testing/IndexProbe.h"
#include "murnvale/storage/testing/RandomVector.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/RootFolders.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"

namespace murnvale::bench {

namespace fs = std::filesystem;


// Prepares a bench's throw-away home, fills a keyed index there with reproducible data and hands
// back a record of what was written. The home has to be made before the agent starts, since the
// agent inherits the environment set here. The build publishes the local files first, then reads
// back the ids the database chose, and does the same for the mail items, so the returned Corpus
// names rows as a search will. One seeded generator supplies the vectors of both halves. The
// timing helpers at the end work on plain lists of milliseconds.
fs::path makeBenchHome(const std::string& name) {
    std::string pattern = "/tmp/murnvale-" + name + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs this writable string.
    const fs::path root = ::mkdtemp(pattern.data());
    for (auto d : {"run", "home", "docs", "model"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "home/.cache").c_str(), 1);
    return root;
}

std::string fileName(int f) {
    static const std::vector<std::vector<std::string>> stems = {
        {"Quarterly report ", "Invoice ", "Meeting notes ", "Contract draft "},
        {"IMG ", "Screenshot ", "Diagram "},
        {"Holiday video ", "Screen recording "},
        {"Podcast episode ", "Voice memo "},
        {"backup ", "archive part "}};
    static const char* extensions[] = {".txt", ".png", ".mp4", ".mp3", ".bin"};
    // f % 5 picks the stem list, the extension and, in build, the modality, so the three agree.
    // File 7 takes list 2 and stem (7 / 5) % 2 = 1: "Screen recording 0007.mp4".
    const auto& list = stems[f % 5];
    return list[(f / 5) % list.size()] + fmt::format("{:04}", f) + extensions[f % 5];
}

Corpus build(const fs::path& dataFolder, const fs::path& docs, const Bytes& key) {
    fs::create_directories(dataFolder);
    // Closed to other users before the database file is created inside.
    fs::permissions(dataFolder, fs::perms::owner_all);
    storage::IndexDatabase db(dataFolder / "index.sqlite", key);
    db.rootFolders().addRoot(RootRecord(kRootID, docs.string()));
    Corpus corpus;
    // The fixed seed repeats the same vectors on each run. Cloud vectors are drawn after the local
    // ones, so a change in the local counts changes them too.
    std::mt19937 random(20261216);
    for (int f = 0; f < kFiles; ++f) {
        // A hundred files to a folder: file 1234 goes into "12".
        const fs::path folder = docs / fmt::format("{:02}", f / 100);
        fs::create_directories(folder);
        const fs::path path = folder / fileName(f);
        std::ofstream(path) << "x";
        std::vector<ParsedChunk> chunks;
        for (int c = 0; c < kChunksPerFile; ++c) {
            ParsedChunk chunk;
            chunk.text = fmt::format("passage {} of {}", c + 1, fileName(f));
            chunk.locator = Locator(fmt::format("段落 {}", c + 1));
            chunk.embedding = storage::testing::randomUnitVector(random);
            chunks.push_back(std::move(chunk));
        }
        const std::string id = fmt::format("file-{:05}", f);
        // Has to come before the loop below, which moves the embeddings out of `chunks`.
        db.indexedFiles().publish(id, kRootID, path.string(), "v1", "bench", chunks, std::string(kSpace), std::nullopt);
        const Modality m = kModalities[f % 5];
        corpus.files.push_back({id, fileName(f), "", m});
        for (int c = 0; c < kChunksPerFile; ++c)
            corpus.chunks.push_back({"", id, m, std::move(*chunks[c].embedding)});
    }
    // The ids the database gave the chunks: "<generation>:<position>".
    const std::map<std::string, std::string> generations = storage::testing::IndexProbe(db).fileGenerations();
    // Chunks lie file by file, so the remainder is the position within the file: i = 37 is
    // position 7 of file 3.
    for (std::size_t i = 0; i < corpus.chunks.size(); ++i)
        corpus.chunks[i].id = generations.at(corpus.chunks[i].fileID) + ":" + std::to_string(i % kChunksPerFile);
    for (std::size_t f = 0; f < corpus.files.size(); ++f) {
        // The smallest id in string order, which is the id a name match carries in the reference.
        // Positions 0 to 9 are single digits, so this is position 0; with more chunks per file,
        // "10" would sort before "2".
        std::string first = corpus.chunks[f * kChunksPerFile].id;
        for (int c = 1; c < kChunksPerFile; ++c) first = std::min(first, corpus.chunks[f * kChunksPerFile + c].id);
        corpus.files[f].firstChunk = first;
    }

    static const char* cloudStems[] = {"Board report ", "Customer email ", "Weekly sync notes ", "Travel booking "};
    CloudWorkSource source(kCloudID, kCloudProvider, "Mail", *Url::parse("https://mail.example.com"), "conn",
                           {WorkCollection("inbox", "Inbox")});
    // The pages below are committed under this same epoch.
    source.syncEpoch = "e";
    db.workItems().saveWorkSource(source);
    std::vector<CloudWorkItem> items;
    std::map<std::string, std::string> titles;  // remote id -> title
    for (int i = 0; i < kCloudItems; ++i) {
        ParsedChunk chunk;
        chunk.text = fmt::format("message body {}", i);
        chunk.locator = Locator("正文");
        const std::string remote = fmt::format("msg-{:04}", i);
        const std::string title = cloudStems[i % 4] + fmt::format("{:04}", i);
        titles[remote] = title;
        items.emplace_back(remote, "inbox", title, WorkContentKind::email, "v1", std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, WorkContentAvailability::content,
                           std::vector<ParsedChunk>{chunk});
    }
    // A page holds at most 500 items.
    for (std::size_t start = 0; start < items.size(); start += 500) {
        // The min keeps the last page inside the list; 2,000 items make four pages of 500.
        std::vector<CloudWorkItem> page(items.begin() + start, items.begin() + std::min(items.size(), start + 500));
        db.workItems().commitWorkPage(CloudWorkPage(kCloudID, "e", std::nullopt, std::nullopt, false, std::move(page), {}));
    }
    // Works from the stored records, not from `source`, so a field the database changed during the
    // commits is kept.
    for (auto stored : db.workItems().workSources()) {
        stored.lastSync = Date::now();
        db.workItems().saveWorkSource(stored);
    }
    // The database gives items its own ids, so a title is found by way of the remote id:
    // "msg-0005" leads to "Customer email 0005".
    const std::map<std::string, std::string> remoteOf = storage::testing::IndexProbe(db).workRemoteIDs();
    // With one chunk per item, a limit of twice the items lets a single call return them all.
    for (const auto& p : db.workMedia().pendingWorkEmbeddings(kSpace, kCloudItems * 2)) {
        auto v = storage::testing::randomUnitVector(random);
        db.workMedia().saveWorkEmbedding(p.chunkID, p.itemID, p.version, kSpace, v);
        corpus.cloud.push_back({p.chunkID, p.itemID, titles.at(remoteOf.at(p.itemID)), std::move(v)});
    }
    return corpus;
}

// Takes a copy to sort and rounds the rank down: for 200 values, p = 0.95 gives 0.95 * 199 =
// 189.05, so index 189. An empty list gives 0, and p must stay within 0 to 1.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// percentile sorts its own copies, so `v` keeps its request order, which the per-request sums in
// search_bench rely on.
std::string summary(const std::vector<double>& v) {
    return fmt::format("p50 {:.2f} ms  p95 {:.2f} ms  p99 {:.2f} ms", percentile(v, 0.5), percentile(v, 0.95),
                       percentile(v, 0.99));
}

}  // namespace murnvale::bench
