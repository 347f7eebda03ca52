// An encoding handed to the runtime ahead of its turn (the indexer feeds the
// worker a few chunks early so that they can share a forward) carries a hold:
// the worker asks it, on its own thread, just before the encoding would start.
// When it answers true the encoding never starts and fails with
// EncodingHeldBack, so that nothing queued early runs while indexing must wait
// (paused, on battery, too hot); the caller hands it in again when its turn comes.
#pragma once

#include <exception>
#include <functional>

namespace murnvale {

using EncodingHold = std::function<bool()>;

class EncodingHeldBack : public std::exception {
public:
    const char* what() const noexcept override { return "held back"; }  // not-localized
};

}  // namespace murnvale
