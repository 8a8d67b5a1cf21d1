// Watches a handle's waitable on the calling thread's event loop.
#pragma once

#include <functional>

#include "HidSystem.h"

class QObject;

namespace hid {

// Calls `onReady` from the event loop of the calling thread each time
// `waitable` is ready, for as long as it stays ready: the watch is level
// triggered, so whatever is not read at one call is offered at the next.
// The watcher is a child of `parent`.
QObject* watchReadiness(Waitable waitable, QObject* parent, std::function<void()> onReady);

// Stops a watcher made by watchReadiness at once; it is deleted once control
// is back in the event loop (or with its parent), so this may be called from
// inside its own onReady.
void stopWatching(QObject* watcher);

}  // namespace hid
