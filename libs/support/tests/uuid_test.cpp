#include <gtest/gtest.h>

#include <set>

#include "support/uuid.hpp"

namespace {

TEST(Uuid, VersionFourIsHyphenatedLowerCaseAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto u = support::Uuid::new_v4();
        const auto s = u.hyphenated();
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef-"), std::string::npos);
        EXPECT_EQ(u.simple().size(), 32u);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesTheAcceptedForms) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        const auto u = support::parse_uuid(text);
        ASSERT_TRUE(u.has_value()) << text;
        EXPECT_EQ(u->hyphenated(), canonical);
    }
    for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                             "g7e55044-10b1-426f-9247-bb680e5fe0c8", "../../etc/passwd"}) {
        EXPECT_FALSE(support::parse_uuid(text).has_value()) << text;
    }
}

}  // namespace
