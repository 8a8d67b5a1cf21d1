/*
 * Builds device keys from an identity and a number, and keeps them stable across replugs. Numbers
 * are drawn from one counter per vendor and product, shared by its identities; assign() marks a
 * number held for an instance, and forget() frees it for the same identity to take again.
 */
#include "DriverKeys.h"

#include <algorithm>

namespace hid {

std::string hidIdentity(std::string_view serial, std::string_view physicalPath) {
    return std::string(serial.empty() ? physicalPath : serial);
}

// Pads to at least four digits: 7 gives "0007", while 12345 keeps all five.
std::string formatDriverKey(std::string_view identity, unsigned number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 4) {
        digits.insert(0, 4 - digits.size(), '0');
    }
    std::string key(identity);
    key += '\\';
    key += digits;
    return key;
}

std::string DriverKeyRegistry::assign(uint16_t vendorId, uint16_t productId,
                                      const std::string& identity, const std::string& instance) {
    // Asking again for a present instance returns its key and holds no second number.
    if (const auto it = present_.find(instance); it != present_.end()) {
        return it->second.key;
    }

    const Product product{vendorId, productId};
    ProductNumbers& numbers = products_[product];
    std::vector<unsigned>& own = numbers.byIdentity[identity];
    const auto isHeld = [&numbers](unsigned n) {
        return std::find(numbers.held.begin(), numbers.held.end(), n) != numbers.held.end();
    };

    unsigned number = 0;
    // With 3 and 5 owned and 3 held, this picks 5; with both held, a second device of that
    // identity draws a new number.
    if (const auto free = std::find_if_not(own.begin(), own.end(), isHeld); free != own.end()) {
        number = *free;
    } else {
        number = numbers.next++;
        own.push_back(number);
    }
    numbers.held.push_back(number);

    std::string key = formatDriverKey(identity, number);
    present_.emplace(instance, Present{product, number, key});
    return key;
}

// Only the hold ends: byIdentity keeps the number, so no other identity is given it.
void DriverKeyRegistry::forget(const std::string& instance) {
    const auto it = present_.find(instance);
    if (it == present_.end()) {
        return;
    }
    std::vector<unsigned>& held = products_[it->second.product].held;
    if (const auto h = std::find(held.begin(), held.end(), it->second.number); h != held.end()) {
        held.erase(h);
    }
    present_.erase(it);
}

}  // namespace hid
