// The Zoom reader: the cloud recordings of one month, one meeting item per
// recorded meeting and one file item per recording file. Transcripts are
// fetched and indexed as text even with downloads off; other files are
// fetched and attached only with downloads on. A meeting's version is the
// hash of its whole object, so any change re-reads its files, and an
// unchanged month costs only the listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "ReaderSupport.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace fs = std::filesystem;

namespace murnvale {

namespace {

using namespace readers;

constexpr const char* kTranscript = "audio_transcript";

struct Month {
    std::string from;
    std::string to;
};

// "yyyy-MM" to its first and last day, Gregorian, in UTC.
Month monthWindow(const std::string& id) {
    auto digits = [&](std::size_t from, std::size_t n) {
        for (std::size_t i = from; i < from + n; ++i)
            if (id[i] < '0' || id[i] > '9') return false;
        return true;
    };
    if (id.size() != 7 || !digits(0, 4) || id[4] != '-' || !digits(5, 2)) fail(Kind::invalidResponse);
    const int year = std::stoi(id.substr(0, 4));
    const int month = std::stoi(id.substr(5, 2));
    if (month < 1 || month > 12) fail(Kind::invalidResponse);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = month == 2 && leap ? 29 : kDays[month - 1];
    return {id + "-01", fmt::format("{}-{:02}", id, last)};
}

// The transcript's text when it is at most 2 MiB of UTF-8; the size is
// known before a byte is read.
std::optional<std::string> transcriptText(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "transcript");
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "transcript");
    if (st.st_size > static_cast<off_t>(kNativeTextLimit)) return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "transcript");
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    if (!text::isValidUtf8(text)) return std::nullopt;
    return text;
}

std::optional<Url> urlAt(const json::Value& object, const char* key) {
    auto text = textAt(object, key);
    return text ? Url::parse(*text) : std::nullopt;
}

void readMonth(const NativeContentClient& c, const WorkCollection& collection, NativeSnapshotBuilder& builder,
               bool download, std::stop_token stop) {
    const Month window = monthWindow(collection.id);
    const auto meetings = c.list("v2/users/me/recordings",
                                 {{"from", window.from}, {"to", window.to}, {"page_size", "100"}}, "meetings",
                                 std::nullopt, stop);
    for (const auto& meeting : meetings) {
        const std::string uuid = nativeString(meeting, "uuid");
        const std::string topic = nativeString(meeting, "topic");
        const auto* files = member(meeting, "recording_files");
        if (!files || !files->is_array()) fail(Kind::invalidResponse);
        bool transcript = false;
        for (const auto& f : *files) {
            if (!f.is_object()) fail(Kind::invalidResponse);
            transcript = transcript || textAt(f, "recording_type") == std::optional<std::string>(kTranscript);
        }
        // Sorted keys: the same meeting in another key order keeps its version.
        const std::string version = nativeHash(json::dump(meeting));
        const std::optional<Url> share = urlAt(meeting, "share_url");
        // The marker lines are stored as they are.
        const std::string text = topic + "\n" + textAt(meeting, "start_time").value_or("") + "\n" +
                                 (transcript ? "有云端转录" : "平台尚未提供转录");  // not-localized
        builder.add(c.item(uuid, collection.id, topic, WorkContentKind::meeting, version, text, share));

        for (const auto& f : *files) {
            const std::string fileID = nativeString(f, "id");
            const std::string type = textAt(f, "recording_type").value_or("recording");
            std::string extension = textAt(f, "file_extension").value_or(textAt(f, "file_type").value_or("bin"));
            extension = nativefields::lowerASCII(extension);
            // A play_url that is given but unusable leaves the item without a link.
            const std::optional<Url> play = textAt(f, "play_url") ? urlAt(f, "play_url") : share;
            CloudWorkItem file = c.item(uuid + "/" + fileID, collection.id, topic + " · " + type,
                                        WorkContentKind::file, version, "", play, std::nullopt, uuid);
            if (builder.reuse(file, download)) {
                builder.add(std::move(file));
                continue;
            }
            const bool isTranscript = type == kTranscript;
            const auto address = urlAt(f, "download_url");
            const auto* size = member(f, "file_size");
            const bool fits = !(size && size->is_number_integer() &&
                                size->get<std::int64_t>() > NativeSnapshotBuilder::kMaxAssetBytes);
            const bool fetch = textAt(f, "status") == std::optional<std::string>("completed") && address && fits;
            if (fetch && (download || isTranscript)) {
                const fs::path local = builder.folder() / uuid::random();
                c.download(*address, local, true, stop);
                if (isTranscript)
                    if (auto words = transcriptText(local)) {
                        file.chunks = nativeChunks(*words);
                        file.availability = WorkContentAvailability::content;
                    }
                if (download) c.attach(local, file, fileID + "." + extension, builder);
            }
            builder.add(std::move(file));
        }
    }
}

}  // namespace

NativeReader zoomReader() {
    NativeReader reader;
    reader.read = readMonth;
    return reader;
}

}  // namespace murnvale
