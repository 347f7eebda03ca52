// The archived attributed string of a Messages body (a typedstream), decoded
// by the bounded scan the Messages reader runs on every blob it fetches.
#include "FuzzSupport.h"
#include "murnvale/fileparsers/NativeMessagesParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    fuzz::expectingReaderErrors([&] {
        const auto text = NativeMessagesParser::plainAttributedBody(fuzz::bytes(data, size));
        if (text && text->size() > NativeMessagesParser::kMaximumArchivedText) std::abort();
    });
    return 0;
}
