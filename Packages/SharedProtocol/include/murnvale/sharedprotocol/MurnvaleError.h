// The one error that crosses modules and the process boundary.
//
// It carries a message only: a Simplified-Chinese source text (possibly with
// values put in) or a text already rendered by L10n::string. The message is
// kept unchanged; what() and description() show it through L10n::display,
// computed on each read, so the same error follows a change of language.
#pragma once

#include <exception>
#include <string>

namespace murnvale {

class MurnvaleError : public std::exception {
public:
    explicit MurnvaleError(std::string message) : message_(std::move(message)) {}

    // The message as it was given.
    const std::string& message() const noexcept { return message_; }
    // The message in the current display language.
    std::string description() const;
    // The same as description(); the returned pointer stays valid until the next call on this error.
    const char* what() const noexcept override;

private:
    std::string message_;
    mutable std::string shown_;
};

}  // namespace murnvale
