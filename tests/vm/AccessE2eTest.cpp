// A card the panel could open only after it had listed it, checked from the
// logs of guest/access.sh: udevd runs, the panel runs as a normal user, and
// the guest's rule gives that user the card's node only a while after
// udevd wrote the node's database entry (access.log), before udevd
// announces it; another device went away meanwhile (udev-events.txt).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

const std::string kPower = powerReport(50, 60, 70);  // the card's powers

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// The first line holding both texts, or -1.
long lineWith(const std::vector<std::string>& all, const std::string& a, const std::string& b) {
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].find(a) != std::string::npos && all[i].find(b) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

class LateAccessOnKernel : public GuestPartTest {
protected:
    void SetUp() override { openPart("access"); }
};

// What the panel saw: the other device's removal was announced while udevd
// still held the card's node back, so the panel listed the card (its
// database entry was written) before it could open it.
TEST_F(LateAccessOnKernel, CardWasListedBeforeItsAccessCame) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const std::vector<std::string> access = lines(readText(part_ + "/access.log"));
    ASSERT_EQ(access.size(), 2u) << readText(part_ + "/access.log");
    EXPECT_NE(access[0].find(" waiting /dev/hidraw"), std::string::npos) << access[0];
    EXPECT_NE(access[1].find(" granted /dev/hidraw"), std::string::npos) << access[1];

    const std::vector<std::string> events = lines(readText(part_ + "/udev-events.txt"));
    const long otherGone = lineWith(events, " remove ", "/0003:1234:5678.");
    const long cardAnnounced = lineWith(events, " add ", "/0003:0000:0016.");
    ASSERT_GE(otherGone, 0) << readText(part_ + "/udev-events.txt");
    ASSERT_GE(cardAnnounced, 0) << readText(part_ + "/udev-events.txt");
    EXPECT_LT(otherGone, cardAnnounced)
        << "the other device went only after the card was announced: the panel may have "
           "listed the card with its access\n"
        << readText(part_ + "/udev-events.txt");
}

TEST_F(LateAccessOnKernel, CardIsAskedForItsStatusOnceItsAccessCame) {
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    JsonLog cards = log("cards");
    EXPECT_FALSE(events(beforeFirstMark(cards), "opened", 0).empty())
        << "the panel never opened the card";
    ASSERT_NO_FATAL_FAILURE(expectAskedOnceAtStart(cards, kPower));

    JsonLog other = log("other");
    EXPECT_TRUE(events(other.lines, "report").empty())
        << "the device that is not a card was written";
    EXPECT_EQ(readText(part_ + "/alive"), "alive\n");
}

}  // namespace
