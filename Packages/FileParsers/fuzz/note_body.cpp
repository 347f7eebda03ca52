// A stored Notes body: one gzip member inflated under its limit, then the
// protobuf walk to the note text. Raw input also goes to the walk directly,
// so the protobuf side is reached without the fuzzer having to learn gzip.
#include "FuzzSupport.h"
#include "murnvale/fileparsers/NativeNotesParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto input = fuzz::bytes(data, size);
    fuzz::expectingReaderErrors([&] {
        const auto inflated = NativeNotesParser::inflateBody(input);
        if (inflated.size() > NativeNotesParser::kMaximumInflatedBytes) std::abort();
        NativeNotesParser::noteText(inflated);
    });
    fuzz::expectingReaderErrors([&] {
        NativeNotesParser::noteText(input);
    });
    return 0;
}
