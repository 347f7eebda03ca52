// Writing and verifying a work snapshot file (the format is in
// WorkSnapshotFormat.h).
//
// The writer holds one encoded item at a time; the reader holds at most one
// line plus one read block and computes the digest while it streams, so
// snapshots of any size pass without a second pass over the file.
//
// Failures are thrown:
//   - MurnvaleError with the looked-up text for the situations of the format
//     (cannot create, line too long, already finished, bad header, cut short,
//     second header, verification failed);
//   - std::system_error carrying errno when the file cannot be opened, read,
//     written, synchronised or closed;
//   - json::Error when a line is not JSON of a line record.
// After any failure the object is not used again.
//
// Neither class takes a lock: one object belongs to one thread for its life.
// Neither ever removes the file; the caller owns the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale {

class WorkSnapshotWriter {
public:
    // Creates the file anew, 0600, and writes the header for `source`. What
    // stood at the path is removed first and never followed: a link placed
    // there is replaced, its target left untouched.
    WorkSnapshotWriter(const std::filesystem::path& path, const CloudWorkSource& source);
    ~WorkSnapshotWriter();
    WorkSnapshotWriter(const WorkSnapshotWriter&) = delete;
    WorkSnapshotWriter& operator=(const WorkSnapshotWriter&) = delete;

    // Writes one item line; a line over the limit leaves the file unchanged.
    void append(const CloudWorkItem& item);
    // Writes the closing line, forces the file to storage and closes it.
    void finish();

    std::int64_t count() const { return count_; }
    bool finished() const { return finished_; }

private:
    void writeAll(const std::string& bytes);

    int fd_ = -1;
    Sha256 hash_;
    std::int64_t count_ = 0;
    bool finished_ = false;
};

class WorkSnapshotReader {
public:
    // Opens the file (never through a link) and reads and checks the header.
    explicit WorkSnapshotReader(const std::filesystem::path& path);
    ~WorkSnapshotReader();
    WorkSnapshotReader(const WorkSnapshotReader&) = delete;
    WorkSnapshotReader& operator=(const WorkSnapshotReader&) = delete;

    // Which source and sync the file belongs to.
    const CloudWorkSnapshot& header() const { return header_; }

    // The next item, or none once the closing line has verified and the file
    // has ended; none again on every later call, without reading. Only a
    // none proves the whole file.
    std::optional<CloudWorkItem> next();

private:
    void readHeader();
    // The next line without its newline, valid until the next call; none at
    // a clean end of file.
    std::optional<std::string_view> takeLine(std::size_t limit, const char* tooLong, const char* cutShort);
    // Reads one block onto the buffer; false at end of file.
    bool fill();
    bool atEnd();
    // Once a long line has been handed out, gives its memory back.
    void releaseLongLine();

    int fd_ = -1;
    CloudWorkSnapshot header_;
    // The bytes read and not yet handed out are buffer_[start_, end_). The
    // buffer is one line and one block long, allocated once and touched only
    // as far as lines reach.
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t scan_ = 0;     // no newline in [start_, scan_)
    std::size_t touched_ = 0;  // how far the buffer has been written
    Sha256 hash_;
    std::int64_t count_ = 0;
    bool finished_ = false;
};

}  // namespace murnvale
