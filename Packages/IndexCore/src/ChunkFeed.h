// Feeding the runtime ahead: the chunks of one file handed in a little before
// their checkpoints, each with a hold, so that the worker finds several queued
// and runs them in one forward while nothing starts that indexing must not.
// On the coordinator's executor only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "IndexContext.h"
#include "LocalFileWork.h"
#include "LocalIndexing.h"
#include "murnvale/modelruntime/EncodingHold.h"
#include "murnvale/sharedprotocol/Deferred.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::indexcore {

// A chunk that fails ends the stage, so the ones queued behind it are held
// back from then on: set on the worker as it fails, before it takes the next.
inline Deferred<std::vector<float>> watchedEncoding(Deferred<std::vector<float>> inner, std::shared_ptr<std::atomic<bool>> abandoned) {
    Deferred<std::vector<float>> out;
    inner.onComplete([inner, out, abandoned = std::move(abandoned)] {
        try {
            out.resolve(inner.take());
        } catch (const EncodingHeldBack&) {
            out.fail(std::current_exception());
        } catch (...) {
            abandoned->store(true);
            out.fail(std::current_exception());
        }
    });
    return out;
}

// The chunks of one file, each handed to the runtime a little ahead of its
// checkpoint, so that the worker finds several queued and runs them in one
// forward: at most two of its forwards ahead (one running, one queued behind
// it). Each goes in with a hold, so that none starts while indexing must wait;
// one held back is handed in again when its own checkpoint asks for it. What
// is stored, when and in what order stays the checkpoint's, chunk by chunk.
// Once the file's own chunks are all handed in, `feedOn` may hand in the next
// file's, so that they share the forwards of this one's last.
class ChunkFeed {
public:
    // Chunk i's encoding: in its turn without a hold, ahead of it with one.
    using Start = std::function<Deferred<std::vector<float>>(std::size_t i, EncodingHold hold)>;

    ChunkFeed(IndexContext& context, const LocalFileWork& file, std::size_t count, std::size_t most,
              std::function<bool(std::size_t)> wanted, Start start, std::shared_ptr<EarlyFeed> early = nullptr,
              std::function<void(std::size_t room)> feedOn = {})
        : context_(context), count_(count), most_(most), wanted_(std::move(wanted)), start_(std::move(start)),
          feedOn_(std::move(feedOn)), early_(early ? std::move(early) : std::make_shared<EarlyFeed>()),
          hold_(context.holdWhileIndexingHeld(file.stop, early_->abandoned)) {
        ahead_ = std::move(early_->encodings);
        next_ = early_->next;
    }
    // Whatever is still queued ahead for a file whose stage ended (done, failed, cancelled) is held back.
    ~ChunkFeed() { early_->abandoned->store(true); }
    ChunkFeed(const ChunkFeed&) = delete;
    ChunkFeed& operator=(const ChunkFeed&) = delete;

    // Chunk i's vector: its own call, or the one handed in ahead unless that was held back.
    Task<std::vector<float>> encode(std::size_t i) {
        std::optional<Deferred<std::vector<float>>> early;
        if (auto it = ahead_.find(i); it != ahead_.end()) {
            early = std::move(it->second);
            ahead_.erase(it);
        }
        Deferred<std::vector<float>> encoding = early ? std::move(*early) : watchedEncoding(start_(i, {}), early_->abandoned);
        handAhead(i);
        try {
            co_return co_await encoding;
        } catch (const EncodingHeldBack&) {
        }
        auto again = watchedEncoding(start_(i, {}), early_->abandoned);
        co_return co_await again;
    }

private:
    // Queued behind chunk `current`'s call: the wanted chunks after it not yet handed in.
    void handAhead(std::size_t current) {
        if (context_.indexingHeld()) return;  // they would only be held back
        for (next_ = std::max(next_, current + 1); next_ < count_ && next_ <= current + most_; ++next_)
            if (wanted_(next_)) ahead_.emplace(next_, watchedEncoding(start_(next_, hold_), early_->abandoned));
        if (next_ >= count_ && feedOn_ && ahead_.size() < most_) feedOn_(most_ - ahead_.size());
    }

    IndexContext& context_;
    const std::size_t count_, most_;
    const std::function<bool(std::size_t)> wanted_;
    const Start start_;
    const std::function<void(std::size_t)> feedOn_;
    const std::shared_ptr<EarlyFeed> early_;
    const EncodingHold hold_;
    std::map<std::size_t, Deferred<std::vector<float>>> ahead_;
    std::size_t next_ = 0;  // the first chunk not yet considered
};

}  // namespace murnvale::indexcore
