// The whole program on the in-memory system, started the way main() starts
// it, with helpers that act as a user would (keys, clicks, drags) and read
// what each card received.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "FakeHidSystem.h"
#include "Program.h"
#include "Pump.h"
#include "RunningProgram.h"
#include "upelgrids_lumistat.h"
#include "uusblumistat.h"

namespace testutil {

// "00 61 00 ..." for a report.
inline std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x", b);
        if (!out.empty()) {
            out += ' ';
        }
        out += text;
    }
    return out;
}

// The 9-byte reports a card with output length 9 receives.
inline std::string statusRequest() {
    return "00 61 00 00 00 00 00 00 00";
}
inline std::string power(int a, int b, int c) {
    return hex({0, 0x62, 0, 0, 0, static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                static_cast<uint8_t>(c), 0});
}
inline std::string limits(int la, int lb, int lc, int pa, int pb, int pc) {
    return hex({0, 0x63, static_cast<uint8_t>(la), static_cast<uint8_t>(lb),
                static_cast<uint8_t>(lc), static_cast<uint8_t>(pa), static_cast<uint8_t>(pb),
                static_cast<uint8_t>(pc), 0});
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

class PanelTest : public ::testing::Test {
public:
    fake::FakeHidSystem system;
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

    // What the six value boxes show, power A first.
    static std::string boxes() {
        std::string out = Form1->Edit10->text().toStdString();
        for (QLineEdit* box :
             {Form1->Edit11, Form1->Edit12, Form1->Edit13, Form1->Edit14, Form1->Edit15}) {
            out += "|" + box->text().toStdString();
        }
        return out;
    }
    static std::vector<int> sliders() {
        return {Form1->TrackBar2->value(), Form1->TrackBar3->value(), Form1->TrackBar4->value(),
                Form1->TrackBar5->value(), Form1->TrackBar6->value(), Form1->TrackBar7->value()};
    }
    static std::vector<int> bars() {
        return {Form1->ProgressBar1->value(), Form1->ProgressBar2->value(),
                Form1->ProgressBar3->value()};
    }
    // Checks what the value boxes, the sliders and the bars show, in the
    // order of boxes(), sliders() and bars(); an empty one is left unchecked.
    static void expectShown(const std::string& expectedBoxes,
                            const std::vector<int>& expectedSliders,
                            const std::vector<int>& expectedBars) {
        if (!expectedBoxes.empty()) {
            EXPECT_EQ(boxes(), expectedBoxes);
        }
        if (!expectedSliders.empty()) {
            EXPECT_EQ(sliders(), expectedSliders);
        }
        if (!expectedBars.empty()) {
            EXPECT_EQ(bars(), expectedBars);
        }
    }
    static std::vector<std::string> selectorEntries() {
        std::vector<std::string> out;
        for (int i = 0; i < Form1->ComboBox2->count(); ++i) {
            out.push_back(Form1->ComboBox2->itemText(i).toStdString());
        }
        return out;
    }
    static std::string selected() { return Form1->ComboBox2->currentText().toStdString(); }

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
