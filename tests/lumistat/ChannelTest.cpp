// What each card receives as status reports come in and the user moves
// sliders, presses the buttons and picks cards: one table of scenarios on
// two cards, card 1 current.
#include <functional>

#include "PanelFixture.h"

using testutil::limits;
using testutil::PanelTest;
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

class Channels : public PanelTest, public ::testing::WithParamInterface<Scenario> {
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
    // The user picks the entry `index` in the selector with the keyboard.
    void pick(int index) {
        QComboBox* combo = Form1->ComboBox2;
        combo->setFocus(Qt::TabFocusReason);
        QTest::keyClick(combo, Qt::Key_Home);
        for (int i = 0; i < index; ++i) {
            QTest::keyClick(combo, Qt::Key_Down);
        }
        ASSERT_EQ(combo->currentIndex(), index);
    }
};

// Every way the panel sends: each report directly, both buttons, and a
// power and a limit slider.
void tryEverySend(Channels& t) {
    SendPower();
    SendLimits();
    RequestStatus();
    t.click(Form1->Button1);
    t.click(Form1->Button10);
    t.key(Form1->TrackBar2, Qt::Key_Right);
    t.key(Form1->TrackBar3, Qt::Key_Right);
    t.key(Form1->TrackBar4, Qt::Key_Left);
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
     [](Channels& t) { t.key(Form1->TrackBar2, Qt::Key_Right, 3); },
     {},
     {},
     "0|||||",
     {3, 0, 0, 0, 0, 0}},
    {"PowerAboveLimitIgnoredThenAcceptedAtTheLimit",
     [](Channels& t) {
         t.status(t.one, 100, 150, 100, 50, 50, 50);
         t.forget();
         t.drag(Form1->TrackBar2, 101);
         EXPECT_EQ(Form1->Edit10->text(), "50");
         EXPECT_EQ(CurrentCard->PowerA, 50);
         t.drag(Form1->TrackBar2, 100);
     },
     {power(100, 50, 50)},
     {},
     "100|100|50|150|50|100"},
    {"LoweringALimitBelowThePowerPullsThePowerDown",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 80, 50, 50);
         t.forget();
         t.drag(Form1->TrackBar3, 60);
     },
     times(2, power(60, 50, 50)),
     {},
     "60|60|50|150|50|100",
     {60, 60, 50, 150, 50, 100}},
    {"LimitEqualToThePowerLeavesIt",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 80, 50, 50);
         t.forget();
         t.drag(Form1->TrackBar3, 80);
     },
     {},
     {},
     "80|80|50|150|50|100",
     {80, 80, 50, 150, 50, 100}},
    {"UpdateLimitsSendsLimitsThenAsksForStatus",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.forget();
         t.drag(Form1->TrackBar5, 120);
         t.click(Form1->Button10);
         // Until the next status report, slider moves only move sliders.
         t.key(Form1->TrackBar2, Qt::Key_Right);
         t.drag(Form1->TrackBar7, 10);
     },
     {limits(200, 120, 100, 50, 50, 50), statusRequest()},
     {},
     "50|200|50|120|50|100",
     {51, 200, 50, 120, 50, 10}},
    {"RefreshAsksForStatusAndHoldsTheSliders",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.forget();
         t.click(Form1->Button1);
         t.key(Form1->TrackBar2, Qt::Key_Right);
     },
     {statusRequest()},
     {},
     "50|200|50|150|50|100"},
    {"RefreshWithNoCurrentCard",
     [](Channels& t) {
         t.system.unplug(t.one);
         t.click(Form1->Button1);
         t.key(Form1->TrackBar2, Qt::Key_Right);
         t.pick(0);  // card 2 becomes current, but has not reported
         t.key(Form1->TrackBar2, Qt::Key_Left);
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
         EXPECT_EQ(PanelTest::boxes(), "50|200|50|150|50|100") << "nothing changes on the pick";
         EXPECT_TRUE(t.system.writes().empty()) << "nothing is sent on the pick";
         t.key(Form1->TrackBar2, Qt::Key_Right);  // 51 > its limit 0
         t.key(Form1->TrackBar2, Qt::Key_Home);   // 0 is accepted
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
         t.click(Form1->Button1);
         t.status(t.two, 10, 20, 30, 5, 6, 7);
         const c_ser* second = CardList->at(1);
         EXPECT_EQ((std::vector<int>{second->LimitA, second->LimitB, second->LimitC, second->PowerA,
                                     second->PowerB, second->PowerC}),
                   (std::vector<int>{10, 20, 30, 5, 6, 7}));
         const c_ser* first = CardList->at(0);
         EXPECT_EQ((std::vector<int>{first->LimitA, first->PowerA}), (std::vector<int>{200, 50}));
         // Still waiting for the current card's own status.
         EXPECT_FALSE(StatusReceived);
         t.key(Form1->TrackBar2, Qt::Key_Right);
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
         t.key(Form1->TrackBar2, Qt::Key_Right);  // 51 > its limit 10
         t.key(Form1->TrackBar2, Qt::Key_Home);
     },
     {},
     {power(0, 6, 7)},
     "0|200|50|150|50|100",
     {0, 200, 50, 150, 50, 100},
     {200, 150, 100}},
    {"SelectorChangeWithNothingSelected",
     [](Channels& t) {
         t.system.unplug(t.one);
         ASSERT_EQ(Form1->ComboBox2->currentIndex(), -1);
         Form1->ComboBox2Change();
         EXPECT_EQ(CurrentCard, nullptr);
         t.key(Form1->TrackBar2, Qt::Key_Right);
         t.click(Form1->Button10);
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
         t.key(Form1->TrackBar2, Qt::Key_Right);
     },
     {power(255, 50, 50)},
     {},
     "255|255|50|150|50|100"},
    {"ArrowKeysOnAPowerSlider",
     [](Channels& t) {
         t.status(t.one, 200, 150, 100, 50, 50, 50);
         t.forget();
         t.key(Form1->TrackBar4, Qt::Key_Right, 2);
         t.key(Form1->TrackBar6, Qt::Key_PageDown);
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
TEST_F(PanelTest, StatusForTwoRecordsOfTheCurrentNumberRunsThePanelOnce) {
    const std::string a = plugCard("usb-1\\0007", false);
    const std::string b = plugCard("usb-2\\0007", false);
    start();
    ASSERT_EQ(CurrentCard, CardList->at(0));
    system.clearWrites();
    status(b, 200, 150, 100, 50, 50, 50);
    EXPECT_EQ(sent(a), times(6, power(50, 50, 50)));
    EXPECT_TRUE(sent(b).empty());
    for (const c_ser* r : *CardList) {
        EXPECT_EQ(
            (std::vector<int>{r->LimitA, r->LimitB, r->LimitC, r->PowerA, r->PowerB, r->PowerC}),
            (std::vector<int>{200, 150, 100, 50, 50, 50}));
    }
    EXPECT_EQ(boxes(), "50|200|50|150|50|100");
}
