// Two fixtures on the in-memory system: ModelTest runs the panel model alone
// (no window) and takes the user's intents as calls; PanelTest runs the whole
// program, started the way main() starts it, with helpers that act as a user
// would (keys, clicks, drags). Both read what each card received and what the
// panel shows in the same terms.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CardBytes.h"
#include "FakeHidSystem.h"
#include "PanelModel.h"
#include "Program.h"
#include "Pump.h"
#include "RunningProgram.h"
#include "upelgrids_lumistat.h"

namespace testutil {

using cardbytes::hex;

// The reports a card with output length 9 receives, as text.
inline std::string statusRequest() {
    return hex(cardbytes::statusRequest());
}
inline std::string power(int a, int b, int c) {
    return hex(cardbytes::power(static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                static_cast<uint8_t>(c)));
}
inline std::string limits(int la, int lb, int lc, int pa, int pb, int pc) {
    return hex(cardbytes::limits(static_cast<uint8_t>(la), static_cast<uint8_t>(lb),
                                 static_cast<uint8_t>(lc), static_cast<uint8_t>(pa),
                                 static_cast<uint8_t>(pb), static_cast<uint8_t>(pc)));
}

// The style's option for `slider`, as the slider paints itself with it.
inline QStyleOptionSlider sliderOption(const TTrackBar* slider) {
    QStyleOptionSlider opt;
    opt.initFrom(slider);
    opt.orientation = slider->orientation();
    opt.minimum = slider->minimum();
    opt.maximum = slider->maximum();
    opt.sliderPosition = slider->sliderPosition();
    opt.sliderValue = slider->value();
    opt.tickPosition = slider->tickPosition();
    opt.tickInterval = slider->tickInterval();
    opt.singleStep = slider->singleStep();
    opt.pageStep = slider->pageStep();
    opt.subControls = QStyle::SC_All;
    return opt;
}

// Where the style draws the slider's handle.
inline QRect sliderHandle(const TTrackBar* slider) {
    const QStyleOptionSlider opt = sliderOption(slider);
    return slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle,
                                           slider);
}

// The point on the groove where the pointer stands for `value`, at the
// height of the handle's centre (the handle's centre when it sits at
// `value`); none when no pixel gives `value`.
inline std::optional<QPoint> sliderPoint(const TTrackBar* slider, int value) {
    const QStyleOptionSlider opt = sliderOption(slider);
    QStyle* style = slider->style();
    const QRect handle =
        style->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider);
    const QRect groove =
        style->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, slider);
    const int clickOffset = handle.center().x() - handle.x();
    const int span = groove.right() - handle.width() + 1 - groove.x();
    for (int x = 0; x <= span; ++x) {
        if (QStyle::sliderValueFromPosition(slider->minimum(), slider->maximum(), x, span) ==
            value) {
            return QPoint(groove.x() + x + clickOffset, handle.center().y());
        }
    }
    return std::nullopt;
}

// The user drags (or, without `move`, only presses and releases) a slider's handle to `value` in
// one mouse move.
inline void dragSlider(TTrackBar* slider, int value, bool move = true) {
    const QPoint press = sliderHandle(slider).center();
    const std::optional<QPoint> target = sliderPoint(slider, value);
    ASSERT_TRUE(target) << "no pixel gives " << value;
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, press);
    if (!move) {
        QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, press);
        return;
    }
    QMouseEvent moveEvent(QEvent::MouseMove, QPointF(*target),
                          slider->mapToGlobal(QPointF(*target)), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(slider, &moveEvent);
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, *target);
    ASSERT_EQ(slider->value(), value) << "the drag did not reach its value";
}

// The cards on the in-memory system: plugging them, their status reports,
// and what each received.
class CardsTest : public ::testing::Test {
public:
    fake::FakeHidSystem system;

    std::string plugCard(const std::string& driverKey, bool notify = true) {
        return system.plug(fake::card(driverKey), notify);
    }

    // The card sends a status report: data byte 0 unused, then limits A, B,
    // C and powers A, B, C. Returns once the panel has taken it in (the
    // controller reads and delivers on this thread, so once the report was
    // read it was handled).
    void status(const std::string& card, int la, int lb, int lc, int pa, int pb, int pc) {
        report(card,
               {0, static_cast<uint8_t>(la), static_cast<uint8_t>(lb), static_cast<uint8_t>(lc),
                static_cast<uint8_t>(pa), static_cast<uint8_t>(pb), static_cast<uint8_t>(pc), 0});
    }
    void report(const std::string& card, std::vector<uint8_t> data) {
        system.inject(card, 0, std::move(data));
        settle();
        ASSERT_TRUE(system.allRead(card)) << "the report was not read";
    }

    std::vector<std::string> sent(const std::string& card) const {
        std::vector<std::string> out;
        for (const auto& bytes : system.writesTo(card)) {
            out.push_back(hex(bytes));
        }
        return out;
    }
};

// A record's values as the panel lays them out: power A, limit A, power B, ...
inline std::vector<int> valuesOf(const panel::CardRecord& record) {
    std::vector<int> out;
    for (const panel::Channel ch : panel::kChannels) {
        out.push_back(record[ch].power);
        out.push_back(record[ch].limit);
    }
    return out;
}

// What the panel shows, in the terms the tests check it in: the six values
// (power A first, "|" between them, empty where none is shown), the six
// controls, the three bars; the selector's entries and the selected one.
struct Shown {
    std::string boxes;
    std::vector<int> sliders;
    std::vector<int> bars;
    std::vector<std::string> selectorEntries;
    std::string selected;
};

// What the model holds for the panel to show.
inline Shown shownBy(const panel::PanelModel& m) {
    Shown s;
    const auto text = [](const std::optional<int>& v) {
        return v ? std::to_string(*v) : std::string();
    };
    for (const panel::Channel ch : panel::kChannels) {
        const panel::ChannelView& v = m.channel(ch);
        if (ch != panel::Channel::A) {
            s.boxes += "|";
        }
        s.boxes += text(v.powerShown) + "|" + text(v.limitShown);
        s.sliders.push_back(v.powerSetting);
        s.sliders.push_back(v.limitSetting);
        s.bars.push_back(v.cardLimit);
    }
    for (const auto& card : m.cards()) {
        s.selectorEntries.push_back(std::to_string(card->number));
    }
    if (const panel::CardRecord* current = m.currentCard()) {
        s.selected = std::to_string(current->number);
    }
    return s;
}

// What the window shows.
inline Shown shownBy(const TForm1& w) {
    Shown s;
    s.boxes = w.Edit10->text().toStdString();
    for (QLineEdit* box : {w.Edit11, w.Edit12, w.Edit13, w.Edit14, w.Edit15}) {
        s.boxes += "|" + box->text().toStdString();
    }
    s.sliders = {w.TrackBar2->value(), w.TrackBar3->value(), w.TrackBar4->value(),
                 w.TrackBar5->value(), w.TrackBar6->value(), w.TrackBar7->value()};
    s.bars = {w.ProgressBar1->value(), w.ProgressBar2->value(), w.ProgressBar3->value()};
    for (int i = 0; i < w.ComboBox2->count(); ++i) {
        s.selectorEntries.push_back(w.ComboBox2->itemText(i).toStdString());
    }
    s.selected = w.ComboBox2->currentText().toStdString();
    return s;
}

// The readers of what is shown, for a fixture whose shown() says it.
template <typename Fixture>
class ShownReaders {
public:
    std::string boxes() const { return self().shown().boxes; }
    std::vector<int> sliders() const { return self().shown().sliders; }
    std::vector<int> bars() const { return self().shown().bars; }
    std::vector<std::string> selectorEntries() const { return self().shown().selectorEntries; }
    std::string selected() const { return self().shown().selected; }

    // Checks what the value boxes, the sliders and the bars show, in the
    // order of boxes(), sliders() and bars(); an empty one is left unchecked.
    void expectShown(const std::string& expectedBoxes, const std::vector<int>& expectedSliders,
                     const std::vector<int>& expectedBars) const {
        const Shown s = self().shown();
        if (!expectedBoxes.empty()) {
            EXPECT_EQ(s.boxes, expectedBoxes);
        }
        if (!expectedSliders.empty()) {
            EXPECT_EQ(s.sliders, expectedSliders);
        }
        if (!expectedBars.empty()) {
            EXPECT_EQ(s.bars, expectedBars);
        }
    }

private:
    const Fixture& self() const { return static_cast<const Fixture&>(*this); }
};

// The panel model alone on the in-memory system, without a window; the
// user's intents are calls on it.
class ModelTest : public CardsTest, public ShownReaders<ModelTest> {
public:
    // Creates the model and starts it as the window's first activation does,
    // then serves the controller's own forced refresh.
    void start() {
        model_ = std::make_unique<panel::PanelModel>(system);
        model_->start();
        settle();
    }
    void TearDown() override { model_.reset(); }

    panel::PanelModel& model() const { return *model_; }
    Shown shown() const { return shownBy(*model_); }

    // A control notified at `delta` from where it stands, as an arrow or page
    // key does (the model holds it within 0..255).
    void stepPower(panel::Channel ch, int delta) {
        model_->setPower(ch, model_->channel(ch).powerSetting + delta);
    }
    void stepLimit(panel::Channel ch, int delta) {
        model_->setLimit(ch, model_->channel(ch).limitSetting + delta);
    }

private:
    std::unique_ptr<panel::PanelModel> model_;
};

// The whole program on the in-memory system, started the way main() starts it.
class PanelTest : public CardsTest, public ShownReaders<PanelTest> {
public:
    bool started = false;

    void TearDown() override {
        if (started) {
            stopProgram();
        }
    }

    // Starts the program and waits for its first activation (discovery).
    void start(bool minimized = false) {
        started = true;
        ASSERT_TRUE(startProgram(system, minimized)) << "the main window was never activated";
    }
    // Starts the program without waiting for anything.
    void launch(bool minimized = false) {
        started = true;
        launchProgram(system, minimized);
    }

    static TForm1* window() { return testutil::window(); }
    static panel::PanelModel& model() { return testutil::model(); }
    Shown shown() const { return shownBy(*window()); }

    // The user presses a key in a control (giving it the focus first).
    static void key(QWidget* widget, Qt::Key k, int times = 1) {
        widget->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < times; ++i) {
            QTest::keyClick(widget, k);
        }
    }
    static void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }

    static void drag(TTrackBar* slider, int value) { dragSlider(slider, value); }
};

}  // namespace testutil
