// What a handle's readiness is signalled on, on a POSIX system: a file
// descriptor that polls readable (watched on a QSocketNotifier). The build
// puts this folder, or that of the system it builds for, on the include path.
#pragma once

namespace hid {

using Waitable = int;  // file descriptor

}  // namespace hid
