// The bookkeeping of the hidraw listings: which nodes the last listing
// showed, how each is described, and the driver key each was given.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DriverKeys.h"
#include "HidSystem.h"

namespace hid {

// The hidraw nodes of the last listing, by syspath, with their driver keys.
// A node keeps its description and its key for as long as listings show it.
class KnownNodes {
public:
    struct Node {
        DeviceInfo info;  // its driver key is given here
        std::string devnode;
        std::string identity;  // serial number, or physical path
    };
    // Describes a node not known yet; nullopt when it cannot be now.
    using Describe = std::function<std::optional<Node>(const std::string& syspath)>;

    // Takes in one listing, the syspaths in the system's order, and returns
    // the devices of those that are described, in that order. The nodes that
    // are gone are forgotten before the new ones get their keys. A node that
    // could not be described is tried again at the next listing.
    std::vector<DeviceInfo> update(const std::vector<std::string>& listed,
                                   const Describe& describe);
    const Node* find(const std::string& syspath) const;

private:
    std::map<std::string, Node> nodes_;
    DriverKeyRegistry driverKeys_;
};

}  // namespace hid
