// Another application's data file as an enhanced source hands it over, read
// through the same entry the scan uses for that source.
#include "FuzzSupport.h"
#include "murnvale/fileparsers/ExpandedDocumentParser.h"

#if !defined(MURNVALE_FUZZ_SOURCE_ID) || !defined(MURNVALE_FUZZ_FILE_NAME)
#error "each target names its source and file"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto path = fuzz::inputFile(MURNVALE_FUZZ_FILE_NAME, fuzz::bytes(data, size));
    fuzz::expectingReaderErrors([&] { NativeLocalContentParser::parse(path, MURNVALE_FUZZ_SOURCE_ID); });
    return 0;
}
