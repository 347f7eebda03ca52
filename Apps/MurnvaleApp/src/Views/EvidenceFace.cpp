// The evidence pane's rules; see EvidenceFace.h.
#include "Views/EvidenceFace.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/NativeLocalResult.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::app {

namespace fs = std::filesystem;

namespace {

// Only a content match carries a semantic score, alone or merged with a name match.
bool isSemantic(const SearchResult& result) { return result.semanticScore.has_value(); }

// Normalising works on the text alone: no disk is read and links are not followed.
// "/data/./a/../b" gives "/", "data", "b", so needsProtectedPreview() can compare whole folder
// names instead of characters.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(path).lexically_normal()) {
        if (!part.empty()) parts.push_back(part.string());
    }
    // "/a/b/" normalises to a trailing empty part; it names the same folder.
    return parts;
}

bool pageDocument(const std::string& path) { return !path.empty() && DocumentPages::supports(fs::path(path)); }

}  // namespace

bool isCloudHit(const SearchResult& result) { return result.isCloud(); }
bool isApplicationContent(const SearchResult& result) {
    return NativeLocalResult::applicationName(result).has_value();
}

// The order decides: a video reads as a video even when its locator has a kind. Other hits prefer
// the locator's kind, and the modality's title is the last resort.
std::string evidenceKindText(const SearchResult& result) {
    if (result.modality == Modality::video) return L10n::string("视频");
    if (result.locator.kind) return title(*result.locator.kind);
    return modality::title(result.modality);
}

// The first rule that holds wins, so a browser record is named as a web page before its
// application name is looked at. The source is tested for presence before the cloud rule is asked.
std::string openTitle(const SearchResult& result) {
    if (NativeLocalResult::isBrowserRecord(result)) return L10n::string("打开网页");
    if (auto name = NativeLocalResult::applicationName(result)) return L10n::string("打开%@", {*name});
    if (!result.source) return L10n::string("打开文件");
    if (isCloudHit(result)) return L10n::string("打开原内容");
    return L10n::string("打开文件");
}

std::string copyTitle(const SearchResult& result) {
    if (isApplicationContent(result)) return L10n::string("复制内容");
    if (isCloudHit(result) || NativeLocalResult::isBrowserRecord(result)) return L10n::string("复制链接");
    return L10n::string("复制路径");
}

// Browser records are judged by their own link rule, other cloud hits by the source's link. The
// rest always count as having an original. Reading result.source unchecked relies on a cloud hit
// having a source. evidenceFace() turns the answer into the enabled state of both open and copy.
bool missingOriginal(const SearchResult& result) {
    if (NativeLocalResult::isBrowserRecord(result)) return !NativeLocalResult::browserURL(result).has_value();
    return isCloudHit(result) && !result.source->originalURL;
}

std::string withoutUserInfo(const Url& url) {
    const std::string& text = url.absoluteString();
    if (!url.userInfo()) return text;
    const auto slashes = text.find("//");
    if (slashes == std::string::npos) return text;
    const auto begin = slashes + 2;
    // The host part stops at the first slash, question mark or hash; an '@' in the path or query
    // lies beyond it and must not be taken for the end of the user name.
    auto end = text.find_first_of("/?#", begin);
    if (end == std::string::npos) end = text.size();
    // Searching backwards finds the last '@' of the host part, so a password that itself holds an
    // '@' is removed whole. A hit before begin lies outside the host part, and the text is then
    // left as it is.
    const auto at = text.rfind('@', end - 1);
    if (at == std::string::npos || at < begin) return text;
    return text.substr(0, begin) + text.substr(at + 1);
}

// Application content gets a sentence instead of a place, and local files their path. Cloud hits
// and browser records show their link without the user part, or fall back to the path when the
// source has none.
std::string sourceLocation(const SearchResult& result) {
    if (auto name = NativeLocalResult::applicationName(result)) return L10n::string("%@ · 本机已保存的内容", {*name});
    if (!isCloudHit(result) && !NativeLocalResult::isBrowserRecord(result)) return result.path;
    if (result.source && result.source->originalURL) return withoutUserInfo(*result.source->originalURL);
    return result.path;
}

std::string locationHeading(const SearchResult& result) {
    if (isCloudHit(result) || NativeLocalResult::isBrowserRecord(result) || isApplicationContent(result))
        return L10n::string("原始出处");
    return L10n::string("文件位置");
}

// An unset videoOnDemand counts as false. A hit that passes gets the cloud video widget in the
// pane, and the loading run ends early for it without making a player.
bool deferredCloudVideo(const SearchResult& result) {
    return isCloudHit(result) && result.modality == Modality::video && result.source->videoOnDemand.value_or(false);
}

// A hit without a source is never metadata-only. Where this holds, evidenceFace() shows no page
// view and the loading run fetches nothing.
bool isMetadataOnly(const SearchResult& result) {
    return result.source && result.source->availability == WorkContentAvailability::metadataOnly;
}

// Cloud hits are left out because the loading run asks for their copy by another request. Roots
// without an enhanced source, or with one of the standard names, are passed over.
bool needsProtectedPreview(const SearchResult& result, const std::vector<RootRecord>& roots) {
    if (isCloudHit(result)) return false;
    static const std::vector<std::string> standard{"desktop", "documents", "downloads", "pictures", "movies", "music"};
    const auto file = components(result.path);
    for (const auto& root : roots) {
        if (!root.enhancedSourceID) continue;
        if (std::find(standard.begin(), standard.end(), *root.enhancedSourceID) != standard.end()) continue;
        const auto folder = components(root.path);
        // The size test must come first, since std::equal reads as many parts from the file as the
        // folder has. Comparing parts keeps "/a/b" from matching "/a/bc/x.txt" while it still
        // matches "/a/b/x.txt".
        if (folder.size() <= file.size() && std::equal(folder.begin(), folder.end(), file.begin())) return true;
    }
    return false;
}

// A missing, infinite or NaN score gives no text at all, which hides the score label. 0.8123 is
// written with three decimals, as 0.812.
std::optional<ScoreText> scoreText(const SearchResult& result) {
    if (result.semanticScore && std::isfinite(*result.semanticScore))
        return ScoreText{L10n::string("相似度 %@", {text::formatFixed(*result.semanticScore, 3, L10n::localeID())}),
                         L10n::string("余弦相似度，越高表示内容越接近查询；不是置信度或百分比。")};
    // The fused score only orders the list; as a number it tells a person nothing.
    return std::nullopt;
}

std::string reasonSymbol(const SearchResult& result) {
    return isSemantic(result) ? "sparkles" : "doc.text.magnifyingglass";
}

std::string passageHeading(const SearchResult& result) {
    return L10n::string(isSemantic(result) ? "匹配片段" : "文件内容");
}

std::string passageText(const SearchResult& result) {
    if (!result.excerpt.empty()) return result.excerpt;
    return L10n::string(isSemantic(result) ? "此结果来自内容语义匹配，请结合预览确认。"
                                           : "暂无可预览的文字，可打开原文件查看。");
}

int previewPage(const SearchResult& result) {
    if (!result.locator.page) return 1;
    const auto page = *result.locator.page;
    // Clamped before the cast, because a page outside the range of int would otherwise turn into
    // some other number.
    return page < INT32_MIN ? INT32_MIN : page > INT32_MAX ? INT32_MAX : static_cast<int>(page);
}

// Page 1 gives index 0, and page 0 is raised to 0 as well. Page 12 of 10 gives 11, which is past
// the end, so there is no index; an empty document never has one.
std::optional<int> pageIndex(int page, int count) {
    const int index = std::max(page - 1, 0);
    if (index >= count) return std::nullopt;
    return index;
}

// Builds the whole face afresh from its two arguments and keeps nothing between calls, so the pane
// can call it on every change. The image, media and page groups are decided independently of each
// other.
EvidenceFace evidenceFace(const SearchResult& result, const PreviewInputs& preview) {
    EvidenceFace face;
    face.kindText = evidenceKindText(result);
    const auto error = preview.documentError ? std::optional(L10n::display(*preview.documentError)) : std::nullopt;

    if (result.modality == Modality::image) {
        // A thumbnail that has arrived wins over the loading flag; with neither, the picture
        // counts as unavailable.
        face.image = preview.thumbnail        ? EvidenceFace::Image::thumbnail
                     : preview.loadingPreview ? EvidenceFace::Image::spinner
                                              : EvidenceFace::Image::unavailable;
    }
    // Tested before the general video case, which would match too and show a player that the
    // loading run never makes for such a hit.
    if (deferredCloudVideo(result)) {
        face.media = EvidenceFace::Media::cloudVideo;
    } else if (result.modality == Modality::video || result.modality == Modality::audio) {
        face.media = result.modality == Modality::video ? EvidenceFace::Media::video : EvidenceFace::Media::audio;
        face.start = result.locator.start.value_or(0);
        face.mediaError = error;
        // A real loading error keeps its place; the note about missing sound fills in only when
        // there is none.
        if (!error && !preview.soundOutput) face.mediaError = L10n::string("没有可用的音频输出设备，播放时不会有声音。");
        // The button appears as soon as the hit has a start, but stays disabled until there is a
        // player to move.
        face.seekButton = result.locator.start.has_value();
        face.seekEnabled = preview.player;
    }
    // A readable copy takes the place of the hit's own path, so the format test looks at the file
    // that is really opened.
    const std::string effective = preview.cloudPreviewPath ? *preview.cloudPreviewPath : result.path;
    if (!isMetadataOnly(result) && pageDocument(effective)) {
        if (preview.documentPages) {
            face.page = EvidenceFace::Page::pages;
            face.pageNumber = previewPage(result);
            // Judged by the hit's own path, not the copy's. The extension is lowered first, so
            // "Report.PDF" gets no note about converted page numbers while "report.docx" does.
            face.pageNote = text::lowercased(fs::path(result.path).extension().string()) != ".pdf";
        } else if (error) {
            face.page = EvidenceFace::Page::error;
            face.pageError = error;
        } else {
            face.page = EvidenceFace::Page::spinner;
        }
    }

    face.name = result.name;
    face.locatorLabel = L10n::display(result.locator.label);
    std::string extension = fs::path(result.name).extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    if (auto note = FileFormats::limitation(extension)) face.limitation = L10n::display(*note);
    // An empty author counts as none; otherwise the row would show its caption with nothing after
    // it.
    if (result.locator.author && !result.locator.author->empty())
        face.author = L10n::string("作者 / 发件人：%@", {*result.locator.author});
    if (result.locator.threadID && !result.locator.threadID->empty())
        face.thread = L10n::string("关联讨论：%@", {*result.locator.threadID});
    face.metadataNote = isMetadataOnly(result);

    face.reason = L10n::display(result.reason);
    face.reasonSymbol = reasonSymbol(result);
    face.score = scoreText(result);
    face.passageHeading = passageHeading(result);
    face.passage = passageText(result);
    face.locationHeading = locationHeading(result);
    face.location = sourceLocation(result);

    face.openTitle = openTitle(result);
    face.openEnabled = !missingOriginal(result);
    face.reveal = !isCloudHit(result) && !isApplicationContent(result);
    face.copyTitle = copyTitle(result);
    face.copyEnabled = face.openEnabled;
    return face;
}

namespace MediaTimes {

std::string time(double seconds) {
    // Negative, zero and non-finite values become 0. The cap of 1e15 keeps the cast within long
    // long and the text within the buffer. 125.9 is cut to 125 and reads "02:05"; 3725 reads
    // "62:05".
    const auto whole = static_cast<long long>(std::isfinite(seconds) && seconds > 0 ? std::trunc(std::min(seconds, 1e15)) : 0);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    return text;
}

double duration(double raw) { return std::isfinite(raw) && raw >= 0 ? raw : 0; }

// Expects a duration already passed through duration(), so never negative. With a duration of 0
// every position is 0.
double position(double raw, double duration) {
    if (!std::isfinite(raw)) return 0;
    return std::min(std::max(raw, 0.0), duration);
}

// A length of 0, or below one second, still gives the slider a range of 1, so it is never empty.
double sliderMaximum(double duration) { return std::max(duration, 1.0); }

}  // namespace MediaTimes

}  // namespace murnvale::app
