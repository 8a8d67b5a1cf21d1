// pelgrid-dmx's receiver, in process on the in-memory system with 16 cards,
// fed by real UDP sockets:
//
//   pelgrid-dmx-bench [--samples N] [--seconds S] [--idle-seconds S]
//
// (0 leaves a part out.)
//
//   latency  frame to card report: an sACN frame sent by unicast to
//            127.0.0.1 until the card patched to its universe takes the
//            power report it causes; 16 universes, one card each, N frames
//            one at a time (each changes its card's values). p50, p99, max.
//   load     16 universes at 44 frames/s (every frame changes every card's
//            values) by sACN multicast from a sender process, for S seconds,
//            in a network namespace of this program's own (root only):
//            the receiver's CPU time per second (this process: the event
//            loop and the in-memory system's writes), and beside it, on the
//            same streams in the same run, OLA's olad with 16 E1.31 input
//            ports patched to the 16 universes (when OLA is installed).
//   idle     wake-ups per second of a receiver with 4 cards and no source,
//            in a child process: voluntary context switches of all its
//            threads over --idle-seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CardProtocol.h"
#include "DmxPackets.h"
#include "FakeHidSystem.h"
#include "Options.h"
#include "ProcStats.h"
#include "Receiver.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.at(static_cast<std::size_t>(p * static_cast<double>(v.size() - 1)));
}

template <typename F>
bool pumpUntil(F done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// Runs the event loop for `ms` as the program does: blocking until
// something is due.
void run(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// 16 in-memory cards that answer as the card does; card n (1-16) is patched
// to universe n, slots 1-3. The time each took its last power report.
struct Cards {
    Cards() {
        system.setWriteHook([this](const fake::Write& w) {
            std::lock_guard lock(mutex);
            cardsim::CardState& s = states.at(w.instance);
            if (cardsim::applyOutputReport(w.bytes, s).statusRequested) {
                system.inject(w.instance, 0, cardsim::statusReport(s));
            } else if (w.bytes.size() > 1 && w.bytes[1] == 'b') {
                taken[w.instance] = Clock::now();
                ++reports;
            }
        });
    }
    std::string plug(int n) {
        char key[32];
        std::snprintf(key, sizeof key, "BENCH-%02d\\%04d", n, n);
        fake::DeviceSetup setup = fake::card(key);
        setup.identity = "BENCH-" + std::string(key + 6, 2);
        setup.path = "/dev/hidraw" + std::to_string(n);
        std::string instance = system.plug(setup, false);
        {
            std::lock_guard lock(mutex);
            states[instance] = {{255, 255, 255}, {0, 0, 0}};
        }
        system.notifyChange();
        return instance;
    }
    std::vector<std::string> patches(int count) const {
        std::vector<std::string> args;
        for (int n = 1; n <= count; ++n) {
            char p[40];
            std::snprintf(p, sizeof p, "BENCH-%02d=%d/1", n, n);
            args.push_back("--patch");
            args.emplace_back(p);
        }
        return args;
    }
    fake::FakeHidSystem system;
    std::mutex mutex;
    std::map<std::string, cardsim::CardState> states;
    std::map<std::string, Clock::time_point> taken;
    std::atomic<long> reports{0};
};

dmx::Options options(const std::vector<std::string>& args, uint16_t sacnPort) {
    const dmx::Parsed parsed = dmx::parseOptions(args);
    dmx::Options o = *parsed.options;
    o.sacnPort = sacnPort;
    o.artNet = false;
    return o;
}

int udpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void sendTo(int fd, const std::vector<uint8_t>& bytes, uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

dmxpackets::SacnData frame(uint16_t universe, uint8_t sequence, uint8_t value) {
    dmxpackets::SacnData d;
    d.cid = dmxpackets::cid(0x42);
    d.sourceName = "bench";
    d.universe = universe;
    d.sequence = sequence;
    d.slots.assign(512, 0);
    d.slots[0] = d.slots[1] = d.slots[2] = value;
    return d;
}

// ---- latency

void latency(int samples) {
    Cards cards;
    std::vector<std::string> instances;
    for (int n = 1; n <= 16; ++n) {
        instances.push_back(cards.plug(n));
    }
    dmx::Receiver receiver(options(cards.patches(16), 0), cards.system, [](const std::string&) {});
    if (const auto error = receiver.start()) {
        std::printf("latency: %s\n", error->c_str());
        return;
    }
    pumpUntil([&] { return cards.system.allRead() && cards.system.writes().size() >= 16; }, 5000);
    run(50);
    // The frames come from another thread, one at a time, while the event
    // loop waits for them as the program's does.
    std::vector<double> us;
    QEventLoop loop;
    std::thread sender([&] {
        const int fd = udpSocket();
        std::vector<uint8_t> sequence(17, 0);
        for (int i = 0; i < samples + 100; ++i) {
            const auto universe = static_cast<uint16_t>(1 + i % 16);
            const std::string& card = instances[universe - 1];
            const long before = cards.reports.load();
            const auto bytes =
                frame(universe, ++sequence[universe], static_cast<uint8_t>(1 + i / 16 % 250))
                    .bytes();
            const auto start = Clock::now();
            sendTo(fd, bytes, INADDR_LOOPBACK, receiver.sacnPort());
            const auto give = start + std::chrono::seconds(2);
            while (cards.reports.load() == before && Clock::now() < give) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            std::lock_guard lock(cards.mutex);
            if (cards.reports.load() == before) {
                std::printf("latency: frame %d was not taken\n", i);
                break;
            }
            if (i >= 100) {  // the first ones warm the caches
                us.push_back(std::chrono::duration<double, std::micro>(cards.taken.at(card) - start)
                                 .count());
            }
            // Apart, so that the loop goes back to waiting between frames.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ::close(fd);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    sender.join();
    if (us.empty()) {
        return;
    }
    std::printf(
        "latency (frame to card report, in process, %zu frames over 16 universes): "
        "p50 %.0f us, p99 %.0f us, max %.0f us\n",
        us.size(), percentile(us, 0.5), percentile(us, 0.99),
        *std::max_element(us.begin(), us.end()));
}

// ---- load

double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // utime and stime are fields 14 and 15 of the line; 3 is the first after ')'.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
}

double selfCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The namespace's network: a veth pair standing for the lighting network,
// the console's end (10.78.0.1, the sender's) and the node's (10.78.0.2,
// where the receiver and olad listen). OLA takes no loopback interface.
// Both ends are in this namespace: the node's end takes datagrams from a
// local address.
constexpr uint32_t kConsole = 0x0A4E0001;  // 10.78.0.1
const char* const kNode = "10.78.0.2";
bool makeNetwork() {
    return std::system(
               "ip link set lo up && ip link add bench-desk type veth peer name bench-node"
               " && ip addr add 10.78.0.1/24 dev bench-desk"
               " && ip addr add 10.78.0.2/24 dev bench-node"
               " && ip link set bench-desk up && ip link set bench-node up"
               " && echo 1 > /proc/sys/net/ipv4/conf/bench-node/accept_local"
               " && echo 0 > /proc/sys/net/ipv4/conf/bench-node/rp_filter"
               " && echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter") == 0;
}

// The sender: 16 universes, a frame each every 1/44 s, by multicast from
// the console's end.
[[noreturn]] void sendFrames(int seconds) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kConsole);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof from.sin_addr);
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 44);
    auto next = Clock::now();
    const auto end = next + std::chrono::seconds(seconds);
    uint8_t n = 0;
    while (Clock::now() < end) {
        ++n;
        for (uint16_t u = 1; u <= 16; ++u) {
            sendTo(fd, frame(u, n, n).bytes(), 0xEFFF0000u | u, 5568);
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    ::_exit(0);
}

pid_t startOlad(const std::string& dir) {
    if (::access("/usr/bin/olad", X_OK) != 0 || std::system("id olad > /dev/null 2>&1") != 0) {
        return -1;
    }
    std::filesystem::create_directories(dir);
    for (const char* plugin :
         {"artnet",  "dummy",   "espnet",           "ftdidmx", "gpio",     "karate",   "kinet",
          "milinst", "opendmx", "openpixelcontrol", "osc",     "pathport", "renard",   "sandnet",
          "shownet", "spi",     "stageprofi",       "uartdmx", "usbdmx",   "usbserial"}) {
        std::ofstream(dir + "/ola-" + plugin + ".conf") << "enabled = false\n";
    }
    std::ofstream(dir + "/ola-e131.conf")
        << "enabled = true\nip = " << kNode << "\ninput_ports = 16\noutput_ports = 0\n";
    std::system(("chown -R olad " + dir).c_str());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int log = ::open((dir + "/olad.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execl("/usr/sbin/runuser", "runuser", "-u", "olad", "--", "/usr/bin/olad", "-c",
                dir.c_str(), "--no-http", "--no-register-with-dns-sd", "-l", "1", nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        if (std::system("ola_dev_info 2>/dev/null | grep -q 'E1.31'") == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int port = 0; port < 16; ++port) {
        const std::string patch =
            "ola_patch -i -d $(ola_dev_info | sed -n 's/^Device \\([0-9]*\\): E1.31.*/\\1/p') -p " +
            std::to_string(port) + " -u " + std::to_string(port + 1);
        if (std::system((patch + " > /dev/null 2>&1").c_str()) != 0) {
            std::printf("load: olad: %s failed\n", patch.c_str());
        }
    }
    return pid;
}

// olad runs as a child of runuser: its own pid, for /proc.
pid_t childOf(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

void load(int seconds) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || !makeNetwork()) {
        std::printf("load: needs root (a network namespace of its own): skipped\n");
        return;
    }
    const std::string olaDir = "/tmp/pelgrid-dmx-bench-ola." + std::to_string(::getpid());
    const pid_t runuser = startOlad(olaDir);
    const pid_t olad = runuser > 0 ? childOf(runuser) : -1;

    Cards cards;
    for (int n = 1; n <= 16; ++n) {
        cards.plug(n);
    }
    std::vector<std::string> args = cards.patches(16);
    args.insert(args.end(), {"--bind", kNode});
    dmx::Receiver receiver(options(args, 5568), cards.system, [](const std::string&) {});
    if (const auto error = receiver.start()) {
        std::printf("load: %s\n", error->c_str());
        return;
    }
    pumpUntil([&] { return cards.system.allRead() && cards.system.writes().size() >= 16; }, 5000);
    const pid_t sender = ::fork();
    if (sender == 0) {
        sendFrames(seconds + 6);
    }
    run(2000);  // the streams going, every source seen
    const long reportsBefore = cards.reports.load();
    const double selfBefore = selfCpuSeconds();
    const double oladBefore = olad > 0 ? processCpuSeconds(olad) : 0;
    const auto start = Clock::now();
    run(seconds * 1000);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double self = selfCpuSeconds() - selfBefore;
    const double oladCpu = olad > 0 ? processCpuSeconds(olad) - oladBefore : -1;
    const long reports = cards.reports.load() - reportsBefore;
    if (olad > 0) {
        // What olad says it takes in, while the streams still run.
        std::system(
            "ola_dev_info | grep -c 'IN.*patched' | sed 's/^/olad: input ports patched: /'");
        std::system(
            "(sleep 2; printf p; sleep 0.2; printf q) | timeout 4 ola_uni_stats 1 16 2>&1 "
            "| grep -A1 'Universe 1[6]*$' | grep -v '^--' | head -4 | sed 's/^/olad: /'");
    }
    ::kill(sender, SIGTERM);
    ::waitpid(sender, nullptr, 0);
    std::printf(
        "load (16 universes x 44 frames/s by sACN multicast, 16 cards, %.1f s): "
        "%ld card reports (%.0f/s); pelgrid-dmx receiver %.1f ms CPU per second",
        wall, reports, static_cast<double>(reports) / wall, 1000 * self / wall);
    if (olad > 0) {
        std::printf(", olad %.1f ms CPU per second\n", 1000 * oladCpu / wall);
        // What olad says it received: its universes' frame rates.
        ::kill(runuser, SIGTERM);
        ::waitpid(runuser, nullptr, 0);
    } else {
        std::printf(" (OLA is not installed: no olad beside it)\n");
    }
    std::filesystem::remove_all(olaDir);
}

// ---- idle

int idleChild() {
    Cards cards;
    for (int n = 1; n <= 4; ++n) {
        cards.plug(n);
    }
    dmx::Options o = options({}, 0);
    o.artNet = true;
    o.artNetPort = 0;
    dmx::Receiver receiver(o, cards.system, [](const std::string&) {});
    if (receiver.start()) {
        return 1;
    }
    pumpUntil([&] { return cards.system.allRead() && cards.system.writes().size() >= 4; }, 5000);
    std::printf("ready\n");
    std::fflush(stdout);
    QCoreApplication::exec();
    return 0;
}

void idle(const char* self, int seconds) {
    int out[2];
    if (::pipe(out) != 0) {
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl(self, self, "--idle-child", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[16] = {};
    const ssize_t n = ::read(out[0], buffer, sizeof buffer - 1);
    if (n <= 0 || std::strncmp(buffer, "ready", 5) != 0) {
        std::printf("idle: the child did not start\n");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
    const long long before = bench::voluntarySwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = bench::voluntarySwitches(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::printf(
        "idle (4 cards, sACN and Art-Net sockets, no source, %d s): %lld wake-ups, "
        "%.2f per second\n",
        seconds, after - before, static_cast<double>(after - before) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int samples = 2000;
    int loadSeconds = 20;
    int idleSeconds = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--idle-child") {
            return idleChild();
        } else if (a == "--samples" && i + 1 < argc) {
            samples = std::atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            loadSeconds = std::atoi(argv[++i]);
        } else if (a == "--idle-seconds" && i + 1 < argc) {
            idleSeconds = std::atoi(argv[++i]);
        }
    }
    if (samples > 0) {
        latency(samples);
    }
    if (idleSeconds > 0) {
        idle(argv[0], idleSeconds);
    }
    if (loadSeconds > 0) {
        load(loadSeconds);
    }  // last: it moves this process into a namespace of its own
    return 0;
}
