// Pelgrid Lumistat: control panel for the Pelgrid USB dimmer card.
#include <QApplication>

#include "LinuxHidSystem.h"
#include "Program.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);  // takes Qt's own options; the program reads none
    // Lets the desktop match the window to the installed desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.pelgrid.Lumistat"));
    hid::LinuxHidSystem system;
    StartProgram(system);
    return QApplication::exec();
}
