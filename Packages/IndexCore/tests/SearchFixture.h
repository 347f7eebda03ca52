// A coordinator whose index is seeded through the database layer (never a
// scan): real files under one root, their chunks with word-hash vectors, and
// cloud sources with embedded items, so a search sees what a scan would store.
#pragma once

#include <sys/stat.h>

#include "CoordinatorFixture.h"
#include "murnvale/indexcore/QueryEmbeddingCache.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"

namespace murnvale::indexcore::test {


// Seeds an index by hand and searches it, so a test decides exactly which chunks and vectors
// exist. ready() must come first: it creates the coordinator and sets the folder that publish()
// writes into, while publishAt() and addCloud() write straight to the coordinator's database.
// Local and cloud chunks get their vectors from the same word-hash function and under one space
// name, so one query can rank both. A search then goes either through run(), which calls the C++
// API and turns exceptions into text, or through searchRequest(), which builds a request for the
// dispatcher.
class SearchTest : public CoordinatorTest {
protected:
    // Files are published with vectors under this name and pending cloud embeddings are asked for
    // by it, so both kinds of content end up in one vector space.
    static constexpr const char* kSpace = "word-hash-v1";  // not-localized

    // The coordinator with root "R" over `docs`; the model loaded when asked.
    IndexCoordinator& ready(bool model = true) {
        // The root is added before the model is loaded. With `model` false no load is sent, and
        // searches answer from names alone.
        auto& c = make();
        docs = folder("docs");
        EXPECT_FALSE(addRoot("R", docs).error);
        if (model) {
            AgentRequest load("loadModel");
            load.path = "/models/word-hash";
            EXPECT_FALSE(send(std::move(load)).error);
        }
        return c;
    }

    // A real file under the root, published with one chunk per text (word-hash vectors).
    std::string publish(const std::string& name, const std::vector<std::string>& texts,
                        const std::optional<std::string>& title = std::nullopt) {
        const std::string path = docs + "/" + name;
        // The file must exist on disk because a search drops hits whose file is gone. Its bytes
        // differ from the indexed texts, so an excerpt can only come from the stored chunks.
        std::ofstream(path) << "content of " << name;
        publishAt(path, texts, title);
        return path;
    }

    // Indexes a path without creating the file or checking where it lies, which lets a test index
    // a file outside the root. The file id is "F:" plus the path and the root is "R" in every
    // case, so a second call for the same path replaces its content.
    void publishAt(const std::string& path, const std::vector<std::string>& texts,
                   const std::optional<std::string>& title = std::nullopt) {
        std::vector<ParsedChunk> chunks;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            ParsedChunk chunk;
            chunk.text = texts[i];
            chunk.locator = Locator("页 " + std::to_string(i + 1));
            // Only the first chunk carries the title and the fixed item id; later chunks have just
            // their page locator, "页 2" for the second text.
            if (title && i == 0) {
                chunk.locator.itemID = "obj";
                chunk.locator.title = *title;
            }
            chunk.embedding = testing::WordHashRuntime::textVector(texts[i]);
            chunks.push_back(std::move(chunk));
        }
        coordinator->database().indexedFiles().publish("F:" + path, "R", path, "v1", "scan", chunks, std::string(kSpace),
                                        std::nullopt);
    }

    // A cloud source synced now whose items carry one embedded text chunk each.
    void addCloud(const std::string& id, const std::string& provider,
                  const std::vector<std::pair<std::string, std::string>>& titleAndText) {
        auto& db = coordinator->database();
        CloudWorkSource source(id, provider, id, *Url::parse("https://example.com"), "conn",
                               {WorkCollection("c", "Folder")});
        // The source is saved with the same epoch that the page below is committed under.
        source.syncEpoch = "e";
        db.workItems().saveWorkSource(source);
        std::vector<CloudWorkItem> items;
        for (const auto& [title, text] : titleAndText) {
            ParsedChunk chunk;
            chunk.text = text;
            chunk.locator = Locator("正文");
            // Item ids join source and title, as in "G-report mail", so titles must differ within
            // one source.
            items.emplace_back(id + "-" + title, "c", title, WorkContentKind::email, "v1", std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, WorkContentAvailability::content,
                               std::vector<ParsedChunk>{chunk});
        }
        db.workItems().commitWorkPage(CloudWorkPage(id, "e", std::nullopt, std::nullopt, false, std::move(items), {}));
        // The source is read back and not reused from above, so that saving it keeps whatever the
        // commit stored. Without a recent last sync its items would fall outside the searchable
        // window.
        for (auto stored : db.workItems().workSources())
            if (stored.id == id) {
                stored.lastSync = now;
                db.workItems().saveWorkSource(stored);
            }
        // Embeds what is still pending for the space, up to 1000 chunks, whichever source it
        // belongs to.
        for (const auto& p : db.workMedia().pendingWorkEmbeddings(kSpace, 1000))
            db.workMedia().saveWorkEmbedding(p.chunkID, p.itemID, p.version, kSpace, testing::WordHashRuntime::textVector(p.text));
    }

    // When `error` is set, the results are empty and `cacheable` is false.
    struct Outcome {
        std::vector<SearchResult> results;
        bool cacheable = false;
        std::optional<std::string> error;  // the error's description
    };

    // The coordinator's search as the C++ API takes it.
    Outcome run(std::string query, std::optional<Modality> modality = std::nullopt,
                std::optional<double> threshold = std::nullopt, std::optional<std::string> filter = std::nullopt,
                std::optional<std::vector<std::string>> filters = std::nullopt) {
        auto reply = start(executor, coordinator->search().search(std::move(query), modality, threshold,
                                                                  std::move(filter), std::move(filters)));
        // Drives the executor by hand until the reply is there or patience runs out; take() then
        // yields the answer or rethrows the search's exception.
        EXPECT_TRUE(executor.runUntil([&] { return reply.isReady(); }, kPatience));
        Outcome out;
        try {
            auto answer = reply.take();
            out.results = std::move(answer.results);
            out.cacheable = answer.cacheable;
        } catch (const MurnvaleError& e) {
            out.error = e.description();
        } catch (const OperationCancelled&) {
            out.error = cancellationDescription();
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        return out;
    }

    static AgentRequest searchRequest(const std::string& query) {
        AgentRequest r("search");
        r.query = query;
        return r;
    }

    // Keeps the order and any duplicates, so callers can check ranking and count repeats.
    static std::vector<std::string> names(const std::vector<SearchResult>& results) {
        std::vector<std::string> out;
        for (const auto& r : results) out.push_back(r.name);
        return out;
    }

    // Empty until ready() sets it; publish() builds its paths from it.
    std::string docs;
};

}  // namespace murnvale::indexcore::test
