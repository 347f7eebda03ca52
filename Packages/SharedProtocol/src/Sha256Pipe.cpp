// SHA-256 beside the reader; see Sha256Pipe.h.
#include "murnvale/sharedprotocol/Sha256Pipe.h"

#include <algorithm>
#include <system_error>

namespace murnvale {

Sha256Pipe::Sha256Pipe(std::size_t pieceSize, std::size_t pieces, Writer writer)
    : pieceSize_(pieceSize),
      writer_(std::move(writer)),
      pieces_(std::max<std::size_t>(pieces, 1)),
      batch_(std::max<std::size_t>(pieces_.size() / 2, 1)) {}

Sha256Pipe::~Sha256Pipe() { finish(); }

char* Sha256Pipe::room() {
    std::unique_lock lock(mutex_);
    if (freePieces() == 0) {
        roomWaiting_ = true;
        freed_.wait(lock, [&] { return freePieces() >= batch_; });
        roomWaiting_ = false;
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
    bool wakeHasher = false;
    bool wakeWriter = false;
    {
        std::lock_guard lock(mutex_);
        pieces_[committed_ % pieces_.size()].size = size;
        ++committed_;
        if (!more) ended_ = true;
        if (!writer_) written_ = committed_;
        wakeHasher = ready(hashed_);
        wakeWriter = ready(written_);
    }
    if (wakeHasher) hashReady_.notify_one();
    if (wakeWriter && writer_) writeReady_.notify_one();
    if (!hasher_.joinable()) takeInPlace(hashed_, &Sha256Pipe::hash);
    if (writer_ && !writerThread_.joinable()) takeInPlace(written_, &Sha256Pipe::write);
}

void Sha256Pipe::finish() {
    if (hasher_.joinable() || writerThread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        hashReady_.notify_one();
        writeReady_.notify_one();
        if (hasher_.joinable()) hasher_.join();
        if (writerThread_.joinable()) writerThread_.join();
        closing_ = false;
    }
    takeInPlace(hashed_, &Sha256Pipe::hash);
    if (writer_) takeInPlace(written_, &Sha256Pipe::write);
    ended_ = false;
}

std::string Sha256Pipe::hexDigest() {
    finish();
    return sha_.hexDigest();
}

// Work for a consumer that has taken `done` pieces: half a pipe's worth, so
// that it wakes once per batch rather than per piece (each wake-up may wait
// for a core on a busy machine), or whatever is left once the stream ends.
bool Sha256Pipe::ready(std::size_t done) const {
    const std::size_t waiting = committed_ - done;
    return waiting >= batch_ || (waiting > 0 && (ended_ || closing_));
}

std::size_t Sha256Pipe::freePieces() const { return pieces_.size() - (committed_ - std::min(hashed_, written_)); }

void Sha256Pipe::consume(std::size_t& done, std::condition_variable& ready, void (Sha256Pipe::*take)(const Piece&)) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready.wait(lock, [&] { return this->ready(done) || (closing_ && done == committed_); });
        if (done == committed_) return;
        // On without sleeping while pieces are there.
        takeCommitted(lock, done, take);
    }
}

// Each piece is freed as soon as it is done, and room() woken only once what it waits for is.
void Sha256Pipe::takeCommitted(std::unique_lock<std::mutex>& lock, std::size_t& done,
                               void (Sha256Pipe::*take)(const Piece&)) {
    while (done < committed_) {
        const Piece& piece = pieces_[done % pieces_.size()];
        lock.unlock();
        (this->*take)(piece);
        lock.lock();
        ++done;
        if (roomWaiting_ && freePieces() >= batch_) freed_.notify_one();
    }
}

void Sha256Pipe::hashing() { consume(hashed_, hashReady_, &Sha256Pipe::hash); }

void Sha256Pipe::writing() { consume(written_, writeReady_, &Sha256Pipe::write); }

void Sha256Pipe::hash(const Piece& piece) { sha_.update(piece.bytes.get(), piece.size); }

void Sha256Pipe::write(const Piece& piece) {
    if (!failed() && !writer_(piece.bytes.get(), piece.size)) failed_.store(true, std::memory_order_release);
}

// Only while no thread of its own takes these pieces.
void Sha256Pipe::takeInPlace(std::size_t& done, void (Sha256Pipe::*take)(const Piece&)) {
    std::unique_lock lock(mutex_);
    takeCommitted(lock, done, take);
}

}  // namespace murnvale
