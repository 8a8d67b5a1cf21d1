// Pelgrid Lumistat: control panel for the Pelgrid USB dimmer card.
#include <QApplication>

#include "LinuxHidSystem.h"
#include "Program.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);  // takes Qt's own options; the program reads none
    hid::LinuxHidSystem system;
    StartProgram(system);
    return QApplication::exec();
}
