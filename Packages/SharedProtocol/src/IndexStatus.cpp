// Coding of roots and the index status.
#include "murnvale/sharedprotocol/IndexStatus.h"

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

// Moves the index status and its root records to and from JSON, the roots nested as a vector
// inside the status. Each fromJson mirrors its toJson name for name, so both sides change
// together. Fields read as optional are held as optionals and written through optional() too,
// which keeps a missing value distinct from an empty one.
RootRecord RootRecord::fromJson(const json::ObjectReader& in) {
    RootRecord r;
    r.id = in.required<std::string>("id");
    r.path = in.required<std::string>("path");
    r.bookmark = in.optional<Bytes>("bookmark");
    r.providerID = in.optional<std::string>("providerID");
    r.enhancedSourceID = in.optional<std::string>("enhancedSourceID");
    return r;
}

void RootRecord::toJson(json::ObjectWriter& out) const {
    out.required("id", id);
    out.required("path", path);
    out.optional("bookmark", bookmark);
    out.optional("providerID", providerID);
    out.optional("enhancedSourceID", enhancedSourceID);
}

// A fresh status already carries a localized text saying that no model is loaded and only file
// names can be searched.
IndexStatus::IndexStatus() : modelState(L10n::string("语义模型未加载 · 仅可搜索文件名")) {}

IndexStatus IndexStatus::fromJson(const json::ObjectReader& in) {
    IndexStatus s;
    s.roots = in.required<std::vector<RootRecord>>("roots");
    s.searchRevision = in.optional<std::uint64_t>("searchRevision");
    s.indexed = in.required<std::int64_t>("indexed");
    s.pending = in.required<std::int64_t>("pending");
    s.failed = in.required<std::int64_t>("failed");
    s.skipped = in.required<std::int64_t>("skipped");
    s.running = in.required<bool>("running");
    s.paused = in.required<bool>("paused");
    s.current = in.required<std::string>("current");
    // Replaces the text set by the constructor. It travels as finished wording and not as a key,
    // so the reader sees the sender's language.
    s.modelState = in.required<std::string>("modelState");
    s.semanticReady = in.required<bool>("semanticReady");
    s.lastError = in.optional<std::string>("lastError");
    s.enhancedSourceIssues = in.optional<std::map<std::string, std::string>>("enhancedSourceIssues");
    return s;
}

void IndexStatus::toJson(json::ObjectWriter& out) const {
    out.required("roots", roots);
    out.optional("searchRevision", searchRevision);
    out.required("indexed", indexed);
    // The four counters are read as signed 64-bit numbers, while searchRevision is unsigned.
    out.required("pending", pending);
    out.required("failed", failed);
    out.required("skipped", skipped);
    out.required("running", running);
    out.required("paused", paused);
    out.required("current", current);
    out.required("modelState", modelState);
    out.required("semanticReady", semanticReady);
    out.optional("lastError", lastError);
    out.optional("enhancedSourceIssues", enhancedSourceIssues);
}

}  // namespace murnvale
