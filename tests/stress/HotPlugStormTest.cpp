// A hot-plug storm: several cards (and one device that is not a card) are
// plugged and pulled a thousand times by another thread, told to the panel at
// once or only with a later change, while feeder threads flood whatever is
// present with input reports of every length and the GUI thread moves the
// sliders, presses the buttons and picks cards in the selector.
//
// Nothing may crash, leak (the AddressSanitizer build checks at exit) or race
// (the ThreadSanitizer build); a watchdog ends the run with a message when
// the GUI thread or the plugging thread stops making progress, which is what
// a deadlock looks like. When the storm is over the selector lists exactly
// the cards present, in the order they came, and every present device is
// held open once.
#include <QComboBox>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "PanelFixture.h"

using testutil::PanelTest;
using testutil::pumpUntil;
using namespace std::chrono_literals;

namespace {

constexpr int kCards = 4;
constexpr int kSlots = kCards + 1;  // the last one is not a card
constexpr int kPulls = 1000;
constexpr int kFeeders = 2;
constexpr auto kStall = 30s;  // no progress for this long: deadlock

fake::DeviceSetup slotSetup(int slot) {
    if (slot < kCards) {
        return fake::card("usb-1-" + std::to_string(slot + 1) + "/input0\\000" +
                          std::to_string(slot + 1));
    }
    fake::DeviceSetup keyboard;
    keyboard.vendorId = 0x046d;
    keyboard.productId = 0xc31c;
    keyboard.driverKey = "usb-1-9/input0\\0001";  // card 1's number, but no card
    return keyboard;
}

// Ends the process when one of the watched counters stops moving.
class Watchdog {
public:
    Watchdog(const std::atomic<long>& gui, const std::atomic<long>& plugger,
             const std::atomic<bool>& pluggerDone)
        : thread_([&, this] {
              long lastGui = -1;
              long lastPlugger = -1;
              auto guiMoved = std::chrono::steady_clock::now();
              auto pluggerMoved = guiMoved;
              std::unique_lock lock(mutex_);
              while (!cv_.wait_for(lock, 100ms, [this] { return finished_; })) {
                  const auto now = std::chrono::steady_clock::now();
                  if (gui.load() != lastGui) {
                      lastGui = gui.load();
                      guiMoved = now;
                  }
                  if (plugger.load() != lastPlugger || pluggerDone.load()) {
                      lastPlugger = plugger.load();
                      pluggerMoved = now;
                  }
                  const bool guiStuck = now - guiMoved > kStall;
                  if (guiStuck || now - pluggerMoved > kStall) {
                      std::fprintf(stderr,
                                   "watchdog: the %s thread made no progress for %lld s "
                                   "(deadlock); %ld pulls done\n",
                                   guiStuck ? "GUI" : "plugging",
                                   static_cast<long long>(kStall.count()), plugger.load());
                      std::fflush(stderr);
                      std::abort();
                  }
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false;
    std::thread thread_;
};

class HotPlugStorm : public PanelTest {
public:
    // The instance of what is plugged into each slot, empty when nothing is.
    std::string instanceIn(int slot) {
        std::lock_guard lock(mutex_);
        return instances_[slot];
    }
    void setInstance(int slot, std::string instance) {
        std::lock_guard lock(mutex_);
        instances_[slot] = std::move(instance);
    }

private:
    std::mutex mutex_;
    std::string instances_[kSlots];
};

// Lengths of the flood's reports: mostly the card's own, some empty, short,
// just over the 64 bytes the panel reads, and far too long.
std::vector<uint8_t> floodReport(std::mt19937& rng) {
    static const std::size_t lengths[] = {8, 8, 8, 8, 8, 0, 1, 4, 7, 64, 65, 300};
    const std::size_t length = rng() % 64 == 0 ? 5000 : lengths[rng() % std::size(lengths)];
    std::vector<uint8_t> data(length);
    for (uint8_t& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    return data;
}

}  // namespace

TEST_F(HotPlugStorm, CardsComeAndGoWhileReportsFloodAndSlidersMove) {
    for (int slot = 0; slot < 2; ++slot) {
        setInstance(slot, system.plug(slotSetup(slot), false));
    }
    start();
    ASSERT_EQ(selectorEntries(), (std::vector<std::string>{"1", "2"}));

    // Every status report repaints the bars at once; painting the panel
    // thousands of times would only slow the storm down, so it is off.
    window()->setUpdatesEnabled(false);

    std::atomic<long> guiSteps{0};
    std::atomic<long> pulls{0};
    std::atomic<bool> pluggerDone{false};
    std::atomic<bool> stopFeeding{false};
    std::atomic<long> injected{0};
    Watchdog watchdog(guiSteps, pulls, pluggerDone);

    std::thread plugger([&] {
        std::mt19937 rng(1);
        while (pulls.load() < kPulls) {
            const int slot = static_cast<int>(rng() % kSlots);
            const bool notify = rng() % 4 != 0;
            const std::string instance = instanceIn(slot);
            if (instance.empty()) {
                setInstance(slot, system.plug(slotSetup(slot), notify));
            } else {
                // Mostly pull what the panel has taken up (it holds the
                // device open), sometimes what it may not even have seen yet.
                if (rng() % 8 != 0) {
                    const auto until = std::chrono::steady_clock::now() + 20ms;
                    while (system.openHandles(instance) == 0 &&
                           std::chrono::steady_clock::now() < until) {
                        std::this_thread::sleep_for(20us);
                    }
                }
                setInstance(slot, {});
                system.unplug(instance, notify);
                pulls.fetch_add(1);
            }
            if (!notify && rng() % 2 == 0) {
                system.notifyChange();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        }
        system.notifyChange();
        pluggerDone.store(true);
    });

    std::vector<std::thread> feeders;
    for (int f = 0; f < kFeeders; ++f) {
        feeders.emplace_back([&, f] {
            std::mt19937 rng(100 + f);
            while (!stopFeeding.load()) {
                const std::string instance = instanceIn(static_cast<int>(rng() % kSlots));
                // Flood only what has been read out, so the queues stay short.
                if (instance.empty() || !system.allRead(instance)) {
                    std::this_thread::sleep_for(20us);
                    continue;
                }
                for (int burst = 1 + static_cast<int>(rng() % 16); burst > 0; --burst) {
                    system.inject(instance, static_cast<uint8_t>(rng()), floodReport(rng));
                    injected.fetch_add(1);
                }
            }
        });
    }

    // The user, meanwhile.
    TTrackBar* sliders[] = {window()->TrackBar2, window()->TrackBar3, window()->TrackBar4,
                            window()->TrackBar5, window()->TrackBar6, window()->TrackBar7};
    const Qt::Key keys[] = {Qt::Key_Left, Qt::Key_Right, Qt::Key_PageUp, Qt::Key_PageDown};
    std::mt19937 rng(7);
    long powerReports = 0;
    // The writes are counted and let go now and then, so the record stays
    // short, and once more after the storm, however few steps it took.
    const auto countPowerReports = [&] {
        for (const fake::Write& w : system.writes()) {
            powerReports += w.bytes.size() > 1 && w.bytes[1] == 'b';
        }
        system.clearWrites();
    };
    while (!pluggerDone.load()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        switch (rng() % 16) {
            case 0:
                click(window()->Button1);
                break;
            case 1:
                click(window()->Button10);
                break;
            case 2:
                QTest::keyClick(window()->ComboBox2, rng() % 2 ? Qt::Key_Down : Qt::Key_Up);
                break;
            default:
                QTest::keyClick(sliders[rng() % 6], keys[rng() % 4]);
                break;
        }
        if (guiSteps.fetch_add(1) % 512 == 511) {
            countPowerReports();
        }
    }
    stopFeeding.store(true);
    for (std::thread& t : feeders) {
        t.join();
    }
    plugger.join();

    window()->setUpdatesEnabled(true);

    // The last changes may not have been told yet: tell them, then let the
    // readers hand over what is left.
    system.notifyChange();
    const std::vector<hid::DeviceInfo> present = system.enumerate();
    ASSERT_TRUE(pumpUntil([&] {
        ++guiSteps;
        for (const hid::DeviceInfo& d : present) {
            if (!system.allRead(d.instance)) {
                return false;
            }
        }
        return true;
    }));

    std::vector<std::string> cardsPresent;
    std::vector<std::string> cardInstances;
    for (const hid::DeviceInfo& d : present) {
        EXPECT_EQ(system.openHandles(d.instance), 1) << d.instance;
        if (d.vendorId == 0x0000 && d.productId == 0x0016) {
            cardsPresent.push_back(std::to_string(CardNumber(d.driverKey)));
            cardInstances.push_back(d.instance);
        }
    }
    EXPECT_EQ(pulls.load(), kPulls);
    EXPECT_EQ(selectorEntries(), cardsPresent);
    const auto& cards = model().cards();
    ASSERT_EQ(cards.size(), cardInstances.size());
    for (std::size_t i = 0; i < cardInstances.size(); ++i) {
        EXPECT_EQ(cards[i]->device->instance(), cardInstances[i]);
    }
    EXPECT_EQ(model().controller().count(), present.size());
    if (const panel::CardRecord* current = model().currentCard()) {
        EXPECT_GE(model().currentIndex(), 0) << "the current card is listed";
        EXPECT_EQ(window()->ComboBox2->itemData(window()->ComboBox2->currentIndex()).value<void*>(),
                  static_cast<const void*>(current));
    } else {
        EXPECT_EQ(window()->ComboBox2->currentIndex(), -1);
    }
    countPowerReports();
    // The storm was one: reports flooded in and the panel answered them.
    EXPECT_GT(injected.load(), kPulls);
    EXPECT_GT(powerReports, 0);
    std::printf("storm: %d pulls, %ld reports injected, %ld GUI steps, %ld power reports\n", kPulls,
                injected.load(), guiSteps.load(), powerReports);
}
