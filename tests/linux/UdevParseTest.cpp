// Parsing of udev property text and the open() error rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "UdevParse.h"

namespace hid {
namespace {

struct HidIdCase {
    std::string text;
    std::optional<HidId> id;
};

void PrintTo(const HidIdCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class HidIdTest : public ::testing::TestWithParam<HidIdCase> {};

TEST_P(HidIdTest, Parse) {
    EXPECT_EQ(parseHidId(GetParam().text), GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    UdevParse, HidIdTest,
    ::testing::Values(HidIdCase{"0003:00000000:00000016", HidId{3, 0x0000, 0x0016}},
                      HidIdCase{"0005:0000046D:0000B342", HidId{5, 0x046D, 0xB342}},
                      HidIdCase{"0003:0000abcd:0000ef01", HidId{3, 0xABCD, 0xEF01}},
                      HidIdCase{"3:0:16", HidId{3, 0x0000, 0x0016}},
                      // Values beyond 16 bits keep their low 16 bits.
                      HidIdCase{"0003:00012345:0000FFFF", HidId{3, 0x2345, 0xFFFF}},
                      HidIdCase{"", std::nullopt}, HidIdCase{"0003:00000000", std::nullopt},
                      HidIdCase{"0003:00000000:00000016:0001", std::nullopt},
                      HidIdCase{"0003::00000016", std::nullopt},
                      HidIdCase{"0003:00000000:", std::nullopt},
                      HidIdCase{"0003:0000000G:00000016", std::nullopt},
                      HidIdCase{"0003:000000000:00000016", std::nullopt},
                      HidIdCase{"0003:00000000:00000016 ", std::nullopt},
                      HidIdCase{"0003:-0000001:00000016", std::nullopt}));

TEST(UdevParseTest, Hex16) {
    EXPECT_EQ(parseHex16("0100"), uint16_t{0x0100});
    EXPECT_EQ(parseHex16(" 1a2B\n"), uint16_t{0x1A2B});
    EXPECT_EQ(parseHex16("ffff"), uint16_t{0xFFFF});
    EXPECT_EQ(parseHex16("7"), uint16_t{7});
    EXPECT_EQ(parseHex16(""), std::nullopt);
    EXPECT_EQ(parseHex16("\n"), std::nullopt);
    EXPECT_EQ(parseHex16("10000"), std::nullopt);
    EXPECT_EQ(parseHex16("01 00"), std::nullopt);
    EXPECT_EQ(parseHex16("0x10"), std::nullopt);
}

TEST(UdevParseTest, OpenErrors) {
    struct Case {
        int error;
        bool appearedJustNow;
        OpenStatus status;
    };
    const Case cases[] = {
        {EACCES, true, OpenStatus::NotYet}, {EACCES, false, OpenStatus::NoAccess},
        {EPERM, true, OpenStatus::NotYet},  {EPERM, false, OpenStatus::NoAccess},
        {ENOENT, true, OpenStatus::Failed}, {ENODEV, false, OpenStatus::Failed},
        {ENXIO, false, OpenStatus::Failed}, {EBUSY, true, OpenStatus::Failed},
        {EIO, false, OpenStatus::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("errno " + std::to_string(c.error) + (c.appearedJustNow ? " new" : " old"));
        EXPECT_EQ(classifyOpenError(c.error, c.appearedJustNow), c.status);
    }
}

TEST(UdevParseTest, RecentNodesCountAsNewForOneSecond) {
    using namespace std::chrono_literals;
    const RecentNodes::Clock::time_point t0{};
    RecentNodes recent;
    recent.added("/dev/hidraw0", t0);
    recent.added("/dev/hidraw1", t0 + 600ms);

    EXPECT_TRUE(recent.isNew("/dev/hidraw0", t0));
    EXPECT_TRUE(recent.isNew("/dev/hidraw0", t0 + 999ms));
    EXPECT_FALSE(recent.isNew("/dev/hidraw0", t0 + 1000ms));
    EXPECT_FALSE(recent.isNew("/dev/hidraw2", t0));

    // Pruning drops only what is old by now.
    recent.prune(t0 + 1200ms);
    EXPECT_FALSE(recent.isNew("/dev/hidraw0", t0 + 500ms));
    EXPECT_TRUE(recent.isNew("/dev/hidraw1", t0 + 1200ms));

    // Removed, the node is not new; added again, the clock starts again.
    recent.removed("/dev/hidraw1");
    EXPECT_FALSE(recent.isNew("/dev/hidraw1", t0 + 1200ms));
    recent.added("/dev/hidraw1", t0 + 5s);
    EXPECT_TRUE(recent.isNew("/dev/hidraw1", t0 + 5500ms));
}

}  // namespace
}  // namespace hid
