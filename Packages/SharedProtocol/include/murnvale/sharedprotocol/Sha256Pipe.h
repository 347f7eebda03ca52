// SHA-256 of a stream on a thread of its own, so that hashing overlaps the
// reading (a socket, a file) instead of following it.
//
// The caller fills the room of one piece, commits it and fills the next
// while the hasher works through the pieces before it, in order. Threads
// that wait are woken only for half a pipe's worth: with all pieces full,
// room() waits until half are free; a hasher that caught up, until half are
// filled (or the stream ended). Each wake-up may wait for a core on a busy
// machine, so there are as few as can be. The thread starts with the first
// piece that has others after it: a stream of one piece is hashed in place.
// One caller thread at a time; the destructor waits for the hasher.
//
// An optional writer (a file's write(2)) takes the same pieces in order on
// a second thread beside the hasher, so the reading thread only copies; a
// piece is filled again once both are done with it. A writer that fails is
// given no further piece, and failed() says so from then on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale {

class Sha256Pipe {
public:
    static constexpr std::size_t kPieces = 4;
    // Takes one piece; false when it could not (it keeps its own error).
    using Writer = std::function<bool(const char* data, std::size_t size)>;

    explicit Sha256Pipe(std::size_t pieceSize, std::size_t pieces = kPieces, Writer writer = {});
    Sha256Pipe(const Sha256Pipe&) = delete;
    Sha256Pipe& operator=(const Sha256Pipe&) = delete;
    ~Sha256Pipe();

    std::size_t pieceSize() const { return pieceSize_; }
    // Room for the next piece, pieceSize() bytes.
    char* room();
    // Hands the first `size` bytes of the room to the hasher and the writer;
    // `more` when further pieces follow.
    void commit(std::size_t size, bool more = true);
    // Waits until every committed piece is hashed and written.
    void finish();
    // The writer refused a piece; what it was given after that was not written.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Lower-case hexadecimal digest of every committed byte.
    std::string hexDigest();

private:
    struct Piece {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };
    // Under mutex_.
    bool ready(std::size_t done) const;
    std::size_t freePieces() const;

    // A consumer thread's loop: `take` each committed piece after `done`.
    void consume(std::size_t& done, std::condition_variable& ready, void (Sha256Pipe::*take)(const Piece&));
    // The pieces committed after `done`, taken with the lock let go around each.
    void takeCommitted(std::unique_lock<std::mutex>& lock, std::size_t& done,
                       void (Sha256Pipe::*take)(const Piece&));
    void takeInPlace(std::size_t& done, void (Sha256Pipe::*take)(const Piece&));
    void hashing();
    void writing();
    void hash(const Piece& piece);
    void write(const Piece& piece);

    std::size_t pieceSize_;
    Writer writer_;
    std::vector<Piece> pieces_;
    std::size_t batch_;  // pieces a sleeping thread waits for
    std::mutex mutex_;
    std::condition_variable hashReady_;
    std::condition_variable writeReady_;
    std::condition_variable freed_;
    std::size_t committed_ = 0;
    std::size_t hashed_ = 0;
    std::size_t written_ = 0;  // follows committed_ when there is no writer
    bool roomWaiting_ = false;
    bool ended_ = false;  // a piece came with no more after it
    bool closing_ = false;
    std::atomic<bool> failed_{false};
    Sha256 sha_;
    std::thread hasher_;
    std::thread writerThread_;
};

}  // namespace murnvale
