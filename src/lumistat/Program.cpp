#include "Program.h"

#include <QApplication>
#include <QStyleFactory>

#include "upelgrids_lumistat.h"

Program::Program(hid::HidSystem& system, bool minimized) {
    Q_INIT_RESOURCE(lumistat);
    // Fusion draws the sliders' ticks at 0, 32, ..., 224 and at 255, and the
    // same look on every desktop.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    model_ = std::make_unique<panel::PanelModel>(system);
    window_ = std::make_unique<TForm1>(*model_);
    if (minimized) {
        window_->showMinimized();
    } else {
        window_->show();
    }
}

Program::~Program() = default;
