// Plural forms inside a translation.
//
// A translation may spell a count's forms as "[one]%@ file[other]%@ files",
// each form led by its plural category (zero, one, two, few, many, other) as
// the language's rules name them; the first argument is the count, in any
// script's digits. A text without forms is one form of no category.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

struct PluralForm {
    std::string_view category;
    std::string_view text;
};
std::vector<PluralForm> pluralForms(std::string_view text);
// The form the language's plural rules pick for the count in the first
// argument; "other" when there is no count or no such form.
std::string_view pluralChoice(std::string_view text, const std::vector<std::string>& arguments,
                              AppLanguage language);

}  // namespace murnvale
