// A controller on the in-memory system, with handlers that log what they
// see: what the controller tests share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "FakeHidSystem.h"
#include "HidDeviceController.h"

namespace testutil {

inline fake::DeviceSetup otherDevice(uint16_t vendor, uint16_t product) {
    fake::DeviceSetup setup;
    setup.vendorId = vendor;
    setup.productId = product;
    setup.driverKey = "other\\0001";
    return setup;
}

// A controller on a fake system, with handlers that log what they see.
struct Rig {
    fake::FakeHidSystem system;
    hid::HidDeviceController controller{system};
    std::vector<std::string> log;

    void attachLoggers() {
        controller.setOnDeviceUnplug(
            [this](hid::HidDevice& d) { log.push_back("unplug " + d.instance()); });
        controller.setOnDeviceChange([this] { log.push_back("change"); });
    }
    std::vector<std::string> take() { return std::exchange(log, {}); }
    std::vector<std::string> instances() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < controller.count(); ++i) {
            out.push_back(controller.device(i)->instance());
        }
        return out;
    }
};

using Log = std::vector<std::string>;

}  // namespace testutil
