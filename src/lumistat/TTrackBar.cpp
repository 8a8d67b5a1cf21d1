#include "TTrackBar.h"

#include <QScopedValueRollback>

#include <algorithm>

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setRange(0, 255);
    setSingleStep(1);
    setPageStep(2);
    setTickPosition(QSlider::TicksBelow);
    setTickInterval(32);
    setTracking(true);
    setFocusPolicy(Qt::StrongFocus);

    // A user action moves the slider position first, then announces itself
    // with actionTriggered, then commits the position as the value (which
    // emits valueChanged only when it differs). An action that leaves the
    // position where it was is seen here alone, so it runs the handler
    // itself; every other change runs it from valueChanged, be it the
    // user's or the program's.
    connect(this, &QAbstractSlider::actionTriggered, this,
            [this](int action) { onAction(action); });
    connect(this, &QAbstractSlider::valueChanged, this, [this](int) { runOnChange(); });
}

void TTrackBar::setPosition(int position) {
    const QScopedValueRollback<bool> program(programSet_, true);
    setValue(std::clamp(position, minimum(), maximum()));
}

void TTrackBar::mousePressEvent(QMouseEvent* event) {
    // The button that sets the position where the pointer is moves the
    // slider, then announces the same move once more: one notification.
    const QScopedValueRollback<bool> press(inPress_, true);
    const QScopedValueRollback<bool> ran(pressRan_, false);
    QSlider::mousePressEvent(event);
}

void TTrackBar::onAction(int action) {
    // The repeat timer of a button held on the groove goes on ticking with no
    // action once the handle has reached the pointer: nothing moves.
    if (action == SliderNoAction) {
        return;
    }
    if (sliderPosition() == value()) {
        runOnChange();
    }
}

void TTrackBar::runOnChange() {
    if (inPress_ && !programSet_) {
        if (pressRan_) {
            return;
        }
        pressRan_ = true;
    }
    if (OnChange) {
        OnChange();
    }
}
