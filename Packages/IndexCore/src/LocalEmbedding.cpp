// The embedding stage of one local file: which semantic chunks it gets in
// the current space (page images of a page document; otherwise its text
// chunks and embedded images; one whole-image chunk for an image file; audio
// windows and video shots through their own stage), each through the
// checkpoint, and the completion that marks the pass done. Keys depend only
// on positions in the parser's output, so a later pass over the same version
// finds the chunks stored so far under the same keys.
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

Task<std::vector<float>> encodeText(std::shared_ptr<EmbeddingRuntime> runtime, std::string text,
                                    std::optional<std::string> title) {
    auto encoding = runtime->encodeText(std::move(text), std::move(title));
    co_return co_await encoding;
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
        const std::string name = lastPathComponent(file.path);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const ParsedChunk& chunk = chunks[i];
            if (text::trimmed(chunk.text).empty()) continue;  // the index i is not shifted by skipped chunks
            const std::string key = fmt::format("text-{}", i);
            // Titled by the file as the user named it, never by a snapshot or converted copy.
            std::optional<std::string> title = chunk.locator.title ? chunk.locator.title : std::optional(name);
            ChunkEncoder encode = [runtime = context_.runtime, text = chunk.text, title] {
                return encodeText(runtime, text, title);
            };
            auto task = checkpoint(file, key, chunk, std::move(encode));
            co_await std::move(task);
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
