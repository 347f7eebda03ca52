// A stand-in for the embedding model, for tests and benches: each word of a
// text (a run of ASCII letters and digits, lower-cased, or one non-ASCII
// character) is hashed into a pseudo-random vector of 768 values; a text's
// vector is the normalised sum of its words', so texts sharing words lie
// near each other. Images, audio and video are hashed by their bytes.
//
// It behaves like the real runtime where the coordinator can tell: one worker
// thread runs the calls in order, encodes fail with "语义模型未加载" while no
// model is loaded, the real runtime's input checks and messages apply, and a
// load overtaken by an unload or a newer load fails with OperationCancelled.
//
// Test controls (callable from any thread):
//  - gates: close(key) makes the next calls of that key wait on the worker
//    until open(key); waitUntilWaiting(key) blocks until a call waits there;
//    letThrough(key, n) lets the next n calls pass the closed gate, and
//    passesLeft(key) tells how many of those have not come yet;
//  - calls(key): how many calls of that key started (one held back never starts);
//  - failNext(key, error) / failAlways(key, error): failure injection;
//  - setSpaceID(space): the space id that later loads report ("" allowed).
// Keys: "load", "unload", "spaceID", "encodeQuery", "encodeText",
// "encodeImage", "encodeAudio", "encodeVideo".
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "murnvale/indexcore/EmbeddingRuntime.h"

namespace murnvale::indexcore::testing {

class WordHashRuntime final : public EmbeddingRuntime {
public:
    static constexpr std::string_view kDefaultSpaceID = "word-hash-v1";  // not-localized

    WordHashRuntime();
    ~WordHashRuntime() override;  // opens every gate, then finishes the queued calls

    Deferred<void> load(std::filesystem::path folder) override;
    Deferred<void> unload() override;
    Deferred<std::optional<std::string>> spaceID() override;
    Deferred<QueryVector> encodeQuery(std::string query) override;
    Deferred<std::vector<float>> encodeText(std::string text, std::optional<std::string> title) override;
    // Held back as the real runtime does: the hold is asked when the call's turn comes, before it counts.
    Deferred<std::vector<float>> encodeTextAhead(std::string text, std::optional<std::string> title, EncodingHold hold) override;
    Deferred<std::vector<float>> encodeImage(DecodedImage image) override;
    Deferred<std::vector<float>> encodeImageAhead(DecodedImage image, EncodingHold hold) override;
    Deferred<std::vector<float>> encodeAudio(std::vector<float> samples) override;
    Deferred<std::vector<float>> encodeAudioAhead(std::vector<float> samples, EncodingHold hold) override;
    Deferred<std::vector<float>> encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                             std::optional<std::vector<float>> audioSamples) override;
    Deferred<std::vector<float>> encodeVideoAhead(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                  std::optional<std::vector<float>> audioSamples, EncodingHold hold) override;

    void close(const std::string& key);
    void open(const std::string& key);
    void letThrough(const std::string& key, int n);
    int passesLeft(const std::string& key) const;
    // False when no call reached the gate within the timeout.
    bool waitUntilWaiting(const std::string& key, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether a call of that key waits at its gate now.
    bool isWaiting(const std::string& key) const;
    int calls(const std::string& key) const;
    // Calls queued behind the one running (or waiting at its gate), of every key.
    int queued() const;
    void failNext(const std::string& key, std::exception_ptr error);
    void failAlways(const std::string& key, std::exception_ptr error);
    void clearFailures();
    void setSpaceID(std::string space);
    bool loaded() const;
    std::optional<std::filesystem::path> loadedFolder() const;

    // The vector of a text as encodeText gives it (title words included), without the worker.
    static std::vector<float> textVector(std::string_view text, const std::optional<std::string>& title = {});
    static std::vector<std::string> words(std::string_view text);

private:
    template <class T, class F>
    Deferred<T> post(const std::string& key, F body, EncodingHold hold = {});
    void run();
    void enter(const std::string& key);  // counts, waits at the gate, throws an injected failure
    void requireLoaded() const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::set<std::string> closed_;
    std::map<std::string, int> waiting_;
    std::map<std::string, int> passes_;
    std::map<std::string, int> calls_;
    std::map<std::string, std::deque<std::exception_ptr>> nextFailures_;
    std::map<std::string, std::exception_ptr> alwaysFailures_;
    std::string nextSpace_{kDefaultSpaceID};
    std::uint64_t loadGeneration_ = 0;  // bumped by every load and unload call, when it is made
    std::optional<std::string> space_;  // worker-side: the loaded model's space
    std::optional<std::filesystem::path> folder_;
    std::thread worker_;
};

}  // namespace murnvale::indexcore::testing
