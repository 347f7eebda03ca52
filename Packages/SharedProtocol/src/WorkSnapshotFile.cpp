// The work snapshot file's writer and reader over POSIX file descriptors.
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "WorkSnapshotLines.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/WorkSnapshotFormat.h"

namespace murnvale {

namespace worksnapshot {

namespace {

[[noreturn]] void refuse(const char* key) { throw MurnvaleError(L10n::string(key)); }

[[noreturn]] void platformError(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::string encodeRecord(const LineRecord& record) {
    json::Value line = json::Value::object();
    if (const auto* header = std::get_if<CloudWorkSnapshot>(&record)) {
        line["header"]["_0"] = json::toValue(*header);
    } else if (const auto* item = std::get_if<CloudWorkItem>(&record)) {
        line["item"]["_0"] = json::toValue(*item);
    } else {
        const auto& complete = std::get<Complete>(record);
        line["complete"]["count"] = complete.count;
        line["complete"]["digest"] = complete.digest;
    }
    return json::dump(line);
}

std::string controlLine(const LineRecord& record) {
    std::string bytes = encodeRecord(record);
    if (bytes.size() > kMaxControlLineBytes) refuse("单项内容超过处理上限");
    bytes.push_back('\n');
    return bytes;
}

namespace {

// nlohmann's DOM builder, but moving strings and keys out of the parser.
class MovingDomBuilder {
public:
    explicit MovingDomBuilder(json::Value& root) : root_(root) {}

    bool null() { return put(nullptr), true; }
    bool boolean(bool v) { return put(v), true; }
    bool number_integer(json::Value::number_integer_t v) { return put(v), true; }
    bool number_unsigned(json::Value::number_unsigned_t v) { return put(v), true; }
    bool number_float(json::Value::number_float_t v, const std::string&) { return put(v), true; }
    bool string(std::string& v) { return put(std::move(v)), true; }
    bool binary(json::Value::binary_t& v) { return put(json::Value::binary(std::move(v))), true; }
    bool start_object(std::size_t) { return open(json::Value::object()); }
    bool start_array(std::size_t) { return open(json::Value::array()); }
    bool key(std::string& k) {
        member_ = &(*stack_.back())[std::move(k)];
        return true;
    }
    bool end_object() { return stack_.pop_back(), true; }
    bool end_array() { return stack_.pop_back(), true; }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw json::Error("", std::string("invalid JSON: ") + e.what());
    }

private:
    json::Value* put(json::Value&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json::Value* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
            return &top->back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool open(json::Value&& container) {
        if (stack_.size() >= static_cast<std::size_t>(json::kMaxDepth))
            throw json::Error("", "nesting deeper than " + std::to_string(json::kMaxDepth) + " levels");
        stack_.push_back(put(std::move(container)));
        return true;
    }

    json::Value& root_;
    std::vector<json::Value*> stack_;
    json::Value* member_ = nullptr;
};

}  // namespace

json::Value parseLine(std::string_view line) {
    json::Value value;
    MovingDomBuilder builder(value);
    json::Value::sax_parse(line.begin(), line.end(), &builder, nlohmann::json::input_format_t::json, true, false);
    return value;
}

LineRecord decodeRecord(const json::Value& value) {
    json::Path root;
    json::ObjectReader in(value, root);
    const json::Value* header = in.find("header");
    const json::Value* item = in.find("item");
    const json::Value* complete = in.find("complete");
    if ((header != nullptr) + (item != nullptr) + (complete != nullptr) != 1)
        json::fail(root, "Invalid number of keys found, expected one.");
    if (header) {
        json::Path p = root.key("header");
        return json::ObjectReader(*header, p).required<CloudWorkSnapshot>("_0");
    }
    if (item) {
        json::Path p = root.key("item");
        return json::ObjectReader(*item, p).required<CloudWorkItem>("_0");
    }
    json::Path p = root.key("complete");
    json::ObjectReader c(*complete, p);
    return Complete{c.required<std::int64_t>("count"), c.required<std::string>("digest")};
}

}  // namespace worksnapshot

using namespace worksnapshot;

// ---------------------------------------------------------------- writer

WorkSnapshotWriter::WorkSnapshotWriter(const std::filesystem::path& path, const CloudWorkSource& source) {
    // Whatever stands at the path goes first, so that opening never follows a
    // link planted there nor inherits a wider mode; O_EXCL refuses anything
    // that appears in between.
    ::unlink(path.c_str());
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) refuse("无法建立同步临时文件");
    try {
        if (::fchmod(fd_, 0600) != 0) refuse("无法建立同步临时文件");  // whatever the umask
        writeAll(controlLine(CloudWorkSnapshot(source, {})));
    } catch (...) {
        ::close(fd_);  // no destructor runs for a constructor that throws
        throw;
    }
}

WorkSnapshotWriter::~WorkSnapshotWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void WorkSnapshotWriter::writeAll(const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            platformError("cannot write the work snapshot file");
        }
        if (n == 0) {  // no progress would loop for ever
            errno = EIO;
            platformError("cannot write the work snapshot file");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void WorkSnapshotWriter::append(const CloudWorkItem& item) {
    if (finished_) refuse("同步文件已完成");
    std::string line = encodeRecord(item);
    line.push_back('\n');
    if (line.size() > kMaxLineBytes) refuse("单项内容超过处理上限");
    writeAll(line);
    hash_.update(line);
    ++count_;
}

void WorkSnapshotWriter::finish() {
    if (finished_) refuse("同步文件已完成");
    writeAll(controlLine(Complete{count_, hash_.hexDigest()}));
    if (::fsync(fd_) != 0) platformError("cannot synchronise the work snapshot file");
    int fd = fd_;
    fd_ = -1;  // released by close() whatever it returns
    if (::close(fd) != 0) platformError("cannot close the work snapshot file");
    finished_ = true;
}

// ---------------------------------------------------------------- reader

namespace {

// One longest line, its newline and one read block.
constexpr std::size_t kBufferBytes = kMaxLineBytes + 1 + kReadBlockBytes;
// Past this the buffer's pages are given back once the line is gone.
constexpr std::size_t kLongLineBytes = 16 * kReadBlockBytes;

}  // namespace

WorkSnapshotReader::WorkSnapshotReader(const std::filesystem::path& path) {
    // Non-blocking only so that a FIFO put in the file's place cannot hang
    // the open; anything but a regular file is refused right after.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) platformError("cannot open the work snapshot file");
    try {
        readHeader();
    } catch (...) {
        ::close(fd_);  // no destructor runs for a constructor that throws
        throw;
    }
}

void WorkSnapshotReader::readHeader() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) platformError("cannot open the work snapshot file");
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        platformError("the work snapshot file is not a regular file");
    }
    buffer_.reset(new char[kBufferBytes]);  // left uninitialised: untouched pages cost no memory
    auto line = takeLine(kMaxHeaderBytes, "同步文件头无效", "同步文件头无效");
    if (!line) refuse("同步文件头无效");
    LineRecord record = decodeRecord(*line);
    auto* header = std::get_if<CloudWorkSnapshot>(&record);
    if (!header || !header->items.empty()) refuse("同步文件头无效");
    header_ = std::move(*header);
}

WorkSnapshotReader::~WorkSnapshotReader() {
    if (fd_ >= 0) ::close(fd_);
}

void WorkSnapshotReader::releaseLongLine() {
    if (touched_ <= kLongLineBytes || end_ - start_ > kLongLineBytes) return;
    std::unique_ptr<char[]> fresh(new char[kBufferBytes]);
    std::memcpy(fresh.get(), buffer_.get() + start_, end_ - start_);
    buffer_ = std::move(fresh);
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
    touched_ = end_;
}

bool WorkSnapshotReader::fill() {
    if (start_ > 0) {  // drop what was handed out
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
    }
    // takeLine refuses a line before it outgrows one longest line, so a block still fits.
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.get() + end_, kReadBlockBytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            platformError("cannot read the work snapshot file");
        }
        end_ += static_cast<std::size_t>(n);
        touched_ = std::max(touched_, end_);
        return n > 0;
    }
}

std::optional<std::string_view> WorkSnapshotReader::takeLine(std::size_t limit, const char* tooLong,
                                                             const char* cutShort) {
    for (;;) {
        const char* base = buffer_.get();
        if (const void* nl = std::memchr(base + scan_, '\n', end_ - scan_)) {
            std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
            if (at - start_ > limit) refuse(tooLong);
            std::string_view line(base + start_, at - start_);
            start_ = scan_ = at + 1;
            return line;
        }
        scan_ = end_;
        if (end_ - start_ > limit) refuse(tooLong);
        if (!fill()) {
            if (end_ == start_) return std::nullopt;
            refuse(cutShort);
        }
    }
}

bool WorkSnapshotReader::atEnd() { return start_ == end_ && !fill(); }

std::optional<CloudWorkItem> WorkSnapshotReader::next() {
    if (finished_) return std::nullopt;
    auto line = takeLine(kMaxLineBytes, "单项内容超过处理上限", "同步文件不完整，本次同步未提交");
    if (!line) refuse("同步文件不完整，本次同步未提交");
    json::Value parsed = parseLine(*line);
    // Hash an item line before the record is decoded, so that a long line's
    // bytes can go before its decoded copy is made. A line that only looks
    // like an item fails to decode below, and a failed reader is not used again.
    const bool itemLine = parsed.is_object() && parsed.contains("item") && !parsed.contains("header") &&
                          !parsed.contains("complete");
    if (itemLine) {
        hash_.update(*line);
        hash_.update("\n");
    }
    releaseLongLine();  // `line` is gone from here on
    LineRecord record = decodeRecord(parsed);
    parsed = json::Value();
    if (std::holds_alternative<CloudWorkSnapshot>(record)) refuse("同步文件格式无效");
    if (auto* item = std::get_if<CloudWorkItem>(&record)) {
        ++count_;
        return std::move(*item);
    }
    const auto& complete = std::get<Complete>(record);
    if (complete.count != count_ || complete.digest != hash_.hexDigest())
        refuse("同步文件校验失败，本次同步未提交");
    // Anything at all after the closing line, an empty line included, means
    // the file is not the one that was finished.
    if (!atEnd()) refuse("同步文件校验失败，本次同步未提交");
    finished_ = true;
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
}

}  // namespace murnvale
