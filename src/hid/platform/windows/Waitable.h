// What a handle's readiness is signalled on, on Windows: an event handle
// (watched on a QWinEventNotifier). The build puts this folder, or that of
// the system it builds for, on the include path.
#pragma once

namespace hid {

using Waitable = void*;  // HANDLE

}  // namespace hid
