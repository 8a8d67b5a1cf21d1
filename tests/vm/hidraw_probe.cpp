// hidraw-probe: looks at and talks to hidraw nodes from inside the test
// guest, printing JSON lines.
//
//   hidraw-probe find KEY=VALUE [TIMEOUT_MS]
//       waits until a hidraw node whose parent hid device has that uevent
//       key (HID_UNIQ, HID_PHYS, HID_NAME, HID_ID) appears; prints its path.
//   hidraw-probe info NODE
//       the kernel's view of the node: ids, name, phys, uniq, descriptor.
//   hidraw-probe session NODE
//       opens NODE for reading and writing and takes commands on stdin:
//         write HEX...    one write(); prints the count or the errno
//         read MS         one read() with a timeout; prints bytes or errno
//         drain MS        reads until MS pass without a report; prints count
//         quit
//   hidraw-probe writes NODE COUNT
//       COUNT status requests to NODE, one write() after the other; prints
//       when each began and how long it took, and its count or errno.
//   hidraw-probe opens NODE PERIOD_MS SECONDS
//       opens NODE and closes it again every PERIOD_MS for SECONDS, as
//       another program with a HID device of its own might; prints when
//       each open began (the machine's clock, ms) and how long it and its
//       close took. A call that waits past its slot takes the next one free.
//   hidraw-probe race STALLED OTHER
//       a thread writes status requests to STALLED (a card that takes no
//       reports) until one of them waits; while it waits, the main thread
//       writes to OTHER, opens OTHER again and asks it for its info, timing
//       each, to see whether a write waiting on one card holds up another.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CardBytes.h"
#include "CardProtocol.h"

namespace {

namespace fs = std::filesystem;
using cardsim::hexBytes;
using Json = nlohmann::ordered_json;

// One JSON object on one line, its members in the order given.
void line(const Json& json) {
    std::cout << json.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

std::string errnoName(int err) {
    switch (err) {
        case EIO:
            return "EIO";
        case ENODEV:
            return "ENODEV";
        case ENOENT:
            return "ENOENT";
        case EACCES:
            return "EACCES";
        case EINVAL:
            return "EINVAL";
        case EAGAIN:
            return "EAGAIN";
        case ENXIO:
            return "ENXIO";
        case EPIPE:
            return "EPIPE";
        case ETIMEDOUT:
            return "ETIMEDOUT";
        case ESHUTDOWN:
            return "ESHUTDOWN";
        case EPROTO:
            return "EPROTO";
        case EINTR:
            return "EINTR";
        default:
            return std::to_string(err);
    }
}

// The uevent of the hid device above a hidraw node, as KEY=VALUE lines.
std::string parentUevent(const fs::path& classEntry) {
    std::ifstream in(classEntry / "device" / "uevent");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int find(const std::string& keyValue, long timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", ec)) {
            std::istringstream uevent(parentUevent(entry.path()));
            for (std::string l; std::getline(uevent, l);) {
                if (l == keyValue) {
                    fs::path node = fs::path("/dev") / entry.path().filename();
                    std::error_code gone;  // the device may go while we look
                    auto sysfs = fs::canonical(entry.path(), gone);
                    if (!gone && fs::exists(node, gone)) {
                        line({{"found", node.string()}, {"sysfs", sysfs.string()}});
                        return 0;
                    }
                }
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            line({{"found", nullptr}, {"wanted", keyValue}});
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int info(const char* node) {
    int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        line({{"error", errnoName(errno)}});
        return 1;
    }
    hidraw_devinfo di{};
    char name[256] = {};
    char phys[256] = {};
    char uniq[256] = {};
    int descSize = 0;
    hidraw_report_descriptor desc{};
    bool ok = ioctl(fd, HIDIOCGRAWINFO, &di) >= 0 &&
              ioctl(fd, HIDIOCGRAWNAME(sizeof name - 1), name) >= 0 &&
              ioctl(fd, HIDIOCGRAWPHYS(sizeof phys - 1), phys) >= 0 &&
              ioctl(fd, HIDIOCGRDESCSIZE, &descSize) >= 0;
    desc.size = static_cast<uint32_t>(descSize);
    ok = ok && ioctl(fd, HIDIOCGRDESC, &desc) >= 0;
    // HIDIOCGRAWUNIQ is newer than the other requests; tolerate its absence.
    bool haveUniq = ioctl(fd, HIDIOCGRAWUNIQ(sizeof uniq - 1), uniq) >= 0;
    ::close(fd);
    if (!ok) {
        line({{"error", errnoName(errno)}});
        return 1;
    }
    auto hex4 = [](int16_t id) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(static_cast<uint16_t>(id)));
        return std::string(buf);
    };
    line({{"bustype", di.bustype},
          {"vendor", hex4(di.vendor)},
          {"product", hex4(di.product)},
          {"name", name},
          {"phys", phys},
          {"uniq", haveUniq ? Json(uniq) : Json(nullptr)},
          {"descriptor", hexBytes({desc.value, desc.size})}});
    return 0;
}

// Waits up to `ms` for the node to become readable and reads once.
// Returns the byte count, 0 on timeout, -errno on error.
long readOnce(int fd, long ms, std::vector<uint8_t>& buf) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(ms));
    if (r == 0) {
        return 0;
    }
    buf.assign(4096, 0);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
        return -errno;
    }
    buf.resize(static_cast<std::size_t>(n));
    return n;
}

int session(const char* node) {
    int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        line({{"open", node}, {"error", errnoName(errno)}});
        return 1;
    }
    line({{"open", node}});
    for (std::string l; std::getline(std::cin, l);) {
        std::istringstream words(l);
        std::string cmd;
        words >> cmd;
        if (cmd == "write") {
            std::vector<uint8_t> bytes;
            for (std::string h; words >> h;) {
                bytes.push_back(static_cast<uint8_t>(std::strtoul(h.c_str(), nullptr, 16)));
            }
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0) {
                line({{"write", hexBytes(bytes)}, {"error", errnoName(errno)}});
            } else {
                line({{"write", hexBytes(bytes)}, {"written", n}});
            }
        } else if (cmd == "read") {
            long ms = 1000;
            words >> ms;
            std::vector<uint8_t> buf;
            long n = readOnce(fd, ms, buf);
            if (n > 0) {
                line({{"read", hexBytes(buf)}, {"length", n}});
            } else if (n == 0) {
                line({{"read", nullptr}, {"timeout_ms", ms}});
            } else {
                line({{"read", nullptr}, {"error", errnoName(static_cast<int>(-n))}});
            }
        } else if (cmd == "drain") {
            long ms = 500;
            words >> ms;
            std::vector<uint8_t> buf;
            long count = 0;
            long n = 0;
            while ((n = readOnce(fd, ms, buf)) > 0) {
                ++count;
            }
            Json drained = {{"drained", count}};
            if (n < 0) {
                drained["error"] = errnoName(static_cast<int>(-n));
            }
            line(drained);
        } else if (cmd == "quit") {
            break;
        } else if (!cmd.empty()) {
            line({{"error", "unknown command"}, {"command", l}});
        }
    }
    ::close(fd);
    line({{"closed", true}});
    return 0;
}

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

const std::vector<uint8_t> kStatusRequestBytes = cardbytes::statusRequest();

// One timed write of a status request: its line's members.
Json timedWrite(int fd, Clock::time_point t0) {
    auto start = Clock::now();
    ssize_t n = ::write(fd, kStatusRequestBytes.data(), kStatusRequestBytes.size());
    int err = errno;
    auto end = Clock::now();
    // The end on the wall clock too, to set it against what a script did.
    auto wallEnd = std::chrono::duration<double, std::milli>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    Json j = {{"start_ms", msSince(t0, start)},
              {"ms", msSince(start, end)},
              {"end_unix_ms", static_cast<long long>(wallEnd)}};
    if (n < 0) {
        j["error"] = errnoName(err);
    } else {
        j["written"] = n;
    }
    return j;
}

int writes(const char* node, long count) {
    int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        line({{"open", node}, {"error", errnoName(errno)}});
        return 1;
    }
    line({{"open", node}});
    auto t0 = Clock::now();
    for (long i = 0; i < count; ++i) {
        Json j = {{"write", i}};
        j.update(timedWrite(fd, t0));
        line(j);
    }
    ::close(fd);
    return 0;
}

long long unixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int opens(const char* node, long periodMs, long seconds) {
    const auto t0 = Clock::now();
    const auto period = std::chrono::milliseconds(periodMs);
    const auto end = t0 + std::chrono::seconds(seconds);
    for (long slot = 0;; ++slot) {
        auto due = t0 + slot * period;
        if (due < Clock::now()) {
            slot = (Clock::now() - t0) / period + 1;
            due = t0 + slot * period;
        }
        if (due >= end) {
            break;
        }
        std::this_thread::sleep_until(due);
        Json j = {{"open", slot}, {"unix_ms", unixMs()}};
        const auto start = Clock::now();
        const int fd = ::open(node, O_RDWR | O_CLOEXEC);
        const auto opened = Clock::now();
        j["ms"] = msSince(start, opened);
        if (fd < 0) {
            j["error"] = errnoName(errno);
        } else {
            ::close(fd);
            j["close_ms"] = msSince(opened, Clock::now());
        }
        line(j);
    }
    return 0;
}

int race(const char* stalledNode, const char* otherNode) {
    int stalled = ::open(stalledNode, O_RDWR | O_CLOEXEC);
    int other = ::open(otherNode, O_RDWR | O_CLOEXEC);
    int otherAgain = ::open(otherNode, O_RDWR | O_CLOEXEC);  // to close while a write waits
    if (stalled < 0 || other < 0 || otherAgain < 0) {
        line({{"open", stalled < 0 ? stalledNode : otherNode}, {"error", errnoName(errno)}});
        return 1;
    }
    const auto t0 = Clock::now();
    std::mutex out;
    // When the stalled thread's write in progress began, in ms since t0
    // (negative: none in progress).
    std::atomic<double> inProgress{-1};
    std::atomic<bool> stop{false};
    std::atomic<int> waited{0};
    // Writes to the stalled card until told to stop: the first few go into
    // the card's queue, every later one waits.
    std::thread writer([&] {
        for (int i = 0; i < 16 && !stop; ++i) {
            inProgress = msSince(t0, Clock::now());
            Json j = {{"thread", "stalled"}, {"write", i}};
            j.update(timedWrite(stalled, t0));
            inProgress = -1;
            if (j.value("ms", 0.0) > 1000 || j.contains("error")) {
                ++waited;
            }
            std::lock_guard lock(out);
            line(j);
        }
    });
    // A write on the stalled card has been waiting more than 300 ms.
    auto waiting = [&] {
        double started = inProgress;
        return started >= 0 && msSince(t0, Clock::now()) - started > 300;
    };
    for (int i = 0; i < 2000 && !waiting(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One call on the other card, timed, with whether a write waited on the
    // stalled card when it began.
    auto timed = [&](const char* what, auto&& call) {
        const bool before = waiting();
        const auto start = Clock::now();
        Json result = call();
        const auto end = Clock::now();
        auto wallEnd = std::chrono::duration<double, std::milli>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        Json j = {{"thread", "other"},
                  {"call", what},
                  {"stalled_write_waiting", before},
                  {"ms", msSince(start, end)},
                  {"end_unix_ms", static_cast<long long>(wallEnd)}};
        j.update(result);
        std::lock_guard lock(out);
        line(j);
    };
    for (int i = 0; i < 5; ++i) {
        timed("write", [&] {
            ssize_t n = ::write(other, kStatusRequestBytes.data(), kStatusRequestBytes.size());
            return n < 0 ? Json{{"error", errnoName(errno)}} : Json{{"written", n}};
        });
    }
    timed("ioctl HIDIOCGRAWINFO", [&] {
        hidraw_devinfo di{};
        return ioctl(other, HIDIOCGRAWINFO, &di) < 0 ? Json{{"error", errnoName(errno)}}
                                                     : Json{{"ok", true}};
    });
    timed("close", [&] {
        return ::close(otherAgain) < 0 ? Json{{"error", errnoName(errno)}} : Json{{"ok", true}};
    });
    for (int i = 0; i < 2000 && !waiting(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;  // the write in progress is the stalled thread's last
    timed("open", [&] {
        int fd = ::open(otherNode, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return Json{{"error", errnoName(errno)}};
        }
        ::close(fd);
        return Json{{"ok", true}};
    });
    writer.join();
    line(
        {{"race", waited > 0 ? "measured" : "no write waited"}, {"ms", msSince(t0, Clock::now())}});
    ::close(stalled);
    ::close(other);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "find" && (argc == 3 || argc == 4)) {
        return find(argv[2], argc == 4 ? std::atol(argv[3]) : 5000);
    }
    if (mode == "info" && argc == 3) {
        return info(argv[2]);
    }
    if (mode == "session" && argc == 3) {
        return session(argv[2]);
    }
    if (mode == "writes" && argc == 4) {
        return writes(argv[2], std::atol(argv[3]));
    }
    if (mode == "opens" && argc == 5) {
        return opens(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    }
    if (mode == "race" && argc == 4) {
        return race(argv[2], argv[3]);
    }
    std::fprintf(
        stderr,
        "usage: hidraw-probe find KEY=VALUE [TIMEOUT_MS] | info NODE | session NODE\n"
        "       | writes NODE COUNT | opens NODE PERIOD_MS SECONDS | race STALLED OTHER\n");
    return 2;
}
