// What the evidence pane shows for one hit, as pure functions of the hit,
// the roots of the index status and the pane's preview state: titles, notes,
// where the original lives, the score text, whether a local file must be
// read through an agent copy, and the media row's time texts. Every text is
// already in the current language; no widgets here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/SearchResult.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale::app {

// Kinds of hit, in the order the rules test them.
bool isCloudHit(const SearchResult& result);
bool isApplicationContent(const SearchResult& result);

std::string evidenceKindText(const SearchResult& result);
std::string openTitle(const SearchResult& result);
std::string copyTitle(const SearchResult& result);
bool missingOriginal(const SearchResult& result);
// The link as text without its user name and password; every other part verbatim.
std::string withoutUserInfo(const Url& url);
std::string sourceLocation(const SearchResult& result);
std::string locationHeading(const SearchResult& result);
bool deferredCloudVideo(const SearchResult& result);
bool isMetadataOnly(const SearchResult& result);
// A local hit inside a root of a non-standard enhanced source: read only through an agent copy.
bool needsProtectedPreview(const SearchResult& result, const std::vector<RootRecord>& roots);

struct ScoreText {
    std::string text;
    std::string tooltip;
    friend bool operator==(const ScoreText&, const ScoreText&) = default;
};
std::optional<ScoreText> scoreText(const SearchResult& result);
std::string reasonSymbol(const SearchResult& result);
std::string passageHeading(const SearchResult& result);
std::string passageText(const SearchResult& result);

// The 1-based page the preview opens.
int previewPage(const SearchResult& result);
// The page view's index for a page number in a document of `count` pages; none leaves the view where it is.
std::optional<int> pageIndex(int page, int count);

// The pane's preview state as plain values.
struct PreviewInputs {
    bool thumbnail = false;
    bool loadingPreview = false;
    bool documentPages = false;
    bool player = false;
    // False when the player has no sound device to play on.
    bool soundOutput = true;
    std::optional<std::string> documentError;
    std::optional<std::string> cloudPreviewPath;
};

struct EvidenceFace {
    enum class Image { none, thumbnail, spinner, unavailable };
    enum class Media { none, cloudVideo, video, audio };
    enum class Page { none, pages, error, spinner };

    std::string kindText;
    Image image = Image::none;
    Media media = Media::none;
    // The media group's message, translated.
    std::optional<std::string> mediaError;
    double start = 0;
    bool seekButton = false;
    bool seekEnabled = false;
    Page page = Page::none;
    int pageNumber = 1;
    bool pageNote = false;
    std::optional<std::string> pageError;

    std::string name;
    std::string locatorLabel;
    std::optional<std::string> limitation;
    std::optional<std::string> author;
    std::optional<std::string> thread;
    bool metadataNote = false;

    std::string reason;
    std::string reasonSymbol;
    std::optional<ScoreText> score;
    std::string passageHeading;
    std::string passage;
    std::string locationHeading;
    std::string location;

    std::string openTitle;
    bool openEnabled = true;
    bool reveal = true;
    std::string copyTitle;
    bool copyEnabled = true;

    friend bool operator==(const EvidenceFace&, const EvidenceFace&) = default;
};

EvidenceFace evidenceFace(const SearchResult& result, const PreviewInputs& preview);

// The media row.
namespace MediaTimes {
// Whole seconds as "%02d:%02d", minutes not wrapping at 60.
std::string time(double seconds);
// A duration as the row reads it: not finite or negative gives 0.
double duration(double raw);
// A position clamped into 0…duration; not finite gives 0.
double position(double raw, double duration);
// The slider's upper end.
double sliderMaximum(double duration);
}  // namespace MediaTimes

}  // namespace murnvale::app
