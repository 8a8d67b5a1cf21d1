#include "RunningProgram.h"

#include "Program.h"
#include "Pump.h"
#include "uusblumistat.h"

namespace testutil {

bool startProgram(hid::HidSystem& system, bool minimized) {
    StartProgram(system, minimized);
    if (minimized) {
        settle();
        return true;
    }
    // Showing the window is asynchronous on some platforms: wait for it.
    const bool activated = pumpUntil([] { return !StartupPending; });
    settle();
    return activated;
}

void stopProgram() {
    StopProgram();
}

}  // namespace testutil
