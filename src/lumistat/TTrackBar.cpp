#include "TTrackBar.h"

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
    // emits valueChanged only when it differs). An action that cannot move
    // the slider is seen here alone, so it runs the handler itself; every
    // other change runs it from valueChanged, be it the user's or the
    // program's.
    connect(this, &QAbstractSlider::actionTriggered, this, [this](int) {
        if (sliderPosition() == value()) {
            runOnChange();
        }
    });
    connect(this, &QAbstractSlider::valueChanged, this, [this](int) { runOnChange(); });
}

void TTrackBar::setPosition(int position) {
    setValue(std::clamp(position, minimum(), maximum()));
}

void TTrackBar::runOnChange() {
    if (OnChange) {
        OnChange();
    }
}
