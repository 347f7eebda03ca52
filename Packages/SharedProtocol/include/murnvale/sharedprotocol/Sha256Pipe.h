// SHA-256 of a stream on a thread of its own, so that hashing overlaps the
// reading (a socket, a file) instead of following it.
//
// The caller fills the room of one piece, commits it and fills the next
// while the hasher works through the pieces before it, in order; with all
// pieces waiting, room() waits for the hasher. The thread starts with the
// first piece that has others after it: a stream of one piece is hashed in
// place. One caller thread at a time; the destructor waits for the hasher.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale {

class Sha256Pipe {
public:
    static constexpr std::size_t kPieces = 4;

    explicit Sha256Pipe(std::size_t pieceSize);
    Sha256Pipe(const Sha256Pipe&) = delete;
    Sha256Pipe& operator=(const Sha256Pipe&) = delete;
    ~Sha256Pipe();

    std::size_t pieceSize() const { return pieceSize_; }
    // Room for the next piece, pieceSize() bytes.
    char* room();
    // Hands the first `size` bytes of the room to the hasher; `more` when
    // further pieces follow.
    void commit(std::size_t size, bool more = true);
    // Lower-case hexadecimal digest of every committed byte.
    std::string hexDigest();

private:
    struct Piece {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };
    void run();
    void hashInPlace();
    void drain();

    std::size_t pieceSize_;
    std::array<Piece, kPieces> pieces_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t committed_ = 0;
    std::size_t hashed_ = 0;
    bool closing_ = false;
    Sha256 sha_;
    std::thread worker_;
};

}  // namespace murnvale
