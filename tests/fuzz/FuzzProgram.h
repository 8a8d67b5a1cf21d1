// The Qt application and the program start-up for the fuzzers that drive
// the whole panel on the in-memory system.
#pragma once

#include <QApplication>
#include <QCoreApplication>

#include "FakeHidSystem.h"
#include "FuzzCheck.h"
#include "Program.h"
#include "Pump.h"
#include "RunningProgram.h"
#include "uusblumistat.h"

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

// Starts the program the way main() does and waits until the main window has
// been activated (discovery ran) and the controller's own forced refresh,
// posted when it was created, has run too.
inline void startProgram(fake::FakeHidSystem& system) {
    FUZZ_CHECK(testutil::startProgram(system));
}

}  // namespace fuzzutil
