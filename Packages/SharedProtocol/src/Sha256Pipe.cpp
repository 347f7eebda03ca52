// SHA-256 beside the reader; see Sha256Pipe.h.
#include "murnvale/sharedprotocol/Sha256Pipe.h"

#include <algorithm>
#include <system_error>

namespace murnvale {

Sha256Pipe::Sha256Pipe(std::size_t pieceSize, std::size_t pieces, Writer writer)
    : pieceSize_(pieceSize), writer_(std::move(writer)), pieces_(std::max<std::size_t>(pieces, 1)) {}

Sha256Pipe::~Sha256Pipe() { finish(); }

char* Sha256Pipe::room() {
    std::unique_lock lock(mutex_);
    if (freePieces() == 0) {
        wanted_ = std::max<std::size_t>(pieces_.size() / 2, 1);
        freed_.wait(lock, [&] { return freePieces() >= wanted_; });
        wanted_ = 0;
    }
    Piece& piece = pieces_[committed_ % pieces_.size()];
    if (!piece.bytes) piece.bytes = std::make_unique_for_overwrite<char[]>(pieceSize_);
    return piece.bytes.get();
}

void Sha256Pipe::commit(std::size_t size, bool more) {
    // No thread to be had: the pieces are hashed or written here, only slower.
    auto start = [&](std::thread& thread, void (Sha256Pipe::*body)()) {
        if (!more || thread.joinable()) return;
        try {
            thread = std::thread(body, this);
        } catch (const std::system_error&) {
        }
    };
    start(hasher_, &Sha256Pipe::hashing);
    if (writer_) start(writerThread_, &Sha256Pipe::writing);
    {
        std::lock_guard lock(mutex_);
        pieces_[committed_ % pieces_.size()].size = size;
        ++committed_;
        if (!writer_) written_ = committed_;
    }
    committedMore_.notify_all();
    if (!hasher_.joinable()) hashInPlace();
    if (writer_ && !writerThread_.joinable()) writeInPlace();
}

void Sha256Pipe::finish() {
    if (hasher_.joinable() || writerThread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        committedMore_.notify_all();
        if (hasher_.joinable()) hasher_.join();
        if (writerThread_.joinable()) writerThread_.join();
        closing_ = false;
    }
    hashInPlace();
    if (writer_) writeInPlace();
}

std::string Sha256Pipe::hexDigest() {
    finish();
    return sha_.hexDigest();
}

void Sha256Pipe::hashing() {
    std::unique_lock lock(mutex_);
    for (;;) {
        committedMore_.wait(lock, [&] { return hashed_ < committed_ || closing_; });
        if (hashed_ == committed_) return;
        const Piece& piece = pieces_[hashed_ % pieces_.size()];
        lock.unlock();
        sha_.update(piece.bytes.get(), piece.size);
        lock.lock();
        ++hashed_;
        freedOne();
    }
}

void Sha256Pipe::writing() {
    std::unique_lock lock(mutex_);
    for (;;) {
        committedMore_.wait(lock, [&] { return written_ < committed_ || closing_; });
        if (written_ == committed_) return;
        const Piece& piece = pieces_[written_ % pieces_.size()];
        lock.unlock();
        write(piece);
        lock.lock();
        ++written_;
        freedOne();
    }
}

std::size_t Sha256Pipe::freePieces() const { return pieces_.size() - (committed_ - std::min(hashed_, written_)); }

// Wakes room() only once what it waits for is there: a wake-up per piece
// would cost a system call and a thread switch each.
void Sha256Pipe::freedOne() {
    if (wanted_ && freePieces() >= wanted_) freed_.notify_one();
}

void Sha256Pipe::write(const Piece& piece) {
    if (!failed() && !writer_(piece.bytes.get(), piece.size)) failed_.store(true, std::memory_order_release);
}

// Only while no hasher thread runs.
void Sha256Pipe::hashInPlace() {
    std::unique_lock lock(mutex_);
    while (hashed_ < committed_) {
        const Piece& piece = pieces_[hashed_ % pieces_.size()];
        lock.unlock();
        sha_.update(piece.bytes.get(), piece.size);
        lock.lock();
        ++hashed_;
    }
}

// Only while no writer thread runs.
void Sha256Pipe::writeInPlace() {
    std::unique_lock lock(mutex_);
    while (written_ < committed_) {
        const Piece& piece = pieces_[written_ % pieces_.size()];
        lock.unlock();
        write(piece);
        lock.lock();
        ++written_;
    }
}

}  // namespace murnvale
