// The embedding stage of one local file: which semantic chunks it gets in
// the current space (page images of a page document; otherwise its text
// chunks and embedded images; one whole-image chunk for an image file; audio
// windows and video shots through their own stage), each through the
// checkpoint, and the completion that marks the pass done. Keys depend only
// on positions in the parser's output, so a later pass over the same version
// finds the chunks stored so far under the same keys.
#include <atomic>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "LocalIndexing.h"

#include "TestingSeam.h"
#include "UtilityWork.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/ExpandedDocumentParser.h"
#include "murnvale/fileparsers/ImageDecoding.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore {

namespace {

// The longer side of a rendered page handed to the image tower.
constexpr int kPageMaxPixel = 1800;

std::string lastPathComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

ParsedChunk mediaChunk(std::string label, std::optional<std::int64_t> page = std::nullopt) {
    ParsedChunk chunk;
    chunk.locator = Locator(std::move(label), page);
    return chunk;
}

// Decodes on the pool, then checks that the work is still wanted before the model sees the picture.
Task<std::vector<float>> decodeAndEncode(IndexContext& context, std::int64_t epoch, std::stop_token stop,
                                         std::string prepared) {
    auto decoding = onUtilityPool(stop, [prepared](const CancellationCheck&) {
        return DocumentParser::embeddingImage(prepared);
    });
    auto image = co_await decoding;
    context.checkIndexAccess(epoch, stop);
    if (!image) throw MurnvaleError("图片无法解码");
    auto encoding = context.runtime->encodeImage(std::move(*image));
    co_return co_await encoding;
}

// The text chunks of one file, each handed to the runtime a little ahead of
// its checkpoint, so that the worker finds several queued and runs them in one
// forward: at most two of its forwards ahead (one running, one queued behind
// it). Each goes in with a hold, so that none starts while indexing must wait;
// one held back is handed in again when its own checkpoint asks for it. What
// is stored, when and in what order stays the checkpoint's, chunk by chunk.
class TextFeed {
public:
    static constexpr std::size_t kAhead = 32;

    TextFeed(IndexContext& context, const LocalFileWork& file, const std::vector<ParsedChunk>& chunks)
        : context_(context), file_(file), chunks_(chunks), name_(lastPathComponent(file.path)),
          hold_(context.holdWhileIndexingHeld(file.stop, abandoned_)) {}
    // Whatever is still queued ahead for a file whose stage ended (done, failed, cancelled) is held back.
    ~TextFeed() { abandoned_->store(true); }
    TextFeed(const TextFeed&) = delete;
    TextFeed& operator=(const TextFeed&) = delete;

    // A blank chunk gets no vector, and the chunks after it keep their index.
    static bool embedded(const ParsedChunk& chunk) { return !text::trimmed(chunk.text).empty(); }
    static std::string key(std::size_t i) { return fmt::format("text-{}", i); }

    // Chunk i's vector: its own call, or the one handed in ahead unless that was held back.
    Task<std::vector<float>> encode(std::size_t i) {
        std::optional<Deferred<std::vector<float>>> early;
        if (auto it = ahead_.find(i); it != ahead_.end()) {
            early = std::move(it->second);
            ahead_.erase(it);
        }
        Deferred<std::vector<float>> encoding =
            early ? std::move(*early) : watched(context_.runtime->encodeText(chunks_[i].text, title(i)));
        handAhead(i);
        try {
            co_return co_await encoding;
        } catch (const EncodingHeldBack&) {
        }
        auto again = watched(context_.runtime->encodeText(chunks_[i].text, title(i)));
        co_return co_await again;
    }

private:
    // Titled by the file as the user named it, never by a snapshot or converted copy.
    std::optional<std::string> title(std::size_t i) const {
        return chunks_[i].locator.title ? chunks_[i].locator.title : std::optional(name_);
    }
    // Queued behind chunk `current`'s call: the chunks after it not yet handed in, not blank and not stored.
    void handAhead(std::size_t current) {
        if (context_.indexingHeld()) return;  // they would only be held back
        for (next_ = std::max(next_, current + 1); next_ < chunks_.size() && next_ <= current + kAhead; ++next_) {
            if (!embedded(chunks_[next_]) || context_.indexedFiles().hasSemanticChunk(file_.id, key(next_), *file_.space)) continue;
            ahead_.emplace(next_, watched(context_.runtime->encodeTextAhead(chunks_[next_].text, title(next_), hold_)));
        }
    }
    // A chunk that fails ends the stage, so the ones queued behind it are held
    // back from then on: set on the worker as it fails, before it takes the next.
    Deferred<std::vector<float>> watched(Deferred<std::vector<float>> inner) const {
        Deferred<std::vector<float>> out;
        inner.onComplete([inner, out, abandoned = abandoned_] {
            try {
                out.resolve(inner.take());
            } catch (const EncodingHeldBack&) {
                out.fail(std::current_exception());
            } catch (...) {
                abandoned->store(true);
                out.fail(std::current_exception());
            }
        });
        return out;
    }

    IndexContext& context_;
    const LocalFileWork& file_;
    const std::vector<ParsedChunk>& chunks_;
    const std::string name_;
    std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
    const EncodingHold hold_;
    std::map<std::size_t, Deferred<std::vector<float>>> ahead_;
    std::size_t next_ = 0;  // the first chunk not yet considered
};

}  // namespace

Task<void> LocalIndexing::embedFile(const LocalFileWork& file, const std::vector<ParsedChunk>& chunks,
                                       const std::string& preparedPath) {
    if (DocumentPages::supports(file.path)) {
        // A page document is embedded by what its pages look like; its text chunks stay for name and text search.
        auto opening = onUtilityPool(
            file.stop, [preparedPath](const CancellationCheck& cancelled) -> std::shared_ptr<const DocumentPages> {
                DocumentPagesOptions options;
                options.cancelled = cancelled;
                return DocumentPages::open(preparedPath, DocumentPages::officeExecutable(),
                                           DocumentPages::kConversionTimeout, options);
            });
        std::shared_ptr<const DocumentPages> pages = co_await opening;
        context_.checkIndexAccess(file.epoch, file.stop);
        const int count = pages->count();
        for (int p = 0; p < count; ++p) {
            const std::string key = fmt::format("page-{}-image", p);
            const ParsedChunk chunk = mediaChunk(renderPlaceholders("第 %@ 页 · 页面画面", {std::to_string(p + 1)}), p + 1);
            std::function<void(int)> probe;
            if (context_.seam) probe = context_.seam->beforePageRender;
            std::function<DecodedImage(const CancellationCheck&)> render = [pages, p,
                                                                             probe](const CancellationCheck& cancelled) {
                if (probe) probe(p);
                return pages->image(p, kPageMaxPixel, cancelled);
            };
            auto task = checkpointPage(file, key, chunk, std::move(render));
            co_await std::move(task);
        }
        pages.reset();  // its conversion workspace goes with it
    } else {
        {
            TextFeed feed(context_, file, chunks);
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                if (!TextFeed::embedded(chunks[i])) continue;
                const std::string key = TextFeed::key(i);  // the checkpoint holds it by reference
                ChunkEncoder encode = [&feed, i] { return feed.encode(i); };
                auto task = checkpoint(file, key, chunks[i], std::move(encode));
                co_await std::move(task);
            }
        }
        auto reading = onUtilityPool(file.stop, [preparedPath](const CancellationCheck& cancelled) {
            return ExpandedDocumentParser::embeddedImages(preparedPath, cancelled);
        });
        auto images = co_await reading;
        context_.checkIndexAccess(file.epoch, file.stop);
        for (std::size_t i = 0; i < images.size(); ++i) {
            const std::string key = fmt::format("embedded-image-{}", i);
            const ParsedChunk chunk = mediaChunk(images[i].first);
            auto task = checkpointImage(file, key, chunk, std::move(images[i].second));
            co_await std::move(task);
        }
    }

    switch (modality::classify(DocumentParser::extensionOf(file.path))) {
        case Modality::image: {
            const std::string key = "image";
            const ParsedChunk chunk = mediaChunk("图片画面");
            ChunkEncoder encode = [this, epoch = file.epoch, stop = file.stop, preparedPath] {
                return decodeAndEncode(context_, epoch, stop, preparedPath);
            };
            auto task = checkpoint(file, key, chunk, std::move(encode));
            co_await std::move(task);
            break;
        }
        case Modality::audio: {
            auto task = embedAudio(file, preparedPath);
            co_await std::move(task);
            break;
        }
        case Modality::video: {
            auto task = embedVideoShots(file, preparedPath);
            co_await std::move(task);
            break;
        }
        case Modality::document:
        case Modality::other:
            break;
    }

    files_.validGeneration(file.path, file.version, file.epoch, true);
    if (!file.space) throw MurnvaleError("语义模型未加载");
    context_.indexedFiles().markSemanticComplete(file.id, *file.space);
    context_.searchChanged();
}

}  // namespace murnvale::indexcore
