// Random model folders in the real formats (see the header).
#include "murnvale/modelruntime/ModelFolderGenerator.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "murnvale/modelruntime/EmbeddingGemma2Model.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/FileFormats.h"

namespace murnvale {

using rt::DType;
using rt::Shape;
using rt::Tensor;

namespace {

// Writes a complete model folder filled with pseudo-random weights: configuration files, a
// tokenizer and safetensors, optionally quantized and with a student retrieval head. A
// configuration comes first, either given or built for the tiny or released shape; a backbone
// constructed from it and the audio shape tables then say which tensors exist. Values come from a
// generator seeded by the run's seed and the tensor's name, so the same options give the same
// weights whatever order the tensors are made in. Quantization replaces dense matrices in the
// weight map and records them in the configuration, which is why config.json is written after that
// step.
constexpr std::int64_t kImageToken = 258880, kAudioToken = 258881, kVideoToken = 258884;

// Advances the caller's state by a fixed odd step and returns a scrambled copy, so successive
// calls on one state give a sequence.
std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Each tensor's values depend only on the seed and its name.
std::uint64_t seedFor(std::uint64_t seed, const std::string& name) {
    std::uint64_t h = 1469598103934665603ull ^ seed;
    // The bytes are taken as unsigned so that values above 127 are not sign-extended before the
    // xor. Renaming a tensor changes its values and leaves the others as they were.
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Uniform in [centre - half, centre + half], written straight into the type.
Tensor uniform(const Shape& shape, DType type, std::uint64_t seed, float centre, float half) {
    Tensor t = Tensor::empty(type, shape);
    const std::int64_t n = t.numel();
    std::uint64_t s = seed;
    auto next = [&] {
        // The top 24 of 64 bits fit a float exactly, so u lies in [0, 1) and is never rounded up
        // to 1. For centre 1 and half 0.5, u = 0.25 gives 1 + 0.5 * (0.5 - 1) = 0.75.
        const float u = static_cast<float>(splitmix(s) >> 40) / static_cast<float>(1ull << 24);
        return centre + half * (2.0f * u - 1.0f);
    };
    // Any type other than BF16 is filled as 32-bit floats, so callers may pass just BF16 or F32.
    if (type == DType::BF16) {
        auto* p = t.data<std::uint16_t>();
        for (std::int64_t i = 0; i < n; ++i) p[i] = rt::floatToBf16(next());
    } else {
        auto* p = t.data<float>();
        for (std::int64_t i = 0; i < n; ++i) p[i] = next();
    }
    return t;
}

bool endsWith(const std::string& s, std::string_view tail) { return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0; }

// Norm weights and scalars near one, clip bounds wide, matrices scaled by their input width.
Tensor moduleValue(const std::string& name, const Shape& shape, std::uint64_t seed) {
    const std::uint64_t s = seedFor(seed, name);
    // Query and key norms set the attention logits' size: kept small so that the
    // softmax stays soft and bf16 rounding does not swing it.
    if (name.find("q_norm") != std::string::npos || name.find("k_norm") != std::string::npos)
        return uniform(shape, DType::BF16, s, 0.5f, 0.1f);
    // This must follow the q_norm and k_norm test, since those names contain "norm" too and would
    // otherwise get the wider range around one.
    if (name.find("norm") != std::string::npos || endsWith(name, "layer_scalar") || endsWith(name, "std_scale"))
        return uniform(shape, DType::BF16, s, 1.0f, 0.5f);
    if (endsWith(name, "std_bias")) return uniform(shape, DType::BF16, s, 0.0f, 0.1f);
    if (endsWith(name, "_min")) return uniform(shape, DType::BF16, s, -4.0f, 0.5f);
    if (endsWith(name, "_max")) return uniform(shape, DType::BF16, s, 4.0f, 0.5f);
    // The last dimension is taken as the input width. A width of 64 gives a half range of 1.5 / 8
    // = 0.1875; the variance of a value is then 0.75 / width, so a sum over the whole width keeps
    // about the same size for narrow and wide matrices. A shape without dimensions counts as width
    // 1.
    const std::int64_t width = shape.empty() ? 1 : shape.back();
    return uniform(shape, DType::BF16, s, 0.0f, 1.5f / std::sqrt(static_cast<float>(width)));
}

// Builds a byte-fallback BPE vocabulary whose ids follow insertion order: specials 0 to 3, bytes 4
// to 259, the word marker 260, a to z from 261, then capitals, digits and punctuation, and the
// letter pairs from 333. Inserting anything earlier shifts all later ids.
std::string tokenizerJson(bool tiny) {
    json::Value vocab = json::Value::object();
    json::Value merges = json::Value::array();
    const char* specials[] = {"<pad>", "<eos>", "<bos>", "<unk>"};
    std::int64_t id = 0;
    for (const char* s : specials) vocab[s] = id++;
    // Byte b gets id b + 4. A character outside the vocabulary is spelled in its UTF-8 bytes: C3
    // A9 becomes ids 199 and 173.
    for (int b = 0; b < 256; ++b) vocab[fmt::format("<0x{:02X}>", b)] = id++;
    std::vector<std::string> letters{"\xe2\x96\x81"};  // the word marker
    for (char c = 'a'; c <= 'z'; ++c) letters.emplace_back(1, c);
    std::vector<std::string> others;
    for (char c = 'A'; c <= 'Z'; ++c) others.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) others.emplace_back(1, c);
    for (const char* p : {":", "|", ".", ",", "-", "'", "!", "?", "(", ")"}) others.emplace_back(p);
    for (const auto& s : letters) vocab[s] = id++;
    for (const auto& s : others) vocab[s] = id++;
    // The 27 letters, word marker included, give 729 pairs, each with one merge rule. A merge's
    // place in the list is its priority, and no merge builds on another, so tokens made by merging
    // end at two letters.
    for (const auto& a : letters)
        for (const auto& b : letters) {
            if (vocab.contains(a + b)) continue;
            merges.push_back(a + " " + b);
            vocab[a + b] = id++;
        }
    const std::vector<std::pair<std::int64_t, std::string>> markers = {
        {256000, "<|image>"}, {256001, "<image|>"}, {256002, "<|audio>"}, {256003, "<audio|>"},
        {kImageToken, "<|image|>"}, {kAudioToken, "<|audio|>"}, {kVideoToken, "<|video|>"}};
    // A tiny vocabulary stops after the pairs at id 1061. Its markers then appear just among the
    // added tokens below, still with their high ids.
    if (!tiny) {
        // The released vocabulary's size: fill up to 262144 entries, markers at their ids.
        std::map<std::int64_t, std::string> at(markers.begin(), markers.end());
        for (; id < 262144; ++id) {
            auto m = at.find(id);
            vocab[m != at.end() ? m->second : fmt::format("<unused{}>", id)] = id;
        }
    }
    json::Value added = json::Value::array();
    auto addToken = [&](std::int64_t tokenId, const std::string& content) {
        added.push_back({{"id", tokenId}, {"content", content}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
                         {"normalized", false}, {"special", true}});
    };
    // The index doubles as the id because the specials were the first entries put into the
    // vocabulary.
    for (std::int64_t i = 0; i < 4; ++i) addToken(i, specials[i]);
    for (const auto& [tokenId, content] : markers) addToken(tokenId, content);
    const json::Value doc = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xe2\x96\x81"}}},
        {"pre_tokenizer", nullptr},
        {"post_processor", nullptr},
        {"decoder",
         {{"type", "Sequence"},
          {"decoders",
           {{{"type", "Replace"}, {"pattern", {{"String", "\xe2\x96\x81"}}}, {"content", " "}}, {{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}}},
        {"model",
         {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", "<unk>"}, {"continuing_subword_prefix", nullptr},
          {"end_of_word_suffix", nullptr}, {"fuse_unk", true}, {"byte_fallback", true}, {"ignore_merges", false},
          {"vocab", vocab}, {"merges", merges}}},
    };
    return json::dump(doc);
}

const char* kTokenizerConfig = R"({"add_bos_token": true, "add_eos_token": false, "bos_token": "<bos>", "eos_token": "<eos>", "pad_token": "<pad>", "unk_token": "<unk>", "model_max_length": 8192, "tokenizer_class": "GemmaTokenizer"})";  // not-localized

// The rescale factor is 1/255, which maps 8-bit pixel values to 0 to 1. At 16000 samples a second,
// a frame of 320 samples lasts 20 ms and a hop of 160 lasts 10 ms.
json::Value processorConfig() {
    return {
        {"processor_class", "EmbeddingGemma2Processor"},
        {"image_processor",
         {{"max_soft_tokens", 280}, {"patch_size", 16}, {"pooling_kernel_size", 3}, {"do_normalize", false}, {"rescale_factor", 0.00392156862745098}}},
        {"video_processor",
         {{"max_soft_tokens", 140}, {"patch_size", 16}, {"pooling_kernel_size", 3}, {"do_normalize", false},
          {"rescale_factor", 0.00392156862745098}, {"add_timestamps", false}, {"max_frames", 32}}},
        {"feature_extractor",
         {{"sampling_rate", 16000}, {"feature_size", 128}, {"fft_length", 512}, {"frame_length", 320}, {"hop_length", 160},
          {"mel_floor", 0.001}, {"dither", 0.0}, {"preemphasis", 0.0}, {"input_scale_factor", 1.0}}},
    };
}

// Repeats the audio figures of processorConfig; change both together, or the folder's two files
// disagree.
json::Value preprocessorConfig() {
    return {{"feature_extractor_type", "Gemma4AudioFeatureExtractor"}, {"feature_size", 128}, {"sampling_rate", 16000},
            {"hop_length", 160}, {"fft_length", 512}, {"frame_length", 320}};
}

// The tiny sizes have to fit each other: 4 heads of 8 make the hidden size of 32. Fields without a
// tiny variant are taken from the supported shape in both cases.
EmbeddingGemma2Configuration::Text textSection(bool tiny) {
    const auto& s = kEmbeddingGemma2SupportedShape;
    EmbeddingGemma2Configuration::Text t;
    t.modelType = std::string(s.textModelType);
    t.hiddenSize = tiny ? 32 : s.hiddenSize;
    t.intermediateSize = tiny ? 64 : s.intermediateSize;
    t.hiddenLayers = tiny ? 6 : s.hiddenLayers;
    t.attentionHeads = tiny ? 4 : s.attentionHeads;
    t.keyValueHeads = tiny ? 2 : s.keyValueHeads;
    t.headDim = tiny ? 8 : s.headDim;
    // Not reduced for tiny, because the marker ids go up to 258884 there as well and a smaller
    // table would have no rows for them.
    t.vocabularySize = s.vocabularySize;
    t.perLayerInputSize = tiny ? 8 : s.perLayerInputSize;
    t.embeddingDimension = s.embeddingDimension;
    t.slidingWindow = tiny ? 4 : s.slidingWindow;
    t.epsilon = 1e-6f;
    t.attentionBias = s.attentionBias;
    t.activation = std::string(s.activation);
    for (std::int64_t i = 0; i < t.hiddenLayers; ++i) {
        // The last layer of each run of globalEvery layers attends globally; the others use the
        // sliding window. A global layer also gets an override, keyed by its index as text, with
        // its own head size and key-value head count.
        const bool global = i % s.globalEvery == s.globalEvery - 1;
        t.layerTypes.push_back(global ? "full_attention" : "sliding_attention");
        if (global) t.layerOverrides[std::to_string(i)] = {tiny ? 16 : s.globalHeadDim, s.globalKeyValueHeads};
    }
    t.rope["sliding_attention"] = {s.slidingRopeTheta, "default"};
    t.rope["full_attention"] = {s.fullRopeTheta, "default"};
    return t;
}

EmbeddingGemma2Configuration configuration(bool tiny) {
    const auto& s = kEmbeddingGemma2SupportedShape;
    EmbeddingGemma2Configuration c;
    c.modelType = std::string(s.modelType);
    c.dtype = std::string(s.dtype);
    c.text = textSection(tiny);
    auto& v = c.vision;
    v.hiddenLayers = tiny ? 2 : s.vision.hiddenLayers;
    v.hiddenSize = tiny ? 32 : s.vision.hiddenSize;
    v.intermediateSize = tiny ? 64 : 3072;
    v.attentionHeads = tiny ? 2 : s.vision.attentionHeads;
    v.keyValueHeads = tiny ? 2 : s.vision.keyValueHeads;
    v.headDim = tiny ? 16 : s.vision.headDim;
    v.patchSize = s.vision.patchSize;
    v.positionEmbeddingSize = tiny ? 64 : s.vision.positionEmbeddingSize;
    v.poolingKernelSize = s.vision.poolingKernelSize;
    v.useClippedLinears = s.vision.useClippedLinears;
    v.standardize = s.vision.standardize;
    v.ropeParameters = {{"rope_theta", {100.0f}}, {"rope_type", {std::string(s.vision.ropeType)}}};
    // Otherwise the audio dimensions keep the defaults of the configuration type.
    if (tiny) c.audio = {64, 2, 2, 64};
    c.imageToken = kImageToken;
    c.audioToken = kAudioToken;
    c.videoToken = kVideoToken;
    return c;
}

}  // namespace

EmbeddingGemma2Configuration tinyEmbeddingGemma2Configuration() { return configuration(true); }
EmbeddingGemma2Configuration releasedEmbeddingGemma2Configuration() { return configuration(false); }

// A tiny configuration is decoded and handed straight to the constructor, as generateModelFolder
// does with its own, instead of going through fromConfigData.
std::shared_ptr<EmbeddingGemma2Backbone> generatedBackbone(const std::string& configData, bool tiny) {
    if (!tiny) return EmbeddingGemma2Backbone::fromConfigData(configData);
    return std::make_shared<EmbeddingGemma2Backbone>(json::decode<EmbeddingGemma2Configuration>(configData));
}

// Works from the dense shapes of the audio tower but returns convolution weights in the axis order
// of the file. Convolutions are handled here because moduleValue reads the input width from the
// last dimension alone.
std::map<std::string, Tensor> randomAudioWeights(std::int64_t D, const Gemma4AudioDimensions& dims, std::uint64_t seed) {
    std::map<std::string, Tensor> out;
    for (const auto& [name, shape] : Gemma4Audio::denseShapes(D, dims)) {
        const std::uint64_t s = seedFor(seed, name);
        if (name.ends_with(".conv.weight")) {  // [out, kh, kw, in] stored as [out, in, kh, kw]
            const Shape file{shape[0], shape[3], shape[1], shape[2]};
            // The fan-in is the kernel area times the input channels: a 3 by 3 kernel over one
            // channel gives a half range of 1.5 / 3 = 0.5.
            out[name] = uniform(file, DType::BF16, s, 0.0f, 1.5f / std::sqrt(static_cast<float>(shape[1] * shape[2] * shape[3])));
        } else if (name.ends_with("depthwise_conv1d.weight")) {  // [out, k, 1] stored as [out, 1, k]
            // The last dense dimension is 1 here, so moduleValue would spread values up to 1.5;
            // the kernel length is the real number of inputs.
            out[name] = uniform({shape[0], shape[2], shape[1]}, DType::BF16, s, 0.0f, 1.5f / std::sqrt(static_cast<float>(shape[1])));
        } else if (name.ends_with("per_dim_scale")) {
            out[name] = uniform(shape, DType::BF16, s, 0.0f, 0.5f);
        } else if (name.ends_with("output_proj.bias")) {
            out[name] = uniform(shape, DType::BF16, s, 0.0f, 0.1f);
        } else {
            // Passes the plain seed, not s, because moduleValue mixes in the name itself.
            out[name] = moduleValue(name, shape, seed);
        }
    }
    return out;
}

// Validates the bit width before touching the disk, so a bad value leaves no folder behind.
// Without bits the weights stay dense.
void generateModelFolder(const std::filesystem::path& dir, const ModelFolderOptions& options) {
    if (options.bits && *options.bits != 4 && *options.bits != 6 && *options.bits != 8)
        throw std::invalid_argument("bits must be 4, 6 or 8");
    std::filesystem::create_directories(dir);
    // Sets the mode to 0700, also on a folder that already existed.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    // A given shape takes the place of the built-in configurations, while the tokenizer further
    // down still follows options.tiny.
    EmbeddingGemma2Configuration config = options.shape ? *options.shape : configuration(options.tiny);

    // Dense tensors of the module tree and the audio tower.
    std::map<std::string, Tensor> weights;
    std::map<std::string, Shape> matrices;
    {
        // This backbone serves to list parameter names and shapes and is gone at the end of the
        // block. Linear and embedding layers also enter matrices as candidates for quantization,
        // with the input width, or for embeddings the row width, second.
        EmbeddingGemma2Backbone shape(config);
        for (const auto& [name, s] : shape.parameterShapes()) weights[name] = moduleValue(name, s, options.seed);
        for (const auto& [path, m] : shape.leafModules()) {
            if (auto* l = dynamic_cast<rt::Linear*>(m)) {
                const auto [o, i] = l->logicalShape();
                matrices[path] = {o, i};
            } else if (auto* e = dynamic_cast<rt::Embedding*>(m)) {
                const auto [r, w] = e->logicalShape();
                matrices[path] = {r, w};
            }
        }
    }
    for (auto& [name, t] : randomAudioWeights(config.text.hiddenSize, config.audio, options.seed)) weights[name] = std::move(t);
    for (const auto& [path, s] : Gemma4Audio::quantizableMatrixShapes(config.text.hiddenSize, config.audio)) matrices[path] = s;

    if (options.bits) {
        // Every matrix whose input width holds whole groups; the text and vision
        // ones with bf16 scales, the audio ones with f32 scales.
        EmbeddingGemma2Quantization q;
        q.format = std::string(EmbeddingGemma2Quantization::kFormat);
        q.scheme = fmt::format("generated-{}bit", *options.bits);
        q.groupSize = 64;
        q.mode = "affine";
        for (const auto& [path, s] : matrices) {
            // Groups of 64 must fill a row exactly. In the tiny shape a matrix with 32 inputs
            // stays dense, while one with 64 inputs gets a single group per row.
            if (s[1] % 64 != 0) continue;
            const bool audio = path.starts_with("audio_tower.") || path.starts_with("embed_audio.");
            EmbeddingGemma2AffineModule record{*options.bits, 64, "affine", std::nullopt};
            if (audio) record.scaleDtype = "float32";
            // Fails with an exception if a listed matrix has no weight. The packed data replaces
            // the dense tensor under the same name, with scales and biases stored beside it, and
            // the module record tells a reader which matrices were packed and how.
            Tensor& dense = weights.at(path + ".weight");
            auto packed = rt::quantizeAffine(dense.astype(DType::F32), *options.bits, 64, record.scaleType());
            dense = packed.weight;
            weights[path + ".scales"] = packed.scales;
            weights[path + ".biases"] = packed.biases;
            q.modules.emplace(path, record);
        }
        config.quantization = std::move(q);
    }

    writeFileAtomically(dir / "config.json", json::encode(config));
    writeFileAtomically(dir / "processor_config.json", json::dump(processorConfig()));
    writeFileAtomically(dir / "preprocessor_config.json", json::dump(preprocessorConfig()));
    writeFileAtomically(dir / "tokenizer.json", tokenizerJson(options.tiny));
    writeFileAtomically(dir / "tokenizer_config.json", kTokenizerConfig);
    rt::writeSafetensors(dir / "model.safetensors", weights);
    weights.clear();
    // Clears what an earlier run may have left, so that a folder generated without a student does
    // not keep an old head. Removing a file that does not exist is not an error.
    std::filesystem::remove(dir / "student_config.json");
    std::filesystem::remove(dir / "retrieval_head.safetensors");
    if (options.student) {
        const auto width = static_cast<std::int64_t>(EmbeddingProfile::dimension);
        json::Value student = {
            {"pooling", "mean"}, {"normalize", true}, {"max_seq_length", 8192}, {"embedding_dimension", width},
            {"retrieval_head", {{"file", "retrieval_head.safetensors"}, {"in_features", 768}, {"out_features", width}, {"bias", false}}}};
        // Has an effect on the student files alone; the main weights do not depend on it.
        if (options.allBf16) {
            student["reference_precision"] = "all-bfloat16";
            student["retrieval_head"]["compute_dtype"] = "bfloat16";
        }
        writeFileAtomically(dir / "student_config.json", json::dump(student));
        const float half = 1.5f / std::sqrt(768.0f);
        // The seed and name are the same for both types, so the BF16 head holds the F32 head's
        // values converted to BF16. The half range is 1.5 / sqrt(768), about 0.054.
        rt::writeSafetensors(dir / "retrieval_head.safetensors",
                             {{"weight", uniform({768, 768}, options.allBf16 ? DType::BF16 : DType::F32,
                                                 seedFor(options.seed, "retrieval_head"), 0.0f, half)}});
    }
}

}  // namespace murnvale
