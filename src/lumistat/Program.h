// The panel as main() starts it: the model on the system, and the window
// that shows it. The tests that run the whole program on an in-memory system
// start it the same way.
#pragma once

#include <memory>

#include "PanelModel.h"

namespace hid {
class HidSystem;
}

class TForm1;

class Program {
public:
    // Creates the model (and with it the controller), then the main window,
    // and shows the window (minimised when asked: it is then activated, and
    // finds its cards, only once the user restores it). The caller runs the
    // event loop.
    explicit Program(hid::HidSystem& system, bool minimized = false);
    ~Program();

    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    panel::PanelModel& model() const { return *model_; }
    TForm1& window() const { return *window_; }

private:
    std::unique_ptr<panel::PanelModel> model_;
    std::unique_ptr<TForm1> window_;  // after the model: it goes first
};
