// A work snapshot file as the application leaves it for the agent: read to
// the end or refused, never anything between.
#include "FuzzSupport.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace murnvale;
    const auto path = fuzz::inputFile("snapshot.jsonl", fuzz::bytes(data, size));
    fuzz::expectingReaderErrors([&] {
        WorkSnapshotReader reader(path);
        while (reader.next()) {
        }
        // A proven file stays ended.
        if (reader.next()) std::abort();
    });
    return 0;
}
