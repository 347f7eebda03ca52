// Exported work files (mail, mailboxes, calendars, tables, JSON exports, web
// pages, bookmark files, subtitles) as ordered lists of located chunks whose
// locators name the message, event, row, record, page, bookmark or cue.
//
// Pure functions without state; any number may run at once on any thread.
// Failures are thrown: MurnvaleError with a message for the user, json::Error
// for JSON that does not parse, std::filesystem::filesystem_error when the
// file cannot be opened or read. A failed parse returns nothing partial.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/fileparsers/TextChunker.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::WorkExportParser {

// Stored with each export file's version: changing it re-parses every export.
inline constexpr std::string_view version = "work-exports-v1";

// Largest export file read (4 MiB); one byte more fails.
inline constexpr std::size_t kMaximumBytes = 4'194'304;

// The registry's formats of this reader: eml, mbox, ics, csv, tsv, json,
// html, htm, vtt, srt.
const std::set<std::string>& extensions();

// Reads one export file and returns its chunks in file order (possibly none).
std::vector<ParsedChunk> parse(const std::filesystem::path& file);
// The same, counting every chunk against `limit` as it is made (none: uncounted).
std::vector<ParsedChunk> parse(const std::filesystem::path& file, DocumentParser::ChunkLimit* limit);

// The chunks of one RFC 822 message; `fallback` is the title when it has no subject.
std::vector<ParsedChunk> parseEmailData(std::string_view bytes, std::string_view fallback);

// HTML reduced to plain text: scripts and styles dropped, line-ending tags as
// newlines, other tags as blanks, references decoded, ends trimmed. Never fails.
std::string plainHTML(std::string_view html);

}  // namespace murnvale::WorkExportParser
