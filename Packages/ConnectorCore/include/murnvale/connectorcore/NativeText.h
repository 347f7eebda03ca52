// What every direct reader does with a service's JSON and text: read a field
// it cannot do without, cut an item's text into the chunks the agent embeds,
// turn a mail or chat body from HTML into plain text, and hash bytes.
//
// Pure functions, callable from any thread. nativeText runs in time linear in
// its input: a body of 2 MiB with many unclosed script tags must not stall a
// sync.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale {

inline constexpr std::size_t kNativeTextLimit = 2'097'152;    // bytes of UTF-8
inline constexpr std::size_t kNativeChunkCharacters = 8'000;  // grapheme clusters

// The non-empty string under `key`; invalidResponse when missing, not a string or empty.
std::string nativeString(const json::Value& object, std::string_view key);

// Pieces of 8,000 characters labelled "正文"; limit over 2 MiB; none for "".
std::vector<ParsedChunk> nativeChunks(std::string_view text);

// Script and style elements dropped, line-break and block-end tags as line
// feeds, other tags dropped, six entities decoded ("&amp;" last).
std::string nativeText(std::string_view html);

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string nativeHash(std::string_view bytes);

}  // namespace murnvale
