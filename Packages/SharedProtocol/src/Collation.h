// The numeric collators the name orders share: digit runs compare as numbers
// ("file9" before "file10"). Kept per thread and per form: building one
// costs milliseconds, and a collator may not be shared between threads.
#pragma once

#include <string>

#include <unicode/coll.h>

namespace murnvale::collation {

// The collator of `localeID` (the root one when ICU has none for it);
// `ignoreCase` compares at secondary strength, which also ignores width.
// None when ICU has no collator at all.
const icu::Collator* numeric(const std::string& localeID, bool ignoreCase);

}  // namespace murnvale::collation
