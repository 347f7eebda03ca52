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

#include "ChunkFeed.h"
#include "LocalIndexing.h"

#include "TestingSeam.h"
#include "UtilityWork.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/fileparsers/ExpandedDocumentParser.h"
#include "murnvale/fileparsers/ImageDecoding.h"
#include "murnvale/fileparsers/PreparedMediaFile.h"
#include "murnvale/platformmac/FilePolicy.h"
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

// A blank chunk gets no vector, and the chunks after it keep their index.
bool embeddedText(const ParsedChunk& chunk) { return !text::trimmed(chunk.text).empty(); }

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

// The whole picture of an image file, decoded and handed to the runtime while the file before is embedded.
Deferred<std::vector<float>> decodeAndEncodeAhead(std::shared_ptr<EmbeddingRuntime> runtime, std::stop_token stop,
                                                  std::shared_ptr<const PreparedMediaFile> prepared, EncodingHold hold) {
    Deferred<std::vector<float>> out;
    auto decoding = onUtilityPool(stop, [prepared](const CancellationCheck&) { return DocumentParser::embeddingImage(prepared->url().string()); });
    decoding.onComplete([decoding, out, runtime = std::move(runtime), hold = std::move(hold)]() mutable {
        try {
            auto image = decoding.take();
            if (!image) throw MurnvaleError("图片无法解码");
            auto encoding = runtime->encodeImageAhead(std::move(*image), std::move(hold));
            encoding.onComplete([encoding, out] { completeWith(out, [&] { return encoding.take(); }); });
        } catch (...) {
            out.fail(std::current_exception());
        }
    });
    return out;
}

// What was handed in ahead, or, when that was held back, a call in its turn.
Task<std::vector<float>> earlyOrAgain(Deferred<std::vector<float>> early, ChunkEncoder again) {
    try {
        co_return co_await early;
    } catch (const EncodingHeldBack&) {
    }
    auto task = again();
    co_return co_await std::move(task);
}

std::string textKey(std::size_t i) { return fmt::format("text-{}", i); }
std::string imageKey(std::size_t i) { return fmt::format("embedded-image-{}", i); }

// Titled by the file as the user named it, never by a snapshot or converted copy.
std::optional<std::string> textTitle(const ParsedChunk& chunk, const std::string& path) {
    return chunk.locator.title ? chunk.locator.title : std::optional(lastPathComponent(path));
}

}  // namespace

Task<void> LocalIndexing::embedFile(const LocalFileWork& file, const std::vector<ParsedChunk>& chunks,
                                       const std::string& preparedPath, std::shared_ptr<EarlyChunks> early) {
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
            const std::string& path = file.path;
            ChunkFeed feed(
                context_, file, chunks.size(), kTextsAhead,
                [this, &file, &chunks](std::size_t i) {
                    return embeddedText(chunks[i]) && file.space && !context_.indexedFiles().hasSemanticChunk(file.id, textKey(i), *file.space);
                },
                [this, &chunks, &path](std::size_t i, EncodingHold hold) {
                    return hold ? context_.runtime->encodeTextAhead(chunks[i].text, textTitle(chunks[i], path), std::move(hold))
                                : context_.runtime->encodeText(chunks[i].text, textTitle(chunks[i], path));
                },
                early ? std::shared_ptr<EarlyFeed>(early, &early->text) : nullptr,
                [this, &file](std::size_t room) { feedNextFile(file, room); });
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                if (!embeddedText(chunks[i])) continue;
                const std::string key = textKey(i);  // the checkpoint holds it by reference
                ChunkEncoder encode = [&feed, i] { return feed.encode(i); };
                auto task = checkpoint(file, key, chunks[i], std::move(encode));
                co_await std::move(task);
            }
        }
        std::vector<std::pair<std::string, DecodedImage>> images;
        if (early && early->images) {
            images = std::move(*early->images);  // read while the file before was embedded
        } else {
            auto reading = onUtilityPool(file.stop, [preparedPath](const CancellationCheck& cancelled) {
                return ExpandedDocumentParser::embeddedImages(preparedPath, cancelled);
            });
            images = co_await reading;
            context_.checkIndexAccess(file.epoch, file.stop);
        }
        ChunkFeed feed(
            context_, file, images.size(), kMediaAhead,
            [this, &file](std::size_t i) { return file.space && !context_.indexedFiles().hasSemanticChunk(file.id, imageKey(i), *file.space); },
            [this, &images](std::size_t i, EncodingHold hold) {
                // A copy, since one held back is handed in again.
                return hold ? context_.runtime->encodeImageAhead(images[i].second, std::move(hold))
                            : context_.runtime->encodeImage(images[i].second);
            },
            early ? std::shared_ptr<EarlyFeed>(early, &early->embedded) : nullptr,
            [this, &file](std::size_t room) { feedNextFile(file, room); });
        for (std::size_t i = 0; i < images.size(); ++i) {
            const std::string key = imageKey(i);
            const ParsedChunk chunk = mediaChunk(images[i].first);
            ChunkEncoder encode = [&feed, i] { return feed.encode(i); };
            auto task = checkpoint(file, key, chunk, std::move(encode));
            co_await std::move(task);
        }
    }

    switch (modality::classify(DocumentParser::extensionOf(file.path))) {
        case Modality::image: {
            const std::string key = "image";
            const ParsedChunk chunk = mediaChunk("图片画面");
            ChunkEncoder now = [this, &file, preparedPath] { return decodeAndEncode(context_, file.epoch, file.stop, preparedPath); };
            ChunkEncoder encode = [this, &file, now, &early] {
                feedNextFile(file, kTextsAhead);  // the next file queues behind the picture
                if (!early || !early->picture) return now();
                auto picture = std::move(*early->picture);
                early->picture.reset();
                return earlyOrAgain(std::move(picture), now);
            };
            auto task = checkpoint(file, key, chunk, std::move(encode));
            co_await std::move(task);
            break;
        }
        case Modality::audio: {
            auto task = embedAudio(file, preparedPath, early);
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

void LocalIndexing::feedNextFile(const LocalFileWork& file, std::size_t room) {
    Lookahead* ahead = lookaheadFor(file.scanID);
    if (!ahead || !ahead->parse || !file.space) return;
    ahead->parse->room = room;
    ahead->parse->space = file.space;
    feedParsedAhead(*ahead);
}

void LocalIndexing::feedParsedAhead(Lookahead& ahead) {
    ParseAhead& next = *ahead.parse;
    if (next.room == 0 || !next.space || context_.indexingHeld()) return;
    if (!next.value) {
        if (!next.parsed.isReady()) return;  // parseNextAhead calls again once it is
        try {
            next.value = next.parsed.take();
        } catch (...) {
            return;  // its own turn meets the error again
        }
    }
    // A page document is embedded by its pages, not its text.
    if (DocumentPages::supports(next.path)) return;
    if (!next.early) next.early = std::make_shared<EarlyChunks>();
    EarlyChunks& early = *next.early;
    const std::vector<ParsedChunk>& chunks = next.value->chunks;
    const std::string id = FilePolicy::identity(next.path);
    auto stored = [&](const std::string& key) { return context_.indexedFiles().hasSemanticChunk(id, key, *next.space); };
    // In the file's own order: its text, its embedded images, then its picture or its sound windows.
    const EncodingHold textHold = context_.holdWhileIndexingHeld(ahead.stop, early.text.abandoned);
    for (; early.text.next < chunks.size() && next.room > 0; ++early.text.next) {
        const ParsedChunk& chunk = chunks[early.text.next];
        if (!embeddedText(chunk) || stored(textKey(early.text.next))) continue;
        early.text.encodings.emplace(early.text.next, watchedEncoding(context_.runtime->encodeTextAhead(chunk.text, textTitle(chunk, next.path), textHold),
                                                                      early.text.abandoned));
        --next.room;
    }
    if (next.room == 0 || early.text.next < chunks.size() || early.reading) return;
    const std::string prepared = next.value->prepared->url().string();
    if (!early.images) {
        readAhead(ahead, [prepared](const CancellationCheck& cancelled) { return ExpandedDocumentParser::embeddedImages(prepared, cancelled); },
                  &EarlyChunks::images);
        return;
    }
    const auto& images = *early.images;
    const EncodingHold imageHold = context_.holdWhileIndexingHeld(ahead.stop, early.embedded.abandoned);
    for (; early.embedded.next < images.size() && next.room > 0; ++early.embedded.next) {
        if (stored(imageKey(early.embedded.next))) continue;
        early.embedded.encodings.emplace(early.embedded.next, watchedEncoding(context_.runtime->encodeImageAhead(images[early.embedded.next].second, imageHold),
                                                                              early.embedded.abandoned));
        --next.room;
    }
    if (next.room == 0 || early.embedded.next < images.size()) return;
    switch (modality::classify(DocumentParser::extensionOf(next.path))) {
        case Modality::image:
            if (!early.picture && !stored("image")) {
                early.picture = decodeAndEncodeAhead(context_.runtime, ahead.stop, next.value->prepared,
                                                     context_.holdWhileIndexingHeld(ahead.stop, early.pictureAbandoned));
                --next.room;
            }
            break;
        case Modality::audio: {
            if (!early.windows) {
                readAhead(ahead, [prepared](const CancellationCheck&) { return AudioReader::segments(prepared); }, &EarlyChunks::windows);
                break;
            }
            const auto& windows = *early.windows;
            const EncodingHold windowHold = context_.holdWhileIndexingHeld(ahead.stop, early.windowFeed.abandoned);
            for (; early.windowFeed.next < windows.size() && next.room > 0 && early.windowFeed.encodings.size() < kMediaAhead;
                 ++early.windowFeed.next) {
                if (stored(audioKey(early.windowFeed.next))) continue;
                Deferred<void> before = std::exchange(early.windowHanded, Deferred<void>());
                early.windowFeed.encodings.emplace(
                    early.windowFeed.next, watchedEncoding(encodeWindow(context_.runtime, prepared, windows[early.windowFeed.next], ahead.stop,
                                                                        windowHold, before, early.windowHanded),
                                                           early.windowFeed.abandoned));
                --next.room;
            }
            break;
        }
        case Modality::video:
        case Modality::document:
        case Modality::other:
            break;
    }
}

template <class T>
void LocalIndexing::readAhead(Lookahead& ahead, std::type_identity_t<std::function<T(const CancellationCheck&)>> read,
                              std::optional<T> EarlyChunks::*into) {
    ParseAhead& next = *ahead.parse;
    next.early->reading = true;
    auto reading = onUtilityPool(ahead.stop, std::move(read));
    reading.onComplete([this, reading, into, lifetime = context_.executor.lifetime(), scanID = ahead.scanID,
                        early = std::weak_ptr<EarlyChunks>(next.early)]() mutable {
        lifetime->post([this, reading, into, scanID, early]() mutable {
            Lookahead* now = lookaheadFor(scanID);
            auto owner = early.lock();
            // Dropped, or its own turn has come: that reads again.
            if (!owner || !now || !now->parse || now->parse->early != owner) return;
            try {
                (*owner).*into = reading.take();
            } catch (...) {
                return;  // still "reading": nothing more goes ahead, and its own turn meets the error again
            }
            owner->reading = false;
            feedParsedAhead(*now);
        });
    });
}

}  // namespace murnvale::indexcore
