// The block of bytes behind one or more tensor views, taken from the shared allocator.
#pragma once

#include <cstddef>

#include "murnvale/modelruntime/Memory.h"

namespace murnvale::rt {

class Storage {
public:
    explicit Storage(std::size_t bytes);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    std::byte* data() { return data_; }
    std::size_t size() const { return bytes_; }

private:
    std::size_t bytes_;
    std::byte* data_;
};

}  // namespace murnvale::rt
