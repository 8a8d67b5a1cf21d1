// pelgrid-mqtt: the Pelgrid dimmer cards of this machine on an MQTT broker,
// announced to Home Assistant.
#include <QCoreApplication>

#include <iostream>

#include "LinuxHidSystem.h"
#include "Program.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    hid::LinuxHidSystem system;
    std::vector<std::string> args(argv + 1, argv + argc);
    return mqtt::run(args, system, std::cout, std::cerr);
}
