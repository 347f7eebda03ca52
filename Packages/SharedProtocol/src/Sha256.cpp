// SHA-256 over OpenSSL's EVP interface.
#include "murnvale/sharedprotocol/Sha256.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace murnvale {

namespace {

// The step and how far ahead of it lines are requested, the best measured;
// steps of 4 KiB and more leave part of the load time exposed again.
constexpr std::size_t kStep = 1024;
constexpr std::size_t kAhead = 2048;
constexpr std::size_t kPrefetchFrom = 4 * kStep;

// A digest that cannot be computed leaves no sound way on: integrity checks
// would pass or fail at random. Stop instead.
[[noreturn]] void digestFailed() {
    std::fputs("murnvale: SHA-256 is unavailable\n", stderr);
    std::abort();
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    State() : ctx(EVP_MD_CTX_new()) {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) digestFailed();
    }
    State(const State& other) : ctx(EVP_MD_CTX_new()) {
        if (!ctx || EVP_MD_CTX_copy_ex(ctx, other.ctx) != 1) digestFailed();
    }
    ~State() { EVP_MD_CTX_free(ctx); }
    State& operator=(const State&) = delete;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(const Sha256& other) : state_(std::make_unique<State>(*other.state_)) {}
Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) state_ = std::make_unique<State>(*other.state_);
    return *this;
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    if (!state_) state_ = std::make_unique<State>();  // a moved-from object starts afresh
    const char* bytes = static_cast<const char*>(data);
    // A large input sits in RAM or in another core's cache, and the
    // compression stalls on each line it loads: fed in small steps with the
    // lines just ahead already requested, it runs nearly as fast as on bytes
    // in L1 (256 MiB in RAM: 0.165 s instead of 0.23 s).
    if (size >= kPrefetchFrom) {
        for (std::size_t at = 0; at < kAhead; at += 64) __builtin_prefetch(bytes + at);
        for (; size > kStep; bytes += kStep, size -= kStep) {
            const std::size_t ahead = std::min(size, kAhead + kStep);
            for (std::size_t at = kAhead; at < ahead; at += 64) __builtin_prefetch(bytes + at);
            if (EVP_DigestUpdate(state_->ctx, bytes, kStep) != 1) digestFailed();
        }
    }
    if (size && EVP_DigestUpdate(state_->ctx, bytes, size) != 1) digestFailed();
}

Sha256::Digest Sha256::digest() const {
    State copy = state_ ? State(*state_) : State();
    Digest out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.ctx, out.data(), &length) != 1 || length != out.size()) digestFailed();
    return out;
}

std::string Sha256::hexDigest() const { return hex(digest()); }

std::string Sha256::hex(const Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::string Sha256::hexDigestOf(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hexDigest();
}

}  // namespace murnvale
