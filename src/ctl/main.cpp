// pelgrid-ctl: the Pelgrid dimmer card from a shell, a script or cron.
#include <QCoreApplication>

#include <iostream>

#include "Commands.h"
#include "LinuxHidSystem.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    hid::LinuxHidSystem system(hid::LinuxHidSystem::OpenWait::UnlessOwnWrite);
    return ctl::run(QCoreApplication::arguments(), system, std::cout, std::cerr);
}
