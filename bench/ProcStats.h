// Readers of /proc for the benchmarks: a status file's numbers, a process's
// threads and their voluntary context switches (how often they woke up).
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

namespace bench {

// A number from a "Key:   value ..." line of a /proc status file; -1 when
// the file or the key is missing.
inline long long procStatusValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ':') {
            return std::stoll(line.substr(key.size() + 1));
        }
    }
    return -1;
}

// The thread ids of a process.
inline std::vector<std::string> tasks(long pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                out.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    return out;
}

// Voluntary context switches summed over every thread of a process.
inline long long voluntarySwitches(long pid) {
    long long sum = 0;
    for (const std::string& tid : tasks(pid)) {
        const long long n = procStatusValue(
            "/proc/" + std::to_string(pid) + "/task/" + tid + "/status", "voluntary_ctxt_switches");
        if (n > 0) {
            sum += n;
        }
    }
    return sum;
}

}  // namespace bench
