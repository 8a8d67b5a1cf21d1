#include "KnownNodes.h"

#include <set>

namespace hid {

std::vector<DeviceInfo> KnownNodes::update(const std::vector<std::string>& listed,
                                           const Describe& describe) {
    // The nodes gone since the last listing give their numbers back first:
    // a card whose node was replaced in between takes its own number again.
    const std::set<std::string> present(listed.begin(), listed.end());
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (present.count(it->first) == 0) {
            driverKeys_.forget(it->first);
            it = nodes_.erase(it);
        } else {
            ++it;
        }
    }
    std::vector<DeviceInfo> devices;
    for (const std::string& syspath : listed) {
        auto it = nodes_.find(syspath);
        if (it == nodes_.end()) {
            std::optional<Node> node = describe(syspath);
            if (!node) {
                continue;
            }
            DeviceInfo& info = node->info;
            info.driverKey =
                driverKeys_.assign(info.vendorId, info.productId, node->identity, syspath);
            it = nodes_.emplace(syspath, std::move(*node)).first;
        }
        devices.push_back(it->second.info);
    }
    return devices;
}

const KnownNodes::Node* KnownNodes::find(const std::string& syspath) const {
    const auto it = nodes_.find(syspath);
    return it != nodes_.end() ? &it->second : nullptr;
}

}  // namespace hid
