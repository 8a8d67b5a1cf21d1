#include "E2eLog.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    std::optional<Json> document() {
        auto v = value();
        skipBlanks();
        if (!v || pos_ != s_.size()) {
            return std::nullopt;
        }
        return v;
    }

private:
    void skipBlanks() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
            ++pos_;
        }
    }
    bool take(char c) {
        skipBlanks();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool word(const char* w) {
        std::string_view v(w);
        if (s_.compare(pos_, v.size(), v) == 0) {
            pos_ += v.size();
            return true;
        }
        return false;
    }

    std::optional<std::string> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) {
                return std::nullopt;
            }
            char e = s_[pos_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (pos_ + 4 > s_.size()) {
                        return std::nullopt;
                    }
                    long code = std::strtol(s_.substr(pos_, 4).c_str(), nullptr, 16);
                    pos_ += 4;
                    if (code < 0x80) {
                        out += static_cast<char>(code);
                    } else {
                        out += '?';  // not needed by the guest tools
                    }
                    break;
                }
                default:
                    out += e;
                    break;
            }
        }
        return std::nullopt;
    }

    std::optional<Json> value() {
        skipBlanks();
        if (pos_ >= s_.size()) {
            return std::nullopt;
        }
        Json v;
        char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            v.type = Json::Type::Object;
            if (take('}')) {
                return v;
            }
            do {
                auto key = string();
                if (!key || !take(':')) {
                    return std::nullopt;
                }
                auto member = value();
                if (!member) {
                    return std::nullopt;
                }
                v.object[*key] = std::move(*member);
            } while (take(','));
            return take('}') ? std::optional<Json>(v) : std::nullopt;
        }
        if (c == '[') {
            ++pos_;
            v.type = Json::Type::Array;
            if (take(']')) {
                return v;
            }
            do {
                auto item = value();
                if (!item) {
                    return std::nullopt;
                }
                v.array.push_back(std::move(*item));
            } while (take(','));
            return take(']') ? std::optional<Json>(v) : std::nullopt;
        }
        if (c == '"') {
            auto text = string();
            if (!text) {
                return std::nullopt;
            }
            v.type = Json::Type::String;
            v.string = std::move(*text);
            return v;
        }
        if (word("true")) {
            v.type = Json::Type::Bool;
            v.boolean = true;
            return v;
        }
        if (word("false")) {
            v.type = Json::Type::Bool;
            return v;
        }
        if (word("null")) {
            return v;
        }
        char* end = nullptr;
        v.number = std::strtod(s_.c_str() + pos_, &end);
        if (end == s_.c_str() + pos_) {
            return std::nullopt;
        }
        pos_ = static_cast<std::size_t>(end - s_.c_str());
        v.type = Json::Type::Number;
        return v;
    }

    const std::string& s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string Json::str(const std::string& key) const {
    auto it = object.find(key);
    return it != object.end() && it->second.type == Type::String ? it->second.string : "";
}

long Json::num(const std::string& key, long fallback) const {
    auto it = object.find(key);
    return it != object.end() && it->second.type == Type::Number
               ? static_cast<long>(it->second.number)
               : fallback;
}

std::vector<long> Json::numbers(const std::string& key) const {
    std::vector<long> out;
    auto it = object.find(key);
    if (it != object.end()) {
        for (const auto& v : it->second.array) {
            out.push_back(static_cast<long>(v.number));
        }
    }
    return out;
}

bool Json::isNull(const std::string& key) const {
    auto it = object.find(key);
    return it != object.end() && it->second.type == Type::Null;
}

std::optional<Json> parseJson(const std::string& text) {
    return Parser(text).document();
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
        auto v = parseJson(line);
        if (!v) {
            ++log.errors;
        }
        log.lines.push_back(v ? *v : Json{});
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
        bool isMark = l.str("event") == "mark";
        if (isMark && in) {
            break;
        }
        if (in) {
            out.push_back(l);
        }
        if (isMark && l.str("text") == mark) {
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
        if (l.str("event") == "mark") {
            break;
        }
        out.push_back(l);
    }
    return out;
}

std::vector<Json> events(const std::vector<Json>& lines, const std::string& event, long card) {
    std::vector<Json> out;
    for (const auto& l : lines) {
        if (l.str("event") == event && (card < 0 || l.num("card") == card)) {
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
        out.push_back(r.str("bytes"));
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
