// Reading what the test guest left behind: JSON-line logs of the virtual
// cards and probes, and window screenshots (binary PPM).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace e2e {

// The guest tools print JSON objects with their members in a fixed order;
// reading them in that order keeps failure messages alike.
using Json = nlohmann::ordered_json;

// A JSON file: a discarded value when it does not parse or is missing.
Json readJsonFile(const std::string& path);

// Every line of a JSON-lines file. Lines that do not parse are kept as Null
// values so that positions stay right; `errors` counts them.
struct JsonLog {
    std::string path;
    bool exists = false;
    int errors = 0;
    std::vector<Json> lines;
};
JsonLog readJsonLog(const std::string& path);

// The lines after the mark line with this text, up to the next mark (or the
// end). Empty when the mark is missing; `found` tells the two apart.
std::vector<Json> segment(const JsonLog& log, const std::string& mark, bool* found = nullptr);
// The lines before the first mark.
std::vector<Json> beforeFirstMark(const JsonLog& log);

// The lines of one event ("event": "destroyed"), of one card ("card": 1) or
// of any card (-1).
std::vector<Json> events(const std::vector<Json>& lines, const std::string& event, long card = -1);
// The "report" lines (output reports a virtual card received) of one card.
std::vector<Json> reportsOf(const std::vector<Json>& lines, long card);

// Byte strings of reports, in order, for readable failure messages.
std::vector<std::string> bytesOf(const std::vector<Json>& reports);

// The directory the guest wrote (E2E_RESULTS).
std::string resultsDir();
std::string readText(const std::string& path);
bool fileExists(const std::string& path);

// What the samples of a program's threads in a file show, one sample a line
// "ms tid state wchan" (as the guest scripts write them); `gui` is the GUI
// thread's id (the process's).
struct ThreadSamples {
    int gui = 0;          // samples of the GUI thread
    int guiInWrite = 0;   // ... waiting for a USB transfer
    int guiInHidraw = 0;  // ... waiting in hidraw's own code (open, close)
    int anyInWrite = 0;   // samples of any thread waiting for a USB transfer
    bool read = false;    // whether the file could be opened
};
ThreadSamples readThreadSamples(const std::string& path, const std::string& gui);

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // row by row, 3 bytes a pixel

    bool valid() const { return width > 0 && height > 0; }
    Rgb at(int x, int y) const;
};
// Reads a binary PPM (P6, maxval 255). Invalid image when it cannot.
Image readPpm(const std::string& path);

}  // namespace e2e
