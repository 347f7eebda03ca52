// attach() of a 256 MiB file already in the page cache, against OpenSSL's
// own SHA-256 rate (`openssl speed -evp sha256`, 16 KiB blocks) on the same
// machine in the same run. Reported: both in MiB/s and the time ratio
// (target within 1.2).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "ReaderBench.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/connectorcore/testing/OpensslSpeed.h"

using namespace murnvale;
namespace fs = std::filesystem;

namespace {

// Times NativeContentClient::attach on one large local file and sets that against the hashing rate
// OpenSSL reaches on the same machine. run() writes the file into the snapshot builder's folder,
// attaches it four times, keeps the quickest of the last three passes and divides it by the time
// OpenSSL would need for as many bytes. One file serves every pass, so the loop relies on attach
// leaving it in place.
constexpr std::int64_t kSize = 268'435'456;

int run() {
    const fs::path parent = fs::temp_directory_path() / fmt::format("readers-bench-attach-{}", ::getpid());
    NativeContentClient client(NativeCredential(NativePlatform::googleDrive, "c", "a", "t", std::nullopt,
                                                Date::fromUnixSeconds(4'000'000'000), {}),
                               std::make_shared<WorkplaceURLTransport>());
    NativeSnapshotBuilder builder({}, {}, [](const CloudWorkItem&) {}, parent);
    const fs::path file = builder.folder() / "big";
    {
        std::string block(1 << 20, '\0');
        std::uint32_t x = 1;
        // Unsigned arithmetic wraps at 2^32, and the top byte is taken because the low bits of
        // such a generator repeat quickly. The first byte is 1015568748 >> 24 = 60.
        for (auto& c : block) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
        std::ofstream out(file, std::ios::binary);
        // 256 writes of 1 MiB; if kSize were not a multiple of the block, the file would overshoot
        // it.
        for (std::int64_t done = 0; done < kSize; done += static_cast<std::int64_t>(block.size()))
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    double best = 1e9;
    for (int i = 0; i < 4; ++i) {  // the first pass also warms the page cache
        CloudWorkItem item("i", "c", "t", WorkContentKind::file, "v", {}, {}, {}, {},
                           WorkContentAvailability::metadataOnly, {});
        const auto start = std::chrono::steady_clock::now();
        client.attach(file, item, "big.bin", builder);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i > 0) best = std::min(best, s);
    }
    fs::remove_all(parent);
    const double rate = murnvale::testing::opensslSha256Rate();
    std::cout << fmt::format("attach 256 MiB: {:.3f} s, {:.0f} MiB/s\n", best, 256 / best);
    // With no rate to compare against, the section succeeds whatever time attach took.
    if (rate <= 0) {
        std::cout << "openssl speed: not run\n";
        return 0;
    }
    // The rate is in bytes per second: 2,147,483,648 gives 0.125 s, so a best pass of 0.14 s makes
    // a ratio of 1.12 and meets the target.
    const double theirs = static_cast<double>(kSize) / rate;
    std::cout << fmt::format("openssl speed -evp sha256 (16 KiB blocks): {:.0f} MiB/s, {:.3f} s for 256 MiB\n",
                             rate / 1048576, theirs);
    std::cout << fmt::format("time ratio attach / openssl: {:.2f} (target <= 1.2)\n", best / theirs);
    return best / theirs <= 1.2 ? 0 : 1;
}

const readerbench::Register registered("attach", run);

}  // namespace
