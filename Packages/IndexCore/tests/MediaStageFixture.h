// The audio and video stage of the coordinator on real media: clips made by
// the ffmpeg command in the test's folder, WAV files written here, a runtime
// that notes what reaches it before the word-hash runtime answers, a gate in
// front of the shot detector, and a checkpoint seam that records each chunk
// the stage hands on (and runs its encoder when asked).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "CoordinatorFixture.h"
#include "ShippedShotModel.h"
#include "murnvale/fileparsers/VideoShots.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexedFiles.h"

extern char** environ;

namespace murnvale::indexcore::test {

// The audio or video stage of one file as the scan runs it, begun now; the
// coroutine's frame keeps the file's work for as long as the stage runs.
inline Task<void> embedMedia(IndexCoordinator& c, bool video, std::string path, std::string prepared, std::string id,
                             std::string space, std::stop_token stop) {
    LocalFileWork work;
    work.path = path;
    work.id = id;
    work.version = c.localFiles().indexVersion(path);
    work.epoch = c.epoch();
    work.space = space;
    work.stop = stop;
    if (auto root = c.localFiles().selectedRoot(path)) work.root = *root;
    Task<void> stage = video ? c.localIndexing().embedVideoShots(work, prepared) : c.localIndexing().embedAudio(work, prepared);
    co_await std::move(stage);
}

// Notes the inputs of the audio and video calls, then lets the word-hash runtime answer.
class RecordingRuntime final : public EmbeddingRuntime {
public:
    struct Video {
        std::vector<DecodedImage> frames;
        std::vector<double> timestamps;
        std::optional<std::size_t> soundSamples;
    };

    explicit RecordingRuntime(std::shared_ptr<testing::WordHashRuntime> inner) : inner_(std::move(inner)) {}

    Deferred<void> load(std::filesystem::path folder) override { return inner_->load(std::move(folder)); }
    Deferred<void> unload() override { return inner_->unload(); }
    Deferred<std::optional<std::string>> spaceID() override { return inner_->spaceID(); }
    Deferred<QueryVector> encodeQuery(std::string query) override { return inner_->encodeQuery(std::move(query)); }
    Deferred<std::vector<float>> encodeText(std::string text, std::optional<std::string> title) override {
        return inner_->encodeText(std::move(text), std::move(title));
    }
    Deferred<std::vector<float>> encodeImage(DecodedImage image) override { return inner_->encodeImage(std::move(image)); }
    Deferred<std::vector<float>> encodeImageAhead(DecodedImage image, EncodingHold hold) override {
        return inner_->encodeImageAhead(std::move(image), std::move(hold));
    }
    Deferred<std::vector<float>> encodeAudio(std::vector<float> samples) override { return encodeAudioAhead(std::move(samples), {}); }
    // Windows handed in ahead arrive on the reading threads, and are noted in the order they come.
    Deferred<std::vector<float>> encodeAudioAhead(std::vector<float> samples, EncodingHold hold) override {
        {
            std::lock_guard lock(mutex_);
            audio.push_back(samples.size());
        }
        return inner_->encodeAudioAhead(std::move(samples), std::move(hold));
    }
    Deferred<std::vector<float>> encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                             std::optional<std::vector<float>> sound) override {
        return encodeVideoAhead(std::move(frames), std::move(timestamps), std::move(sound), {});
    }
    // Shots, like windows, arrive on the reading threads.
    Deferred<std::vector<float>> encodeVideoAhead(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                  std::optional<std::vector<float>> sound, EncodingHold hold) override {
        {
            std::lock_guard lock(mutex_);
            videos.push_back(Video{frames, timestamps, sound ? std::optional(sound->size()) : std::nullopt});
        }
        return inner_->encodeVideoAhead(std::move(frames), std::move(timestamps), std::move(sound), std::move(hold));
    }

    std::vector<std::size_t> audio;  // sample count of each encodeAudio call
    std::vector<Video> videos;  // in call order, one held back and handed in again twice

private:
    std::shared_ptr<testing::WordHashRuntime> inner_;
    std::mutex mutex_;
};

// Holds the shot detection until opened; a stop request ends the wait with OperationCancelled.
class DetectionGate {
public:
    void wait(const std::stop_token& stop) {
        // Made before the lock is taken: it runs at once when the stop came already.
        std::stop_callback wake(stop, [this] {
            std::lock_guard inner(mutex_);
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || stop.stop_requested(); });
        --waiting_;
        if (!open_) throw OperationCancelled();
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// What the checkpoint seam received for one chunk.
struct HandedChunk {
    std::string key;
    ParsedChunk chunk;
    std::string current;  // the status text when the chunk was handed on
};

inline int runProgram(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MediaStageTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        recorder = std::make_shared<RecordingRuntime>(runtime);
        media = fs::path(folder("media"));
    }

    void TearDown() override {
        // A stage still reading would post to the executor after the test: let every one end.
        gate.open();
        stop.request_stop();
        executor.runUntil(
            [&] { return std::all_of(stages.begin(), stages.end(), [](const auto& s) { return s.isReady(); }); },
            std::chrono::seconds(60));
        CoordinatorTest::TearDown();
    }

    // The coordinator over the recording runtime, with a model loaded and `media` as its root;
    // `scanning` runs the real scan of a root instead of the fixture's stand-in.
    IndexCoordinator& makeLoaded(bool scanning = false) {
        auto o = options();
        o.runtime = recorder;
        if (scanning) o.scanner = nullptr;
        coordinator = IndexCoordinator::create(executor, o);
        AgentRequest load("loadModel");
        load.path = "/models/embeddinggemma";
        EXPECT_FALSE(send(std::move(load)).error);
        EXPECT_FALSE(addRoot("M", media.string()).error);
        return *coordinator;
    }

    // ffmpeg -nostdin -y ARGS... media/NAME.
    fs::path ffmpeg(const std::string& name, std::vector<std::string> args) {
        const fs::path out = media / name;
        std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(out.string());
        EXPECT_EQ(runProgram(argv), 0) << name;
        return out;
    }

    // Red, blue, then green for 2 s each at 25 fps, 64 x 36, with a tone unless silent.
    fs::path colourClip(const std::string& name, bool sound = true, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-f", "lavfi", "-i", "color=c=red:s=64x36:r=25:d=2",
                                      "-f", "lavfi", "-i", "color=c=blue:s=64x36:r=25:d=2",
                                      "-f", "lavfi", "-i", "color=c=green:s=64x36:r=25:d=2"};
        if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=6"});
        args.insert(args.end(), {"-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]"});
        if (sound) args.insert(args.end(), {"-map", "3:a", "-c:a", "aac"});
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"});
        args.insert(args.end(), extra.begin(), extra.end());
        return ffmpeg(name, args);
    }

    // A 16 kHz mono 16-bit WAV of `frames` frames of a quiet ramp.
    fs::path wav(const std::string& name, std::int64_t frames, int rate = 16'000) {
        const fs::path path = media / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        const auto bytes = static_cast<std::uint32_t>(frames * 2);
        out.write("RIFF", 4);
        u32(36 + bytes);
        out.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(1);
        u32(static_cast<std::uint32_t>(rate));
        u32(static_cast<std::uint32_t>(rate) * 2);
        u16(2);
        u16(16);
        out.write("data", 4);
        u32(bytes);
        std::vector<std::int16_t> samples(static_cast<std::size_t>(frames));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 200) * 40 - 4000);
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
        return path;
    }

    // Every chunk goes to `handed` instead of the checkpoint; encoders run when `encode` is set.
    void recordChunks(bool encode) {
        seam->mediaCheckpoint = [this, encode](const LocalFileWork&, const std::string& key, const ParsedChunk& chunk,
                                               ChunkEncoder encoder) {
            return record(key, chunk, std::move(encoder), encode);
        };
    }

    Task<void> record(std::string key, ParsedChunk chunk, ChunkEncoder encoder, bool encode) {
        if (failAt == key) throw MurnvaleError("无法解码视频画面");
        handed.push_back(HandedChunk{key, chunk, coordinator->state().current});
        if (!encode) co_return;
        auto encoding = encoder();  // named: GCC 12 mishandles temporaries inside co_await
        vectors.push_back(co_await std::move(encoding));
    }

    // Detection through the gate, counted.
    void gateDetection() {
        seam->analyzeLocalShots = [this](const std::string& video, std::stop_token token) {
            ++detections;
            gate.wait(token);
            return VideoShots::analyze(video, token, shippedShotDetection());
        };
    }

    // The stage of one file, started on the coordinator.
    Deferred<void> beginStage(const fs::path& file, bool video, const std::string& id = "file-1",
                              std::optional<fs::path> prepared = std::nullopt) {
        auto done = start(executor, embedMedia(*coordinator, video, file.string(),
                                                            (prepared ? *prepared : file).string(), id,
                                                            std::string(testing::WordHashRuntime::kDefaultSpaceID),
                                                            stop.get_token()));
        stages.push_back(done);
        return done;
    }

    // Runs the stage to its end; the error's message, or "" when it succeeded.
    std::string runStage(const fs::path& file, bool video, const std::string& id = "file-1") {
        auto done = beginStage(file, video, id);
        return finishStage(done);
    }

    std::string finishStage(const Deferred<void>& done) {
        EXPECT_TRUE(executor.runUntil([&] { return done.isReady(); }, std::chrono::seconds(120)));
        if (!done.isReady()) return "not finished";
        try {
            done.take();
            return "";
        } catch (const OperationCancelled&) {
            return "cancelled";
        } catch (const MurnvaleError& e) {
            return e.message();
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& h : handed) out.push_back(h.key);
        return out;
    }

    std::shared_ptr<RecordingRuntime> recorder;
    fs::path media;
    DetectionGate gate;
    std::atomic<int> detections{0};
    std::stop_source stop;
    std::vector<HandedChunk> handed;
    std::vector<std::vector<float>> vectors;
    std::string failAt;  // the seam fails the chunk of this key
    std::vector<Deferred<void>> stages;
};

}  // namespace murnvale::indexcore::test
