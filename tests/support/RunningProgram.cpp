#include "RunningProgram.h"

#include <memory>

#include "Pump.h"

namespace testutil {

namespace {

// The one program a test process runs at a time.
std::unique_ptr<Program>& running() {
    static std::unique_ptr<Program> program;
    return program;
}

}  // namespace

void launchProgram(hid::HidSystem& system, bool minimized) {
    running().reset();
    running() = std::make_unique<Program>(system, minimized);
}

bool startProgram(hid::HidSystem& system, bool minimized) {
    launchProgram(system, minimized);
    if (minimized) {
        settle();
        return true;
    }
    // Showing the window is asynchronous on some platforms: wait for it.
    const bool activated = pumpUntil([] { return !model().startupPending(); });
    settle();
    return activated;
}

void stopProgram() {
    running().reset();
}

Program* runningProgram() {
    return running().get();
}

TForm1* window() {
    return &running()->window();
}

panel::PanelModel& model() {
    return running()->model();
}

}  // namespace testutil
