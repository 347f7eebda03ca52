// Prepared media files: what passes through untouched, what the real ffprobe
// and ffmpeg transcode in the sandbox (WMV, OGG, MKV), the fixed limits of
// probe and verification, where the tools may come from, and that no
// workspace outlives a failure or its object.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MediaProbe.h"
#include "MediaTestSupport.h"
#include "murnvale/fileparsers/AudioReader.h"

using namespace murnvale;
using namespace murnvale::testing;

namespace {

constexpr const char* kMissing = "此媒体需要内置解码组件；组件缺失或损坏，请重新安装 Orlivo";
// Shared by several different failures of the finished copy, so in the tests below only the case
// name tells which one was meant.
constexpr const char* kUnverified = "媒体转码超限或未完整保留时长，未标记完成";

// Fixtures are made once for the suite: a few seconds of ffmpeg in all.
class PreparedMedia : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Tests only read these files; what they write
    // themselves goes to their own scratch folder.
    static void SetUpTestSuite() {
        fixtures = new TestFolder("media-fixtures-");
        const auto& f = *fixtures;
        std::vector<std::string> video{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2",
                                       "-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
        // Codec options are appended after both inputs because ffmpeg applies options to the next
        // file named, here the output. Each call works on a copy, leaving the shared input list as
        // it was.
        auto with = [&](std::vector<std::string> codecs) {
            auto args = video;
            args.insert(args.end(), codecs.begin(), codecs.end());
            return args;
        };
        // The capital extension checks that the file type is recognised regardless of case.
        makeMedia(f, "clip.WMV", with({"-c:v", "wmv2", "-c:a", "wmav2"}));
        // Same codecs as clip.mp4, so only the container differs: this one must be transcoded
        // while the MP4 passes through.
        makeMedia(f, "clip.mkv", with({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}));
        makeMedia(f, "clip.mp4", with({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}));
        // Timestamps start 1.4 s late. A duration taken from the last timestamp alone would be
        // about 3.4 s instead of 2.
        makeMedia(f, "late.mts", with({"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts", "-output_ts_offset", "1.4"}));
        makeMedia(f, "tone.ogg", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "libvorbis"});
        makeMedia(f, "tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "pcm_s16le"});
    }
    static void TearDownTestSuite() {
        delete fixtures;
        fixtures = nullptr;
    }

    // Workspaces are created under the test's scratch folder, which is where the tests look for
    // anything left behind.
    MediaPreparationOptions options(OutsideToolSettings tools) const {
        MediaPreparationOptions o;
        o.tools = std::move(tools);
        o.temporaryFolder = scratch.path;
        return o;
    }
    // Valid only between suite set-up and tear-down, since it dereferences the shared folder.
    static fs::path fixture(const std::string& name) { return *fixtures / name; }

    static TestFolder* fixtures;
    // GoogleTest builds a new fixture object for each test, so every test starts with its own
    // scratch folder, unlike the shared fixtures above.
    TestFolder scratch{"media-scratch-"};
};

TestFolder* PreparedMedia::fixtures = nullptr;

// Developer-build settings whose variables name the given fake tools.
OutsideToolSettings fakeTools(const fs::path& ffmpeg, const fs::path& ffprobe) {
    OutsideToolSettings tools;
    // The variables are consulted only in a developer build; with packaged set to true the fakes
    // would be ignored, as WhereTheToolsComeFrom shows.
    tools.packaged = false;
    // Captures by value because the function is returned inside the settings and is called after
    // the two path parameters are gone.
    tools.environment = [=](const std::string& name) -> std::optional<std::string> {
        if (name == "MV_FFMPEG_EXECUTABLE") return ffmpeg.string();
        if (name == "MV_FFPROBE_EXECUTABLE") return ffprobe.string();
        return std::nullopt;
    };
    return tools;
}

}  // namespace

// With no tools available, any attempt to probe or transcode would fail, so success shows that
// none was made. The PNG holds plain text: pictures, documents and unknown types pass without
// their content being judged.
TEST_F(PreparedMedia, FilesThatReadAsTheyAreNeedNoTool) {
    auto doc = scratch / "notes.txt";
    writeFile(doc, "text");
    auto picture = scratch / "photo.png";
    writeFile(picture, "not really a png");
    auto other = scratch / "archive.xyz";
    writeFile(other, "bytes");
    const fs::path untouched[] = {doc, picture, other, fixture("clip.mp4"), fixture("tone.wav")};
    for (const auto& file : untouched) {
        SCOPED_TRACE(file.filename().string());
        auto prepared = PreparedMediaFile::open(file, options(noTools()));
        // The very path that was given, not a copy of it.
        EXPECT_EQ(prepared->url(), file);
        EXPECT_FALSE(prepared->transcoded());
    }
    EXPECT_TRUE(filesIn(scratch.path).size() == 3u);  // only the three files written above
}

TEST_F(PreparedMedia, OtherMediaIsTranscodedIntoAVerifiedCopy) {
    struct Case {
        const char* name;
        const char* output;
    };
    const Case cases[] = {{"clip.WMV", "decoded.mp4"}, {"clip.mkv", "decoded.mp4"},
                            {"late.mts", "decoded.mp4"}, {"tone.ogg", "decoded.wav"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the inner block so that the path is still known after the prepared file
        // has been destroyed.
        fs::path workspace;
        {
            auto prepared = PreparedMediaFile::open(fixture(c.name), options(realTools()));
            ASSERT_TRUE(prepared->transcoded());
            EXPECT_EQ(prepared->url().filename(), c.output);
            workspace = prepared->url().parent_path();
            EXPECT_EQ(workspace.parent_path(), scratch.path);
            // rfind with position 0 tests for a prefix.
            EXPECT_EQ(workspace.filename().string().rfind("Orlivo-media-", 0), 0u);
            EXPECT_EQ(filesIn(workspace), std::vector<std::string>{c.output});  // no capture log left
            auto seconds = media::duration(prepared->url());
            ASSERT_TRUE(seconds);
            // This also covers late.mts, whose 1.4 s offset must not be counted as playing time.
            EXPECT_NEAR(*seconds, 2.0, 0.2);
            // A readable duration alone does not prove that the content decodes, so video must
            // play, and two seconds of audio must come back as one segment.
            if (std::string(c.output) == "decoded.mp4") EXPECT_TRUE(media::videoPlays(prepared->url()));
            else EXPECT_EQ(AudioReader::segments(prepared->url()).size(), 1u);
        }
        // Leaving the block destroyed the prepared file, and its workspace must go with it.
        EXPECT_FALSE(fs::exists(workspace));
    }
}

TEST_F(PreparedMedia, MissingToolsAndInputSizes) {
    // An MP4 passes untouched only if it can be read. This one cannot, so it needs the tools, and
    // their absence is what gets reported.
    auto broken = scratch / "broken.mp4";
    writeFile(broken, "not a movie");
    EXPECT_EQ(errorOf([&] { PreparedMediaFile::open(broken, options(noTools())); }), kMissing);

    auto failing = writeScript(scratch / "fails.sh", "exit 1");
    struct Case {
        std::uintmax_t size;
        const char* message;
    };
    // 8 * 1024 * 1024 * 1024 = 8,589,934,592 bytes is the largest size let through; one byte more
    // is refused with the same message as an empty file.
    const Case cases[] = {
        {0, "媒体为空或超过 8 GB 转码上限"},
        {8'589'934'592, "媒体编码不支持或文件损坏，无法完整解码"},  // passes the size test, then the probe fails
        {8'589'934'593, "媒体为空或超过 8 GB 转码上限"},
    };
    // Inputs live apart from the scratch folder, which is searched for leftover workspaces.
    TestFolder inputs("media-inputs-");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto file = inputs / "sparse.mkv";
        writeFile(file, "");
        // Growing the empty file sets its size without writing the bytes, so an 8 GB input costs
        // almost no disk space where sparse files are supported.
        fs::resize_file(file, c.size);
        EXPECT_EQ(errorOf([&] { PreparedMediaFile::open(file, options(fakeTools(failing, failing))); }), c.message);
        EXPECT_FALSE(hasResidue(scratch.path, "Orlivo-media-"));
    }
}

// The input is the real two-second tone.ogg, but shell scripts stand in for both tools. That lets
// each case pick the probed duration and the transcoder's result independently.
TEST_F(PreparedMedia, TranscodedCopiesAreVerified) {
    auto probe100 = writeScript(scratch / "probe100.sh", "echo '{\"format\":{\"duration\":\"100.000000\"}}'");
    auto probe2 = writeScript(scratch / "probe2.sh", "echo '{\"format\":{\"duration\":\"2.000000\"}}'");
    auto probeNA = writeScript(scratch / "probeNA.sh", "echo '{\"format\":{\"duration\":\"N/A\"}}'");
    // The output path is the transcoder's last argument; the input follows "-i".
    std::string last = "for a; do out=$a; done\n";
    // Drops arguments until "-i" is first, which leaves the input path as the second.
    std::string input = "while [ \"$1\" != -i ]; do shift; done; in=$2\n";
    // 2,147,483,648 - 1,048,576 = 2,146,435,072: one mebibyte below the -fs limit that
    // ArgumentsAreFixed expects. Output of this size already counts as over the limit, because
    // ffmpeg may stop a little short of -fs and leave a truncated file.
    auto huge = writeScript(scratch / "huge.sh", last + "truncate -s 2146435072 \"$out\"");
    auto junk = writeScript(scratch / "junk.sh", last + "echo junk > \"$out\"");
    // Hands the input back as the output, so the copy lasts the same two seconds; only the probe's
    // answer decides whether the durations agree.
    auto copy = writeScript(scratch / "copy.sh", last + input + "cp \"$in\" \"$out\"");
    auto nothing = writeScript(scratch / "nothing.sh", "exit 0");
    struct Case {
        const char* name;
        fs::path probe, transcode;
        const char* message;
    };
    const Case cases[] = {
        {"output of exactly 2,146,435,072 bytes", probe2, huge, kUnverified},
        {"output that is not media", probe2, junk, kUnverified},
        {"duration far from the probe's", probe100, copy, kUnverified},
        {"duration agreeing with the probe", probe2, copy, ""},
        {"probe without a duration", probeNA, copy, "媒体时长不可确定或超过两小时上限"},
        {"transcoder that exits 0 without output", probe2, nothing, kUnverified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The returned object is dropped at once, so even the successful case must leave no
        // workspace behind.
        auto open = [&] { PreparedMediaFile::open(fixture("tone.ogg"), options(fakeTools(c.transcode, c.probe))); };
        // An empty message stands for success.
        EXPECT_EQ(errorOf(open), c.message);
        expectNothingPrivate(shownFailure(open), scratch.path);
        EXPECT_FALSE(hasResidue(scratch.path, "Orlivo-media-"));
    }
}

// The duration must be a JSON string that is a number from end to end, above 0 and at most 7200
// seconds, two hours. An exponent is accepted; surrounding spaces, hexadecimal, "inf" and "nan"
// are not. Valid JSON of another shape gives nullopt.
TEST(PreparedMediaProbe, DurationText) {
    struct Case {
        const char* json;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {R"({"format":{"duration":"7200.000000"}})", 7200.0},
        {R"({"format":{"duration":"1e3"}})", 1000.0},
        {R"({"format":{"duration":"0.5"}})", 0.5},
        {R"({"format":{"duration":"7200.5"}})", std::nullopt},
        {R"({"format":{"duration":"0"}})", std::nullopt},
        {R"({"format":{"duration":"-3"}})", std::nullopt},
        {R"({"format":{"duration":"N/A"}})", std::nullopt},
        {R"({"format":{"duration":"12.5 "}})", std::nullopt},
        {R"({"format":{"duration":" 12.5"}})", std::nullopt},
        {R"({"format":{"duration":"inf"}})", std::nullopt},
        {R"({"format":{"duration":"nan"}})", std::nullopt},
        {R"({"format":{"duration":"0x10"}})", std::nullopt},
        {R"({"format":{"duration":""}})", std::nullopt},
        {R"({"format":{"duration":12.5}})", std::nullopt},
        {R"({"format":[]})", std::nullopt},
        {R"({"streams":[]})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(PreparedMediaFile::probedDuration(c.json), c.expected);
    }
    // Text that is not JSON throws instead of giving nullopt, so a caller has to handle both
    // outcomes.
    EXPECT_THROW(PreparedMediaFile::probedDuration("not json"), nlohmann::json::parse_error);
}

TEST(PreparedMediaProbe, DurationTolerance) {
    struct Case {
        double probed, output;
        bool agrees;
    };
    // The rows fit a limit of one second or a thousandth of the probed duration, whichever is
    // larger, with the limit itself excluded. For 100 s it is 1 s, so 99 fails and 99.01 passes;
    // for 2500 s it is 2.5 s, so 2502.4 passes and 2502.5 fails.
    const Case cases[] = {{100, 99, false},     {100, 99.01, true},    {100, 100.99, true}, {100, 101, false},
                          {2500, 2502.4, true}, {2500, 2502.5, false}, {2500, 2497.6, true}, {0.5, 1.4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.probed) + " vs " + std::to_string(c.output));
        EXPECT_EQ(PreparedMediaFile::durationAgrees(c.probed, c.output), c.agrees);
    }
}

TEST(PreparedMediaProbe, ArgumentsAreFixed) {
    auto probe = PreparedMediaFile::probeArguments("/m/in.wmv");
    // The protocol list keeps a media file from making ffprobe open network addresses, and the
    // format list restricts which demuxers may run. The JSON output form is what probedDuration
    // reads.
    EXPECT_EQ(probe, (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "file,pipe", "-format_whitelist",
                                               "mov,matroska,webm,avi,asf,mpegts,mxf,ogg,flac,aac,aiff,wav,mp3",
                                               "-show_entries", "format=duration", "-of", "json", "/m/in.wmv"}));
    auto video = PreparedMediaFile::transcodeArguments("/m/in.wmv", "/w/decoded.mp4", true);
    auto audio = PreparedMediaFile::transcodeArguments("/m/in.ogg", "/w/decoded.wav", false);
    // The totals, 42 and 31, catch an added or dropped argument that the partial comparisons below
    // would miss. The final 10 is the tail checked at the end.
    EXPECT_EQ(video.size(), 12u + 20u + 10u);
    EXPECT_EQ(audio.size(), 12u + 9u + 10u);
    std::vector<std::string> encoder{"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-b:v", "2000000"};
    EXPECT_NE(std::search(video.begin(), video.end(), encoder.begin(), encoder.end()), video.end());
    // 7201 is one second more than the longest duration DurationText accepts. The list has ten
    // entries, matching the offset from the end used in the comparison, so change both together.
    std::vector<std::string> tail{"-threads", "2", "-map_metadata", "-1", "-t", "7201", "-fs", "2147483648", "-y",
                                  "/w/decoded.wav"};
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), audio.end() - 10));
}

TEST(PreparedMediaTools, WhereTheToolsComeFrom) {
    TestFolder folder;
    auto tool = writeScript(folder / "ffmpeg", "exit 0");
    auto plain = folder / "not-executable";
    writeFile(plain, "x");
    struct Case {
        const char* name;
        bool packaged;
        fs::path installed;
        std::optional<std::string> variable;
        std::optional<fs::path> expected;
    };
    // In the developer rows that expect nothing, the installed tool is usually valid, so a silent
    // fallback to it would show up as a wrong result.
    const Case cases[] = {
        {"packaged uses the installed tool", true, tool, std::nullopt, tool},
        {"packaged ignores the variable", true, folder / "missing", tool.string(), std::nullopt},
        {"developer build takes an absolute variable", false, folder / "missing", tool.string(), tool},
        {"developer build ignores the installed tool", false, tool, std::nullopt, std::nullopt},
        {"relative variable ignored", false, tool, std::string("ffmpeg"), std::nullopt},
        {"non-executable variable ignored", false, tool, plain.string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutsideToolSettings settings;
        settings.packaged = c.packaged;
        settings.ffmpeg = c.installed;
        // Capturing by reference works here because the settings are used only within this pass of
        // the loop.
        settings.environment = [&](const std::string& name) -> std::optional<std::string> {
            return name == "MV_FFMPEG_EXECUTABLE" ? c.variable : std::nullopt;
        };
        EXPECT_EQ(PreparedMediaFile::executable("ffmpeg", settings), c.expected);
    }
    // An unknown tool name finds nothing even when the real tools are configured.
    EXPECT_EQ(PreparedMediaFile::executable("sox", realTools()), std::nullopt);
}
