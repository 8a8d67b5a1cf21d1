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
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
    std::fprintf(stderr,
                 "usage: hidraw-probe find KEY=VALUE [TIMEOUT_MS] | info NODE | session NODE\n");
    return 2;
}
