// Making audio and video readable: the playability tests, the probe and the
// transcode with their fixed arguments and limits, the verification of the
// copy, and the media tool runner every one of these tool runs goes through.
#include "murnvale/fileparsers/PreparedMediaFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "MediaProbe.h"
#include "WorkspaceFiles.h"
#include "murnvale/fileparsers/AudioReader.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using workspace::lowerExtension;
using workspace::removeTree;

// Hands out a media file that can be read: the original where the reader already accepts it,
// otherwise a transcoded copy in a workspace that the returned object deletes with itself. The
// static open drives the whole path, from the playability test through probe and transcode to the
// check of the copy. Both tool runs go through run, which starts a sandboxed child, collects its
// output in a capture file and watches time, size and cancellation. The probe has to come before
// the transcode, because its duration is what the copy is measured against.
constexpr const char* kComponentMissing = "此媒体需要内置解码组件；组件缺失或损坏，请重新安装 Orlivo";
constexpr const char* kProtocols = "file,pipe";  // not-localized
constexpr const char* kContainers = "mov,matroska,webm,avi,asf,mpegts,mxf,ogg,flac,aac,aiff,wav,mp3";  // not-localized
constexpr auto kPoll = 25ms;
constexpr auto kGrace = 250ms;
constexpr auto kGracePoll = 20ms;

// These extensions skip the playability tests in open, so they need the tools even where a reader
// would accept the file.
bool alwaysTranscoded(const std::string& ext) {
    return ext == "wmv" || ext == "mts" || ext == "mxf" || ext == "ogg";
}

// The capture file of one run: closed and deleted on every path.
struct Capture {
    fs::path path;
    int fd = -1;
    ~Capture() {
        // A descriptor of -1 means that the open failed and there is nothing to close.
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
};

// Reads the capture back through our own descriptor, so a tool that swapped
// the file in its workspace for a link or a pipe cannot make us read it.
std::string readCapture(int fd, std::size_t maximum) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw fs::filesystem_error("fstat", std::error_code(errno, std::generic_category()));
    // Checked before the buffer is allocated, so the tool's output cannot dictate how much memory
    // is taken.
    if (static_cast<std::uint64_t>(st.st_size) > maximum) throw MurnvaleError("文件内容超过当前处理上限");
    // The spare byte exposes growth after fstat: if the size was exactly maximum and one more byte
    // has arrived, got becomes maximum + 1 and the check after the loop throws.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread brings its own offset, so reading starts at byte 0 wherever the tool's writing
        // left the file position.
        ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fs::filesystem_error("pread", std::error_code(errno, std::generic_category()));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > maximum) throw MurnvaleError("文件内容超过当前处理上限");
    bytes.resize(got);
    return bytes;
}

// A plain decimal number: optional sign, digits with an optional fraction, optional exponent.
bool isDecimal(const std::string& s) {
    std::size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits may stand on either side of the point: "5." and ".5" pass, while "." and "-" fail.
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == n;
}

// The audio reader's own test: whatever it cuts into windows needs no copy.
bool audioReaderAccepts(const fs::path& file) {
    try {
        // The segments are thrown away; what counts is whether cutting them throws.
        AudioReader::segments(file);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// For a kept original workspace_ is empty, so the user's own file is never touched.
PreparedMediaFile::~PreparedMediaFile() {
    if (workspace_) removeTree(*workspace_);
}

std::optional<fs::path> PreparedMediaFile::executable(const std::string& name, const OutsideToolSettings& settings) {
    if (name == "ffmpeg") return OutsideTools::locate(settings.ffmpeg, "MV_FFMPEG_EXECUTABLE", settings);
    if (name == "ffprobe") return OutsideTools::locate(settings.ffprobe, "MV_FFPROBE_EXECUTABLE", settings);
    return std::nullopt;
}

// Returns what the tool wrote to standard output if it exits with 0, and throws in every other
// case. The capture file is gone by the time the caller gets the result.
std::string PreparedMediaFile::run(const fs::path& tool, const std::vector<std::string>& arguments,
                                   const fs::path& folder, double timeout, std::size_t maximum,
                                   const MediaToolRun& how) {
    throwIfCancelled(how.cancelled);
    Capture capture;
    capture.path = folder / (uuid::random() + ".log");
    // O_EXCL and O_NOFOLLOW refuse a file or link that already has this name, since tools can
    // write in the folder too.
    capture.fd = ::open(capture.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (capture.fd < 0) {
        std::error_code ec(errno, std::generic_category());
        // After a failed open the name may belong to somebody else's file; an empty path keeps the
        // destructor's unlink away from it.
        capture.path.clear();
        throw fs::filesystem_error("open", folder, ec);
    }

    sandbox::ChildSetup setup;
    setup.program = tool;
    setup.arguments = arguments;
    setup.workspace = folder;
    setup.inputs = how.inputs;
    setup.standardOutput = capture.fd;
    std::optional<sandbox::SandboxedProcess> child;
    try {
        child.emplace(sandbox::SandboxedProcess::start(setup, how.sandbox));
    } catch (const MurnvaleError& e) {
        // Only a missing sandbox is reported as a missing component; other start errors keep their
        // own message.
        if (e.kind() != ErrorKind::sandboxUnavailable) throw;
        throw MurnvaleError(kComponentMissing);
    }

    // Never overflow the clock with a huge limit.
    double bounded = std::isfinite(timeout) ? std::clamp(timeout, 0.0, 1e9) : (timeout > 0 ? 1e9 : 0.0);
    // Infinity and anything above 1e9 seconds count as 1e9, NaN and negative values as 0. The
    // steady clock keeps changes of the system time from moving the deadline.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
    try {
        while (child->running()) {
            throwIfCancelled(how.cancelled);
            if (std::chrono::steady_clock::now() >= deadline) throw MurnvaleError("媒体解码超时");
            // Measuring the capture at each poll stops a flooding tool while it runs. readCapture
            // measures again, because more can be written between the last poll and the exit.
            struct stat st;
            if (::fstat(capture.fd, &st) != 0)
                throw fs::filesystem_error("fstat", capture.path, std::error_code(errno, std::generic_category()));
            if (static_cast<std::uint64_t>(st.st_size) > maximum) throw MurnvaleError("媒体解码输出超限");
            std::this_thread::sleep_for(kPoll);
            // Asked again after the sleep: if the child ended meanwhile, the loop would finish
            // without noticing a cancellation.
            throwIfCancelled(how.cancelled);
        }
        if (child->exitStatus() != 0) throw MurnvaleError("媒体编码不支持或文件损坏，无法完整解码");
        return readCapture(capture.fd, maximum);
    } catch (...) {
        // Timeout, oversized output, cancellation and a nonzero exit all pass through here, so the
        // child is stopped before the error leaves and the capture file is closed.
        child->stop(kGrace, kGracePoll);
        throw;
    }
}

// The whitelists keep the input from making the tool open other protocols or container formats.
// The JSON holds the duration that probedDuration looks for.
std::vector<std::string> PreparedMediaFile::probeArguments(const fs::path& input) {
    return {"-v", "error", "-protocol_whitelist", kProtocols, "-format_whitelist", kContainers,
            "-show_entries", "format=duration", "-of", "json", input.string()};
}

std::vector<std::string> PreparedMediaFile::transcodeArguments(const fs::path& input, const fs::path& output,
                                                               bool video) {
    // -xerror turns a decoding error into a failed exit, which run reports, instead of a copy with
    // gaps.
    std::vector<std::string> args{"-nostdin", "-v", "error", "-xerror", "-protocol_whitelist", kProtocols,
                                  "-format_whitelist", kContainers, "-threads", "2", "-i", input.string()};
    if (video) {
        // The question mark makes sound optional, so a silent video still converts. The width
        // shrinks to 1280 but never grows, and -2 keeps the proportions with an even height, as
        // yuv420p needs: 1920x1080 becomes 1280x720.
        args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-vf", "scale=w='min(1280,iw)':h=-2",
                                 "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                 "-b:v", "2000000", "-c:a", "aac", "-ac", "1", "-ar", "16000"});
    } else {
        // Without the question mark a file that has no audio stream fails, and -vn leaves out
        // cover pictures.
        args.insert(args.end(), {"-map", "0:a:0", "-vn", "-c:a", "pcm_s16le", "-ac", "1", "-ar", "16000"});
    }
    // Options apply to the file named after them, so these limit the output: at most 7201 seconds
    // and about 2 GiB. ffmpeg does not treat reaching a limit as an error; open compares the
    // durations afterwards.
    args.insert(args.end(), {"-threads", "2", "-map_metadata", "-1", "-t", "7201", "-fs", "2147483648", "-y",
                             output.string()});
    return args;
}

// Malformed JSON throws from parse; well-formed output without a usable duration gives nullopt.
std::optional<double> PreparedMediaFile::probedDuration(const std::string& json) {
    auto document = nlohmann::json::parse(json);
    if (!document.is_object()) return std::nullopt;
    auto format = document.find("format");
    if (format == document.end() || !format->is_object()) return std::nullopt;
    auto duration = format->find("duration");
    if (duration == format->end() || !duration->is_string()) return std::nullopt;
    const auto& text = duration->get_ref<const std::string&>();
    // from_chars alone would also take words such as "inf" and "nan".
    if (!isDecimal(text)) return std::nullopt;
    double value = 0;
    const char* begin = text.data();
    // from_chars does not accept a leading plus sign, though isDecimal does.
    if (*begin == '+') ++begin;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || value <= 0 || value > kMaximumDuration) return std::nullopt;
    return value;
}

bool PreparedMediaFile::durationAgrees(double probed, double output) {
    // A thousandth of the duration, but at least one second: 600 s allows less than 1 s of
    // difference, 3600 s less than 3.6 s.
    double tolerance = probed * 0.001 >= 1 ? probed * 0.001 : 1;
    return std::fabs(output - probed) < tolerance;
}

std::shared_ptr<const PreparedMediaFile> PreparedMediaFile::open(const fs::path& file,
                                                                 const MediaPreparationOptions& options) {
    auto keep = [&] { return std::shared_ptr<const PreparedMediaFile>(new PreparedMediaFile(file, std::nullopt)); };
    std::string ext = lowerExtension(file);
    Modality kind = modality::classify(ext);
    // Anything that is neither video nor audio goes back unchanged, without a look at the tools.
    if (kind != Modality::video && kind != Modality::audio) return keep();

    if (!alwaysTranscoded(ext)) {
        if (kind == Modality::video) {
            if (media::videoPlays(file)) return keep();
        } else {
            // A caller's own test replaces the built-in one entirely.
            if (options.audioReadable ? options.audioReadable(file) : audioReaderAccepts(file)) return keep();
        }
    }

    // Looked up only now, so media that already plays works on a machine without the tools.
    auto ffmpeg = executable("ffmpeg", options.tools);
    auto ffprobe = executable("ffprobe", options.tools);
    if (!ffmpeg || !ffprobe) throw MurnvaleError(kComponentMissing);

    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        throw fs::filesystem_error("stat", file, std::error_code(errno, std::generic_category()));
    if (st.st_size <= 0 || st.st_size > kMaximumInputBytes) throw MurnvaleError("媒体为空或超过 8 GB 转码上限");

    fs::path parent = options.temporaryFolder.empty() ? NativeLocalFileSnapshot::userTemporaryFolder()
                                                      : options.temporaryFolder;
    fs::path workspace = parent / ("Orlivo-media-" + uuid::random());
    // mkdir fails if the name exists, so the workspace is always a new directory, open to this
    // user alone.
    if (::mkdir(workspace.c_str(), 0700) != 0)
        throw fs::filesystem_error("mkdir", workspace, std::error_code(errno, std::generic_category()));
    ::chmod(workspace.c_str(), 0700);
    Workspaces::Hold hold(workspace);
    // Clears the workspace away if anything below throws, until the finished copy has been
    // accepted.
    struct Guard {
        fs::path path;
        bool armed = true;
        ~Guard() {
            if (armed) removeTree(path);
        }
    } guard{workspace};

    // An absolute path holds whatever directory the tool runs in, and its leading slash keeps a
    // name such as -y.mp4 from being read as an option.
    fs::path input = fs::absolute(file).lexically_normal();
    MediaToolRun how{{input}, options.sandbox, options.cancelled};
    auto probe = run(*ffprobe, probeArguments(input), workspace, kProbeTimeout, kMaximumToolOutput, how);
    auto probed = probedDuration(probe);
    if (!probed) throw MurnvaleError("媒体时长不可确定或超过两小时上限");

    bool video = kind == Modality::video;
    fs::path output = workspace / (video ? "decoded.mp4" : "decoded.wav");
    run(*ffmpeg, transcodeArguments(input, output, video), workspace, kTranscodeTimeout, kMaximumToolOutput, how);

    struct stat out;
    // A tool that exits 0 without its output failed to transcode; the path of our workspace stays ours.
    if (::lstat(output.c_str(), &out) != 0) throw MurnvaleError("媒体转码超限或未完整保留时长，未标记完成");
    // lstat does not follow links, so a link in place of the output is refused and its target is
    // never opened for the duration.
    auto seconds = S_ISREG(out.st_mode) ? media::duration(output) : std::nullopt;
    if (!S_ISREG(out.st_mode) || out.st_size < 1 || out.st_size > kMaximumOutputBytes || !seconds ||
        !std::isfinite(*seconds) || *seconds <= 0 || *seconds > kMaximumDuration || !durationAgrees(*probed, *seconds))
        throw MurnvaleError("媒体转码超限或未完整保留时长，未标记完成");

    // The returned object now carries the workspace; a guard still armed would delete the copy as
    // this function returns.
    guard.armed = false;
    return std::shared_ptr<const PreparedMediaFile>(new PreparedMediaFile(output, workspace, std::move(hold)));
}

}  // namespace murnvale
