// SHA-256 beside the reader; see Sha256Pipe.h.
#include "murnvale/sharedprotocol/Sha256Pipe.h"

#include <system_error>

namespace murnvale {

Sha256Pipe::Sha256Pipe(std::size_t pieceSize) : pieceSize_(pieceSize) {}

Sha256Pipe::~Sha256Pipe() { drain(); }

char* Sha256Pipe::room() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return committed_ - hashed_ < kPieces; });
    Piece& piece = pieces_[committed_ % kPieces];
    if (!piece.bytes) piece.bytes = std::make_unique_for_overwrite<char[]>(pieceSize_);
    return piece.bytes.get();
}

void Sha256Pipe::commit(std::size_t size, bool more) {
    if (more && !worker_.joinable()) {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: each piece is hashed here, only slower.
        }
    }
    {
        std::lock_guard lock(mutex_);
        pieces_[committed_ % kPieces].size = size;
        ++committed_;
    }
    changed_.notify_all();
    if (!worker_.joinable()) hashInPlace();
}

std::string Sha256Pipe::hexDigest() {
    drain();
    hashInPlace();
    return sha_.hexDigest();
}

void Sha256Pipe::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return hashed_ < committed_ || closing_; });
        if (hashed_ == committed_) return;
        const Piece& piece = pieces_[hashed_ % kPieces];
        lock.unlock();
        sha_.update(piece.bytes.get(), piece.size);
        lock.lock();
        ++hashed_;
        changed_.notify_all();
    }
}

// Only while no worker runs.
void Sha256Pipe::hashInPlace() {
    for (; hashed_ < committed_; ++hashed_) {
        const Piece& piece = pieces_[hashed_ % kPieces];
        sha_.update(piece.bytes.get(), piece.size);
    }
}

void Sha256Pipe::drain() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

}  // namespace murnvale
