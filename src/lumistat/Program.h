// Start-up of the panel, shared by main() and the tests that run the whole
// program on an in-memory system.
#pragma once

namespace hid {
class HidSystem;
}

// Creates the main window, then the hidden host that creates the controller,
// then shows the main window (minimised when asked: it is then activated,
// and finds its cards, only once the user restores it). The caller runs the
// event loop.
void StartProgram(hid::HidSystem& system, bool minimized = false);

// Tears down what StartProgram made, for tests that start the program again
// in the same process. The program itself never calls it: at exit,
// everything ends with the process.
void StopProgram();
