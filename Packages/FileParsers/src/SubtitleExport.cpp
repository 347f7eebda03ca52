// WebVTT and SubRip subtitles: every cue becomes chunks that carry its start
// and end in seconds, so a hit can play from that moment.
#include <cmath>
#include <charconv>

#include "ExportInternal.h"
#include "murnvale/fileparsers/TextChunker.h"
#include "murnvale/fileparsers/WorkExportParser.h"

namespace murnvale::exports {

namespace {

// An optional sign, ASCII digits with at most one point, an optional decimal
// exponent, and a finite value. Words like "nan" or "inf" and hexadecimal
// forms are not numbers here.
std::optional<double> decimalNumber(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9')
            ++digits;
        else if (s[i] == '.' && !point)
            point = true;
        else
            break;
    }
    // Rejects an empty string, a lone sign and a lone point; ".5" and "5." both pass this test.
    if (!digits) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
        if (!expDigits) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // from_chars takes a leading minus but no plus, so "+1.5" is parsed as "1.5".
    if (s[0] == '+') s.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A well-formed number can still be out of range: "1e999" fails here.
    if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

// Reads two or three colon-separated numbers, the last being seconds. SubRip's decimal comma
// becomes a point first, so "00:01:02,500" gives 0, 1 and 2.5, hence 62.5, and "01:02.500" gives
// the same. Any other count of numbers yields nothing.
std::optional<double> subtitleTime(std::string_view input) {
    std::string text = replaceAll(input, ",", ".");
    std::vector<double> numbers;
    for (std::string_view piece : splitOn(text, ":")) {
        if (piece.empty()) continue;
        if (auto n = decimalNumber(piece)) numbers.push_back(*n);
    }
    double seconds;
    if (numbers.size() == 2)
        seconds = numbers[1] + 60 * numbers[0];
    else if (numbers.size() == 3)
        seconds = numbers[2] + 60 * numbers[1] + 3600 * numbers[0];
    else
        return std::nullopt;
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

std::vector<ParsedChunk> subtitles(std::string_view input, OutputBudget& budget) {
    std::string text = replaceAll(input, "\r\n", "\n");
    std::vector<ParsedChunk> out;
    std::string cue;
    std::optional<double> start, end;
    auto flush = [&] {
        // A cue is dropped when either time is missing or it ends before it starts; equal times
        // are kept. flush leaves the cue state alone, so callers reset it.
        if (!start || !end || *start > *end) return;
        auto pieces = DocumentParser::split(WorkExportParser::plainHTML(cue), "转写", std::nullopt, budget.chunkLimit());
        for (auto& chunk : pieces) {
            // Charged before the chunk is stored, counting its text and label plus a fixed cost
            // per record. Each piece of a long cue carries the whole cue's times.
            budget.charge(kChunkRecordCost + chunk.text.size() + chunk.locator.label.size());
            chunk.locator.start = start;
            chunk.locator.end = end;
            out.push_back(std::move(chunk));
        }
    };
    for (std::string_view line : splitOn(text, "\n")) {
        if (line.find("-->") != std::string_view::npos) {
            // A timing line closes the previous cue even when no blank line separates them.
            flush();
            cue.clear();
            auto pieces = splitOn(line, "-->");
            start = subtitleTime(trimWhiteSpace(pieces.front()));
            std::string last = trimWhiteSpace(pieces.back());
            // Cuts at the first space, because WebVTT allows cue settings after the end time:
            // "00:05.000 align:start" leaves "00:05.000".
            end = subtitleTime(std::string_view(last).substr(0, last.find(' ')));
        } else if (!line.empty()) {
            // Text with no start time is skipped, which discards the "WEBVTT" header and SubRip's
            // cue numbers after a blank line.
            if (start) {
                cue.append(line);
                cue += '\n';
            }
        } else {
            flush();
            start.reset();
            end.reset();
            cue.clear();
        }
    }
    // The last cue may end with the text instead of a blank line.
    flush();
    return out;
}

}  // namespace murnvale::exports
