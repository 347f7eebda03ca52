// Mail: one RFC 822 message or an mbox mailbox becomes one item per message,
// a header summary followed by the readable body that the MIME walk finds.
#include "ExportInternal.h"
#include "murnvale/fileparsers/WorkExportParser.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::exports {

namespace {

// Nesting levels 0..11 are read; level 12 fails.
constexpr int kMaximumDepth = 11;
constexpr std::size_t kMaximumBoundaryCharacters = 200;
// Applies to each multipart entity by itself: 100 parts pass and the 101st fails. Nested entities
// start their own count.
constexpr std::size_t kMaximumParts = 100;

// The lookup is exact and headersAndBody stores names in lowercase, so callers must pass lowercase
// names.
std::optional<std::string> header(const Headers& headers, const std::string& name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Plain text: "text/plain", or "text" without a subtype, which MIME reads as text/plain.
bool plainText(std::string_view lowerType) {
    if (startsWith(lowerType, "text/plain")) return true;
    // Parameters are cut off before the comparison, so "text; charset=utf-8" counts as plain text
    // while "text/html" does not.
    return trimBlanksAndTabs(lowerType.substr(0, lowerType.find(';'))) == "text";
}

// Splits the body at its boundary lines, then sends the parts back through mimeText one level
// deeper. It takes the content type in both forms: boundaries are case-sensitive and must come
// from the original, while the subtype is compared in lowercase.
std::string multipartText(std::string_view contentType, std::string_view lowerType, const std::string& body,
                          int depth) {
    auto parameter = boundaryParameter(contentType);
    if (!parameter) throw MurnvaleError("邮件缺少 MIME 分隔符");
    std::string boundary = !parameter->first.empty() ? parameter->first : parameter->second;
    if (boundary.empty() || graphemeCount(boundary) > kMaximumBoundaryCharacters)
        throw MurnvaleError("邮件 MIME 分隔符无效");
    const std::string delimiter = "--" + boundary;
    const std::string closing = delimiter + "--";

    std::vector<std::string> parts;
    // Empty until the first delimiter, so preamble lines before it are dropped. Text after the
    // closing line is never reached.
    std::optional<std::string> current;
    bool closed = false;
    for (std::string_view line : splitOn(body, "\n")) {
        std::string trimmedLine = trimBlanksAndTabs(line);
        // The whole line must match, not just its start. With boundary "ab", the line "--abc" of a
        // nested entity stays content of the current part.
        if (trimmedLine == delimiter) {
            if (current) parts.push_back(std::move(*current));
            current = std::string();
        } else if (trimmedLine == closing) {
            if (current) parts.push_back(std::move(*current));
            current.reset();
            closed = true;
            break;
        } else if (current) {
            current->append(line);
            *current += '\n';
        }
        // Past the limit the entity fails whatever follows; stop collecting.
        if (parts.size() > kMaximumParts) break;
    }
    // A missing closing line is taken as a truncated message and fails the entity, rather than
    // indexing part of it as if it were complete.
    if (!closed || parts.size() > kMaximumParts) throw MurnvaleError("邮件未完整导出或附件过多");

    // Alternatives repeat the same content, so the first part that declares plain text stands for
    // all of them. If none does, including when plain text sits deeper in a nested multipart,
    // every part is read and joined below.
    if (startsWith(lowerType, "multipart/alternative")) {
        for (const auto& part : parts) {
            auto partHeaders = headersAndBody(part).first;
            auto type = header(partHeaders, "content-type");
            if (type && plainText(lowercased(*type))) return mimeText(part, depth + 1);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) text += "\n\n";
        text += mimeText(parts[i], depth + 1);
    }
    return text;
}

// A field ("Name: value", the name without blanks or controls, blanks allowed
// before the colon), a folded continuation, or an mbox envelope line.
bool headerFieldLine(std::string_view line) {
    // front() needs a non-empty line; headersAndBody handles blank lines before it calls this.
    if (line.front() == ' ' || line.front() == '\t' || startsWith(line, "From ")) return true;
    std::size_t i = 0;
    while (i < line.size() && line[i] != ':' && static_cast<unsigned char>(line[i]) > 0x20 && line[i] != 0x7F) ++i;
    // A line that starts with a colon has no name. "Subject : x" passes, while "Hello world" fails
    // because the first character after the blank is not a colon.
    if (i == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() && line[i] == ':';
}

}  // namespace

std::pair<Headers, std::string> headersAndBody(std::string_view entity) {
    std::string text = replaceAll(entity, "\r\n", "\n");
    std::string_view headerText, body;
    std::string_view all = text;
    // The header block ends at the first blank line, or, as lenient readers
    // have it, at the first line that is no header field: that line is the
    // first of the body rather than lost.
    std::size_t at = 0;
    // Stands when neither a blank line nor a body line turns up: the entity is then all headers
    // with an empty body.
    headerText = all;
    while (at < all.size()) {
        std::size_t end = all.find('\n', at);
        std::string_view line = all.substr(at, end == std::string_view::npos ? all.npos : end - at);
        if (line.empty()) {
            // at - 1 leaves out the newline before the blank line. For "A: 1\n\nHi", at is 5, so
            // the headers are the first 4 characters and the body starts at 6. With at 0 there are
            // no headers, and the subtraction would wrap around.
            headerText = all.substr(0, at == 0 ? 0 : at - 1);
            body = all.substr(at + 1);
            break;
        }
        if (!headerFieldLine(line)) {
            headerText = all.substr(0, at == 0 ? 0 : at - 1);
            body = all.substr(at);
            break;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }

    // Unfold: a newline followed by blanks or tabs becomes one blank.
    std::string unfolded;
    unfolded.reserve(headerText.size());
    for (std::size_t i = 0; i < headerText.size(); ++i) {
        // Skips to the last blank of the run, and the loop's own step moves past it, so "a\n\t b"
        // becomes "a b". This must come before the split into lines, or a continuation would be
        // lost or read as a field of its own.
        if (headerText[i] == '\n' && i + 1 < headerText.size() && (headerText[i + 1] == ' ' || headerText[i + 1] == '\t')) {
            while (i + 1 < headerText.size() && (headerText[i + 1] == ' ' || headerText[i + 1] == '\t')) ++i;
            unfolded += ' ';
            continue;
        }
        unfolded += headerText[i];
    }

    Headers headers;
    for (std::string_view line : splitOn(unfolded, "\n")) {
        std::size_t colon = line.find(':');
        // Passes over lines without a colon. An envelope line whose time has colons does become an
        // entry, but under a name with blanks in it that no lookup here asks for.
        if (colon == std::string_view::npos) continue;
        std::string name = lowercased(line.substr(0, colon));
        std::string value = trimBlanksAndTabs(line.substr(colon + 1));
        auto [it, inserted] = headers.emplace(std::move(name), value);
        // Repeated fields are joined in order with a blank: two "To" lines holding "a" and "b"
        // give "a b". The value was copied into emplace, so it is still intact here.
        if (!inserted) it->second += " " + value;
    }
    // The body must be copied, since the view points into the local text that ends with this call.
    return {std::move(headers), std::string(body)};
}

// Returns the readable text of one entity and recurses through multiparts and forwarded messages,
// each adding one to depth. A failure at any level throws and so fails the whole message.
std::string mimeText(std::string_view entity, int depth) {
    if (depth > kMaximumDepth) throw MurnvaleError("邮件嵌套过深");
    auto [headers, body] = headersAndBody(entity);
    std::string contentType = header(headers, "content-type").value_or("text/plain");
    std::string lowerType = lowercased(contentType);

    if (startsWith(lowerType, "multipart/")) return multipartText(contentType, lowerType, body, depth);
    // A forwarded message is an entity with headers of its own. Only its body text comes back; its
    // subject and sender are not added.
    if (startsWith(lowerType, "message/rfc822")) return mimeText(body, depth + 1);
    // The disposition is not consulted for text types, so a text file attached to the mail is read
    // inline like the body.
    if (startsWith(lowerType, "text/") || plainText(lowerType)) {
        std::string encoding = lowercased(header(headers, "content-transfer-encoding").value_or(""));
        std::string text;
        // Only these two encodings turn the body into raw bytes that still need their charset
        // applied. With any other value, or none, the body is used as it stands.
        if (encoding == "base64" || encoding == "quoted-printable") {
            std::string bytes;
            if (encoding == "base64") {
                auto decoded = base64(body, Base64Mode::lenient);
                if (!decoded) throw MurnvaleError("邮件编码损坏");
                bytes = std::move(*decoded);
            } else {
                bytes = quotedPrintable(body);
            }
            text = decodeCharset(bytes, charsetParameter(contentType));
        } else {
            text = std::move(body);
        }
        // Markup is stripped last, because the tags are only readable after the transfer encoding
        // and charset are undone.
        if (startsWith(lowerType, "text/html")) return WorkExportParser::plainHTML(text);
        return text;
    }
    std::string described = decodeHeader(header(headers, "content-disposition").value_or(contentType));
    // Other types are not decoded; a note with the disposition, or else the content type, takes
    // their place in the text.
    return "[附件：" + described + "；请将附件另存到已监听目录以索引内容]";
}

std::vector<ParsedChunk> email(std::string_view text, std::string_view fallback, std::string_view fallbackID,
                               OutputBudget& budget) {
    auto headers = headersAndBody(text).first;
    // The fallback serves only when the field is absent; a present but empty subject stays empty.
    std::string subject = decodeHeader(header(headers, "subject").value_or(std::string(fallback)));
    std::string sender = decodeHeader(header(headers, "from").value_or(""));
    std::string recipients = decodeHeader(header(headers, "to").value_or(""));
    std::string date = header(headers, "date").value_or("");
    std::string body = mimeText(text, 0);

    std::string chunkText = "主题：" + subject + "\n" + "发件人：" + sender + "\n" + "收件人：" + recipients + "\n" +
                            "日期：" + date + "\n\n" + body;
    ItemFields fields;
    fields.kind = WorkContentKind::email;
    fields.itemID = header(headers, "message-id").value_or(std::string(fallbackID));
    fields.title = subject;
    fields.author = sender;
    // The first of References, In-Reply-To and the message's own ID that exists. A message that
    // starts a thread thus falls back to its own ID, and one with none of the three has no thread.
    fields.threadID = header(headers, "references");
    if (!fields.threadID) fields.threadID = header(headers, "in-reply-to");
    if (!fields.threadID) fields.threadID = header(headers, "message-id");
    std::vector<ParsedChunk> out;
    locatedChunks(out, chunkText, fields, budget);
    return out;
}

// Splits at envelope lines and hands each message to email with the same budget, so the output
// limit covers the mailbox as a whole. An exception from one message ends the run without a
// result.
std::vector<ParsedChunk> mailbox(std::string_view text, OutputBudget& budget) {
    std::string normalized = replaceAll(text, "\r\n", "\n");
    std::vector<ParsedChunk> out;
    std::size_t i = 0;
    for (std::string_view piece : splitOn(normalized, "\nFrom ")) {
        std::string_view message = piece;
        // Splitting consumes "\nFrom ", so later pieces begin with the rest of their envelope
        // line. The first piece still has its "From ", or has no envelope at all and is kept
        // whole.
        if (i > 0 || startsWith(piece, "From ")) {
            // The envelope line goes; a piece without a newline stays whole.
            if (auto nl = piece.find('\n'); nl != std::string_view::npos) message = piece.substr(nl + 1);
        }
        // Undoes mbox quoting only after the split; done earlier, a quoted body line would look
        // like a new message. A line starting ">>From " is left alone.
        std::string unquoted = replaceAll(message, "\n>From ", "\nFrom ");
        // Titles count from 1 and IDs from 0: the first message falls back to "邮件 1" and "mbox-0".
        // Such an ID depends on the message's position in the mailbox.
        auto chunks = email(unquoted, "邮件 " + decimal(i + 1), "mbox-" + decimal(i), budget);
        out.insert(out.end(), std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
        ++i;
    }
    return out;
}

}  // namespace murnvale::exports
