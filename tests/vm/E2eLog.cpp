#include "E2eLog.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// The member `key` of an object line, when it is a string.
std::string text(const Json& line, const char* key) {
    if (!line.is_object()) {
        return "";
    }
    auto it = line.find(key);
    return it != line.end() && it->is_string() ? it->get<std::string>() : "";
}

bool isMark(const Json& line) {
    return text(line, "event") == "mark";
}

}  // namespace

Json readJsonFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return Json(Json::value_t::discarded);
    }
    return Json::parse(in, nullptr, false);
}

JsonLog readJsonLog(const std::string& path) {
    JsonLog log;
    log.path = path;
    std::ifstream in(path);
    log.exists = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        Json v = Json::parse(line, nullptr, false);
        if (v.is_discarded()) {
            ++log.errors;
            v = nullptr;
        }
        log.lines.push_back(std::move(v));
    }
    return log;
}

std::vector<Json> segment(const JsonLog& log, const std::string& mark, bool* found) {
    std::vector<Json> out;
    bool in = false;
    if (found) {
        *found = false;
    }
    for (const auto& l : log.lines) {
        if (isMark(l) && in) {
            break;
        }
        if (in) {
            out.push_back(l);
        }
        if (isMark(l) && text(l, "text") == mark) {
            in = true;
            if (found) {
                *found = true;
            }
        }
    }
    return out;
}

std::vector<Json> beforeFirstMark(const JsonLog& log) {
    std::vector<Json> out;
    for (const auto& l : log.lines) {
        if (isMark(l)) {
            break;
        }
        out.push_back(l);
    }
    return out;
}

std::vector<Json> events(const std::vector<Json>& lines, const std::string& event, long card) {
    std::vector<Json> out;
    for (const auto& l : lines) {
        if (text(l, "event") != event) {
            continue;
        }
        auto number = l.find("card");
        if (card < 0 || (number != l.end() && *number == card)) {
            out.push_back(l);
        }
    }
    return out;
}

std::vector<Json> reportsOf(const std::vector<Json>& lines, long card) {
    return events(lines, "report", card);
}

std::vector<std::string> bytesOf(const std::vector<Json>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) {
        out.push_back(text(r, "bytes"));
    }
    return out;
}

std::string resultsDir() {
    const char* dir = std::getenv("E2E_RESULTS");
    return dir ? dir : "";
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ThreadSamples readThreadSamples(const std::string& path, const std::string& gui) {
    ThreadSamples s;
    std::ifstream in(path);
    s.read = static_cast<bool>(in);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string t, tid, state, wchan;
        words >> t >> tid >> state >> wchan;
        const bool inWrite = wchan == "usb_start_wait_urb";
        s.anyInWrite += inWrite ? 1 : 0;
        if (tid == gui) {
            ++s.gui;
            s.guiInWrite += inWrite ? 1 : 0;
            s.guiInHidraw += wchan.rfind("hidraw", 0) == 0 ? 1 : 0;
        }
    }
    return s;
}

bool fileExists(const std::string& path) {
    return static_cast<bool>(std::ifstream(path));
}

Rgb Image::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) {
        return {};
    }
    std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)) *
                    3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

Image readPpm(const std::string& path) {
    Image img;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    in >> magic;
    if (magic != "P6") {
        return {};
    }
    auto number = [&]() -> long {
        // skips blanks and comment lines between header fields
        for (;;) {
            in >> std::ws;
            if (in.peek() == '#') {
                std::string comment;
                std::getline(in, comment);
                continue;
            }
            long v = -1;
            in >> v;
            return v;
        }
    };
    long w = number();
    long h = number();
    long maxval = number();
    in.get();  // the one blank after the header
    if (!in || w <= 0 || h <= 0 || maxval != 255) {
        return {};
    }
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.rgb.resize(static_cast<std::size_t>(w * h * 3));
    in.read(reinterpret_cast<char*>(img.rgb.data()), static_cast<std::streamsize>(img.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(img.rgb.size())) {
        return {};
    }
    return img;
}

}  // namespace e2e
