// A zip archive as the readers of packaged formats open it: the listing, then
// every member read up to a bound.
#include "FuzzSupport.h"
#include "murnvale/fileparsers/BoundedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto path = fuzz::inputFile("input.zip", fuzz::bytes(data, size));
    fuzz::expectingReaderErrors([&] {
        BoundedArchive archive(path);
        for (const auto& name : archive.entries()) {
            fuzz::expectingReaderErrors([&] {
                if (archive.read(name, 1 << 20).size() > (1u << 20)) std::abort();
            });
        }
    });
    return 0;
}
