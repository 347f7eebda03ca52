// One file of one format family through the document parser's entry, the
// call the indexing pipeline makes; the family is the file name's extension,
// fixed per target at build time.
#include "FuzzSupport.h"
#include "murnvale/fileparsers/DocumentParser.h"

#ifndef MURNVALE_FUZZ_FILE_NAME
#error "each target names its input file"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto path = fuzz::inputFile(MURNVALE_FUZZ_FILE_NAME, fuzz::bytes(data, size));
    fuzz::expectingReaderErrors([&] {
        DocumentParser::parse(path);
    });
    fuzz::expectingReaderErrors([&] { DocumentParser::embeddedImages(path); });
    return 0;
}
