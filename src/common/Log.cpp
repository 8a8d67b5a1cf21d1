#include "Log.h"

#include <ostream>

namespace common {

std::string printable(std::string_view text, std::size_t max) {
    std::string s;
    s.reserve(std::min(text.size(), max) + 3);
    for (const char c : text.substr(0, max)) {
        s += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    if (text.size() > max) {
        s += "...";
    }
    return s;
}

Log lineLog(std::ostream& out, std::string program) {
    return [&out, prefix = std::move(program) + ": "](const std::string& line) {
        std::string shown = prefix;
        shown.reserve(prefix.size() + line.size() + 1);
        for (const char c : line) {
            const auto u = static_cast<unsigned char>(c);
            shown += (u < 0x20 || u == 0x7f) ? '?' : c;
        }
        shown += '\n';
        out << shown << std::flush;
    };
}

}  // namespace common
