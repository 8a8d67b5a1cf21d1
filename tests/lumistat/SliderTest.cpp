// When the panel's slider runs its change handler: once per user action,
// also one that leaves the value where it was; once per program set that
// moves it; never for a set to the same position. Then, on the panel, what
// the card receives for each key, wheel and mouse action.
#include <QApplication>
#include <QWheelEvent>

#include <functional>
#include <optional>
#include <utility>

#include "PanelFixture.h"
#include "TTrackBar.h"

namespace {

// The user turns the mouse wheel by `delta` over the slider.
void wheelOn(TTrackBar* slider, int delta) {
    const QPointF at(100, 10);
    QWheelEvent event(at, slider->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slider, &event);
}

struct Fixture {
    QWidget window;
    TTrackBar* slider = new TTrackBar(&window);
    std::vector<int> calls;  // the value seen by each handler run

    Fixture() {
        slider->setGeometry(0, 0, 273, 33);
        slider->OnChange = [this] { calls.push_back(slider->value()); };
        window.resize(300, 50);
        window.show();
        slider->setFocus();
    }
    void wheel(int delta) { wheelOn(slider, delta); }
};

struct Case {
    const char* name;
    int start;
    std::function<void(Fixture&)> act;
    std::vector<int> calls;
};

// Names the case in test output.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

void keys(Fixture& f, Qt::Key k, int n = 1) {
    for (int i = 0; i < n; ++i) {
        QTest::keyClick(f.slider, k);
    }
}

const Case kCases[] = {
    {"RightArrow", 10, [](Fixture& f) { keys(f, Qt::Key_Right, 2); }, {11, 12}},
    {"RightArrowAtTheEndStillNotifies",
     255,
     [](Fixture& f) { keys(f, Qt::Key_Right, 2); },
     {255, 255}},
    {"LeftArrowAtZeroStillNotifies", 0, [](Fixture& f) { keys(f, Qt::Key_Left); }, {0}},
    {"PageKeysStepTwo",
     10,
     [](Fixture& f) {
         keys(f, Qt::Key_PageUp);
         keys(f, Qt::Key_PageDown, 2);
     },
     {12, 10, 8}},
    {"PageKeyAtTheEnd", 254, [](Fixture& f) { keys(f, Qt::Key_PageUp, 2); }, {255, 255}},
    {"HomeAndEnd",
     100,
     [](Fixture& f) {
         keys(f, Qt::Key_End);
         keys(f, Qt::Key_End);
         keys(f, Qt::Key_Home);
     },
     {255, 255, 0}},
    // A wheel notch scrolls three lines, at most a page.
    {"Wheel", 100, [](Fixture& f) { f.wheel(120); }, {102}},
    {"WheelAtTheEnd", 255, [](Fixture& f) { f.wheel(120); }, {255}},
    {"DragStep", 0, [](Fixture& f) { testutil::dragSlider(f.slider, 40); }, {40}},
    {"PressAndReleaseOnTheHandle",
     40,
     [](Fixture& f) { testutil::dragSlider(f.slider, 40, /*move=*/false); },
     {}},
    {"ProgramSetThatMoves", 5, [](Fixture& f) { f.slider->setPosition(6); }, {6}},
    {"ProgramSetToTheSamePosition", 5, [](Fixture& f) { f.slider->setPosition(5); }, {}},
    {"ProgramSetIsClamped",
     5,
     [](Fixture& f) {
         f.slider->setPosition(300);
         f.slider->setPosition(256);
         f.slider->setPosition(-4);
     },
     {255, 0}},
};

class SliderEvents : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(SliderEvents, HandlerRuns) {
    const Case& c = GetParam();
    Fixture f;
    f.slider->setValue(c.start);
    f.calls.clear();
    c.act(f);
    EXPECT_EQ(f.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Actions, SliderEvents, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SliderEvents, HandlerSettingAnotherSliderRunsItsHandlerNested) {
    Fixture f;
    TTrackBar other(&f.window);
    std::vector<std::string> order;
    other.OnChange = [&] { order.push_back("other " + std::to_string(other.value())); };
    f.slider->OnChange = [&] {
        order.push_back("begin");
        other.setPosition(f.slider->value());
        order.push_back("end");
    };
    QTest::keyClick(f.slider, Qt::Key_Right);
    EXPECT_EQ(order, (std::vector<std::string>{"begin", "other 1", "end"}));
}

// What the card receives for each user action on the power A slider of the
// panel: one handler run per notification that can move the slider, and one
// power report per run that stays within the channel's limit.
namespace {

using testutil::PanelTest;

class SliderReports;

struct ActionCase {
    const char* name;
    int start;  // power A before the action, from a status report
    std::function<void(SliderReports&)> act;
    std::vector<int> runs;     // the value seen by each handler run
    std::vector<int> reports;  // power A of each power report sent
    int limit = 255;           // limit A
};

void PrintTo(const ActionCase& c, std::ostream* os) {
    *os << c.name;
}

class SliderReports : public PanelTest, public ::testing::WithParamInterface<ActionCase> {
public:
    std::string card;
    TTrackBar* slider = nullptr;
    std::vector<int> runs;
    int idleTicks = 0;  // repeat-timer ticks that had nothing to do

    void SetUp() override {
        card = plugCard("usb-1/input0\\0001", false);
        start();
        slider = window()->TrackBar2;
        const auto panelHandler = slider->OnChange;
        slider->OnChange = [this, panelHandler] {
            runs.push_back(slider->value());
            panelHandler();
        };
        QObject::connect(slider, &QAbstractSlider::actionTriggered, slider, [this](int action) {
            if (action == QAbstractSlider::SliderNoAction) {
                ++idleTicks;
            }
        });
    }

    // The point on the groove where the pointer stands for `value`, at the
    // height of the handle (the handle itself when it sits at `value`).
    QPoint pointFor(int value) const { return locate(value).first; }
    // Whether the pointer at `value` is on the handle.
    bool onHandle(int value) const { return locate(value).second; }
    std::pair<QPoint, bool> locate(int value) const {
        const std::optional<QPoint> at = testutil::sliderPoint(slider, value);
        if (!at) {
            ADD_FAILURE() << "no pixel gives " << value;
            return {};
        }
        return {*at, testutil::sliderHandle(slider).contains(*at)};
    }

    void middleClick(int value) {
        QTest::mouseClick(slider, Qt::MiddleButton, {}, pointFor(value));
    }
    void grooveClick(int value) {
        ASSERT_FALSE(onHandle(value));
        QTest::mouseClick(slider, Qt::LeftButton, {}, pointFor(value));
    }
    // The user holds the left button on the groove at `value` until the
    // handle has reached the pointer and the repeat timer ticked on idle a
    // few times, then lets go.
    void holdOnGroove(int value) {
        ASSERT_FALSE(onHandle(value));
        const QPoint at = pointFor(value);
        QTest::mousePress(slider, Qt::LeftButton, {}, at);
        EXPECT_TRUE(testutil::pumpUntil([&] { return idleTicks >= 5; }))
            << "the handle never reached the pointer";
        QTest::mouseRelease(slider, Qt::LeftButton, {}, at);
    }
    void wheel(int delta) { wheelOn(slider, delta); }
};

const ActionCase kActions[] = {
    {"RightArrow",
     10,
     [](SliderReports& t) { t.key(t.slider, Qt::Key_Right, 2); },
     {11, 12},
     {11, 12}},
    {"RightArrowAtTheEnd",
     255,
     [](SliderReports& t) { t.key(t.slider, Qt::Key_Right); },
     {255},
     {255}},
    {"PageDownKey", 10, [](SliderReports& t) { t.key(t.slider, Qt::Key_PageDown); }, {8}, {8}},
    {"WheelNotch", 100, [](SliderReports& t) { t.wheel(120); }, {102}, {102}},
    {"DragStep", 0, [](SliderReports& t) { t.drag(t.slider, 40); }, {40}, {40}},
    // The middle button sets the position where the pointer is.
    {"MiddleClickOnTheGroove", 100, [](SliderReports& t) { t.middleClick(180); }, {180}, {180}},
    {"MiddleClickOnTheHandle", 100, [](SliderReports& t) { t.middleClick(100); }, {100}, {100}},
    // The left button pages towards the pointer, first at once, then on
    // the repeat timer while it is held, until the handle is at the pointer.
    {"LeftClickOnTheGroovePagesOnce",
     100,
     [](SliderReports& t) { t.grooveClick(180); },
     {102},
     {102}},
    {"HoldOnTheGrooveStopsAtThePointer",
     100,
     [](SliderReports& t) { t.holdOnGroove(112); },
     {102, 104, 106, 108, 112},
     {102, 104, 106, 108, 112}},
    {"HoldOnTheGroovePastTheLimit",
     100,
     [](SliderReports& t) { t.holdOnGroove(110); },
     {102, 104, 106, 110},
     {102, 104},
     104},
};

}  // namespace

TEST_P(SliderReports, OneRunAndOneReportPerNotification) {
    const ActionCase& c = GetParam();
    ASSERT_EQ(slider->style()->name().toLower(), "fusion");
    ASSERT_EQ(slider->style()->styleHint(QStyle::SH_Slider_AbsoluteSetButtons), Qt::MiddleButton);
    ASSERT_EQ(slider->style()->styleHint(QStyle::SH_Slider_PageSetButtons), Qt::LeftButton);
    status(card, c.limit, 150, 100, c.start, 50, 50);
    ASSERT_EQ(slider->value(), c.start);
    runs.clear();
    system.clearWrites();

    c.act(*this);

    EXPECT_EQ(runs, c.runs);
    std::vector<std::string> reports;
    for (int v : c.reports) {
        reports.push_back(testutil::power(v, 50, 50));
    }
    EXPECT_EQ(sent(card), reports);
}

INSTANTIATE_TEST_SUITE_P(UserActions, SliderReports, ::testing::ValuesIn(kActions),
                         [](const auto& info) { return std::string(info.param.name); });

// A card that stops taking reports: the panel goes on (the window answers,
// the reports wait in the card's queue, the newest power value wins once the
// card is behind), says so once on standard error, and once more when the
// card takes reports again; the card then ends with the slider's values,
// once the wait after the timeout (a second) is over.
TEST_F(PanelTest, ACardThatStopsTakingReportsIsSaidOnceAndGetsTheLastValue) {
    using testutil::settle;
    const std::string card = plugCard("a\\0007");
    start();
    status(card, 255, 255, 255, 10, 20, 30);
    system.clearWrites();
    system.setTakesReports(card, false);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(window()->TrackBar2, Qt::Key_Right);
        settle();
        system.timeOutWrites(card);  // the kernel's limit for each waiting write
        settle();
    }
    EXPECT_EQ(window()->TrackBar2->value(), 22) << "the window went on";
    EXPECT_TRUE(sent(card).empty());
    system.setTakesReports(card, true);
    settle();
    EXPECT_TRUE(sent(card).empty()) << "the card's next write waits after a timeout";
    // Each timeout in a row doubles the wait, up to 30 s: a machine slow
    // enough to let a wait run out within the loop above times out more than
    // one write.
    EXPECT_TRUE(testutil::pumpUntil([&] { return !sent(card).empty(); }, 35000));
    settle();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "card 7 is not taking reports\ncard 7 is taking reports again\n");
    ASSERT_FALSE(sent(card).empty());
    EXPECT_EQ(sent(card), std::vector{testutil::power(22, 20, 30)}) << "the last value, once";
}
