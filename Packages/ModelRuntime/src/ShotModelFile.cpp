// The shot model's slot in the program's resources, the pipeline version that
// names the model file, and the load of the network the file names.
#include <fstream>
#include <sstream>

#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/modelruntime/ShotModels.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale::shots {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersionMiddle = "-shots-embeddinggemma2-v1-";  // not-localized
constexpr std::string_view kVersionMissing = "shots-model-missing";         // not-localized

// The detector's category: the model's lines read as they always have.
std::shared_ptr<spdlog::logger> log() { return logging::category("VideoShots"); }  // not-localized

// Bytes and content come from one read, so the digest in the version describes the same data that
// was parsed.
struct ModelFile {
    std::string bytes;
    rt::SafetensorsContent content;
};

// The file's bytes and parsed content, or none when it is absent or its header does not parse.
std::optional<ModelFile> readModelFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    ModelFile m;
    m.bytes = std::move(buffer).str();
    try {
        m.content = rt::readSafetensors(std::span<const std::byte>(reinterpret_cast<const std::byte*>(m.bytes.data()), m.bytes.size()),
                                        "shot model");  // not-localized
    } catch (const std::exception& e) {
        log()->warn("shot model file refused: {}", e.what());
        return std::nullopt;
    }
    return m;
}

// Gives the network named in the metadata, or none when the key is absent or the name is not one
// of the two known here. Callers can thus treat anything but kTransNetV2 as kColourCut.
std::optional<std::string> networkOf(const rt::SafetensorsContent& content) {
    auto it = content.metadata.find(std::string(kNetworkKey));
    if (it == content.metadata.end()) return std::nullopt;
    if (it->second != kTransNetV2 && it->second != kColourCut) return std::nullopt;
    return it->second;
}

// The link names the running binary whatever the working directory or the command line. If it
// cannot be read, the result is none rather than an exception.
std::optional<fs::path> besideExecutable() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path() / kBundleName;
}

}  // namespace

// Parses the whole file, so a damaged one counts as absent and the search can go on to the next
// place. The network name is not checked here; pipelineVersion and loadModel do that.
std::optional<fs::path> bundledModelURL(const fs::path& bundle) {
    const fs::path file = bundle / kModelResource;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    if (!readModelFile(file)) return std::nullopt;
    return file;
}

// The search runs once per process, on first use, and its result is kept even when nothing was
// found. A file put in place later is not seen until a restart.
const std::optional<fs::path>& modelURL() {
    static const std::optional<fs::path> located = []() -> std::optional<fs::path> {
        if (auto beside = besideExecutable())
            if (auto found = bundledModelURL(*beside)) return found;
#if defined(MURNVALE_FILEPARSERS_BUNDLE_BUILD_PATH) && !defined(MURNVALE_PACKAGED_BUILD)
        // Developer builds also run from the build tree.
        if (auto found = bundledModelURL(MURNVALE_FILEPARSERS_BUNDLE_BUILD_PATH)) return found;
#endif
        return std::nullopt;
    }();
    return located;
}

// A missing file, a damaged one and one with an unknown network all give the same "missing"
// version, so this does not throw for them.
std::string pipelineVersion(const std::optional<fs::path>& modelFile) {
    if (!modelFile) return std::string(kVersionMissing);
    auto m = readModelFile(*modelFile);
    if (!m) return std::string(kVersionMissing);
    const auto network = networkOf(m->content);
    if (!network) return std::string(kVersionMissing);
    const std::string name = *network == kTransNetV2 ? "transnetv2-cpu" : std::string(kColourCut);  // not-localized
    // The digest covers every byte of the file, so changed weights or metadata give a new version
    // even for the same network. The result reads like "transnetv2-cpu-shots-embeddinggemma2-v1-"
    // followed by 12 hex digits.
    return name + std::string(kVersionMiddle) + Sha256::hexDigestOf(m->bytes).substr(0, 12);
}

const std::string& pipelineVersion() {
    static const std::string version = pipelineVersion(modelURL());
    return version;
}

// The caller sees one error for a missing, damaged or unsuitable file; the log tells the last two
// apart.
std::shared_ptr<const ShotBoundaryModel> loadModel(const std::optional<fs::path>& modelFile) {
    if (!modelFile) throw MurnvaleError(kShotModelMissing);
    auto m = readModelFile(*modelFile);
    if (!m) throw MurnvaleError(kShotModelMissing);
    const auto network = networkOf(m->content);
    if (!network) {
        log()->warn("shot model file names no known network");
        throw MurnvaleError(kShotModelMissing);
    }
    // Only a ShotModelError, raised for tensors the network cannot use, is turned into "missing".
    // Other exceptions pass through unchanged.
    try {
        if (*network == kTransNetV2) return makeTransNetV2(m->content.tensors);
        return makeColourCut(m->content.tensors);
    } catch (const ShotModelError& e) {
        log()->warn("shot model file refused: {}", e.what());
        throw MurnvaleError(kShotModelMissing);
    }
}

}  // namespace murnvale::shots
