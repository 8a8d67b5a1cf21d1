#include "Backoff.h"

#include <algorithm>

namespace mqtt {

int Backoff::next() {
    const int shift = std::min(attempt_, 16);  // beyond the cap already
    const int base =
        static_cast<int>(std::min<long long>(static_cast<long long>(firstMs_) << shift, maxMs_));
    ++attempt_;
    std::uniform_int_distribution<int> spread(-base / 5, base / 5);
    return std::min(base + spread(random_), maxMs_);
}

}  // namespace mqtt
