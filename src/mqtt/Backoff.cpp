#include "Backoff.h"

#include <algorithm>

namespace mqtt {

int Backoff::next() {
    const int shift = std::min(attempt_, 5);  // 1 s << 5 is beyond the cap already
    const int base = std::min(kFirstMs << shift, kMaxMs);
    ++attempt_;
    std::uniform_int_distribution<int> spread(-base / 5, base / 5);
    return std::min(base + spread(random_), kMaxMs);
}

}  // namespace mqtt
