// What each card receives as status reports come in and the user moves
// sliders, presses the buttons and picks cards: one table of scenarios on
// two cards, card 1 current, run on the panel model (the user's actions are
// its intents; the window's part is in SliderTest and WindowTest).
#include <functional>

#include "PanelFixture.h"

using panel::Channel;
using testutil::limits;
using testutil::ModelTest;
using testutil::power;
using testutil::statusRequest;
using Strings = std::vector<std::string>;

namespace {

class Channels;

struct Scenario {
    const char* name;
    // Runs after discovery; what the cards were sent before it is forgotten
    // whenever the scenario calls forget().
    std::function<void(Channels&)> act;
    Strings toCard1;
    Strings toCard2;
    // What the six value boxes show at the end, power A first ("" to skip).
    const char* boxes = "";
    std::vector<int> sliders = {};
    std::vector<int> bars = {};
};

Strings times(int n, const std::string& report) {
    return Strings(static_cast<std::size_t>(n), report);
}

// Names the case in test output.
void PrintTo(const Scenario& c, std::ostream* os) {
    *os << c.name;
}

class Channels : public ModelTest, public ::testing::WithParamInterface<Scenario> {
public:
    std::string one;
    std::string two;

    void SetUp() override {
        one = plugCard("usb-1/input0\\0001", false);
        two = plugCard("usb-2/input0\\0002", false);
        start();
        ASSERT_EQ(sent(one), Strings{statusRequest()});
        forget();
    }
    void forget() { system.clearWrites(); }
    // The user picks the entry `index` in the selector.
    void pick(int index) {
        model().selectCard(index);
        ASSERT_EQ(model().currentIndex(), index);
    }
};

// Every way the panel sends: each report directly, both buttons, and a
// power and a limit slider.
void tryEverySend(Channels& t) {
    t.model().sendPower();
    t.model().sendLimits();
    t.model().requestStatus();
    t.model().refresh();
    t.model().updateLimits();
    t.stepPower(Channel::A, +1);
    t.stepLimit(Channel::A, +1);
    t.stepPower(Channel::B, -1);
}

const Scenario kScenarios[] = {
    // With no current card nothing is sent, to any card, whether no card is
    // left at all or the current one went after its status came in.
    {"NoCardNothingIsSent",
     [](Channels& t) {
         t.system.unplug(t.one);
         t.system.unplug(t.two);
         t.forget();
         tryEverySend(t);
     },
     {},
     {}},
    {"NoCurrentCardAfterAStatusNothingIsSent",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 60, 70);
         t.system.unplug(t.one);
         t.forget();
         tryEverySend(t);
     },
     {},
     {},
     "|||||"},
    {"FirstStatusReport",
     [](Channels& t) { t.status(t.one, 200, 150, 100, 50, 50, 50); },
     times(6, power(50, 50, 50)),
     {},
     "50|200|50|150|50|100",
     {50, 200, 50, 150, 50, 100},
     {200, 150, 100}},
    {"SameReportAgain",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.forget();
         t.status(t.one, 200, 150, 100, 50, 50, 50);
     },
     times(3, power(50, 50, 50)),
     {},
     "50|200|50|150|50|100"},
    {"SliderBeforeAnyStatusMovesOnlyTheSlider",
     [](Channels& t) {
         for (int i = 0; i < 3; ++i) {
             t.stepPower(Channel::A, +1);
         }
     },
     {},
     {},
     "0|||||",
     {3, 0, 0, 0, 0, 0}},
    {"PowerAboveLimitIgnoredThenAcceptedAtTheLimit",
     [](Channels& t) {
         t.status(t.one, 100, 150, 100, 50, 50, 50);
         t.forget();
         t.model().setPower(Channel::A, 101);
         EXPECT_EQ(t.model().channel(Channel::A).powerShown, 50);
         EXPECT_EQ((*t.model().currentCard())[Channel::A].power, 50);
         t.model().setPower(Channel::A, 100);
     },
     {power(100, 50, 50)},
     {},
     "100|100|50|150|50|100"},
    {"LoweringALimitBelowThePowerPullsThePowerDown",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 80, 50, 50);
         t.forget();
         t.model().setLimit(Channel::A, 60);
     },
     times(2, power(60, 50, 50)),
     {},
     "60|60|50|150|50|100",
     {60, 60, 50, 150, 50, 100}},
    {"LimitEqualToThePowerLeavesIt",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 80, 50, 50);
         t.forget();
         t.model().setLimit(Channel::A, 80);
     },
     {},
     {},
     "80|80|50|150|50|100",
     {80, 80, 50, 150, 50, 100}},
    {"UpdateLimitsSendsLimitsThenAsksForStatus",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.forget();
         t.model().setLimit(Channel::B, 120);
         t.model().updateLimits();
         // Until the next status report, slider moves only move sliders.
         t.stepPower(Channel::A, +1);
         t.model().setLimit(Channel::C, 10);
     },
     {limits(200, 120, 100, 50, 50, 50), statusRequest()},
     {},
     "50|200|50|120|50|100",
     {51, 200, 50, 120, 50, 10}},
    {"RefreshAsksForStatusAndHoldsTheSliders",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.forget();
         t.model().refresh();
         t.stepPower(Channel::A, +1);
     },
     {statusRequest()},
     {},
     "50|200|50|150|50|100"},
    {"RefreshWithNoCurrentCard",
     [](Channels& t) {
         t.system.unplug(t.one);
         t.model().refresh();
         t.stepPower(Channel::A, +1);
         t.pick(0);  // card 2 becomes current, but has not reported
         t.stepPower(Channel::A, -1);
         EXPECT_TRUE(t.system.writes().empty());
         t.status(t.two, 200, 150, 100, 50, 50, 50);
     },
     {},
     times(6, power(50, 50, 50)),
     "50|200|50|150|50|100"},
    {"PickingAnotherCardIsMeasuredAgainstItsRecord",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.forget();
         t.pick(1);
         EXPECT_EQ(t.boxes(), "50|200|50|150|50|100") << "nothing changes on the pick";
         EXPECT_TRUE(t.system.writes().empty()) << "nothing is sent on the pick";
         t.stepPower(Channel::A, +1);        // 51 > its limit 0
         t.model().setPower(Channel::A, 0);  // 0 is accepted
     },
     {},
     {power(0, 0, 0)},
     "0|200|50|150|50|100"},
    // Another card's report goes to its record only: nothing on screen
    // changes and nothing is sent, to either card.
    {"StatusFromACardThatIsNotCurrent",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.forget();
         t.model().refresh();
         t.status(t.two, 10, 20, 30, 5, 6, 7);
         EXPECT_EQ(testutil::valuesOf(*t.model().cards().at(1)),
                   (std::vector<int>{5, 10, 6, 20, 7, 30}));
         const panel::CardRecord& first = *t.model().cards().at(0);
         EXPECT_EQ((std::vector<int>{first[Channel::A].limit, first[Channel::A].power}),
                   (std::vector<int>{200, 50}));
         // Still waiting for the current card's own status.
         EXPECT_FALSE(t.model().statusReceived());
         t.stepPower(Channel::A, +1);
     },
     {statusRequest()},
     {},
     "50|200|50|150|50|100",
     {51, 200, 50, 150, 50, 100},
     {200, 150, 100}},
    // The values it reported are what the other card is measured against
    // once the user picks it.
    {"StatusFromACardThatIsNotCurrentThenPickingIt",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.status(t.two, 10, 20, 30, 5, 6, 7);
         t.forget();
         t.pick(1);
         t.stepPower(Channel::A, +1);  // 51 > its limit 10
         t.model().setPower(Channel::A, 0);
     },
     {},
     {power(0, 6, 7)},
     "0|200|50|150|50|100",
     {0, 200, 50, 150, 50, 100},
     {200, 150, 100}},
    {"SelectorChangeWithNothingSelected",
     [](Channels& t) {
         t.system.unplug(t.one);
         ASSERT_EQ(t.model().currentIndex(), -1);
         t.model().selectCard(-1);  // what the selector forwards with nothing selected
         EXPECT_EQ(t.model().currentCard(), nullptr);
         t.stepPower(Channel::A, +1);
         t.model().updateLimits();
     },
     {},
     {},
     "|||||"},
    {"StatusWithAPowerAboveItsLimit",
     [](Channels& t) { t.status(t.one, 100, 150, 100, 120, 50, 50); },
     // The limit step pulls power A down to 100: twice from it (the power
     // slider's own handler, then the limit step), once each for powers B and
     // C as their sliders move, then three from the final pass.
     times(7, power(100, 50, 50)),
     {},
     "100|100|50|150|50|100",
     {100, 100, 50, 150, 50, 100},
     {100, 150, 100}},
    {"ShortStatusReadsMissingBytesAsZero",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 60, 70);
         t.forget();
         t.report(t.one, {0, 10, 20});  // three data bytes
     },
     times(6, power(0, 0, 0)),
     {},
     "0|10|0|20|0|0",
     {0, 10, 0, 20, 0, 0},
     {10, 20, 0}},
    {"LongStatusReadsTheFirstBytes",
     [](Channels& t) {
         std::vector<uint8_t> data(200, 0xEE);
         const uint8_t head[] = {0, 200, 150, 100, 50, 50, 50};
         std::copy(std::begin(head), std::end(head), data.begin());
         t.report(t.one, data);
     },
     times(6, power(50, 50, 50)),
     {},
     "50|200|50|150|50|100",
     {50, 200, 50, 150, 50, 100},
     {200, 150, 100}},
    {"RightArrowAt255SendsThePowerOnce",
     [](Channels& t) {
         t.status(t.one, 255, 150, 100, 255, 50, 50);
         t.forget();
         t.stepPower(Channel::A, +1);
     },
     {power(255, 50, 50)},
     {},
     "255|255|50|150|50|100"},
    {"ArrowKeysOnAPowerSlider",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.forget();
         t.stepPower(Channel::B, +1);
         t.stepPower(Channel::B, +1);
         t.stepPower(Channel::C, -2);
     },
     {power(50, 51, 50), power(50, 52, 50), power(50, 52, 48)},
     {},
     "50|200|52|150|48|100"},
    {"UnplugDuringUseThenStatusFromTheOtherCard",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.system.unplug(t.one);
         t.forget();
         t.status(t.two, 10, 20, 30, 1, 2, 3);
     },
     {},
     {},
     "|||||",
     {50, 200, 50, 150, 50, 100},
     {200, 150, 100}},
};

}  // namespace

TEST_P(Channels, CardsReceiveExactlyTheseReports) {
    const Scenario& s = GetParam();
    s.act(*this);
    EXPECT_EQ(sent(one), s.toCard1);
    EXPECT_EQ(sent(two), s.toCard2);
    expectShown(s.boxes, s.sliders, s.bars);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Channels, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// A report is taken in once for the current card, however many records
// share its number, from whichever device of that number it comes.
TEST_F(ModelTest, StatusForTwoRecordsOfTheCurrentNumberRunsThePanelOnce) {
    const std::string a = plugCard("usb-1\\0007", false);
    const std::string b = plugCard("usb-2\\0007", false);
    start();
    ASSERT_EQ(model().currentCard(), model().cards().at(0).get());
    system.clearWrites();
    status(b, 200, 150, 100, 50, 50, 50);
    EXPECT_EQ(sent(a), times(6, power(50, 50, 50)));
    EXPECT_TRUE(sent(b).empty());
    for (const auto& r : model().cards()) {
        EXPECT_EQ(testutil::valuesOf(*r), (std::vector<int>{50, 200, 50, 150, 50, 100}));
    }
    EXPECT_EQ(boxes(), "50|200|50|150|50|100");
}
