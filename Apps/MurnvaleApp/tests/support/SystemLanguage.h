// Cases that compare shown texts expect the tests' system language
// (LANGUAGE=zh_CN). Another test process may have left a chosen language in
// the shared settings file for a moment, and this process may have read it:
// back to following the system. Writing "system" disturbs nobody, since it
// is what every case restores.
#pragma once

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app::testing {

inline void followSystemLanguage() { LocalizationSettings::shared().setLanguage(AppLanguage::system); }

}  // namespace murnvale::app::testing
