// The text that stands in for a device's driver key where the system has
// none: "<identity>\NNNN", identity the device's serial number or, without
// one, its physical path, and NNNN its instance number among the devices of
// its vendor and product.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hid {

// The identity a device is known by: its serial number when it reports one,
// else the path of the port it sits in.
std::string hidIdentity(std::string_view serial, std::string_view physicalPath);

// "<identity>\NNNN": the number in decimal, at least four digits.
std::string formatDriverKey(std::string_view identity, unsigned number);

// Hands out instance numbers for the run, per vendor/product pair, from 1
// upward in order of first appearance. An identity that comes back gets its
// number back; two devices present at the same time never share a number.
// Numbers stay within four digits: once 9999 was handed out, a new identity
// gets the lowest number no present device holds, and 0 when every one is
// held. Not thread-safe.
class DriverKeyRegistry {
public:
    static constexpr unsigned kHighestNumber = 9999;

    // The driver key of the device present as `instance`. Asking again for
    // an instance that is still present gives the same key.
    std::string assign(uint16_t vendorId, uint16_t productId, const std::string& identity,
                       const std::string& instance);

    // `instance` is gone: its number is free for its identity to take back.
    void forget(const std::string& instance);

private:
    using Product = std::pair<uint16_t, uint16_t>;

    struct ProductNumbers {
        unsigned next = 1;
        // Numbers each identity was given during the run, oldest first.
        std::map<std::string, std::vector<unsigned>> byIdentity;
        // Numbers held by present devices.
        std::set<unsigned> held;
    };

    struct Present {
        Product product;
        unsigned number;
        std::string key;
    };

    std::map<Product, ProductNumbers> products_;
    std::map<std::string, Present> present_;
};

}  // namespace hid
