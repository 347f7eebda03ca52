// The mixed-bit probe's variants and vectors (see the header).
#include "murnvale/modelruntime/StudentDureDProbe.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "murnvale/modelruntime/Kernels.h"
#include "murnvale/modelruntime/Memory.h"
#include "murnvale/modelruntime/Safetensors.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

namespace fs = std::filesystem;
using rt::DType;
using rt::Tensor;

namespace {

// A failed stream open need not set errno, so ENOENT stands in for zero; otherwise the exception
// would carry a code that means success.
std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + file.filename().string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

json::Value readObject(const fs::path& file) { return json::parse(readWhole(file)); }

// The group size of 64 here must agree with the manifest and with the column check in configure.
json::Value packedRecord(int bits) {
    return {{"bits", bits}, {"group_size", 64}, {"mode", "affine"}, {"scale_dtype", "float32"}};
}

json::Value manifest(const char* scheme, json::Value modules) {
    return {{"format", "embeddinggemma2-mlx-affine-v1"}, {"scheme", scheme}, {"group_size", 64}, {"mode", "affine"},
            {"modules", std::move(modules)}};
}

bool startsWithAny(const std::string& s, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes)
        if (s.starts_with(p)) return true;
    return false;
}

// The parts of one packed matrix. The packed ".weight" replaces the plain tensor of the same name,
// while the scales and biases are added beside it.
const char* const kTensorKinds[] = {".weight", ".scales", ".biases"};

}  // namespace

// Loads the reference that every variant is derived from. The baseline must be plain BF16
// throughout, because configure and configureAllocation overlay packed matrices on its weights and
// add the "quantization" entry themselves.
StudentDureDProbe::StudentDureDProbe(const fs::path& baseline, BackboneBuilder builder) : builder_(std::move(builder)) {
    if (!builder_) builder_ = [](const std::string& data) { return EmbeddingGemma2Backbone::fromConfigData(data); };
    // Both limits are set on the shared allocator, so they also hold for other users of it in the
    // process.
    rt::Allocator::shared().setCacheLimit(134217728);
    rt::Allocator::shared().setMemoryLimit(8589934592ull);

    const std::string configData = readWhole(baseline / "config.json");
    json::Value configuration = json::parse(configData);
    const auto student = json::decode<EmbeddingGemma2Student>(readWhole(baseline / "student_config.json"));
    const auto& head = student.retrievalHead;
    if (!configuration.is_object() || configuration.contains("quantization") || student.referencePrecision != "all-bfloat16" ||
        head.quantization || head.computeDtype != "bfloat16")
        throw MurnvaleError("DureD reference must be the canonical all-BF16 student");

    auto raw = rt::readSafetensors(baseline / "model.safetensors").tensors;
    for (const auto& [name, t] : raw)
        if (t.dtype() != DType::BF16) throw MurnvaleError("DureD reference has non-BF16 parameters");
    auto reference = builder_(configData);
    reference->loadWeights(raw);

    student.validate();
    const auto headTensors = rt::readSafetensors(baseline / head.file).tensors;
    head_ = student.loadHead(headTensors);
    // Kept beside the loaded head so that configurePackage can compare a candidate's head with it
    // byte for byte.
    headWeight_ = headTensors.at("weight");
    raw_ = std::move(raw);
    configuration_ = std::move(configuration);
    // At first the current model is the reference itself. Variants are built as separate
    // backbones, so the reference stays as loaded and can be returned to without a rebuild.
    reference_ = reference;
    current_ = reference;
}

std::shared_ptr<EmbeddingGemma2Backbone> StudentDureDProbe::build(const json::Value& configuration,
                                                                  const std::map<std::string, Tensor>& weights) const {
    auto backbone = builder_(json::dump(configuration));
    backbone->loadWeights(weights);
    return backbone;
}

// Packs one matrix and leaves the rest of the backbone as in the reference. Without a layer it
// goes back to the reference and ignores the other two arguments.
void StudentDureDProbe::configure(const std::optional<std::string>& layer, int bits, const std::optional<fs::path>& patch) {
    if (!layer) {
        current_ = reference_;
        activeLayer_.clear();
        return;
    }
    const std::string& P = *layer;
    auto matrix = raw_.find(P + ".weight");
    // Columns must divide into whole groups of 64: 128 columns make two groups, 100 are refused.
    // The test for a found matrix comes before the ones that read its shape.
    if ((bits != 4 && bits != 6 && bits != 8) || matrix == raw_.end() || matrix->second.rank() != 2 || matrix->second.dim(1) % 64 != 0 ||
        !patch)
        throw MurnvaleError("Invalid DureD matrix probe");
    const auto tensors = rt::readSafetensors(*patch).tensors;
    // Three tensors in total and all three expected names present leave no room for anything else
    // in the patch.
    bool exact = tensors.size() == 3;
    for (const char* kind : kTensorKinds) exact = exact && tensors.count(P + kind);
    if (!exact) throw MurnvaleError("DureD patch must contain exactly one packed matrix");

    json::Value configuration = configuration_;
    configuration["quantization"] = manifest("dured-single-probe", {{P, packedRecord(bits)}});
    // Starts from all the reference weights on every call, so an earlier probe leaves nothing
    // behind.
    auto weights = raw_;
    for (const auto& [name, t] : tensors) weights[name] = t;
    // The new model is assigned only after it has been built and loaded, so a failure leaves the
    // previous variant and its layer name in force.
    current_ = build(configuration, weights);
    activeLayer_ = P;
}

// Loads a complete packaged backbone, provided its retrieval head equals the reference head.
// Differences between vectors then come from the backbone alone.
void StudentDureDProbe::configurePackage(const fs::path& candidate) {
    const std::string configData = readWhole(candidate / "config.json");
    const auto student = json::decode<EmbeddingGemma2Student>(readWhole(candidate / "student_config.json"));
    student.validate();
    const auto headTensors = rt::readSafetensors(candidate / student.retrievalHead.file).tensors;
    // The loaded head is dropped: vector() goes on using the reference's `head_`.
    student.loadHead(headTensors);
    const auto weight = headTensors.find("weight");
    bool same = student.referencePrecision == "all-bfloat16" && !student.retrievalHead.quantization && weight != headTensors.end() &&
                weight->second.dtype() == DType::BF16 && weight->second.shape() == headWeight_.shape();
    if (same) {
        // Packing both sides puts the values in the same order, and the equal type and shape
        // tested above mean equal byte counts. Comparing bytes is stricter than comparing numbers:
        // 0 and -0 would differ.
        const Tensor a = weight->second.contiguous(), b = headWeight_.contiguous();
        same = std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
    }
    if (!same) throw MurnvaleError("DureD candidate changed the BF16 retrieval head");
    auto backbone = builder_(configData);
    backbone->loadWeights(rt::readSafetensors(candidate / "model.safetensors").tensors);
    current_ = backbone;
    // "all" tells vector() that both media towers may have changed and must run again.
    activeLayer_ = "all";
}

// Gathers the packed matrices by bit width, for configureAllocation to mix in memory. One
// directory may hold several widths and one width may be spread over directories, but a matrix may
// occur only once per width.
void StudentDureDProbe::loadBanks(const std::vector<fs::path>& directories) {
    if (!matrixBanks_.empty()) throw MurnvaleError("DureD banks already loaded");
    for (const auto& dir : directories) {
        const json::Value config = readObject(dir / "config.json");
        const json::Value* modules = nullptr;
        if (config.is_object())
            if (auto q = config.find("quantization"); q != config.end() && q->is_object())
                if (auto m = q->find("modules"); m != q->end() && m->is_object() && !m->empty()) modules = &*m;
        bool objects = modules != nullptr;
        if (modules)
            for (const auto& [path, record] : modules->items()) objects = objects && record.is_object();
        if (!objects) throw MurnvaleError("Invalid DureD matrix bank");
        const auto tensors = rt::readSafetensors(dir / "model.safetensors").tensors;
        for (const auto& [path, record] : modules->items()) {
            auto bits = record.find("bits");
            auto scale = record.find("scale_dtype");
            const bool valid = !record.empty() && bits != record.end() && bits->is_number_integer() &&
                               (*bits == 4 || *bits == 6 || *bits == 8) && scale != record.end() && *scale == "float32" &&
                               raw_.count(path + ".weight");
            if (!valid) throw MurnvaleError("Invalid DureD bank matrix");
            // Creates the bank on first use; the width was checked above, so the keys are limited
            // to 4, 6 and 8.
            auto& bank = matrixBanks_[bits->get<int>()];
            for (const char* kind : kTensorKinds) {
                auto t = tensors.find(path + kind);
                if (t == tensors.end() || bank.count(path + kind)) throw MurnvaleError("Missing or duplicated DureD bank tensor");
                bank.emplace(path + kind, t->second);
            }
            matrixNames_.insert(path);
        }
    }
    // Three banks with permitted widths must be 4, 6 and 8. Each must hold every matrix name seen
    // in any directory, so a matrix given at 4 and 8 bits but not at 6 fails here.
    bool complete = matrixBanks_.size() == 3;
    for (const auto& [bits, bank] : matrixBanks_) {
        complete = complete && (bits == 4 || bits == 6 || bits == 8);
        for (const auto& path : matrixNames_)
            for (const char* kind : kTensorKinds) complete = complete && bank.count(path + kind);
    }
    if (!complete) throw MurnvaleError("Incomplete DureD bit banks");
}

// Builds a model from a bit width for each matrix, taking the tensors from the banks, so loadBanks
// must have run first.
void StudentDureDProbe::configureAllocation(const std::map<std::string, int>& allocation) {
    std::set<std::string> paths;
    for (const auto& [path, bits] : allocation) paths.insert(path);
    // Equal sets rule out both a forgotten matrix and an unknown path.
    if (paths != matrixNames_) throw MurnvaleError("DureD allocation does not cover every matrix");
    auto weights = raw_;
    json::Value modules = json::Value::object();
    for (const auto& [path, bits] : allocation) {
        auto bank = matrixBanks_.find(bits);
        if ((bits != 4 && bits != 6 && bits != 8) || bank == matrixBanks_.end()) throw MurnvaleError("Unsupported DureD bit allocation");
        // The lookups succeed because loadBanks checked that every bank has all three parts of
        // every matrix.
        for (const char* kind : kTensorKinds) weights[path + kind] = bank->second.at(path + kind);
        modules[path] = packedRecord(bits);
    }
    json::Value configuration = configuration_;
    configuration["quantization"] = manifest("dured-in-memory", std::move(modules));
    current_ = build(configuration, weights);
    activeLayer_ = "all";
}

// Runs the current variant on a fixture and returns its unit-length retrieval vector. Inputs are
// cached under the path string, so a fixture rewritten at the same path is not read again.
std::vector<float> StudentDureDProbe::vector(const fs::path& fixture) {
    auto entry = inputs_.find(fixture.string());
    if (entry == inputs_.end()) {
        const auto tensors = rt::readSafetensors(fixture).tensors;
        auto tokens = tensors.find("tokens");
        if (tokens == tensors.end()) throw MurnvaleError("Missing probe tokens");
        Input input;
        // Flattens the tokens into a batch of one row, whatever shape they were stored in.
        input.tokens = tokens->second.reshape({1, tokens->second.numel()});
        // Still pixels take precedence; video is used only when there are none.
        if (auto p = tensors.find("pixels"); p != tensors.end()) input.visualPixels = p->second;
        else if (auto v = tensors.find("video"); v != tensors.end()) input.visualPixels = v->second;
        if (auto a = tensors.find("audio"); a != tensors.end()) input.audioMel = a->second;
        if (auto m = tensors.find("audio_mask"); m != tensors.end()) {
            // The sum of the mask counts its valid frames: 1, 1, 1, 0 gives 3. Rounding absorbs
            // small errors from the stored floats.
            double sum = 0;
            for (float v : m->second.toFloats()) sum += v;
            input.validFrames = static_cast<std::int64_t>(std::llround(sum));
        }
        // Features from the reference towers are kept with the input, so a probe of a layer
        // outside the towers can reuse them without running the towers again.
        auto features = reference_->diagnosticMediaFeatures(input.visualPixels, input.audioMel, input.validFrames);
        if (auto f = features.find("vision"); f != features.end()) input.visualFeatures = f->second;
        if (auto f = features.find("audio"); f != features.end()) input.audioFeatures = f->second;
        entry = inputs_.emplace(fixture.string(), std::move(input)).first;
    }
    const Input& in = entry->second;

    std::optional<Tensor> visual = in.visualFeatures, audio = in.audioFeatures;
    // The projection into the text width belongs to its tower: probing it changes that tower's rows.
    const bool all = activeLayer_ == "all";
    // For the reference `activeLayer_` is empty and matches no prefix, so the cached features are
    // used.
    const bool visionLayer = startsWithAny(activeLayer_, {"vision_tower.", "embed_vision."});
    const bool audioLayer = startsWithAny(activeLayer_, {"audio_tower.", "embed_audio."});
    // A changed tower must run on the raw input, since the cached features come from the reference
    // and would hide the change.
    if ((all || visionLayer) && in.visualPixels) visual = current_->diagnosticMediaFeatures(in.visualPixels, std::nullopt).at("vision");
    if ((all || audioLayer) && in.audioMel)
        audio = current_->diagnosticMediaFeatures(std::nullopt, in.audioMel, in.validFrames).at("audio");

    const Tensor hidden = current_->duredHidden(in.tokens, visual, audio);
    // Averages over the token axis in F32, because BF16 has too few digits to sum a long row
    // precisely.
    const Tensor pool = rt::mean(hidden.astype(DType::F32), 1);
    const Tensor x = head_(pool).astype(DType::F32);
    // The summed axis is kept so that the division broadcasts over the row: [3, 4] has norm 5 and
    // becomes [0.6, 0.8]. The floor of 1e-12 makes an all-zero row give zeros instead of NaN.
    const Tensor norm = rt::maximum(rt::sqrt(rt::sum(rt::mul(x, x), -1, true)), Tensor::scalar(1e-12));
    const auto values = rt::div(x, norm).toFloats();
    // The size test also catches a head with the wrong output width, and a single NaN or infinity
    // rejects the whole vector.
    bool finite = values.size() == EmbeddingProfile::dimension;
    for (float v : values) finite = finite && std::isfinite(v);
    if (!finite) throw MurnvaleError("Invalid DureD retrieval vector");
    return values;
}

}  // namespace murnvale
