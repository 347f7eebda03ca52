// The one error that crosses modules and the process boundary.
//
// It carries a message and a kind. The message is a Simplified-Chinese source
// text (possibly with values put in) or a text already rendered by
// L10n::string; what() and description() show it through L10n::display,
// computed on each read, so the same error follows a change of language. The
// kinds of a library's own failures carry that library's words instead, shown
// as written. The message itself is kept unchanged. The kind is for code that
// must tell failures apart: it decides by the kind, never by the text, which is
// for people. Values; const members may be called from several threads.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace murnvale {

// The agent's kinds of failure. Most failures need no kind beyond `failure`:
// the user reads the message and nothing else depends on it.
enum class ErrorKind : std::uint8_t {
    // Product texts, translated when shown.
    failure,   // nothing to tell apart but the message
    database,  // a call into the index database failed
    // A library's own failures, in its own words.
    sandboxUnavailable,  // the sandbox for outside tools cannot start a child here
    modelFile,           // a model file, or the structure built from it, is refused
    memoryLimit,         // an allocation would pass the memory budget
    mediaLibrary,        // the media libraries failed to read or decode
};

class MurnvaleError : public std::exception {
public:
    explicit MurnvaleError(std::string message) : message_(std::move(message)) {}
    MurnvaleError(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
    // With the library's own result code (a database error's SQLite code), for
    // the log and for telling causes apart; never shown.
    MurnvaleError(ErrorKind kind, std::string message, int code)
        : message_(std::move(message)), kind_(kind), code_(code) {}

    // The message as it was given.
    const std::string& message() const noexcept { return message_; }
    ErrorKind kind() const noexcept { return kind_; }
    // The library's result code; 0 when none was given.
    int code() const noexcept { return code_; }
    // The message in the current display language; a library's words as written.
    std::string description() const;
    // The same as description(); the returned pointer stays valid until the next call on this error.
    const char* what() const noexcept override;

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::failure;
    int code_ = 0;
    mutable std::string shown_;
};

}  // namespace murnvale
