// Which cards the panel lists, which one is current, and what each is sent
// as cards come and go, on the panel model. When discovery runs (the window's
// first activation) is in ActivationTest.cpp.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "PanelFixture.h"

using testutil::ModelTest;
using testutil::statusRequest;
using Strings = std::vector<std::string>;

namespace {

fake::DeviceSetup keyboard() {
    fake::DeviceSetup setup;
    setup.vendorId = 0x046d;
    setup.productId = 0xc31c;
    setup.driverKey = "usb-0000:00:14.0-3/input0\\0001";
    return setup;
}

}  // namespace

namespace {

// One step after the start, announced to the panel: a card is plugged in,
// pulled out, or sends the status 200, 150, 100, 50, 60, 70.
struct Step {
    enum Kind { Plug, Unplug, Status } kind;
    std::string driverKey;
};
Step plugged(std::string key) {
    return {Step::Plug, std::move(key)};
}
Step pulled(std::string key) {
    return {Step::Unplug, std::move(key)};
}
Step reports(std::string key) {
    return {Step::Status, std::move(key)};
}

struct ComingAndGoing {
    const char* name;
    Strings atStart;  // driver keys of the cards present when the panel starts
    std::vector<Step> steps;
    Strings selector;     // the selector's entries at the end
    const char* current;  // the selected entry, the current card's number; nullptr: none
    // What each card received over the run, by driver key (a card plugged
    // back in is the same card); the others receive nothing.
    std::map<std::string, Strings> sent;
    bool statusReceived;
    const char* boxes = "";  // the value boxes, power A first ("" to skip)
    std::vector<int> sliders = {};
    std::vector<int> bars = {};
};

void PrintTo(const ComingAndGoing& c, std::ostream* os) {
    *os << c.name;
}

const std::string kOne = "usb-1/input0\\0001";
const std::string kTwo = "usb-2/input0\\0002";

Strings answered() {
    Strings out{statusRequest()};
    out.insert(out.end(), 6, testutil::power(50, 60, 70));
    return out;
}

const ComingAndGoing kComingAndGoing[] = {
    {"TwoCardsAtStartFirstIsCurrentAndAskedForStatus",
     {kOne, kTwo},
     {},
     {"1", "2"},
     "1",
     {{kOne, {statusRequest()}}},
     false},
    {"CardsSharingANumberAreAllListed",
     {"usb-1\\0007", "usb-2\\0007", "usb-3\\0003"},
     {},
     {"7", "7", "3"},
     "7",
     {{"usb-1\\0007", {statusRequest()}}},
     false},
    // The panel is cleared but the sliders and bars stay; no other card is
    // made current.
    {"UnpluggingTheCurrentCardClearsThePanel",
     {kOne, kTwo},
     {reports(kOne), pulled(kOne)},
     {"2"},
     nullptr,
     {{kOne, answered()}},
     true,
     "|||||",
     {50, 200, 60, 150, 70, 100},
     {200, 150, 100}},
    {"UnpluggingAnotherCardKeepsThePanel",
     {kOne, kTwo},
     {reports(kOne), pulled(kTwo)},
     {"1"},
     "1",
     {{kOne, answered()}},
     true,
     "50|200|60|150|70|100"},
    // Cards of one number go together; the other card of that number stays
    // handed out, without a record: its reports reach nothing.
    {"CardsSharingANumberGoTogether",
     {"usb-1\\0007", "usb-2\\0007", "usb-3\\0003"},
     {pulled("usb-2\\0007"), reports("usb-1\\0007")},
     {"3"},
     nullptr,
     {{"usb-1\\0007", {statusRequest()}}},
     false},
    {"CurrentCardBackAfterUnplugBecomesCurrentAgainAfterTheOthers",
     {kOne, kTwo},
     {pulled(kOne), plugged(kOne)},
     {"2", "1"},
     "1",
     {{kOne, {statusRequest(), statusRequest()}}},
     false},
    {"LaterCardWhileOneIsCurrentIsOnlyListed",
     {kOne},
     {plugged(kTwo)},
     {"1", "2"},
     "1",
     {{kOne, {statusRequest()}}},
     false},
    {"CardAddedWhileNoneIsCurrentBecomesCurrent",
     {},
     {plugged(kOne)},
     {"1"},
     "1",
     {{kOne, {statusRequest()}}},
     false},
};

class CardsComingAndGoing : public ModelTest,
                            public ::testing::WithParamInterface<ComingAndGoing> {};

}  // namespace

TEST_P(CardsComingAndGoing, ListedCurrentAndSent) {
    const ComingAndGoing& c = GetParam();
    std::map<std::string, std::string> present;  // instance by driver key
    std::map<std::string, std::string> keyOf;    // driver key by instance, gone ones too
    const auto plugIn = [&](const std::string& key, bool notify) {
        const std::string instance = plugCard(key, notify);
        present[key] = instance;
        keyOf[instance] = key;
    };
    for (const std::string& key : c.atStart) {
        plugIn(key, false);
    }
    start();
    for (const Step& step : c.steps) {
        SCOPED_TRACE(step.driverKey);
        switch (step.kind) {
            case Step::Plug:
                plugIn(step.driverKey, true);
                break;
            case Step::Unplug:
                system.unplug(present.at(step.driverKey));
                present.erase(step.driverKey);
                break;
            case Step::Status:
                status(present.at(step.driverKey), 200, 150, 100, 50, 60, 70);
                break;
        }
    }

    EXPECT_EQ(selectorEntries(), c.selector);
    EXPECT_EQ(model().cards().size(), c.selector.size());
    EXPECT_EQ(model().controller().count(), present.size())
        << "gone devices are released and destroyed";
    if (c.current != nullptr) {
        EXPECT_EQ(selected(), c.current);
        ASSERT_NE(model().currentCard(), nullptr);
        EXPECT_EQ(model().currentCard()->number, std::stoi(c.current));
    } else {
        EXPECT_EQ(model().currentIndex(), -1) << "nothing selected";
        EXPECT_EQ(model().currentCard(), nullptr);
    }
    std::map<std::string, Strings> sentTo;
    for (const fake::Write& write : system.writes()) {
        sentTo[keyOf.at(write.instance)].push_back(testutil::hex(write.bytes));
    }
    EXPECT_EQ(sentTo, c.sent);
    EXPECT_EQ(model().statusReceived(), c.statusReceived);
    expectShown(c.boxes, c.sliders, c.bars);
}

INSTANTIATE_TEST_SUITE_P(Registry, CardsComingAndGoing, ::testing::ValuesIn(kComingAndGoing),
                         [](const auto& info) { return std::string(info.param.name); });

using Registry = ModelTest;

TEST_F(Registry, NonCardDevicesChangeNothingAndAreNeverWritten) {
    const std::string kb = system.plug(keyboard(), false);
    start();
    EXPECT_TRUE(selectorEntries().empty());
    EXPECT_TRUE(model().cards().empty());
    const std::string mouse = system.plug(keyboard());
    ASSERT_EQ(model().controller().count(), 2U);
    EXPECT_TRUE(model().controller().device(0)->isCheckedOut()) << "stays handed out";
    EXPECT_TRUE(model().controller().device(1)->isCheckedOut());
    // A report from it goes nowhere.
    report(kb, {0, 9, 9, 9, 9, 9, 9, 0});
    EXPECT_EQ(sliders(), std::vector<int>(6, 0));
    model().refresh();
    model().updateLimits();
    system.unplug(kb);
    EXPECT_TRUE(system.writes().empty());
    EXPECT_EQ(model().controller().count(), 1U);
}

TEST_F(Registry, CardWithoutReadWriteAccessIsListedButReachesNothing) {
    fake::DeviceSetup setup = fake::card("usb-1\\0005");
    setup.access = hid::OpenStatus::NoAccess;
    const std::string locked = system.plug(setup, false);
    start();
    EXPECT_EQ(selectorEntries(), Strings{"5"});
    ASSERT_NE(model().currentCard(), nullptr);
    model().refresh();
    model().updateLimits();
    EXPECT_TRUE(system.writes().empty());
    EXPECT_EQ(system.openHandles(locked), 0);
}

TEST_F(Registry, DriverKeyThatIsNoNumberGivesCardZero) {
    plugCard("usb-1\\12AB", false);
    start();
    EXPECT_EQ(selectorEntries(), Strings{"0"});
}
