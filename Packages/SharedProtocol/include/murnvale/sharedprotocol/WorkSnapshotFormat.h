// The work snapshot file: how a full sync too large for one agent request
// travels from the application's reader to the agent's commit.
//
// UTF-8 JSON lines, each ending in exactly one 0x0A and holding no other:
//
//   {"header":{"_0":S}}                     S: the CloudWorkSnapshot of the
//                                              source with an empty item list
//   {"item":{"_0":I}}                        one line per CloudWorkItem, in
//   ...                                      the order they were appended
//   {"complete":{"count":N,"digest":D}}      N item lines; D the SHA-256 of
//                                              their exact bytes, newlines
//                                              included, as 64 lower-case hex
//
// The header and closing lines are not hashed, so the digest of a file with
// no items is that of zero bytes. Key order is free: the reader decodes by
// key and hashes item lines as they stand. A line object carries exactly one
// of "header", "item" and "complete". The file is created 0600.
//
// A file is proven only when its closing line verifies and nothing follows
// it; a file cut short, altered, or left by an interrupted sync is refused
// whole.
#pragma once

#include <cstddef>

namespace murnvale::worksnapshot {

// An item line, JSON and newline, as the writer accepts it; also any line
// after the header, without its newline, as the reader accepts it.
inline constexpr std::size_t kMaxLineBytes = 33'554'432;  // 32 MiB
// A header or closing line's JSON, without newline, as the writer accepts it.
inline constexpr std::size_t kMaxControlLineBytes = 33'554'432;
// The header line without its newline, as the reader accepts it: a header
// names one source and is short, so a long one is not ours.
inline constexpr std::size_t kMaxHeaderBytes = 1'048'576;  // 1 MiB
// One read from the file.
inline constexpr std::size_t kReadBlockBytes = 65'536;

}  // namespace murnvale::worksnapshot
