// Driver keys handed out over a run, as cards come and go, and the text
// they are written as.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "DriverKeys.h"

namespace hid {
namespace {

constexpr uint16_t kVendor = 0x0000;
constexpr uint16_t kCard = 0x0016;

// One step of a run: a device appears as `instance` (expecting `key`), or
// with an empty key, `instance` goes away.
struct Step {
    std::string instance;
    std::string identity;
    std::string key;  // empty: the instance is forgotten
    uint16_t vendor = kVendor;
    uint16_t product = kCard;
};

struct RunCase {
    std::string name;
    std::vector<Step> steps;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

Step gone(std::string instance) {
    return Step{std::move(instance), "", "", kVendor, kCard};
}

const RunCase kRuns[] = {
    {"TwoCards",
     {
         {"hidraw0", "SER-A", "SER-A\\0001"},
         {"hidraw1", "SER-B", "SER-B\\0002"},
         // Asking again for a present instance changes nothing.
         {"hidraw0", "SER-A", "SER-A\\0001"},
     }},
    // A's number stays A's while it is out: a third card gets a new one.
    {"SameCardBack",
     {
         {"hidraw0", "SER-A", "SER-A\\0001"},
         {"hidraw1", "SER-B", "SER-B\\0002"},
         gone("hidraw0"),
         {"hidraw2", "SER-C", "SER-C\\0003"},
         {"hidraw3", "SER-A", "SER-A\\0001"},
     }},
    // Without serial numbers the port is the identity: back in the same
    // port it is the same card, in another port a new one.
    {"PathIdentity",
     {
         {"hidraw0", "usb-0000:00:14.0-2/input0", "usb-0000:00:14.0-2/input0\\0001"},
         gone("hidraw0"),
         {"hidraw1", "usb-0000:00:14.0-2/input0", "usb-0000:00:14.0-2/input0\\0001"},
         gone("hidraw1"),
         {"hidraw2", "usb-0000:00:14.0-3/input0", "usb-0000:00:14.0-3/input0\\0002"},
     }},
    // Two cards with the same serial at once never share a number; when
    // they come back they take their numbers back, lowest free first.
    {"TwoPresentWithSameIdentity",
     {
         {"hidraw0", "SAME", "SAME\\0001"},
         {"hidraw1", "SAME", "SAME\\0002"},
         gone("hidraw0"),
         {"hidraw2", "OTHER", "OTHER\\0003"},
         {"hidraw3", "SAME", "SAME\\0001"},
         gone("hidraw1"),
         gone("hidraw3"),
         {"hidraw4", "SAME", "SAME\\0001"},
         {"hidraw5", "SAME", "SAME\\0002"},
         {"hidraw6", "SAME", "SAME\\0004"},
     }},
    {"NumberedPerVendorAndProduct",
     {
         {"hidraw0", "X", "X\\0001", kVendor, kCard},
         {"hidraw1", "Y", "Y\\0001", 0x1234, kCard},
         {"hidraw2", "Z", "Z\\0002", kVendor, kCard},
         {"hidraw3", "X", "X\\0001", kVendor, 0x0017},
         {"hidraw4", "W", "W\\0002", 0x1234, kCard},
     }},
    {"ForgettingUnknownInstanceIsHarmless",
     {
         gone("hidraw9"),
         {"hidraw0", "A", "A\\0001"},
         gone("hidraw0"),
         gone("hidraw0"),
         {"hidraw1", "B", "B\\0002"},
     }},
};

class DriverKeyRegistryTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(DriverKeyRegistryTest, Run) {
    DriverKeyRegistry registry;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++) + " " + step.instance);
        if (step.key.empty()) {
            registry.forget(step.instance);
        } else {
            EXPECT_EQ(registry.assign(step.vendor, step.product, step.identity, step.instance),
                      step.key);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, DriverKeyRegistryTest, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return info.param.name; });

// Past 9999 a key would read as another card's number ("\\10001" as 1): the
// lowest number no present device holds is handed out instead, and 0 when
// every one is held.
TEST(DriverKeyRegistryNumbers, StayWithinFourDigits) {
    DriverKeyRegistry registry;
    const auto assign = [&registry](const std::string& identity, const std::string& instance) {
        return registry.assign(kVendor, kCard, identity, instance);
    };
    for (int n = 1; n <= 9999; ++n) {
        const std::string name = std::to_string(n);
        ASSERT_EQ(assign("I" + name, "n" + name), formatDriverKey("I" + name, n));
    }
    EXPECT_EQ(registry.assign(0x1234, kCard, "OTHER", "x1"), "OTHER\\0001")
        << "another product counts on its own";

    registry.forget("n7");
    registry.forget("n5");
    EXPECT_EQ(assign("NEW", "m1"), "NEW\\0005");
    EXPECT_EQ(assign("NEW2", "m2"), "NEW2\\0007");
    EXPECT_EQ(assign("NEW3", "m3"), "NEW3\\0000") << "every number is held";

    // All gone: an identity takes its own number back first, else the
    // lowest free one.
    for (int n = 1; n <= 9999; ++n) {
        registry.forget("n" + std::to_string(n));
    }
    for (const char* instance : {"m1", "m2", "m3"}) {
        registry.forget(instance);
    }
    EXPECT_EQ(assign("I5", "k1"), "I5\\0005");
    EXPECT_EQ(assign("NEW", "k2"), "NEW\\0001");
    EXPECT_EQ(assign("NEW2", "k3"), "NEW2\\0007");
    EXPECT_EQ(assign("NEW4", "k4"), "NEW4\\0002");
}

TEST(DriverKeyTextTest, IdentityAndNumber) {
    EXPECT_EQ(hidIdentity("5A0C1", "usb-0000:00:14.0-2/input0"), "5A0C1");
    EXPECT_EQ(hidIdentity("", "usb-0000:00:14.0-2/input0"), "usb-0000:00:14.0-2/input0");
    EXPECT_EQ(hidIdentity("", ""), "");

    EXPECT_EQ(formatDriverKey("card", 7), "card\\0007");
    EXPECT_EQ(formatDriverKey("card", 9999), "card\\9999");
    EXPECT_EQ(formatDriverKey("card", 12345), "card\\12345");
    EXPECT_EQ(formatDriverKey("", 1), "\\0001");
}

}  // namespace
}  // namespace hid
