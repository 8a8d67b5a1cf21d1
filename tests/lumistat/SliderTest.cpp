// When the panel's slider runs its change handler: once per user action,
// also one that leaves the value where it was; once per program set that
// moves it; never for a set to the same position.
#include <QApplication>
#include <QWheelEvent>

#include <functional>

#include "PanelFixture.h"
#include "TTrackBar.h"

namespace {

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
    void wheel(int delta) {
        const QPointF at(100, 10);
        QWheelEvent event(at, slider->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(slider, &event);
    }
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

TEST(SliderEvents, SettingsOfThePanelSliders) {
    TTrackBar slider;
    EXPECT_EQ(slider.orientation(), Qt::Horizontal);
    EXPECT_EQ(slider.minimum(), 0);
    EXPECT_EQ(slider.maximum(), 255);
    EXPECT_EQ(slider.singleStep(), 1);
    EXPECT_EQ(slider.pageStep(), 2);
    EXPECT_EQ(slider.tickPosition(), QSlider::TicksBelow);
    EXPECT_EQ(slider.tickInterval(), 32);
    EXPECT_EQ(slider.value(), 0);
}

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
