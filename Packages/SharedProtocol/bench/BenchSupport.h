// Fixtures and memory probes shared by the shared-records benchmarks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/FreedMemory.h"

namespace murnvale::bench {

// A private scratch folder under $TMPDIR, removed at exit of the scope.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/murnvale-bench-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data())) path_ = buf.data();
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Repeats a sentence of mail text up to `bytes`.
inline std::string mailText(std::size_t bytes, int seed) {
    static const std::string kSentences[] = {
        "Please find the revised budget for the third quarter attached; the totals changed after review. ",
        "会议纪要：下周二前确认供应商报价，并同步给财务团队。 ",
        "Les chiffres définitifs seront disponibles après la clôture mensuelle. ",
        "We agreed to move the launch to the second week of October pending legal sign-off. ",
    };
    std::string s;
    s.reserve(bytes + 128);
    for (int i = seed; s.size() < bytes; ++i) s += kSentences[i % 4];
    s.resize(bytes);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();  // whole characters
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    return s;
}

// A mail as a reader would build it: three chunks, about 6 KiB of JSON.
inline CloudWorkItem mailItem(int i) {
    std::string id = "msg-" + std::to_string(1'000'000 + i);
    std::vector<ParsedChunk> chunks;
    for (int c = 0; c < 3; ++c) {
        Locator l("正文 " + std::to_string(c + 1));
        l.itemID = id;
        l.title = "Re: Q3 budget review #" + std::to_string(i);
        l.kind = WorkContentKind::email;
        l.originalURL = Url::parse("https://mail.example.com/mail/u/0/#inbox/" + id);
        l.author = "ana.lopez@example.com";
        l.threadID = "thread-" + std::to_string(i / 4);
        chunks.push_back(ParsedChunk{mailText(1650, i + c), l, std::nullopt});
    }
    return CloudWorkItem(id, "INBOX", "Re: Q3 budget review #" + std::to_string(i), WorkContentKind::email,
                         "v" + std::to_string(i), Url::parse("https://mail.example.com/mail/u/0/#inbox/" + id),
                         "ana.lopez@example.com", "thread-" + std::to_string(i / 4), Date{7.8e8 + i},
                         WorkContentAvailability::content, std::move(chunks));
}

inline CloudWorkSource mailSource() {
    return CloudWorkSource("6F9619FF-8B86-4011-B42D-00C04FC964FF", "gmail", "ana.lopez@example.com",
                           *Url::parse("https://gmail.googleapis.com"), "conn-1", {WorkCollection("INBOX", "Inbox")});
}

// Resident and peak resident set of this process, in bytes, from /proc.
inline std::int64_t procStatusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size())) * 1024;
    return -1;
}

// Measures how far the peak resident set rises above the current one while
// `work` runs. Freed memory goes back to the system first, so that the work
// cannot hide in what earlier work left in the allocator, and the kernel's
// peak is reset, so that earlier peaks do not count.
template <class F>
std::int64_t peakGrowthBytes(F&& work) {
    murnvale::returnFreedMemory();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    std::int64_t base = procStatusBytes("VmRSS:");
    work();
    return procStatusBytes("VmHWM:") - base;
}

}  // namespace murnvale::bench
