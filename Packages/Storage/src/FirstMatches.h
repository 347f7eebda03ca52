// The first matches of a long list, in the list's order, found on the scan
// threads: a query that matches few names reads every one of them, at a
// hundred thousand names several milliseconds on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ScanPool.h"

namespace murnvale::storage {

// The indices of the first `limit` items that `matches` takes, in order. With
// more than one thread and at least two blocks of `block` items, each block
// keeps its own first `limit` and the blocks are joined in order.
template <class Item, class Matches>
std::vector<std::uint32_t> firstMatches(const std::vector<Item>& items, std::size_t limit, unsigned threads,
                                        std::size_t block, Matches&& matches) {
    std::vector<std::uint32_t> out;
    if (limit == 0) return out;
    if (threads < 2 || block == 0 || items.size() < 2 * block) {
        for (std::size_t i = 0; i < items.size() && out.size() < limit; ++i)
            if (matches(items[i])) out.push_back(static_cast<std::uint32_t>(i));
        return out;
    }
    std::vector<std::vector<std::uint32_t>> found((items.size() + block - 1) / block);
    ScanPool::shared().share(items.size(), block, threads, [&](unsigned, std::size_t from, std::size_t to) {
        std::vector<std::uint32_t>& mine = found[from / block];
        for (std::size_t i = from; i < to && mine.size() < limit; ++i)
            if (matches(items[i])) mine.push_back(static_cast<std::uint32_t>(i));
    });
    for (const auto& some : found)
        for (std::uint32_t i : some) {
            if (out.size() == limit) return out;
            out.push_back(i);
        }
    return out;
}

}  // namespace murnvale::storage
