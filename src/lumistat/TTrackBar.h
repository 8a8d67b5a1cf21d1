// The panel's slider.
//
// Its change handler runs once for every notification from the user's input
// that can move the slider (key, wheel, page step, drag step, or the position
// set where the pointer is), also when that notification leaves the position
// where it was (the Right arrow at 255), and once whenever the program sets a
// position that differs from the current one. Setting an equal position runs
// nothing, nor does the repeat timer of a button held on the groove once the
// handle has reached the pointer. One mouse press runs it at most once. The
// handler runs at once, nested in the code that moved the slider.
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

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void onAction(int action);
    void runOnChange();

    bool programSet_ = false;  // inside setPosition
    bool inPress_ = false;     // inside a mouse press
    bool pressRan_ = false;    // that press has run the handler
};
