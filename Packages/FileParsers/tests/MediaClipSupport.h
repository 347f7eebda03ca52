// Media fixtures for the audio, video and shot tests: tiny clips made by the
// real ffmpeg command from its synthetic sources, and WAV files written here
// when a test needs an exact frame count or a header FFmpeg will not write.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExportTestSupport.h"

extern char** environ;

namespace murnvale::testing {

inline constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// Runs a program with stdin and stderr on /dev/null and stdout into `stdoutFile`
// (or /dev/null); returns its exit status.
inline int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& stdoutFile = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFile.empty()) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ffmpeg -nostdin -y ARGS... OUTPUT into the scratch folder; the path of the output.
inline std::filesystem::path ffmpeg(const std::string& name, const std::vector<std::string>& args) {
    const auto out = scratchFolder() / name;
    std::vector<std::string> argv{kFfmpeg, "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    if (runProgram(argv) != 0 || !std::filesystem::exists(out)) throw std::runtime_error("ffmpeg could not make " + name);
    return out;
}

// The red, blue, green clip: 2 s of each colour at 25 fps (150 frames).
inline std::filesystem::path colourClip(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "color=c=red:s=64x36:r=25:d=2",
                                  "-f", "lavfi", "-i", "color=c=blue:s=64x36:r=25:d=2",
                                  "-f", "lavfi", "-i", "color=c=green:s=64x36:r=25:d=2",
                                  "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ffmpeg(name, args);
}

// A lossless 48 x 27 clip whose frame i has red = i in every pixel.
inline std::filesystem::path numberedClip(const std::string& name, int frames) {
    return ffmpeg(name, {"-f", "lavfi", "-i", "color=c=black:s=48x27:r=25", "-frames:v", std::to_string(frames), "-vf",
                         "format=rgb24,geq=r='N':g='0':b='0'", "-c:v", "ffv1", "-pix_fmt", "bgr0"});
}

// A PCM WAV of `frames` frames; sample(frame, channel) gives each 16-bit value.
template <class F>
std::filesystem::path writeWav(const std::string& name, int rate, int channels, std::int64_t frames, F sample,
                               int bits = 16) {
    const auto path = scratchFolder() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytesPerFrame = static_cast<std::uint32_t>(channels * bits / 8);
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(frames) * bytesPerFrame;
    out.write("RIFF", 4);
    u32(static_cast<std::uint32_t>(36 + dataBytes));
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * bytesPerFrame);
    u16(static_cast<std::uint16_t>(bytesPerFrame));
    u16(static_cast<std::uint16_t>(bits));
    out.write("data", 4);
    u32(static_cast<std::uint32_t>(dataBytes));
    std::vector<char> block;
    constexpr std::int64_t kBlock = 65536;
    for (std::int64_t f0 = 0; f0 < frames; f0 += kBlock) {
        const std::int64_t n = std::min(kBlock, frames - f0);
        block.assign(static_cast<std::size_t>(n * bytesPerFrame), 0);
        for (std::int64_t f = 0; f < n; ++f)
            for (int c = 0; c < channels; ++c) {
                const std::int16_t v = sample(f0 + f, c);
                char* at = block.data() + (f * channels + c) * (bits / 8);
                if (bits == 16) std::memcpy(at, &v, 2);
                else *at = static_cast<char>(static_cast<std::uint8_t>((v >> 8) + 128));
            }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return path;
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace murnvale::testing
