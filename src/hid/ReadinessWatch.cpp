/*
 * Hides which Qt notifier the platform needs behind a plain QObject pointer, so a caller starts
 * and stops a watch the same way everywhere.
 */
#include "ReadinessWatch.h"

#include <QObject>

#ifdef _WIN32
#include <QWinEventNotifier>
#else
#include <QSocketNotifier>
#endif

namespace hid {

QObject* watchReadiness(Waitable waitable, QObject* parent, std::function<void()> onReady) {
#ifdef _WIN32
    auto* notifier = new QWinEventNotifier(waitable, parent);
    QObject::connect(notifier, &QWinEventNotifier::activated, notifier,
                     [ready = std::move(onReady)] { ready(); });
#else
    auto* notifier = new QSocketNotifier(waitable, QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [ready = std::move(onReady)] { ready(); });
#endif
    return notifier;
}

void stopWatching(QObject* watcher) {
    if (watcher == nullptr) {
        return;
    }
#ifdef _WIN32
    // deleteLater() alone would leave the notifier active until the loop deletes it, and onReady
    // could run again before then.
    static_cast<QWinEventNotifier*>(watcher)->setEnabled(false);
#else
    static_cast<QSocketNotifier*>(watcher)->setEnabled(false);
#endif
    watcher->deleteLater();
}

}  // namespace hid
