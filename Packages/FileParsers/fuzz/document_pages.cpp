// A PDF through the page-document reader the page embedding opens: page count
// under its limit, and the first and last page rendered small on white.
#include "FuzzSupport.h"
#include "murnvale/fileparsers/DocumentPages.h"

// Fontconfig's one configuration, made on the first font lookup and never
// freed, is not a leak of the reader's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto path = fuzz::inputFile("input.pdf", fuzz::bytes(data, size));
    fuzz::expectingReaderErrors([&] {
        const auto pages = DocumentPages::open(path, std::nullopt, DocumentPages::kConversionTimeout);
        const int count = pages->count();
        if (count < 0 || count > DocumentPages::kMaximumPages) std::abort();
        for (int index : {0, count - 1}) {
            if (index < 0) continue;
            const auto image = pages->image(index, 96);
            if (image.width > 96 || image.height > 96) std::abort();
        }
    });
    return 0;
}
