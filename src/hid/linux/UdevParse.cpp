#include "UdevParse.h"

#include <cerrno>
#include <set>

namespace hid {
namespace {

std::optional<uint32_t> parseHexField(std::string_view text, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = (value << 4) | digit;
    }
    return value;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<HidId> parseHidId(std::string_view text) {
    const auto first = text.find(':');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = text.find(':', first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto bus = parseHexField(text.substr(0, first), 8);
    const auto vendor = parseHexField(text.substr(first + 1, second - first - 1), 8);
    const auto product = parseHexField(text.substr(second + 1), 8);
    if (!bus || !vendor || !product) {
        return std::nullopt;
    }
    return HidId{static_cast<uint16_t>(*bus), static_cast<uint16_t>(*vendor),
                 static_cast<uint16_t>(*product)};
}

std::optional<uint16_t> parseHex16(std::string_view text) {
    const auto value = parseHexField(trim(text), 4);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*value);
}

OpenStatus classifyOpenError(int error, bool appearedJustNow) {
    if (error == EACCES || error == EPERM) {
        return appearedJustNow ? OpenStatus::NotYet : OpenStatus::NoAccess;
    }
    // ENOENT, ENODEV, ENXIO: gone between the listing and the open; anything
    // else: not usable now. Either way it is left out of this refresh.
    return OpenStatus::Failed;
}

void RecentNodes::added(const std::string& devnode, Clock::time_point when) {
    added_[devnode] = when;
}

void RecentNodes::removed(const std::string& devnode) {
    added_.erase(devnode);
}

bool RecentNodes::isNew(const std::string& devnode, Clock::time_point now) const {
    const auto it = added_.find(devnode);
    return it != added_.end() && now - it->second < kNewFor;
}

void RecentNodes::prune(Clock::time_point now) {
    std::erase_if(added_, [now](const auto& entry) { return now - entry.second >= kNewFor; });
}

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
