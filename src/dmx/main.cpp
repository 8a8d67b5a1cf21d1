// pelgrid-dmx: the Pelgrid dimmer cards of this machine as dimmers of a
// lighting network (sACN and Art-Net).
#include <QCoreApplication>

#include <iostream>

#include "LinuxHidSystem.h"
#include "Program.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    hid::LinuxHidSystem system;
    std::vector<std::string> args(argv + 1, argv + argc);
    return dmx::run(args, system, std::cout, std::cerr);
}
