// The listings of hidraw nodes: which nodes are known, how often each is
// described, and the driver key each keeps while it is listed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KnownNodes.h"

namespace hid {
namespace {

constexpr uint16_t kVendor = 0x0000;
constexpr uint16_t kCard = 0x0016;

// One node of a listing: its syspath, the identity it is described with
// ("" when it cannot be described now), and the driver key it is listed
// with.
struct Seen {
    std::string syspath;
    std::string identity;
    std::string key;
};

struct ListingCase {
    std::string name;
    std::vector<std::vector<Seen>> listings;
};

void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

const ListingCase kListings[] = {
    // The card's node was replaced between two listings (a quick replug, a
    // re-enumeration of the bus): it keeps its number, every time.
    {"NodeReplacedBetweenListings",
     {
         {{"hidraw0", "SER-A", "SER-A\\0001"}},
         {{"hidraw1", "SER-A", "SER-A\\0001"}},
         {{"hidraw2", "SER-A", "SER-A\\0001"}},
     }},
    {"OneOfTwoReplaced",
     {
         {{"hidraw0", "usb-1/input0", "usb-1/input0\\0001"},
          {"hidraw1", "usb-2/input0", "usb-2/input0\\0002"}},
         {{"hidraw0", "usb-1/input0", "usb-1/input0\\0001"},
          {"hidraw2", "usb-2/input0", "usb-2/input0\\0002"}},
     }},
    // Two cards sharing a serial both replaced: each number is taken back.
    {"BothOfTheSameIdentityReplaced",
     {
         {{"hidraw0", "SAME", "SAME\\0001"}, {"hidraw1", "SAME", "SAME\\0002"}},
         {{"hidraw2", "SAME", "SAME\\0001"}, {"hidraw3", "SAME", "SAME\\0002"}},
     }},
    // A node that cannot be described is left out and tried again; the
    // system's order is kept.
    {"NodeDescribedLater",
     {
         {{"hidraw5", "SER-B", "SER-B\\0001"}, {"hidraw0", "", ""}},
         {{"hidraw5", "SER-B", "SER-B\\0001"}, {"hidraw0", "SER-A", "SER-A\\0002"}},
         {{"hidraw0", "SER-A", "SER-A\\0002"}},
         {},
         {{"hidraw6", "SER-A", "SER-A\\0002"}, {"hidraw7", "SER-B", "SER-B\\0001"}},
     }},
};

class KnownNodesTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(KnownNodesTest, Listings) {
    KnownNodes known;
    std::vector<std::string> before;  // the syspaths of the listing before
    int index = 0;
    for (const std::vector<Seen>& listing : GetParam().listings) {
        SCOPED_TRACE("listing " + std::to_string(index++));
        std::vector<std::string> syspaths;
        std::map<std::string, std::string> identities;
        std::vector<std::pair<std::string, std::string>> expected;
        for (const Seen& seen : listing) {
            syspaths.push_back(seen.syspath);
            identities[seen.syspath] = seen.identity;
            if (!seen.key.empty()) {
                expected.emplace_back(seen.syspath, seen.key);
            }
        }
        const auto describe = [&](const std::string& syspath) -> std::optional<KnownNodes::Node> {
            EXPECT_EQ(known.find(syspath), nullptr) << "a known node is described again";
            if (identities.at(syspath).empty()) {
                return std::nullopt;
            }
            KnownNodes::Node node;
            node.info.instance = syspath;
            node.info.vendorId = kVendor;
            node.info.productId = kCard;
            node.identity = identities.at(syspath);
            node.devnode = "/dev/" + syspath;
            return node;
        };
        std::vector<std::pair<std::string, std::string>> got;
        for (const DeviceInfo& info : known.update(syspaths, describe)) {
            got.emplace_back(info.instance, info.driverKey);
            const KnownNodes::Node* node = known.find(info.instance);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->devnode, "/dev/" + info.instance);
            EXPECT_EQ(node->info.driverKey, info.driverKey);
        }
        EXPECT_EQ(got, expected);
        for (const Seen& seen : listing) {
            EXPECT_EQ(known.find(seen.syspath) != nullptr, !seen.key.empty()) << seen.syspath;
        }
        for (const std::string& syspath : before) {
            if (identities.count(syspath) == 0) {
                EXPECT_EQ(known.find(syspath), nullptr) << syspath << " is gone";
            }
        }
        before = syspaths;
    }
}

INSTANTIATE_TEST_SUITE_P(Listings, KnownNodesTest, ::testing::ValuesIn(kListings),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace hid
