#include "Universe.h"

namespace dmx {

std::string toString(const Endpoint& endpoint) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((endpoint.ipv4 >> shift) & 0xFFU);
        text += shift > 0 ? '.' : ':';
    }
    text += std::to_string(endpoint.port);
    return text;
}

}  // namespace dmx
