// The word-hash test runtime; see WordHashRuntime.h.
#include "murnvale/indexcore/testing/WordHashRuntime.h"

#include <cmath>
#include <cstring>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore::testing {
namespace {

// The lower bound is a refusal, the upper one a cut: encodeAudioAhead() throws below 161 samples
// but ignores whatever follows the first 480,000. At the 16 kHz its message names, that is 480,000
// / 16,000 = 30 seconds.
constexpr std::size_t kAudioMinimumSamples = 161;
constexpr std::size_t kAudioMaximumSamples = 480'000;
constexpr std::size_t kVideoMaximumFrames = 32;

// Bytes are read as unsigned char so that values from 0x80 up are not sign-extended into the high
// bits of the hash. Unsigned overflow in the multiplication wraps by definition, and empty input
// returns the seed unchanged.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t seed = 1469598103934665603ull) {
    std::uint64_t h = seed;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// splitmix64: a deterministic stream of values per word.
std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The token's hash seeds the stream, so equal tokens add equal values on each run. Shifting by 11
// keeps 53 bits, which a double holds exactly; dividing by 2^53 and subtracting 0.5 centres the
// values on zero, so unrelated tokens tend to cancel out in a dot product.
void addHashed(std::vector<float>& sum, std::string_view token) {
    std::uint64_t state = fnv1a(token);
    for (auto& v : sum) v += static_cast<float>(static_cast<double>(next(state) >> 11) / 9007199254740992.0 - 0.5);
}

// Scales to length 1, so that a dot product of two results is their cosine: {3, 4} has norm 25 and
// scale 0.2 and becomes {0.6, 0.8}.
std::vector<float> normalised(std::vector<float> v) {
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    // Written as !(norm > 0) so that NaN is refused together with zero; the second test catches
    // infinity.
    if (!(norm > 0) || !std::isfinite(norm)) throw MurnvaleError(L10n::string("EmbeddingGemma 2 模型输出无效"));
    float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (auto& x : v) x *= scale;
    return v;
}

// The whole input becomes a single token, the prefix plus the decimal hash. Equal bytes therefore
// give equal vectors, while one changed byte gives an unrelated one; the prefix keeps equal bytes
// of different media apart.
std::vector<float> bytesVector(std::string_view prefix, std::string_view bytes) {
    std::vector<float> sum(EmbeddingProfile::dimension, 0.0f);
    addHashed(sum, std::string(prefix) + std::to_string(fnv1a(bytes)));
    return normalised(std::move(sum));
}

// The view borrows the pixels, so the image must outlive it. Width and height take no part in the
// hash.
std::string_view imageBytes(const DecodedImage& image) {
    return {reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size()};
}

}  // namespace

// ASCII letters and digits are lowercased and gathered into words; each multi-byte UTF-8 character
// is a word of its own, so Chinese text matches by character. "Ab1-c中文" gives "ab1", "c", "中",
// "文".
std::vector<std::string> WordHashRuntime::words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) out.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // gathered.
        word.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (std::isalnum(c)) word.push_back(static_cast<char>(std::tolower(c)));
            else flush();
            ++i;
            continue;
        }
        flush();
        // The lead byte gives the character's length; a stray continuation byte counts as 1, so
        // the loop always moves on. The min below keeps a character cut off at the end of the text
        // within bounds.
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        out.emplace_back(text.substr(i, std::min(length, text.size() - i)));
        i += length;
    }
    flush();
    return out;
}

// Adds one vector per word, so texts sharing words lie close together, a repeated word weighs more
// and word order carries no meaning. Title words count the same as body words.
std::vector<float> WordHashRuntime::textVector(std::string_view text, const std::optional<std::string>& title) {
    std::vector<float> sum(EmbeddingProfile::dimension, 0.0f);
    auto all = words(text);
    if (title) {
        auto more = words(*title);
        all.insert(all.end(), more.begin(), more.end());
    }
    // Without a token the sum would stay zero and normalised() would throw. This one starts with a
    // control character, which words() drops, so no real text can produce it.
    if (all.empty()) all.emplace_back("\x01empty");  // not-localized
    for (const auto& w : all) addHashed(sum, w);
    return normalised(std::move(sum));
}

// The worker may enter run() at once, so the mutex, the condition variable and the queue must be
// constructed before worker_.
WordHashRuntime::WordHashRuntime() : worker_([this] { run(); }) {}

WordHashRuntime::~WordHashRuntime() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Emptying the closed gates releases a job blocked in enter(); otherwise join() would wait
        // forever. Jobs still queued are run, not dropped, before the worker ends.
        closed_.clear();
    }
    changed_.notify_all();
    worker_.join();
}

void WordHashRuntime::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // The wait ends with an empty queue only when stopping, so this is the exit once the
            // backlog is drained.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs outside the lock because the job takes mutex_ again in enter().
        job();
    }
}

template <class T, class F>
Deferred<T> WordHashRuntime::post(const std::string& key, F body, EncodingHold hold) {
    Deferred<T> result;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back([this, key, body = std::move(body), result, hold = std::move(hold)]() mutable {
            completeWith(result, [&] {
                // The hold is asked when the job's turn comes, not when it is posted. A job held
                // back here never reaches enter(), so it counts as no call and uses up neither a
                // pass nor a planned failure.
                if (hold && hold()) throw EncodingHeldBack();
                enter(key);
                return body();
            });
        });
    }
    changed_.notify_all();
    return result;
}

// Runs on the worker ahead of the body: count the call, wait at the gate, then fail if told to.
// There is one worker, so a job waiting here also holds up the jobs queued behind it, whatever
// their key.
void WordHashRuntime::enter(const std::string& key) {
    std::unique_lock lock(mutex_);
    ++calls_[key];
    if (closed_.count(key)) {
        ++waiting_[key];
        // Wakes waitUntilWaiting(), which sleeps on the same condition variable.
        changed_.notify_all();
        changed_.wait(lock, [&] { return !closed_.count(key) || passes_[key] > 0; });
        // A pass is spent only if the gate is still closed; when open() ended the wait, the passes
        // are kept.
        if (closed_.count(key)) --passes_[key];
        --waiting_[key];
    }
    // One-time failures go first, in the order they were added; the permanent one applies once
    // they are used up.
    auto& queue = nextFailures_[key];
    if (!queue.empty()) {
        auto error = queue.front();
        queue.pop_front();
        std::rethrow_exception(error);
    }
    if (auto it = alwaysFailures_.find(key); it != alwaysFailures_.end()) std::rethrow_exception(it->second);
}

// Call it on the worker only: it reads space_ without the mutex, relying on the load and unload
// jobs that change it running on that same thread.
void WordHashRuntime::requireLoaded() const {
    if (!space_) throw MurnvaleError(L10n::string("语义模型未加载"));
}

Deferred<void> WordHashRuntime::load(std::filesystem::path folder) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // Counted at the request, not when the job runs, so a newer load or unload overtakes one
        // still queued or waiting at its gate.
        generation = ++loadGeneration_;
    }
    return post<void>("load", [this, folder = std::move(folder), generation] {  // not-localized
        std::string space;
        {
            std::lock_guard lock(mutex_);
            // An overtaken load throws before it changes anything, so the space and folder set
            // earlier stay as they are.
            if (generation != loadGeneration_) throw OperationCancelled();
            space = nextSpace_;
            space_ = space;
            folder_ = folder;
        }
    });
}

Deferred<void> WordHashRuntime::unload() {
    {
        std::lock_guard lock(mutex_);
        // Cancels loads requested earlier that have not yet passed their generation check.
        ++loadGeneration_;
    }
    return post<void>("unload", [this] {  // not-localized
        std::lock_guard lock(mutex_);
        space_.reset();
        folder_.reset();
    });
}

Deferred<std::optional<std::string>> WordHashRuntime::spaceID() {
    return post<std::optional<std::string>>("spaceID", [this] { return space_; });  // not-localized
}

Deferred<EmbeddingRuntime::QueryVector> WordHashRuntime::encodeQuery(std::string query) {
    return post<QueryVector>("encodeQuery", [this, query = std::move(query)] {  // not-localized
        requireLoaded();
        // The query is hashed like an untitled text, so a query and a text with the same words get
        // the same vector. The space travels with it, read in the same job.
        return QueryVector{*space_, textVector(query)};
    });
}

Deferred<std::vector<float>> WordHashRuntime::encodeText(std::string text, std::optional<std::string> title) {
    return encodeTextAhead(std::move(text), std::move(title), {});
}

Deferred<std::vector<float>> WordHashRuntime::encodeTextAhead(std::string text, std::optional<std::string> title,
                                                              EncodingHold hold) {
    // Shares the key "encodeText" with the plain call, so gates, failures and call counts apply to
    // both alike.
    return post<std::vector<float>>("encodeText", [this, text = std::move(text), title = std::move(title)] {  // not-localized
        requireLoaded();
        return textVector(text, title);
    }, std::move(hold));
}

Deferred<std::vector<float>> WordHashRuntime::encodeImage(DecodedImage image) { return encodeImageAhead(std::move(image), {}); }

Deferred<std::vector<float>> WordHashRuntime::encodeImageAhead(DecodedImage image, EncodingHold hold) {
    return post<std::vector<float>>("encodeImage", [this, image = std::move(image)] {  // not-localized
        requireLoaded();
        return bytesVector("image:", imageBytes(image));  // not-localized
    }, std::move(hold));
}

Deferred<std::vector<float>> WordHashRuntime::encodeAudio(std::vector<float> samples) { return encodeAudioAhead(std::move(samples), {}); }

Deferred<std::vector<float>> WordHashRuntime::encodeAudioAhead(std::vector<float> samples, EncodingHold hold) {
    return post<std::vector<float>>("encodeAudio", [this, samples = std::move(samples)] {  // not-localized
        requireLoaded();
        if (samples.size() < kAudioMinimumSamples) throw MurnvaleError(L10n::string("音频需要至少 161 个有效 16 kHz PCM 样本"));
        // Only the used part is checked and hashed: with 500,000 samples, a NaN at index 480,000
        // or later is not noticed.
        std::size_t used = std::min(samples.size(), kAudioMaximumSamples);
        for (std::size_t i = 0; i < used; ++i)
            if (!std::isfinite(samples[i])) throw MurnvaleError(L10n::string("音频需要至少 161 个有效 16 kHz PCM 样本"));
        return bytesVector("audio:", {reinterpret_cast<const char*>(samples.data()), used * sizeof(float)});  // not-localized
    }, std::move(hold));
}

Deferred<std::vector<float>> WordHashRuntime::encodeVideo(std::vector<DecodedImage> frames,
                                                          std::vector<double> timestamps,
                                                          std::optional<std::vector<float>> audioSamples) {
    return encodeVideoAhead(std::move(frames), std::move(timestamps), std::move(audioSamples), {});
}

Deferred<std::vector<float>> WordHashRuntime::encodeVideoAhead(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                               std::optional<std::vector<float>>, EncodingHold hold) {
    return post<std::vector<float>>("encodeVideo", [this, frames = std::move(frames), timestamps = std::move(timestamps)] {  // not-localized
        requireLoaded();
        // Timestamps must match the frames one to one and be finite and not negative; their order
        // is not checked, and they do not influence the vector.
        bool valid = !frames.empty() && frames.size() <= kVideoMaximumFrames && timestamps.size() == frames.size();
        for (double t : timestamps) valid = valid && std::isfinite(t) && t >= 0;
        if (!valid) throw MurnvaleError(L10n::string("视频输入需要 1–32 帧及有效的对应时间戳"));
        std::string joined;
        // The hashes are joined in frame order, so the same frames in another order give another
        // vector.
        for (const auto& f : frames) joined += std::to_string(fnv1a(imageBytes(f)));
        return bytesVector("video:", joined);  // not-localized
    }, std::move(hold));
}

// Stops jobs that reach enter() from now on; one already past its gate goes on. Passes granted
// earlier remain valid.
void WordHashRuntime::close(const std::string& key) {
    std::lock_guard lock(mutex_);
    closed_.insert(key);
}

void WordHashRuntime::open(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        closed_.erase(key);
    }
    changed_.notify_all();
}

// Passes add up and may be granted before a job arrives: with 2 passes at a closed gate, two jobs
// go through and the third waits.
void WordHashRuntime::letThrough(const std::string& key, int n) {
    {
        std::lock_guard lock(mutex_);
        passes_[key] += n;
    }
    changed_.notify_all();
}

int WordHashRuntime::passesLeft(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = passes_.find(key);
    return it == passes_.end() ? 0 : it->second;
}

// Returns false if no job is blocked at the gate when the timeout ends. A job that finds a pass
// ready never shows up here, because it leaves the gate without releasing the mutex.
bool WordHashRuntime::waitUntilWaiting(const std::string& key, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_[key] > 0; });
}

bool WordHashRuntime::isWaiting(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(key);
    return it != waiting_.end() && it->second > 0;
}

// Leaves out the job the worker has already taken, even if that one is blocked at a gate.
int WordHashRuntime::queued() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(jobs_.size());
}

// Includes calls still waiting at the gate and calls that were made to fail.
int WordHashRuntime::calls(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second;
}

// Each entry fails one call, so adding two fails the next two. The error must not be null, as
// rethrow_exception() requires one.
void WordHashRuntime::failNext(const std::string& key, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    nextFailures_[key].push_back(std::move(error));
}

void WordHashRuntime::failAlways(const std::string& key, std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    alwaysFailures_[key] = std::move(error);
}

void WordHashRuntime::clearFailures() {
    std::lock_guard lock(mutex_);
    nextFailures_.clear();
    alwaysFailures_.clear();
}

// Read when a load job runs, so the space already loaded keeps its ID until then.
void WordHashRuntime::setSpaceID(std::string space) {
    std::lock_guard lock(mutex_);
    nextSpace_ = std::move(space);
}

// Follows the finished jobs, not the requests: it stays true after unload() is called until that
// job has run.
bool WordHashRuntime::loaded() const {
    std::lock_guard lock(mutex_);
    return folder_.has_value();
}

std::optional<std::filesystem::path> WordHashRuntime::loadedFolder() const {
    std::lock_guard lock(mutex_);
    return folder_;
}

}  // namespace murnvale::indexcore::testing
