// The one place that words an error for people, whatever was thrown: a
// MurnvaleError its message, the cancellation its fixed text, any other
// exception its what(). Where the words would be a library's (a database
// error with its SQLite code, a library's own failure, a system error, a JSON
// parser's complaint with its byte offset), the person gets a sentence of the
// tables for the cause and the log keeps the library's words.
//
// A reply shows the text in the language of its request; the agent's status
// keeps the source text and translates it when the status is sent.
#pragma once

#include <exception>
#include <string>

namespace murnvale {

enum class ErrorTextForm {
    source,   // as stored in the status: a MurnvaleError's message unchanged
    display,  // as sent in a reply: the message in the current display language
};

std::string errorText(const std::exception_ptr& error, ErrorTextForm form);

}  // namespace murnvale
