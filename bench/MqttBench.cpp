// pelgrid-mqtt against a local mosquitto that this program starts on
// 127.0.0.1 (with a free port and a configuration of its own):
//
//   pelgrid-mqtt-bench [--samples N] [--seconds S] [--idle-seconds S]
//
//   latency  command to card: from a client's publish of a light command to
//            the card's power report, through the broker and the bridge (in
//            process, on the in-memory system, one card), N samples one at a
//            time; beside it, in the same run and interleaved with it, the
//            broker's own floor: the same client publishing to a topic it
//            subscribes to itself. p50, p99, max.
//   flood    status to state: 16 cards answering status as fast as a feeder
//            thread can inject it, for S seconds: statuses taken, states
//            published, whether the broker ends with every card's last
//            values (nothing stale), and how long the last state took.
//   idle     wake-ups per second of a bridge with 4 cards and no traffic
//            (keepalive 60 s), in a child process: voluntary context switches
//            of all its threads over --idle-seconds (default 65: more than
//            one keepalive); with --refresh 0 and with --refresh 60.
//
//   pelgrid-mqtt-bench [--idle-seconds S] --idle-refresh R
//            only the idle figure, with --refresh R.
//
//   pelgrid-mqtt-bench --soak N [M]
//            only this: a bridge with 4 cards (broker mqtt://localhost) through
//            N broker restarts, then M (N) card replugs, each with new powers;
//            the process's memory, descriptors and threads before and after,
//            and whether the broker has every card's state right at the end.
//            The client's backoff is cut to 10 ms (50 ms at most) for it,
//            so that the restarts take minutes, not hours; nothing else of
//            the bridge changes.
//
//   pelgrid-mqtt-bench --transition SECONDS
//            only this: the broker traffic of one transition of channel A
//            from 0 to 255 over SECONDS, in real time: every message the
//            bridge published meanwhile (a watcher on pelgrid/#), the light
//            states among them, and the retained state at the end.
#include <malloc.h>
#include <mosquitto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Broker.h"
#include "CardProtocol.h"
#include "FakeHidSystem.h"
#include "Options.h"
#include "ProcStats.h"
#include "Program.h"
#include "Topics.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.at(static_cast<std::size_t>(p * static_cast<double>(v.size() - 1)));
}

void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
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

// Cards that answer a status request, on the in-memory system.
struct Cards {
    fake::FakeHidSystem system;
    std::map<std::string, cardsim::CardState> state;
    std::function<void(const fake::Write&)> onWrite;

    Cards() {
        system.setWriteHook([this](const fake::Write& w) {
            const auto effect = cardsim::applyOutputReport(w.bytes, state[w.instance]);
            if (onWrite) {
                onWrite(w);
            }
            if (effect.statusRequested) {
                system.inject(w.instance, 0, cardsim::statusReport(state[w.instance]));
            }
        });
    }
    std::string plug(int n) {
        char key[32];
        std::snprintf(key, sizeof key, "CARD%02d\\%04d", n, n);
        fake::DeviceSetup setup = fake::card(key);
        setup.identity = "CARD" + std::to_string(100 + n).substr(1);
        setup.name = "Pelgrid USB Lumistat";
        const std::string instance = system.plug(setup, false);
        state[instance] = {{255, 255, 255}, {0, 0, 0}};
        system.notifyChange();
        return instance;
    }
};

std::unique_ptr<mqtt::Program> bridge(hid::HidSystem& system, const mqtttest::Broker& broker,
                                      int keepalive = 60) {
    const auto parsed = mqtt::parseOptions({"--broker", broker.url(), "--client-id", "bench",
                                            "--keepalive", std::to_string(keepalive)});
    auto p = std::make_unique<mqtt::Program>(*parsed.options, system, [](const std::string&) {});
    p->start();
    return p;
}

// ---- latency

void latency(int samples) {
    mqtttest::Broker broker;
    if (!broker.start()) {
        std::printf("latency: mosquitto did not start\n");
        return;
    }
    Cards cards;
    const std::string card = cards.plug(1);
    std::atomic<int> seen{-1};
    Clock::time_point arrived;
    cards.onWrite = [&](const fake::Write& w) {
        if (w.bytes.size() > 5 && w.bytes[1] == 'b') {
            arrived = Clock::now();
            seen = w.bytes[5];
        }
    };
    auto program = bridge(cards.system, broker);
    mqtttest::Watcher client(broker.port(), "bench/echo");
    const std::string stateTopic = "pelgrid/bench/CARD01/a/state";
    if (!pumpUntil([&] { return !cards.system.writes().empty(); }, 5000)) {
        std::printf("latency: the bridge did not start\n");
        return;
    }
    pump(300);
    std::vector<double> bridgeUs;
    std::vector<double> floorUs;
    for (int i = 0; i < samples; ++i) {
        // The floor: a message to itself through the broker.
        client.clear();
        const Clock::time_point t0 = Clock::now();
        client.publish("bench/echo", "x");
        while (client.messages().empty()) {
            std::this_thread::yield();
        }
        floorUs.push_back(micros(client.messages().back().arrived - t0));
        // A command to the card.
        const int value = 1 + i % 250;
        seen = -1;
        const Clock::time_point t1 = Clock::now();
        client.publish("pelgrid/bench/CARD01/a/set",
                       "{\"state\":\"ON\",\"brightness\":" + std::to_string(value) + "}");
        if (!pumpUntil([&] { return seen.load() == value; }, 2000)) {
            std::printf("latency: command %d did not reach the card\n", i);
            return;
        }
        bridgeUs.push_back(micros(arrived - t1));
        pumpUntil([&] { return cards.system.allRead(card); }, 1000);
        pump(1);
    }
    std::printf("latency (%d samples, us):   p50 %7.1f  p99 %7.1f  max %7.1f\n", samples,
                percentile(bridgeUs, 0.5), percentile(bridgeUs, 0.99),
                *std::max_element(bridgeUs.begin(), bridgeUs.end()));
    std::printf("broker floor (same run, us): p50 %7.1f  p99 %7.1f  max %7.1f\n",
                percentile(floorUs, 0.5), percentile(floorUs, 0.99),
                *std::max_element(floorUs.begin(), floorUs.end()));
    std::printf("p99 ratio to the floor: %.2fx\n",
                percentile(bridgeUs, 0.99) / percentile(floorUs, 0.99));
}

// ---- flood

void flood(int seconds) {
    mqtttest::Broker broker;
    if (!broker.start()) {
        std::printf("flood: mosquitto did not start\n");
        return;
    }
    Cards cards;
    std::vector<std::string> instances;
    for (int n = 1; n <= 16; ++n) {
        instances.push_back(cards.plug(n));
    }
    auto program = bridge(cards.system, broker);
    mqtttest::Watcher watcher(broker.port(), "pelgrid/bench/+/+/state");
    if (!pumpUntil([&] { return watcher.messages().size() >= 48; }, 5000)) {
        std::printf("flood: no initial states\n");
        return;
    }
    const std::size_t initial = watcher.messages().size();
    std::atomic<bool> stop{false};
    std::atomic<long> injected{0};
    std::vector<std::array<uint8_t, 3>> last(instances.size());
    // The feeder: every card's status, each time with new powers, as fast as
    // the bridge reads them (at most 8 unread per card, as a card that
    // answers each request would have).
    std::thread feeder([&] {
        long round = 0;
        while (!stop) {
            ++round;
            for (std::size_t c = 0; c < instances.size(); ++c) {
                cardsim::CardState s{
                    {255, 255, 255},
                    {static_cast<uint8_t>(round % 256), static_cast<uint8_t>((round / 256) % 256),
                     static_cast<uint8_t>(c)}};
                last[c] = s.powers;
                cards.system.inject(instances[c], 0, cardsim::statusReport(s));
                ++injected;
            }
            while (!stop && !cards.system.allRead()) {
                std::this_thread::yield();
            }
        }
    });
    const Clock::time_point start = Clock::now();
    pump(seconds * 1000);
    stop = true;
    feeder.join();
    const Clock::time_point fed = Clock::now();
    const bool wasBacklogged = program->client().isBacklogged();
    pumpUntil([&] { return !program->client().isBacklogged() && cards.system.allRead(); }, 10000);
    const double drainMs = micros(Clock::now() - fed) / 1000;
    // Every card's last values on the broker: nothing stale left.
    auto current = [&] {
        for (std::size_t c = 0; c < instances.size(); ++c) {
            const std::string base = "pelgrid/bench/CARD" + std::to_string(101 + c).substr(1);
            for (int ch = 0; ch < 3; ++ch) {
                const std::string want = mqtt::lightState(last[c][ch]);
                if (watcher.last(base + "/" + "abc"[ch] + "/state") != want) {
                    return false;
                }
            }
        }
        return true;
    };
    const bool caughtUp = pumpUntil(current, 10000);
    const double lagMs = micros(Clock::now() - fed) / 1000;
    // And what the broker keeps for a client that comes now: the same.
    mqtttest::Watcher late(broker.port(), "pelgrid/bench/+/+/state");
    pumpUntil([&] { return late.messages().size() >= 48; }, 5000);
    bool retainedCurrent = late.messages().size() == 48;
    for (std::size_t c = 0; c < instances.size(); ++c) {
        const std::string base = "pelgrid/bench/CARD" + std::to_string(101 + c).substr(1);
        for (int ch = 0; ch < 3; ++ch) {
            retainedCurrent = retainedCurrent && late.last(base + "/" + "abc"[ch] + "/state") ==
                                                     mqtt::lightState(last[c][ch]);
        }
    }
    const std::size_t published = watcher.messages().size() - initial;
    const double elapsed = std::chrono::duration<double>(fed - start).count();
    std::printf(
        "flood (16 cards, %.1f s): %ld statuses taken (%.0f/s), %zu states published "
        "(%.0f/s)\n",
        elapsed, injected.load(), static_cast<double>(injected.load()) / elapsed, published,
        static_cast<double>(published) / elapsed);
    std::printf(
        "flood: the bridge's output to the broker %s when the feeding stopped; all sent "
        "%.1f ms after the last status\n",
        wasBacklogged ? "waited for the socket" : "was all sent", drainMs);
    std::printf(
        "flood: every card's last values reached the broker: %s, %.1f ms after the last "
        "status; retained for a new client: %s\n",
        caughtUp ? "yes" : "NO", lagMs, retainedCurrent ? "yes" : "NO");
    if (!caughtUp) {
        std::printf("flood: broker log:\n%s\n", broker.log().substr(0, 2000).c_str());
    }
}

// ---- transition

void transition(int seconds) {
    mqtttest::Broker broker;
    if (!broker.start()) {
        std::printf("transition: mosquitto did not start\n");
        return;
    }
    Cards cards;
    const std::string card = cards.plug(1);
    long reports = 0;
    cards.onWrite = [&](const fake::Write& w) {
        reports += w.bytes.size() > 1 && w.bytes[1] == 'b' ? 1 : 0;
    };
    auto program = bridge(cards.system, broker);
    mqtttest::Watcher watcher(broker.port(), "pelgrid/#");
    const std::string stateTopic = "pelgrid/bench/CARD01/a/state";
    if (!pumpUntil([&] { return !watcher.on(stateTopic).empty(); }, 5000)) {
        std::printf("transition: the bridge did not start\n");
        return;
    }
    pump(500);
    watcher.clear();
    reports = 0;
    const Clock::time_point start = Clock::now();
    watcher.publish(
        "pelgrid/bench/CARD01/a/set",
        "{\"state\":\"ON\",\"brightness\":255,\"transition\":" + std::to_string(seconds) + "}");
    pumpUntil([&] { return cards.state[card].powers[0] == 255; }, (seconds + 30) * 1000);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    pump(1000);  // what comes after the end
    const auto all = watcher.messages();
    // The watcher's own command comes back to it: not the bridge's.
    const long bridgeMessages =
        std::count_if(all.begin(), all.end(), [](const mqtttest::Message& m) {
            return m.topic.size() < 4 || m.topic.substr(m.topic.size() - 4) != "/set";
        });
    const auto states = watcher.on(stateTopic);
    mqtttest::Watcher late(broker.port(), stateTopic);
    pumpUntil([&] { return !late.messages().empty(); }, 5000);
    std::printf(
        "transition 0 -> 255 over %d s (took %.1f s): %ld power reports to the card; %ld "
        "messages from the bridge, %zu of them channel A's state (retained)\n",
        seconds, took, reports, bridgeMessages, states.size());
    std::printf("transition: first state %s, last state %s; retained at the end: %s\n",
                states.empty() ? "-" : states.front().payload.c_str(),
                states.empty() ? "-" : states.back().payload.c_str(),
                late.messages().empty() ? "-" : late.messages().back().payload.c_str());
}

// ---- soak

struct Footprint {
    long rssKb = 0;
    long heapKb = 0;  // what malloc has handed out and not had back
    int descriptors = 0;
    int threads = 0;
};

int entries(const char* dir) {
    int n = 0;
    DIR* d = ::opendir(dir);
    if (d == nullptr) {
        return -1;
    }
    while (const dirent* e = ::readdir(d)) {
        n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
    return n;
}

Footprint footprint() {
    Footprint f;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            f.rssKb = std::stol(line.substr(6));
        }
    }
    f.heapKb = static_cast<long>(::mallinfo2().uordblks / 1024);
    f.descriptors = entries("/proc/self/fd") - 1;  // less the one reading it
    f.threads = entries("/proc/self/task");
    return f;
}

void soak(int rounds, int replugRounds) {
    mqtttest::Broker broker;
    if (!broker.start()) {
        std::printf("soak: mosquitto did not start\n");
        return;
    }
    Cards cards;
    std::vector<std::string> instances;
    for (int n = 1; n <= 4; ++n) {
        instances.push_back(cards.plug(n));
    }
    const auto parsed =
        mqtt::parseOptions({"--broker", "mqtt://localhost:" + std::to_string(broker.port()),
                            "--client-id", "soak", "--keepalive", "60"});
    mqtt::MqttClient::Timing fast;
    fast.backoffFirstMs = 10;
    fast.backoffMaxMs = 50;
    long lines = 0;
    std::map<std::string, int> kinds;  // each line's first words, how often
    mqtt::Program program(
        *parsed.options, cards.system,
        [&](const std::string& line) {
            ++lines;
            ++kinds[line.substr(0, 24)];
        },
        fast);
    program.start();
    const auto connected = [&] { return program.client().isConnected(); };
    if (!pumpUntil(connected, 10000) ||
        !pumpUntil([&] { return cards.system.writes().size() >= 4 && cards.system.allRead(); },
                   10000)) {
        std::printf("soak: the bridge did not start\n");
        return;
    }
    pump(1000);
    const Footprint before = footprint();
    const Clock::time_point start = Clock::now();
    int restarts = 0;
    for (int i = 0; i < rounds; ++i) {
        broker.stop();
        pumpUntil([&] { return !connected(); }, 5000);
        if (!broker.start()) {
            std::printf("soak: mosquitto did not start again (round %d)\n", i);
            break;
        }
        if (!pumpUntil(connected, 10000)) {
            std::printf("soak: no reconnect after restart %d\n", i);
            break;
        }
        ++restarts;
        if (restarts % 100 == 0) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const Footprint f = footprint();
            std::printf(
                "soak: after %4d restarts: %ld kB resident, %ld kB heap in use, %d "
                "descriptors, %d threads, %zu writes recorded by the in-memory system\n",
                restarts, f.rssKb, f.heapKb, f.descriptors, f.threads,
                cards.system.writes().size());
        }
    }
    const double restartSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Clock::time_point replugStart = Clock::now();
    int replugs = 0;
    for (int i = 0; i < replugRounds; ++i) {
        const std::size_t c = static_cast<std::size_t>(i) % instances.size();
        const std::size_t writesBefore = 0;
        cards.system.unplug(instances[c]);
        pump(1);
        cards.state.erase(instances[c]);
        char key[32];
        std::snprintf(key, sizeof key, "CARD%02zu\\%04d", c + 1, i);
        fake::DeviceSetup setup = fake::card(key);
        setup.identity = "CARD" + std::to_string(101 + c).substr(1);
        setup.name = "Pelgrid USB Lumistat";
        const std::string instance = cards.system.plug(setup, false);
        cards.state[instance] = {{255, 255, 255},
                                 {static_cast<uint8_t>(i % 256), static_cast<uint8_t>(c),
                                  static_cast<uint8_t>((i / 256) % 256)}};
        cards.system.notifyChange();
        instances[c] = instance;
        // Its status request answered and read.
        if (!pumpUntil(
                [&] {
                    return cards.system.writes().size() > writesBefore && cards.system.allRead();
                },
                5000)) {
            std::printf("soak: replug %d not answered\n", i);
            break;
        }
        // The in-memory system's record of every write is the bench's, not
        // the bridge's.
        cards.system.clearWrites();
        ++replugs;
        if (replugs % 200 == 0) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            const Footprint f = footprint();
            std::printf(
                "soak: after %4d replugs:  %ld kB resident, %ld kB heap in use, %d "
                "descriptors, %d threads\n",
                replugs, f.rssKb, f.heapKb, f.descriptors, f.threads);
        }
    }
    const double replugSeconds = std::chrono::duration<double>(Clock::now() - replugStart).count();
    pump(1000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const Footprint after = footprint();
    // What the broker has now, for a client that comes now: every card's
    // current powers and limits, online.
    mqtttest::Watcher late(broker.port(), "pelgrid/soak/#");
    pumpUntil([&] { return late.messages().size() >= 4 * 7 + 1; }, 5000);
    pump(300);
    int right = 0;
    for (std::size_t c = 0; c < instances.size(); ++c) {
        const std::string base = "pelgrid/soak/CARD" + std::to_string(101 + c).substr(1);
        const cardsim::CardState& s = cards.state[instances[c]];
        bool ok = late.last(base + "/availability") == "online";
        for (int ch = 0; ch < 3; ++ch) {
            const uint8_t p = s.powers[static_cast<std::size_t>(ch)];
            ok = ok && late.last(base + "/" + "abc"[ch] + "/limit") == "255";
            const std::string got = late.last(base + "/" + "abc"[ch] + "/state");
            // Off, the state keeps the last non-zero power: only ON/OFF and
            // an ON's brightness are the card's now.
            ok = ok && (p > 0 ? got == mqtt::lightState(p)
                              : got.find("\"state\":\"OFF\"") != std::string::npos);
        }
        right += ok ? 1 : 0;
        if (!ok) {
            std::printf("soak: %s: availability %s, a %s, b %s, c %s; the card holds %d %d %d\n",
                        base.c_str(), late.last(base + "/availability").c_str(),
                        late.last(base + "/a/state").c_str(), late.last(base + "/b/state").c_str(),
                        late.last(base + "/c/state").c_str(), s.powers[0], s.powers[1],
                        s.powers[2]);
        }
    }
    for (const auto& [kind, n] : kinds) {
        std::printf("soak: %5d lines \"%s...\"\n", n, kind.c_str());
    }
    std::printf("soak: %d broker restarts in %.1f s, %d card replugs in %.1f s, %ld log lines\n",
                restarts, restartSeconds, replugs, replugSeconds, lines);
    std::printf("soak: before: %ld kB resident, %ld kB heap in use, %d descriptors, %d threads\n",
                before.rssKb, before.heapKb, before.descriptors, before.threads);
    std::printf("soak: after:  %ld kB resident, %ld kB heap in use, %d descriptors, %d threads\n",
                after.rssKb, after.heapKb, after.descriptors, after.threads);
    std::printf(
        "soak: cards whose state, limits and availability the broker has right: %d of %zu\n", right,
        instances.size());
}

// ---- idle

int idleChild(int port, const char* refresh) {
    Cards cards;
    for (int n = 1; n <= 4; ++n) {
        cards.plug(n);
    }
    const auto parsed =
        mqtt::parseOptions({"--broker", "mqtt://127.0.0.1:" + std::to_string(port), "--client-id",
                            "idle", "--keepalive", "60", "--refresh", refresh});
    mqtt::Program program(*parsed.options, cards.system, [](const std::string&) {});
    program.start();
    pumpUntil([&] { return cards.system.writes().size() >= 4 && cards.system.allRead(); }, 5000);
    std::printf("ready\n");
    std::fflush(stdout);
    QCoreApplication::exec();
    return 0;
}

void idle(const char* self, int seconds, const char* refresh) {
    mqtttest::Broker broker;
    if (!broker.start()) {
        std::printf("idle: mosquitto did not start\n");
        return;
    }
    int out[2];
    if (::pipe(out) != 0) {
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl(self, self, "--idle-child", std::to_string(broker.port()).c_str(), refresh,
                nullptr);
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
    QThread::sleep(2);  // settle
    const long long before = bench::voluntarySwitches(pid);
    QThread::sleep(static_cast<unsigned long>(seconds));
    const long long after = bench::voluntarySwitches(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::printf(
        "idle (4 cards, keepalive 60 s, refresh %s s, %d s): %lld wake-ups, %.2f per second\n",
        refresh, seconds, after - before, static_cast<double>(after - before) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int samples = 2000;
    int seconds = 10;
    int idleSeconds = 65;  // one keepalive ping cycle and more
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--idle-child" && i + 2 < argc) {
            return idleChild(std::atoi(argv[i + 1]), argv[i + 2]);
        }
        if (a == "--idle-refresh" && i + 1 < argc) {
            // Only the idle figure, with this --refresh (after --idle-seconds).
            idle(argv[0], idleSeconds, argv[i + 1]);
            return 0;
        }
        if (a == "--soak" && i + 1 < argc) {
            const int n = std::atoi(argv[i + 1]);
            soak(n, i + 2 < argc ? std::atoi(argv[i + 2]) : n);
            return 0;
        }
        if (a == "--transition" && i + 1 < argc) {
            transition(std::atoi(argv[i + 1]));
            return 0;
        }
        if (a == "--samples" && i + 1 < argc) {
            samples = std::atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (a == "--idle-seconds" && i + 1 < argc) {
            idleSeconds = std::atoi(argv[++i]);
        }
    }
    latency(samples);
    flood(seconds);
    idle(argv[0], idleSeconds, "0");
    idle(argv[0], idleSeconds, "60");
    return 0;
}
