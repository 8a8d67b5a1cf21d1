// The whole program started the way main() starts it, for the tests, the
// fuzzers and the benchmarks that drive it on an in-memory system.
#pragma once

#include "Program.h"
#include "upelgrids_lumistat.h"

namespace hid {
class HidSystem;
}

namespace testutil {

// Starts the program on `system` and serves its start-up: unless
// `minimized`, waits for the first activation of the main window (its
// discovery) and serves the controller's own forced refresh, posted when it
// was created. Returns false when the window was never activated.
[[nodiscard]] bool startProgram(hid::HidSystem& system, bool minimized = false);
// Starts it without serving anything.
void launchProgram(hid::HidSystem& system, bool minimized = false);

// Tears the program down again, for the next start in the same process.
void stopProgram();

// The program started last and not stopped yet; nullptr when none runs.
Program* runningProgram();
// Its window and its model; the program must be running.
TForm1* window();
panel::PanelModel& model();

}  // namespace testutil
