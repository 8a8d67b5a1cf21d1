// The panel's slider.
//
// Its change handler runs once for every notification from the user's input
// (key, wheel, page click or drag step), also when that notification leaves
// the position where it was (the Right arrow at 255), and once whenever the
// program sets a position that differs from the current one. Setting an equal
// position runs nothing. The handler runs at once, nested in the code that
// moved the slider.
#pragma once

#include <QSlider>

#include <functional>

class TTrackBar : public QSlider {
    Q_OBJECT

public:
    explicit TTrackBar(QWidget* parent = nullptr);

    int Position() const { return value(); }
    // Clamped to the slider's range; runs the change handler when the
    // position changes.
    void setPosition(int position);

    std::function<void()> OnChange;

private:
    void runOnChange();
};
