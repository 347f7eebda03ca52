// The product error follows the display language and keeps unknown texts.
#include <gtest/gtest.h>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

using namespace murnvale;

TEST(MurnvaleError, DescriptionFollowsTheLanguage) {
    auto& settings = LocalizationSettings::shared();
    MurnvaleError known("文件");
    settings.setLanguage(AppLanguage::english);
    EXPECT_EQ(known.description(), "File");
    settings.setLanguage(AppLanguage::french);
    EXPECT_EQ(known.description(), "Fichier");
    EXPECT_STREQ(known.what(), "Fichier");
    EXPECT_EQ(known.message(), "文件") << "the message is kept as given";

    MurnvaleError unknown("磁盘 /dev/sda1 出错");
    for (AppLanguage l : language::supported) {
        settings.setLanguage(l);
        EXPECT_EQ(unknown.description(), "磁盘 /dev/sda1 出错");
    }
    settings.setLanguage(AppLanguage::english);
}
