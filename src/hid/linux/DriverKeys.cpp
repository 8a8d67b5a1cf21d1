/*
 * Builds keys from an identity and a number kept per vendor and product. assign() tries the
 * numbers the identity had before, then the next one not yet handed out, then the lowest not held.
 * forget() releases the number but keeps the identity's history, which is how a returning device
 * can get its old key.
 */
#include "DriverKeys.h"

#include <algorithm>

namespace hid {
namespace {

// The lowest number from 1 to the highest that is not in `held`; 0 when
// every one is.
unsigned lowestFree(const std::set<unsigned>& held) {
    unsigned candidate = 1;
    // The set is in ascending order, so the first gap ends the walk: with 1, 2 and 4 held,
    // candidate becomes 2, then 3, and 4 stops it at 3.
    for (const unsigned n : held) {
        if (n > candidate) {
            break;
        }
        candidate = n + 1;
    }
    return candidate <= DriverKeyRegistry::kHighestNumber ? candidate : 0;
}

}  // namespace

std::string hidIdentity(std::string_view serial, std::string_view physicalPath) {
    return std::string(serial.empty() ? physicalPath : serial);
}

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
    if (const auto it = present_.find(instance); it != present_.end()) {
        return it->second.key;
    }

    const Product product{vendorId, productId};
    ProductNumbers& numbers = products_[product];
    std::vector<unsigned>& own = numbers.byIdentity[identity];
    const auto isHeld = [&numbers](unsigned n) { return numbers.held.count(n) != 0; };

    unsigned number = 0;
    // A second device of the same identity finds the first one's number held and gets another, so
    // one identity can collect several, say 1 and 2.
    const auto free = std::find_if_not(own.begin(), own.end(), isHeld);
    if (free != own.end()) {
        number = *free;
    } else if (numbers.next <= kHighestNumber) {
        number = numbers.next++;
    } else {
        number = lowestFree(numbers.held);
    }
    if (number != 0) {
        if (free == own.end()) {
            own.push_back(number);  // new to this identity: it gets it back next time
        }
        numbers.held.insert(number);
    }

    std::string key = formatDriverKey(identity, number);
    present_.emplace(instance, Present{product, number, key});
    return key;
}

void DriverKeyRegistry::forget(const std::string& instance) {
    const auto it = present_.find(instance);
    if (it == present_.end()) {
        return;
    }
    // Number 0 was never put in held, so erasing it changes nothing.
    products_[it->second.product].held.erase(it->second.number);
    present_.erase(it);
}

}  // namespace hid
