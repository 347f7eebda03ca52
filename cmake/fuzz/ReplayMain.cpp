// Runs a fuzz target over files and folders of saved inputs, for the test
// build: the same entry libFuzzer calls, under the test build's sanitizers.
//   fuzz_replay_<Package> TARGET INPUT...
// A fault aborts through the sanitizer; an input that takes over 10 s is
// reported as a hang.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ReplayTargets.h"

int main(int argc, char** argv) {
    const murnvale::fuzz::ReplayTarget* target = murnvale_fuzz_replay_targets;
    while (target->name && (argc < 2 || std::string_view(target->name) != argv[1])) ++target;
    if (!target->name) {
        std::fprintf(stderr, "usage: %s TARGET INPUT...; the targets:", argv[0]);
        for (auto* t = murnvale_fuzz_replay_targets; t->name; ++t) std::fprintf(stderr, " %s", t->name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    // The target sees its inputs as libFuzzer would give them: the program, then the paths.
    argv[1] = argv[0];
    ++argv;
    --argc;
    if (target->initialize) target->initialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(path)) {
            inputs.push_back(path);
        } else {
            std::fprintf(stderr, "no such input: %s\n", path.c_str());
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto start = std::chrono::steady_clock::now();
        target->testOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > 10) {
            std::fprintf(stderr, "hang: %s took %.1f s\n", path.c_str(), seconds);
            return 1;
        }
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
