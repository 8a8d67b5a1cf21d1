// pelgrid-ctl's commands, run against any HID system: main() passes the
// Linux one, the tests an in-memory one. Needs a QCoreApplication.
#pragma once

#include <QStringList>

#include <ostream>

namespace hid {
class HidSystem;
}

namespace ctl {

// Runs the command line `arguments` (the program's name first) and returns
// the exit status (ExitCodes.h). Output goes to `out`; each error is one
// line on `err`. `watch` runs until SIGINT, SIGTERM or SIGHUP, or until a
// line cannot be written. SIGPIPE is ignored while it runs.
int run(const QStringList& arguments, hid::HidSystem& system, std::ostream& out, std::ostream& err);

}  // namespace ctl
