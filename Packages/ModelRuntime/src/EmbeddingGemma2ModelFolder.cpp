// One pass over the model folder: decode, pair, version, and hash the same bytes
// that the load goes on to parse.
#include "murnvale/modelruntime/EmbeddingGemma2ModelFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale {

namespace fs = std::filesystem;

namespace {

// Takes the reason from errno, so it has to be called directly after the system call that failed.
[[noreturn]] void fail(const std::string& what, const fs::path& file) {
    throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

// Reads a whole file in chunks of at most 8 MiB. `onChunk` sees each chunk as it
// arrives; cancellation is checked before each one.
std::string readFile(const fs::path& file, const CancellationCheck& cancelled,
                     const std::function<void(std::string_view)>& onChunk = {}) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program started while the read is
    // going on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", file);
    // Closes the descriptor on every way out, including a throw from cancellation or from onChunk.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }  // a failure to close is of no consequence to a reader
    } closer{fd};
    std::string bytes;
    struct stat st {};
    // The size is just a hint to avoid regrowing the string. The loop reads on until read returns
    // 0, so a failed fstat or a wrong size does not change the result.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::string chunk(kModelFolderReadChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            fail("cannot read", file);
        }
        if (n == 0) break;
        throwIfCancelled(cancelled);
        const std::string_view part(chunk.data(), static_cast<std::size_t>(n));
        if (onChunk) onChunk(part);
        bytes.append(part);
    }
    return bytes;
}

// Uses the overload with an error code, so a path that cannot be examined counts as absent and
// does not throw.
bool fileExists(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec);
}

}  // namespace

// Only an object counts as a declaration; a "quantization" of null or false gives false.
bool configDeclaresQuantization(std::string_view configData) {
    const json::Value top = json::parse(configData);
    if (!top.is_object()) return false;
    const auto it = top.find("quantization");
    return it != top.end() && it->is_object();
}

// Picks one of six version names. Without a student the reference precision is ignored. With one,
// "all-bfloat16" selects the BF16 pair, and any other value or none selects the plain student
// pair.
std::string_view embeddingPipelineVersion(bool student, bool quantised, const std::optional<std::string>& referencePrecision) {
    namespace p = EmbeddingProfile;
    if (!student) return quantised ? p::quantizedPipelineVersion : p::pipelineVersion;
    if (referencePrecision == "all-bfloat16") return quantised ? p::studentBF16QuantizedPipelineVersion : p::studentBF16PipelineVersion;
    return quantised ? p::studentQuantizedPipelineVersion : p::studentPipelineVersion;
}

// Small files are read and judged before the weights, so an unsuitable folder fails early. The
// hash is then fed in a fixed order, from the same bytes that are returned to the caller.
EmbeddingGemma2ModelFolder readEmbeddingGemma2ModelFolder(const fs::path& directory, const ModelWeightsProvider& provider,
                                                           const std::function<void(const std::string&)>& acceptConfig,
                                                           const CancellationCheck& cancelled) {
    EmbeddingGemma2ModelFolder out;
    out.directory = directory;
    out.configData = readFile(directory / "config.json", cancelled);
    const bool configQuantised = configDeclaresQuantization(out.configData);

    std::string studentData;
    if (fileExists(directory / "student_config.json")) {
        studentData = readFile(directory / "student_config.json", cancelled);
        out.student = json::decode<EmbeddingGemma2Student>(studentData);
    }
    // A student and its retrieval head file must be present together or not at all. The disk check
    // is skipped only for a student with a provider, since the head then comes from the provider
    // and need not be in the folder.
    if (!provider || !out.student) {
        if (out.student.has_value() != fileExists(directory / "retrieval_head.safetensors"))
            throw MurnvaleError("EmbeddingGemma 2 student 配置与检索头文件不完整");
    }
    if (out.student) out.student->validate();

    // Quantization in either the backbone config or the student's head is enough to choose a
    // quantized version name.
    const bool quantised = configQuantised || (out.student && out.student->retrievalHead.quantization.has_value());
    out.pipelineVersion = std::string(
        embeddingPipelineVersion(out.student.has_value(), quantised, out.student ? out.student->referencePrecision : std::nullopt));

    // Gives the caller the chance to throw on an unsupported config before the tokenizer and the
    // weights are read.
    if (acceptConfig) acceptConfig(out.configData);

    const std::string processorData = readFile(directory / "processor_config.json", cancelled);
    out.processor = json::decode<EmbeddingGemma2Processor>(processorData);
    out.processor.validate();

    // The digest: files already read are fed from the bytes in hand; the rest are
    // hashed while they are read, and kept.
    Sha256 digest;
    // The version goes in first, so the same files under another pipeline version give another
    // digest.
    digest.update(out.pipelineVersion);
    auto feedKept = [&](std::string_view name, std::string_view bytes) {
        throwIfCancelled(cancelled);
        digest.update(name);
        digest.update(bytes);
    };
    // Hashes the name and then the content chunk by chunk. SHA-256 does not depend on how the
    // input is divided, so this gives the same digest as feedKept would for the same bytes.
    auto feedRead = [&](const std::string& name) {
        digest.update(name);
        return readFile(directory / name, cancelled, [&](std::string_view part) { digest.update(part); });
    };
    // Weights come from the provider if there is one, otherwise from the folder. Name and bytes
    // are hashed in both cases, so equal content leads to the same digest by either route.
    auto feedWeights = [&](const std::string& name) {
        if (!provider) return feedRead(name);
        std::string bytes = provider(name);
        feedKept(name, bytes);
        return bytes;
    };
    // The order of the feeds from here on is part of the digest. Moving, adding or dropping one
    // changes spaceID even when the files are the same.
    if (out.student) {
        feedKept("student_config.json", studentData);
        out.headWeights = feedWeights("retrieval_head.safetensors");
    }
    feedKept("config.json", out.configData);
    feedKept("processor_config.json", processorData);
    // The result is dropped on purpose: this file counts towards the digest but is not handed on.
    feedRead("preprocessor_config.json");
    out.tokenizerJson = feedRead("tokenizer.json");
    out.tokenizerConfig = feedRead("tokenizer_config.json");
    out.modelWeights = feedWeights("model.safetensors");
    out.spaceID = out.pipelineVersion + "-" + digest.hexDigest();
    return out;
}

}  // namespace murnvale
