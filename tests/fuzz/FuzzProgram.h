// The Qt application and the panel model for the fuzzers that drive the
// panel on the in-memory system.
#pragma once

#include <QApplication>
#include <QCoreApplication>

#include <memory>

#include "FakeHidSystem.h"
#include "FuzzCheck.h"
#include "PanelModel.h"
#include "Pump.h"

namespace fuzzutil {

// The process's one application object, on the offscreen platform. Qt gets
// an argument list of its own: libFuzzer's flags are none of its business.
inline void initQt() {
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int argc = 1;
    static char name[] = "lumistat-fuzz";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
}

// Makes `model` the panel model on `system` and starts it as the window's
// first activation starts it; returns once the controller's own forced
// refresh, posted when it was created, has run too. Whatever the start
// writes finds the model in `model` already.
inline void startModel(fake::FakeHidSystem& system, std::unique_ptr<panel::PanelModel>& model) {
    model = std::make_unique<panel::PanelModel>(system);
    model->start();
    testutil::settle();
    FUZZ_CHECK(!model->startupPending());
}

}  // namespace fuzzutil
