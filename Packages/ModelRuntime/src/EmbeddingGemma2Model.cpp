// Backbone assembly: construction, verified weight loading with packed layers, and
// the forward over one token sequence with media rows placed at their markers.
#include "murnvale/modelruntime/EmbeddingGemma2Model.h"

#include <algorithm>
#include <cmath>

#include "murnvale/modelruntime/EmbeddingGemma2Quantization.h"
#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

using rt::DType;
using rt::Tensor;

namespace {
// Upper limit per sequence, not per batch. The error texts spell out 8192 themselves, so a change
// here has to be carried into them.
constexpr std::int64_t kMaxTokens = 8192;

// Decides which weights and manifest records go to the audio tower and which to the module tree.
// The trailing dots keep a name such as "audio_tower2.x" from matching.
bool isAudioName(const std::string& name) { return name.starts_with("audio_tower.") || name.starts_with("embed_audio."); }

// Lists the columns at which a token occurs, in ascending order. It reads row 0 alone, so callers
// pass a single sequence: for ids 5, 9, 9, 2 and token 9 the result is 1, 2.
std::vector<std::int64_t> positionsOf(const Tensor& tokens, std::int64_t token) {
    std::vector<std::int64_t> out;
    const auto ids = tokens.slice(0, 0, 1).toInts();
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (static_cast<std::int32_t>(ids[i]) == static_cast<std::int32_t>(token)) out.push_back(static_cast<std::int64_t>(i));
    return out;
}
}  // namespace

// The child name is part of the weight path, "embed_vision.embedding_projection" in the backbone,
// so renaming it would break loading. The projection has no bias.
EmbeddingGemma2VisionEmbedder::EmbeddingGemma2VisionEmbedder(std::int64_t visionWidth, std::int64_t textWidth, float epsilon)
    : epsilon_(epsilon) {
    addChild("embedding_projection", std::make_shared<rt::Linear>(visionWidth, textWidth, false));
}

// Normalises first and then projects to the text width. The child is looked up on each call
// because loadWeights may have put a packed layer in its place, and the general UnaryLayer type
// avoids tying this to the dense one.
Tensor EmbeddingGemma2VisionEmbedder::forward(const Tensor& x) const {
    auto projection = std::dynamic_pointer_cast<rt::UnaryLayer>(child("embedding_projection"));
    return projection->forward(embeddingGemma2UnscaledNorm(x, epsilon_));
}

// The acceptance test runs before any module is built, so an unsupported config throws without a
// backbone being constructed.
std::shared_ptr<EmbeddingGemma2Backbone> EmbeddingGemma2Backbone::fromConfigData(std::string_view configData) {
    return std::make_shared<EmbeddingGemma2Backbone>(acceptEmbeddingGemma2Configuration(configData));
}

// The children are built from config_, because the parameter has been moved from by then. Their
// names are the first part of the weight paths. Audio has no child here: its tower is built from
// the weights themselves in loadWeights.
EmbeddingGemma2Backbone::EmbeddingGemma2Backbone(EmbeddingGemma2Configuration config) : config_(std::move(config)) {
    addChild("language_model", std::make_shared<EmbeddingGemma2TextModel>(config_.text));
    addChild("vision_tower", std::make_shared<Gemma4VisionModel>(config_.vision));
    addChild("embed_vision",
             std::make_shared<EmbeddingGemma2VisionEmbedder>(config_.vision.hiddenSize, config_.text.hiddenSize, config_.vision.rmsNormEps));
}

// The reference stays valid after the temporary pointer is gone, because the module tree still
// owns the child.
const EmbeddingGemma2TextModel& EmbeddingGemma2Backbone::text() const {
    return *std::dynamic_pointer_cast<EmbeddingGemma2TextModel>(child("language_model"));
}
const EmbeddingGemma2VisionEmbedder& EmbeddingGemma2Backbone::visionEmbedder() const {
    return *std::dynamic_pointer_cast<EmbeddingGemma2VisionEmbedder>(child("embed_vision"));
}

// Runs the vision tower and the embedder, then flattens everything but the width, giving one row
// per soft token. That is the form scatter counts against the markers.
Tensor EmbeddingGemma2Backbone::visualFeatures(const Tensor& pixels) const {
    const auto& vision = *std::dynamic_pointer_cast<Gemma4VisionModel>(child("vision_tower"));
    const Tensor f = visionEmbedder().forward(vision.forward(pixels));
    return f.reshape({-1, f.dim(-1)});
}

// Sends all the images through the tower in one pass and then cuts the result along axis 0, so
// entry b holds the rows of image b.
std::vector<Tensor> EmbeddingGemma2Backbone::visualFeaturesBatch(const Tensor& pixels) const {
    const auto& vision = *std::dynamic_pointer_cast<Gemma4VisionModel>(child("vision_tower"));
    const Tensor f = visionEmbedder().forward(vision.forwardBatch(pixels));
    std::vector<Tensor> out;
    for (std::int64_t b = 0; b < f.dim(0); ++b) out.push_back(f.slice(0, b, b + 1).reshape({-1, f.dim(-1)}).contiguous());
    return out;
}

// Sorts the weights into audio and the rest, builds the audio tower, swaps packed layers into the
// module tree and then updates that tree. Checks come as early as they can, and audio_ is set
// last, so audio features stay refused after a first load that threw.
void EmbeddingGemma2Backbone::loadWeights(const std::map<std::string, Tensor>& weights) {
    std::map<std::string, rt::Module*> leaves;
    // These are borrowed pointers into the module tree. They are used up to the point where
    // children get replaced and not after it.
    for (const auto& [path, m] : leafModules()) leaves[path] = m;

    // Starts from the audio matrices, which have to be listed separately because the audio tower
    // is not part of the module tree. The loop adds the Linear and Embedding leaves found there.
    std::map<std::string, rt::Shape> matrixShapes = Gemma4Audio::quantizableMatrixShapes(config_.text.hiddenSize, config_.audio);
    for (const auto& [path, m] : leaves) {
        if (auto* l = dynamic_cast<rt::Linear*>(m)) {
            const auto [out, in] = l->logicalShape();
            matrixShapes[path] = {out, in};
        } else if (auto* e = dynamic_cast<rt::Embedding*>(m)) {
            const auto [rows, width] = e->logicalShape();
            matrixShapes[path] = {rows, width};
        }
    }

    const auto& manifest = config_.quantization;
    // Without a manifest nothing says how packed data should be read, so each tensor, audio
    // included, has to be BF16.
    if (!manifest) {
        for (const auto& [name, t] : weights)
            if (t.dtype() != DType::BF16) throw MurnvaleError("EmbeddingGemma 2 权重必须保持 BF16；量化模型需要模块清单");
    } else {
        // Runs before anything is built from the weights, so a manifest that does not fit them
        // stops the load with the modules unchanged.
        manifest->validate(weights, matrixShapes);
    }

    // Audio tensors belong to the audio tower, which evaluates from its own map: the
    // convolutions in its layout (the tower widens what it needs to f32).
    std::map<std::string, Tensor> audio, rest;
    for (const auto& [name, t] : weights) (isAudioName(name) ? audio : rest).emplace(name, t);
    // Reorders the axes of one audio weight in place within the map. A missing name is passed over
    // here.
    auto transposed = [&](const std::string& name, std::vector<int> perm) {
        // A weight of another rank is left for the tower's shape check to name.
        auto it = audio.find(name);
        if (it != audio.end() && it->second.rank() == static_cast<int>(perm.size())) it->second = it->second.transpose(std::move(perm));
    };
    // Moves the channel axis of the 2-D kernels last: a weight of shape 128, 1, 3, 3 becomes 128,
    // 3, 3, 1.
    for (int n = 0; n < 2; ++n)
        transposed("audio_tower.subsample_conv_projection.layer" + std::to_string(n) + ".conv.weight", {0, 2, 3, 1});
    // The same for the 1-D depthwise kernels, one per audio layer: shape 1024, 1, 5 becomes 1024,
    // 5, 1.
    for (std::int64_t i = 0; i < config_.audio.layers; ++i)
        transposed("audio_tower.layers." + std::to_string(i) + ".lconv1d.depthwise_conv1d.weight", {0, 2, 1});
    // Takes the audio records out of the manifest; the loop further down skips exactly these, so a
    // record is handled in one place or the other.
    std::map<std::string, EmbeddingGemma2AffineModule> audioManifest;
    if (manifest)
        for (const auto& [path, record] : manifest->modules)
            if (isAudioName(path)) audioManifest.emplace(path, record);
    // An empty optional does not equal "float32", so an absent setting gives BF16, as the
    // acceptance test assumes.
    const DType positionType = config_.audioPositionDtype == "float32" ? DType::F32 : DType::BF16;
    // Held in a local until the end, so that an error in the steps below does not leave a new
    // audio tower beside an old module tree.
    auto tower = std::make_shared<const Gemma4Audio>(std::move(audio), config_.text.hiddenSize, std::move(audioManifest),
                                                     positionType, config_.audio);

    if (manifest) {
        // All replacements are built before the first is installed. A bad record then throws while
        // the tree is still whole, and the borrowed leaf pointers stay valid through the loop.
        std::vector<std::pair<std::string, std::shared_ptr<rt::Module>>> replacements;
        for (const auto& [path, record] : manifest->modules) {
            if (isAudioName(path)) continue;
            auto leaf = leaves.find(path);
            // Returns a pointer to a tensor of this module, or null if the weights have none. For
            // the path "embed_vision.embedding_projection" and "scales" it looks up
            // "embed_vision.embedding_projection.scales".
            auto tensor = [&rest, &path = path](const char* name) -> const Tensor* {
                auto it = rest.find(path + "." + name);
                return it == rest.end() ? nullptr : &it->second;
            };
            // Weight, scales and biases are needed together. The "biases" belong to the
            // quantization and are distinct from the layer's own optional "bias", read just below.
            if (leaf == leaves.end() || !tensor("weight") || !tensor("scales") || !tensor("biases"))
                throw MurnvaleError("量化模块不存在：" + path);
            std::optional<Tensor> bias;
            if (const Tensor* b = tensor("bias")) bias = *b;
            std::shared_ptr<rt::Module> replacement;
            if (dynamic_cast<rt::Linear*>(leaf->second)) {
                // The type of the scales picks the layer class for linear modules: float32 scales
                // take the model's own packed layer, others the runtime's QuantizedLinear.
                if (record.scaleDtype == "float32") {
                    replacement = std::make_shared<EmbeddingGemma2PackedLinear>(*tensor("weight"), bias, *tensor("scales"), *tensor("biases"), record);
                    replacement->freeze();
                } else {
                    replacement = std::make_shared<rt::QuantizedLinear>(*tensor("weight"), bias, *tensor("scales"), *tensor("biases"),
                                                                        static_cast<int>(record.groupSize), static_cast<int>(record.bits));
                }
            } else if (dynamic_cast<rt::Embedding*>(leaf->second)) {
                // Embeddings use one packed class whatever the scale type; the record is handed
                // over for the details.
                replacement = std::make_shared<EmbeddingGemma2PackedEmbedding>(*tensor("weight"), *tensor("scales"), *tensor("biases"), record);
                replacement->freeze();
            } else {
                // Reached by a leaf that exists and has all three tensors but is neither Linear
                // nor Embedding.
                throw MurnvaleError("该模块不支持矩阵量化：" + path);
            }
            replacements.emplace_back(path, std::move(replacement));
        }
        // Indexes inner modules as well as leaves, because a replacement is made through the
        // parent.
        std::map<std::string, rt::Module*> modules;
        for (const auto& [path, m] : namedModules()) modules[path] = m;
        for (auto& [path, replacement] : replacements) {
            // Splits at the last dot: "embed_vision.embedding_projection" gives the parent
            // "embed_vision" and the key "embedding_projection". A path without a dot gives an
            // empty parent path, so its lookup relies on the root being listed under the empty
            // name.
            const auto dot = path.rfind('.');
            const std::string parentPath = dot == std::string::npos ? "" : path.substr(0, dot);
            const std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
            auto parent = modules.find(parentPath);
            if (parent == modules.end()) throw MurnvaleError("量化模块父节点不存在：" + path);
            parent->second->replaceChild(key, std::move(replacement));
        }
    }
    // Has to follow the swaps: rest still holds the packed tensors under their module paths, and
    // these fit the packed layers, not the dense ones they replaced.
    update(rest);
    audio_ = std::move(tower);
}

// Needs a completed loadWeights, since audio_ is null until then. The encoder output is flattened
// to one row per soft token, as for images.
Tensor EmbeddingGemma2Backbone::audioFeatures(const Tensor& mel, std::optional<std::int64_t> validFrames) const {
    if (!audio_) throw MurnvaleError("EmbeddingGemma 2 音频权重未加载");
    const Tensor f = audio_->encode(mel, validFrames);
    return f.reshape({-1, f.dim(-1)});
}

// Encodes all the clips in one call and flattens each result separately, so the rows of different
// clips are not mixed.
std::vector<Tensor> EmbeddingGemma2Backbone::audioFeaturesBatch(const std::vector<Tensor>& mels,
                                                                const std::vector<std::optional<std::int64_t>>& validFrames) const {
    if (!audio_) throw MurnvaleError("EmbeddingGemma 2 音频权重未加载");
    std::vector<Tensor> out;
    for (const Tensor& f : audio_->encodeBatch(mels, validFrames)) out.push_back(f.reshape({-1, f.dim(-1)}));
    return out;
}

// Exposes the media rows without running the text model. A key is present only if its input was
// given, so callers should test for it.
std::map<std::string, Tensor> EmbeddingGemma2Backbone::diagnosticMediaFeatures(const std::optional<Tensor>& visual,
                                                                              const std::optional<Tensor>& audio,
                                                                              std::optional<std::int64_t> audioValidFrames) const {
    std::map<std::string, Tensor> out;
    if (visual) out.emplace("vision", visualFeatures(*visual));
    if (audio) out.emplace("audio", audioFeatures(*audio, audioValidFrames));
    return out;
}

// Looks up the token rows and scales them by the square root of the hidden size. Media rows are
// put in afterwards by scatter and so do not get this factor.
Tensor EmbeddingGemma2Backbone::embed(const Tensor& tokens) const {
    // Placeholder positions read id 0; their rows are overwritten by media features.
    auto ids = tokens.astype(DType::I32).contiguous().clone();
    auto* p = ids.data<std::int32_t>();
    for (std::int64_t i = 0; i < ids.numel(); ++i)
        if (p[i] == config_.imageToken || p[i] == config_.videoToken || p[i] == config_.audioToken) p[i] = 0;
    Tensor h = text().embedding().forward(ids);
    const float s = std::sqrt(static_cast<float>(config_.text.hiddenSize));
    // The factor takes the type of h, so it is rounded to that precision. For a width of 768 the
    // root is about 27.7128, and the nearest BF16 value is 27.75.
    return rt::mul(h, Tensor::scalar(s, h.dtype()));
}

// Overwrites the rows of h at the positions of one marker token with media rows. It handles one
// sequence at a time, because h is reshaped to a plain length by width table and positionsOf reads
// a single row.
Tensor EmbeddingGemma2Backbone::scatter(const Tensor& rows, std::int64_t token, const Tensor& tokens, const Tensor& h) const {
    const auto positions = positionsOf(tokens, token);
    const std::int64_t D = h.dim(2);
    const Tensor f = rows.reshape({-1, D});
    const std::int64_t n = f.dim(0), m = static_cast<std::int64_t>(positions.size());
    // The counts have to agree exactly: 256 rows against 255 markers is an error, not a partial
    // fill. The message gives rows first, then markers.
    if (n != m) throw MurnvaleError("EmbeddingGemma 2 媒体软 token 数不匹配：" + std::to_string(n) + " / " + std::to_string(m));
    // Both counts are zero here, so there is nothing to place.
    if (n == 0) return h;
    const Tensor plane = rt::scatterRows(h.reshape({h.dim(1), D}), positions, f.astype(h.dtype()));
    return plane.reshape({1, h.dim(1), D});
}

// Takes raw media, turns it into rows and places them before the text model runs. Each kind of
// media goes to its own marker token, and the length limit is checked before any of that work
// starts.
Tensor EmbeddingGemma2Backbone::retrievalHidden(const Tensor& tokens, const EmbeddingGemma2MediaRows& media,
                                                const std::optional<Tensor>& attentionMask) const {
    if (tokens.rank() != 2 || tokens.dim(0) != 1 || tokens.dim(1) < 1 || tokens.dim(1) > kMaxTokens)
        throw MurnvaleError("EmbeddingGemma 2 输入需要 1–8192 个 token，batch=1");
    Tensor h = embed(tokens);
    if (media.image) h = scatter(visualFeatures(*media.image), config_.imageToken, tokens, h);
    if (media.video) h = scatter(visualFeatures(*media.video), config_.videoToken, tokens, h);
    if (media.audio) h = scatter(audioFeatures(*media.audio, media.audioValidFrames), config_.audioToken, tokens, h);
    // Looks for markers whose input was not given; scatter has already compared the counts for the
    // others. Without this check such a position would go on with the row of id 0. Pointers are
    // used so that the optionals are not copied.
    const std::pair<const std::optional<Tensor>*, std::int64_t> kinds[] = {
        {&media.image, config_.imageToken}, {&media.video, config_.videoToken}, {&media.audio, config_.audioToken}};
    for (const auto& [input, token] : kinds)
        if (!input->has_value() && !positionsOf(tokens, token).empty())
            throw MurnvaleError("EmbeddingGemma 2 媒体 token 缺少对应输入");
    return text().forward(h, attentionMask);
}

// Text only. Sequences are padded at the end with id 0 up to the longest, and a mask marks the
// real tokens. Lengths 3 and 5 give L = 5 and a first mask row of 1 1 1 0 0.
std::vector<Tensor> EmbeddingGemma2Backbone::retrievalHiddenBatch(const std::vector<std::vector<std::int32_t>>& sequences) const {
    const std::int64_t B = static_cast<std::int64_t>(sequences.size());
    std::int64_t L = 0;
    for (const auto& s : sequences) L = std::max(L, static_cast<std::int64_t>(s.size()));
    std::vector<std::int32_t> ids(static_cast<std::size_t>(B * L), 0), keep(ids.size(), 0);
    for (std::int64_t b = 0; b < B; ++b) {
        const auto& s = sequences[static_cast<std::size_t>(b)];
        if (s.empty() || static_cast<std::int64_t>(s.size()) > kMaxTokens)
            throw MurnvaleError("EmbeddingGemma 2 输入需要 1–8192 个 token，batch=1");
        for (std::size_t j = 0; j < s.size(); ++j) {
            // This method has no media arguments, so a marker token could not be filled and is
            // refused.
            if (s[j] == config_.imageToken || s[j] == config_.videoToken || s[j] == config_.audioToken)
                throw MurnvaleError("EmbeddingGemma 2 媒体 token 缺少对应输入");
            ids[static_cast<std::size_t>(b * L) + j] = s[j];
            keep[static_cast<std::size_t>(b * L) + j] = 1;
        }
    }
    const Tensor tokens = Tensor::fromInts({B, L}, ids);
    const Tensor h = text().forward(embed(tokens), Tensor::fromInts({B, L}, keep));
    std::vector<Tensor> out;
    // Cuts the padding off again, so result b has as many positions as sequence b has tokens.
    for (std::int64_t b = 0; b < B; ++b)
        out.push_back(h.slice(0, b, b + 1).slice(1, 0, static_cast<std::int64_t>(sequences[static_cast<std::size_t>(b)].size())).contiguous());
    return out;
}

namespace {
// Accepts ids from 0 to vocabulary - 1. Callers run it on the ids as given, before embed replaces
// the media markers by 0, so the marker ids have to lie inside the table too.
template <class Ids> void requireTableIds(const Ids& ids, std::int64_t vocabulary) {
    // An id outside the table must be refused, not looked up.
    for (const auto id : ids)
        if (id < 0 || id >= vocabulary) throw MurnvaleError("EmbeddingGemma 2 输入超过 8192 tokens 或包含无效 token");
}
}  // namespace

// Unlike retrievalHidden, this takes feature rows that are already computed, so neither media
// tower runs here.
Tensor EmbeddingGemma2Backbone::withRows(const Tensor& tokens, const std::optional<Tensor>& visual, const std::optional<Tensor>& audio) const {
    Tensor h = embed(tokens);
    if (visual) {
        // There is one visual argument for both kinds. A single video marker in the sequence sends
        // all its rows to the video positions; otherwise they go to the image positions.
        const bool video = !positionsOf(tokens, config_.videoToken).empty();
        h = scatter(*visual, video ? config_.videoToken : config_.imageToken, tokens, h);
    }
    if (audio) h = scatter(*audio, config_.audioToken, tokens, h);
    return h;
}

// The ids are checked first, because embed would look them up as they are. The text model runs
// without a mask, as a single sequence has no padding.
Tensor EmbeddingGemma2Backbone::duredHidden(const Tensor& tokens, const std::optional<Tensor>& visual,
                                            const std::optional<Tensor>& audio) const {
    requireTableIds(tokens.toInts(), config_.text.vocabularySize);
    return text().forward(withRows(tokens, visual, audio));
}

// Embeds each sequence alone, because scatter works on one sequence, and joins them afterwards for
// a single pass through the text model. An empty optional means that sequence has no media of that
// kind.
std::vector<Tensor> EmbeddingGemma2Backbone::duredHiddenBatch(const std::vector<std::vector<std::int32_t>>& sequences,
                                                              const std::vector<std::optional<Tensor>>& visual,
                                                              const std::vector<std::optional<Tensor>>& audio) const {
    const std::int64_t B = static_cast<std::int64_t>(sequences.size());
    // Both lists are indexed by sequence below, so each needs an entry per sequence, even if that
    // entry is empty.
    if (visual.size() != sequences.size() || audio.size() != sequences.size()) throw std::invalid_argument("rows per sequence");  // not-localized
    std::int64_t L = 0;
    for (const auto& s : sequences) L = std::max(L, static_cast<std::int64_t>(s.size()));
    std::vector<Tensor> planes;
    std::vector<std::int32_t> keep(static_cast<std::size_t>(B * L), 0);
    for (std::int64_t b = 0; b < B; ++b) {
        const auto& s = sequences[static_cast<std::size_t>(b)];
        const auto n = static_cast<std::int64_t>(s.size());
        if (n < 1 || n > kMaxTokens) throw MurnvaleError("EmbeddingGemma 2 输入需要 1–8192 个 token，batch=1");
        requireTableIds(s, config_.text.vocabularySize);
        const Tensor h = withRows(Tensor::fromInts({1, n}, s), visual[static_cast<std::size_t>(b)], audio[static_cast<std::size_t>(b)]);
        // Pads the embedded rows, not the ids, along the length axis and at the end: n = 3 and L =
        // 5 adds two rows. The concat below needs equal lengths.
        planes.push_back(n < L ? rt::pad(h, 1, 0, L - n) : h);
        // Marks the first n positions of row b as real; the rest of the row keeps its 0 and is
        // masked out.
        std::fill_n(keep.begin() + b * L, n, 1);
    }
    const Tensor h = text().forward(rt::concat(planes, 0), Tensor::fromInts({B, L}, keep));
    std::vector<Tensor> out;
    // Returns each sequence at its own length, without the rows that padding added.
    for (std::int64_t b = 0; b < B; ++b)
        out.push_back(h.slice(0, b, b + 1).slice(1, 0, static_cast<std::int64_t>(sequences[static_cast<std::size_t>(b)].size())).contiguous());
    return out;
}

}  // namespace murnvale
