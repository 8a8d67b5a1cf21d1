// The programs' log: one line per event on standard error, which systemd
// puts in the journal. A line never holds a line break or another control
// character, whatever text from a peer it quotes, so no peer can forge a line.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace common {

using Log = std::function<void(const std::string&)>;

// Writes "PROGRAM: line" and a line break to `out` for each call, and flushes.
Log lineLog(std::ostream& out, std::string program);

// Text from outside (a peer's name, a payload) fit for a log line: printable
// ASCII kept, every other byte shown as '?', at most `max` bytes of it
// followed by "..." when there was more.
std::string printable(std::string_view text, std::size_t max = 80);

}  // namespace common
