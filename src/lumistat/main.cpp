// Pelgrid Lumistat: control panel for the Pelgrid USB dimmer card.
#include <QApplication>

#include "Program.h"

#ifdef _WIN32
#include "WinHidSystem.h"
using PlatformHidSystem = hid::WinHidSystem;
#else
#include "LinuxHidSystem.h"
using PlatformHidSystem = hid::LinuxHidSystem;
#endif

int main(int argc, char** argv) {
    QApplication app(argc, argv);  // takes Qt's own options; the program reads none
    // Lets the desktop match the window to the installed desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.pelgrid.Lumistat"));
    PlatformHidSystem system;
    const Program program(system);
    return QApplication::exec();
}
