// The fade engine on the in-memory system and a virtual clock: the reports
// each card receives, and when, for a table of fades, limit changes and card
// speeds. A card keeps up (takes each report at once), takes one report per
// N ms (as an interrupt endpoint polled every N ms does), or stops taking
// reports. Nothing sleeps: the clock jumps from one event to the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CardReports.h"
#include "Fade.h"
#include "FakeHidSystem.h"
#include "HidDeviceController.h"
#include "Pump.h"
#include "VirtualTime.h"

namespace {

using namespace std::chrono_literals;
using fade::Time;
using std::chrono::milliseconds;

const Time kEpoch{};

std::string at(Time t) {
    return "@" + std::to_string(std::chrono::duration_cast<milliseconds>(t - kEpoch).count());
}

char channelName(std::size_t channel) {
    return static_cast<char>('A' + channel);
}

// The engine, the cards and a clock that only moves when the rig moves it.
class Rig {
public:
    struct CardSetup {
        std::string name;
        cardreports::Status state;
        int periodMs = 0;  // 0: takes each report at once
    };

    explicit Rig(const std::vector<CardSetup>& setups, fade::Pacing pacing = fade::Pacing::Outcome)
        : engine_([this] { return now_; },
                  [this](std::function<void()> fire) {
                      fire_ = std::move(fire);
                      return std::make_unique<VirtualTimer>(*this);
                  }) {
        controller_.setClock([this] { return now_; });
        // The queues' back-offs on the rig's clock. The table times writes
        // out itself: the queue's own limit never comes.
        controller_.setTimers(queueTimers_.timers());
        controller_.setWriteTimeLimit(std::chrono::hours(1));
        engine_.setPacing(pacing);
        for (const CardSetup& setup : setups) {
            Card card;
            card.name = setup.name;
            card.periodMs = setup.periodMs;
            card.instance = system_.plug(fake::card(setup.name + "\\0001"), false);
            cards_.push_back(card);
        }
        controller_.setOnDeviceChange([] {});
        for (Card& card : cards_) {
            card.device = controller_.claim();
            byInstance_[card.instance] = &card;
        }
        for (std::size_t i = 0; i < cards_.size(); ++i) {
            engine_.setState(*cards_[i].device, setups[i].state);
            if (setups[i].periodMs > 0) {
                system_.setTakesReports(cards_[i].instance, false);
            }
        }
        system_.setWriteHook([this](const fake::Write& write) { record(write); });
        fade::Engine::Listener listener;
        listener.ended = [this](hid::HidDevice& device, std::size_t channel, uint8_t value,
                                fade::End end) {
            static const char* const kEnds[] = {"reached", "cancelled", "failed", "replaced"};
            log_.push_back(at(now_) + " " + card(device).name + " end " + channelName(channel) +
                           " " + std::to_string(value) + " " + kEnds[static_cast<int>(end)]);
        };
        listener.progress = [this](hid::HidDevice& device, const cardreports::Bytes& powers) {
            progress_.push_back({now_, card(device).name, powers});
        };
        engine_.setListener(listener);
    }

    // One line of the script: "@MS CARD VERB ...":
    //   fade CH TARGET MS | limits A B C | limit CH N | cancel CH | cancel
    //   status LA LB LC PA PB PC (a status someone else asked for)
    //   stop (takes no reports) | take (takes them again) | timeout (the
    //   write waiting times out) | fail (writes fail with EIO)
    //   command A B C (someone else's command at once, as the bridge sends
    //   one: the power report, then a status request) | ask (a status
    //   request)
    void act(const std::string& line) {
        std::istringstream in(line);
        std::string name;
        std::string verb;
        char atSign = 0;
        long long ms = 0;
        in >> atSign >> ms >> name >> verb;
        Card& c = byName(name);
        if (verb == "fade") {
            char channel = 0;
            int target = 0;
            long long duration = 0;
            in >> channel >> target >> duration;
            EXPECT_TRUE(engine_.fadeTo(*c.device, static_cast<std::size_t>(channel - 'A'),
                                       static_cast<uint8_t>(target), milliseconds(duration)));
        } else if (verb == "limits") {
            int a = 0;
            int b = 0;
            int d = 0;
            in >> a >> b >> d;
            EXPECT_EQ(
                engine_.setLimits(*c.device, {static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                                              static_cast<uint8_t>(d)}),
                0);
        } else if (verb == "limit") {
            char channel = 0;
            int limit = 0;
            in >> channel >> limit;
            EXPECT_EQ(engine_.setLimit(*c.device, static_cast<std::size_t>(channel - 'A'),
                                       static_cast<uint8_t>(limit)),
                      0);
        } else if (verb == "status") {
            int v[6] = {};
            for (int& x : v) {
                in >> x;
            }
            const auto b = [](int x) { return static_cast<uint8_t>(x); };
            engine_.setState(*c.device, {{b(v[0]), b(v[1]), b(v[2])}, {b(v[3]), b(v[4]), b(v[5])}});
        } else if (verb == "cancel") {
            char channel = 0;
            if (in >> channel) {
                engine_.cancel(*c.device, static_cast<std::size_t>(channel - 'A'));
            } else {
                engine_.cancel(*c.device);
            }
        } else if (verb == "stop") {
            system_.setTakesReports(c.instance, false);
            c.stopped = true;
        } else if (verb == "take") {
            c.stopped = false;
            if (c.periodMs == 0) {
                system_.setTakesReports(c.instance, true);
            }
        } else if (verb == "timeout") {
            system_.timeOutWrites(c.instance);
        } else if (verb == "fail") {
            system_.setWriteFails(c.instance, true, EIO);
        } else if (verb == "command") {
            int v[3] = {};
            for (int& x : v) {
                in >> x;
            }
            const auto b = [](int x) { return static_cast<uint8_t>(x); };
            EXPECT_EQ(cardreports::sendReport(
                          *c.device, cardreports::powerReport({b(v[0]), b(v[1]), b(v[2])})),
                      0);
            EXPECT_EQ(cardreports::sendReport(*c.device, cardreports::statusRequest()), 0);
        } else if (verb == "ask") {
            EXPECT_EQ(cardreports::sendReport(*c.device, cardreports::statusRequest()), 0);
        } else {
            ADD_FAILURE() << "unknown verb in '" << line << "'";
        }
    }

    // Plays the script (lines in order of time) and serves the engine and the
    // cards until nothing is left to happen, or `horizon` passed.
    void run(const std::vector<std::string>& script, milliseconds horizon = 60s) {
        std::vector<std::pair<Time, std::string>> actions;
        for (const std::string& line : script) {
            actions.emplace_back(kEpoch + milliseconds(std::stoll(line.substr(1))), line);
        }
        std::size_t next = 0;
        for (int round = 0; round < 1000000; ++round) {
            testutil::settle();
            std::optional<Time> when;
            auto consider = [&when](Time t) { when = when ? std::min(*when, t) : t; };
            if (timerDue_) {
                consider(std::max(*timerDue_ - early_, now_));
            }
            if (next < actions.size()) {
                consider(actions[next].first);
            }
            for (const Card& c : cards_) {
                if (const auto take = nextTake(c)) {
                    consider(*take);
                }
            }
            if (const auto due = queueTimers_.nextDue()) {
                consider(std::max(*due, now_));
            }
            if (!when || *when > kEpoch + horizon) {
                break;
            }
            now_ = std::max(now_, *when);
            while (next < actions.size() && actions[next].first <= now_) {
                act(actions[next++].second);
                testutil::settle();
            }
            for (Card& c : cards_) {
                if (const auto take = nextTake(c); take && *take <= now_) {
                    c.lastTake = now_;
                    system_.takeOneReport(c.instance);
                    testutil::settle();
                }
            }
            queueTimers_.advanceTo(now_);
            if (queueTimers_.fireDue()) {
                testutil::settle();
            }
            if (timerDue_ && *timerDue_ - early_ <= now_) {
                timerDue_.reset();
                ++fires_;
                fire_();
            }
        }
        testutil::settle();
    }

    // What the cards received and the ends of the fades, in order:
    // "@MS CARD p A B C" (a power report), "@MS CARD L A B C p A B C" (a
    // limits report), "@MS CARD end CH VALUE HOW".
    const std::vector<std::string>& log() const { return log_; }
    bool timerRunning() const { return timerDue_.has_value(); }
    // How often the engine's timer fired.
    int fires() const { return fires_; }
    // Makes the timer fire this much before it is due, as a millisecond
    // timer may.
    void setTimerEarly(milliseconds early) { early_ = early; }
    fade::Engine& engine() { return engine_; }
    hid::HidDevice& device(const std::string& name) { return *byName(name).device; }

    struct Received {
        Time time;
        cardreports::Bytes limits;  // the limits report's; else unchanged
        cardreports::Bytes powers;
        bool limitsReport = false;
    };
    const std::vector<Received>& received(const std::string& name) { return byName(name).received; }
    struct Progress {
        Time time;
        std::string card;
        cardreports::Bytes powers;
    };
    const std::vector<Progress>& progress() const { return progress_; }

private:
    struct Card {
        std::string name;
        std::string instance;
        hid::HidDevice* device = nullptr;
        int periodMs = 0;
        bool stopped = false;
        Time lastTake = kEpoch;
        std::vector<Received> received;
    };

    class VirtualTimer : public fade::Timer {
    public:
        explicit VirtualTimer(Rig& rig) : rig_(rig) {}
        void start(Time due) override { rig_.timerDue_ = due; }
        void stop() override { rig_.timerDue_.reset(); }

    private:
        Rig& rig_;
    };

    // A slow card takes a report at the first multiple of its period after
    // the last one it took, when a write waits for it then.
    std::optional<Time> nextTake(const Card& c) const {
        if (c.periodMs == 0 || c.stopped || !system_.writeWaiting(c.instance)) {
            return std::nullopt;
        }
        const milliseconds period(c.periodMs);
        const auto last = std::chrono::duration_cast<milliseconds>(c.lastTake - kEpoch);
        return std::max(now_, kEpoch + (last / period + 1) * period);
    }

    void record(const fake::Write& write) {
        Card& c = *byInstance_.at(write.instance);
        std::ostringstream line;
        line << at(now_) << " " << c.name;
        if (write.bytes[1] == 'a') {
            line << " a";  // a status request of the script's
            log_.push_back(line.str());
            return;
        }
        Received r{now_, {}, {write.bytes[5], write.bytes[6], write.bytes[7]}, false};
        if (write.bytes[1] == 'c') {
            r.limitsReport = true;
            r.limits = {write.bytes[2], write.bytes[3], write.bytes[4]};
            line << " L " << int{r.limits[0]} << " " << int{r.limits[1]} << " " << int{r.limits[2]};
        } else {
            EXPECT_EQ(write.bytes[1], 'b') << "the engine and the script send these only";
        }
        line << " p " << int{r.powers[0]} << " " << int{r.powers[1]} << " " << int{r.powers[2]};
        c.received.push_back(r);
        log_.push_back(line.str());
    }

    Card& byName(const std::string& name) {
        for (Card& c : cards_) {
            if (c.name == name) {
                return c;
            }
        }
        ADD_FAILURE() << "no card " << name;
        return cards_.front();
    }
    Card& card(const hid::HidDevice& device) {
        for (Card& c : cards_) {
            if (c.device == &device) {
                return c;
            }
        }
        ADD_FAILURE() << "a report for a device the rig does not hold";
        return cards_.front();
    }

    fake::FakeHidSystem system_;
    hid::HidDeviceController controller_{system_};
    Time now_ = kEpoch;
    std::optional<Time> timerDue_;
    std::function<void()> fire_;
    testutil::VirtualTime queueTimers_;
    int fires_ = 0;
    milliseconds early_{0};
    fade::Engine engine_;
    std::vector<Card> cards_;
    std::map<std::string, Card*> byInstance_;
    std::vector<std::string> log_;
    std::vector<Progress> progress_;
};

const cardreports::Status kDark{{255, 255, 255}, {0, 0, 0}};

struct Case {
    const char* name;
    std::vector<Rig::CardSetup> cards;
    std::vector<std::string> script;
    std::vector<std::string> log;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FadeTable : public ::testing::TestWithParam<Case> {};

TEST_P(FadeTable, CardsReceiveExactly) {
    const Case& c = GetParam();
    Rig rig(c.cards);
    rig.run(c.script);
    EXPECT_EQ(rig.log(), c.log);
    EXPECT_FALSE(rig.engine().fading());
    EXPECT_FALSE(rig.timerRunning()) << "no timer once nothing fades";
    EXPECT_LE(rig.fires(), static_cast<int>(rig.log().size()) + 1)
        << "the engine wakes up only for steps it may send";
}

const Case kCases[] = {
    {"StepsEvery20msLinearToTheExactTarget",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100"},
     {"@20 X p 20 0 0", "@40 X p 40 0 0", "@60 X p 60 0 0", "@80 X p 80 0 0", "@100 X p 100 0 0",
      "@100 X end A 100 reached"}},
    {"RoundsToTheNearestValueOnTheWayDown",
     {{"X", {{255, 255, 255}, {0, 0, 7}}, 0}},
     {"@0 X fade C 0 70"},
     {"@20 X p 0 0 5", "@40 X p 0 0 3", "@60 X p 0 0 1", "@70 X p 0 0 0", "@70 X end C 0 reached"}},
    {"ThreeChannelsShareEachReport",
     {{"X", {{255, 255, 255}, {0, 100, 50}}, 0}},
     {"@0 X fade A 100 60", "@0 X fade B 0 60", "@0 X fade C 50 60"},
     {"@20 X p 33 67 50", "@40 X p 67 33 50", "@60 X p 100 0 50", "@60 X end A 100 reached",
      "@60 X end B 0 reached", "@60 X end C 50 reached"}},
    {"EachChannelOnItsOwnTimeLine",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100", "@30 X fade B 60 60"},
     {"@20 X p 20 0 0", "@40 X p 40 10 0", "@60 X p 60 30 0", "@80 X p 80 50 0", "@90 X p 90 60 0",
      "@90 X end B 60 reached", "@100 X p 100 60 0", "@100 X end A 100 reached"}},
    {"ASlowFadeSendsOnlyWhenTheValueChanges",
     {{"X", kDark, 0}},
     {"@0 X fade A 4 1000"},
     {"@125 X p 1 0 0", "@375 X p 2 0 0", "@625 X p 3 0 0", "@875 X p 4 0 0",
      "@1000 X end A 4 reached"}},
    {"TimeZeroSetsAtOnceInOneReport",
     {{"X", kDark, 0}},
     {"@5 X fade A 77 0", "@5 X fade C 9 0"},
     {"@5 X p 77 0 9", "@5 X end A 77 reached", "@5 X end C 9 reached"}},
    {"AFadeToWhereItStandsSendsNothing",
     {{"X", {{255, 255, 255}, {30, 0, 0}}, 0}},
     {"@0 X fade A 30 100"},
     {"@100 X end A 30 reached"}},
    {"ATargetAboveTheLimitEndsAtTheLimit",
     {{"X", {{40, 255, 255}, {0, 0, 0}}, 0}},
     {"@0 X fade A 200 40"},
     {"@20 X p 20 0 0", "@40 X p 40 0 0", "@40 X end A 40 reached"}},
    {"ALowerLimitPullsDownAtOnceAndTheFadeEndsAtIt",
     {{"X", kDark, 0}},
     {"@0 X fade A 200 200", "@50 X limits 30 255 255"},
     {"@20 X p 20 0 0", "@40 X p 40 0 0", "@50 X L 30 255 255 p 30 0 0",
      "@200 X end A 30 reached"}},
    {"ALowerLimitClampsTheRestOfAFadeDown",
     {{"X", {{255, 255, 255}, {200, 0, 0}}, 0}},
     {"@0 X fade A 0 200", "@50 X limits 100 255 255"},
     {"@20 X p 180 0 0", "@40 X p 160 0 0", "@50 X L 100 255 255 p 100 0 0",
      // The first value below the limit goes out when the line reaches it.
      "@100 X p 99 0 0", "@120 X p 80 0 0", "@140 X p 60 0 0", "@160 X p 40 0 0", "@180 X p 20 0 0",
      "@200 X p 0 0 0", "@200 X end A 0 reached"}},
    {"ALimitRaisedAgainDoesNotRaiseTheClampedFade",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100", "@30 X limit A 25", "@60 X limits 255 255 255"},
     {"@20 X p 20 0 0", "@30 X L 25 255 255 p 20 0 0", "@40 X p 25 0 0",
      "@60 X L 255 255 255 p 25 0 0", "@100 X end A 25 reached"}},
    // A status report that another program asked for: its limits clamp
    // what fades (nothing is sent for it), its powers stand for the
    // channels that do not fade.
    {"AStatusDuringAFadeClampsItAndTellsTheOtherPowers",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100", "@50 X status 30 255 255 99 7 0"},
     {"@20 X p 20 0 0", "@40 X p 40 0 0", "@60 X p 30 7 0", "@100 X end A 30 reached"}},
    {"ANewCommandStartsWhereTheFadeStands",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100", "@50 X fade A 0 50"},
     {"@20 X p 20 0 0", "@40 X p 40 0 0", "@60 X p 32 0 0", "@80 X p 16 0 0", "@100 X p 0 0 0",
      "@100 X end A 0 reached"}},
    {"CancelStopsWhereItStands",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100", "@0 X fade B 50 100", "@50 X cancel A"},
     {"@20 X p 20 10 0", "@40 X p 40 20 0", "@50 X end A 40 cancelled", "@60 X p 40 30 0",
      "@80 X p 40 40 0", "@100 X p 40 50 0", "@100 X end B 50 reached"}},
    // A card that takes one report per 50 ms: the next step goes out when the
    // last one was taken, with the value of that moment; nothing piles up.
    {"ASlowCardGetsOneFreshReportPerWrite",
     {{"X", kDark, 50}},
     {"@0 X fade A 200 200"},
     {"@50 X p 20 0 0", "@100 X p 50 0 0", "@150 X p 100 0 0", "@200 X p 150 0 0",
      "@250 X p 200 0 0", "@250 X end A 200 reached"}},
    {"ASlowCardBesideOneThatKeepsUp",
     {{"X", kDark, 0}, {"Y", kDark, 35}},
     {"@0 X fade A 100 100", "@0 Y fade A 100 100"},
     {"@20 X p 20 0 0", "@35 Y p 20 0 0", "@40 X p 40 0 0", "@60 X p 60 0 0", "@70 Y p 40 0 0",
      "@80 X p 80 0 0", "@100 X p 100 0 0", "@100 X end A 100 reached", "@105 Y p 70 0 0",
      "@140 Y p 100 0 0", "@140 Y end A 100 reached"}},
    // The card stops taking reports; the write waiting times out. The
    // queue alone sends that value again (after a second's back-off), the
    // engine its newest once the card took it: the card ends at the target,
    // nothing backwards.
    {"AStalledCardEndsAtTheTargetOnceItTakesReportsAgain",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100", "@30 X stop", "@1000 X timeout", "@2000 X take"},
     {"@20 X p 20 0 0", "@2000 X p 40 0 0", "@2000 X p 100 0 0", "@2000 X end A 100 reached"}},
    // The last value itself times out: it goes again, once (the queue's
    // try; the engine waits for its outcome), and that ends the fade.
    {"ALostLastValueGoesAgainOnce",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100", "@90 X stop", "@1000 X timeout", "@2000 X take"},
     {"@20 X p 20 0 0", "@40 X p 40 0 0", "@60 X p 60 0 0", "@80 X p 80 0 0", "@2000 X p 100 0 0",
      "@2000 X end A 100 reached"}},
    // Stalled through several time limits, each try waiting twice as long
    // (1 s, 2 s, 4 s): the values due in between are not sent, only the
    // one lost and the newest after it.
    {"ALongStallDoesNotPileUp",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100", "@30 X stop", "@1000 X timeout", "@2500 X timeout", "@5000 X timeout",
      "@6000 X take"},
     {"@20 X p 20 0 0", "@9000 X p 40 0 0", "@9000 X p 100 0 0", "@9000 X end A 100 reached"}},
    // A limits report that timed out goes again too: the card ends with
    // the new limits once it takes reports again.
    {"ALostLimitsReportGoesAgain",
     {{"X", {{255, 255, 255}, {80, 0, 0}}, 0}},
     {"@0 X stop", "@0 X limits 30 255 255", "@1000 X timeout", "@2000 X take"},
     {"@2000 X L 30 255 255 p 30 0 0"}},
    // A card that is behind: someone else's command at once (the bridge's)
    // takes the place of the engine's last report, queued behind a status
    // request. The engine never sends its older value after it (sending it
    // again, the card took "a b100 a b200" and ended at 200 while the status
    // said 100): the card ends with the newer one, which the status read
    // back tells.
    {"ANewerCommandOfSomeoneElsesWins",
     {{"X", kDark, 0}},
     {"@0 X stop", "@0 X ask", "@0 X fade A 200 0", "@20 X command 100 0 0", "@30 X take"},
     {"@20 X end A 200 replaced", "@30 X a", "@30 X p 100 0 0", "@30 X a"}},
    {"AWriteThatFailsEndsTheFade",
     {{"X", kDark, 0}},
     {"@0 X fade A 100 100", "@30 X fail"},
     {"@20 X p 20 0 0", "@40 X end A 40 failed"}},
};

INSTANTIATE_TEST_SUITE_P(Engine, FadeTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The checks every fade must pass, for fades too long to list.
void expectSmoothFade(Rig& rig, const std::string& card, std::size_t channel, uint8_t from,
                      uint8_t target, Time start, milliseconds duration) {
    SCOPED_TRACE(card + " channel " + channelName(channel));
    const auto& received = rig.received(card);
    ASSERT_FALSE(received.empty());
    int last = from;
    Time lastChange = start;
    const int direction = target >= from ? 1 : -1;
    for (const Rig::Received& r : received) {
        const int value = r.powers[channel];
        EXPECT_GE((value - last) * direction, 0) << "not monotone at " << at(r.time);
        EXPECT_GE((target - value) * direction, 0) << "beyond the target at " << at(r.time);
        if (value != last) {
            EXPECT_LE(r.time - lastChange, fade::Engine::kStep) << "a gap before " << at(r.time);
            lastChange = r.time;
        }
        last = value;
    }
    EXPECT_EQ(last, target);
    EXPECT_LE(lastChange, start + duration);
    EXPECT_LE(start + duration - lastChange, fade::Engine::kStep) << "the fade takes its time";
}

// 16 cards, three channels each, all fading at once on different time lines
// on cards that keep up: each card one report per step for its three
// channels (the steps on one grid, and one at each card's end), every
// channel smooth and exact.
TEST(FadeEngine, SixteenCardsThreeChannelsAtOnce) {
    std::vector<Rig::CardSetup> setups;
    std::vector<std::string> script;
    for (int i = 0; i < 16; ++i) {
        const std::string name = "K" + std::to_string(i);
        setups.push_back({name, {{255, 255, 255}, {0, 255, 100}}, 0});
        script.push_back("@" + std::to_string(i) + " " + name + " fade A 255 1000");
        script.push_back("@" + std::to_string(i) + " " + name + " fade B 0 1000");
        script.push_back("@" + std::to_string(i) + " " + name + " fade C 200 1000");
    }
    Rig rig(setups);
    rig.run(script);
    for (int i = 0; i < 16; ++i) {
        const std::string name = "K" + std::to_string(i);
        const Time start = kEpoch + milliseconds(i);
        expectSmoothFade(rig, name, 0, 0, 255, start, 1000ms);
        expectSmoothFade(rig, name, 1, 255, 0, start, 1000ms);
        expectSmoothFade(rig, name, 2, 100, 200, start, 1000ms);
        EXPECT_LE(rig.received(name).size(), 51U) << name << ": one report per 20 ms step";
    }
    EXPECT_FALSE(rig.timerRunning());
    EXPECT_LE(rig.fires(), 50 + 16) << "the cards share the steps' wake-ups";
}

// A fade on a card that takes one report per 30 ms, and with the queue left
// to merge (Pacing::Timer): both end at the target, never above it, never
// backwards; the default sends no report the card does not take.
TEST(FadeEngine, ASlowCardEndsExactWithEitherPacing) {
    for (const fade::Pacing pacing : {fade::Pacing::Outcome, fade::Pacing::Timer}) {
        SCOPED_TRACE(pacing == fade::Pacing::Outcome ? "outcome" : "timer");
        Rig rig({{"X", kDark, 30}}, pacing);
        rig.run({"@0 X fade A 255 1000"});
        const auto& received = rig.received("X");
        ASSERT_FALSE(received.empty());
        for (std::size_t i = 1; i < received.size(); ++i) {
            EXPECT_GE(received[i].powers[0], received[i - 1].powers[0]);
        }
        EXPECT_EQ(received.back().powers[0], 255);
        EXPECT_LE(received.back().time - (kEpoch + 1000ms), 2 * 30ms);
        // One report per write the card completes: at most one each 30 ms.
        EXPECT_LE(received.size(), 1000U / 30 + 2);
    }
}

// A timer that fires as early as the engine allows: each step goes out
// then with the values of its due time, on the same grid, and the last one
// still carries the target.
TEST(FadeEngine, AnEarlyTimerKeepsTheGridAndTheValues) {
    Rig rig({{"X", kDark, 0}});
    rig.setTimerEarly(fade::Engine::kTimerSlack);
    rig.run({"@0 X fade A 100 100"});
    EXPECT_EQ(rig.log(), (std::vector<std::string>{"@19 X p 20 0 0", "@39 X p 40 0 0",
                                                   "@59 X p 60 0 0", "@79 X p 80 0 0",
                                                   "@99 X p 100 0 0", "@99 X end A 100 reached"}));
    EXPECT_EQ(rig.fires(), 5);
}

// Progress at most once per interval, and the exact end through `ended`:
// what the bridge publishes.
TEST(FadeEngine, ProgressAtMostOncePerInterval) {
    Rig rig({{"X", kDark, 0}});
    rig.engine().setProgressInterval(100ms);
    rig.run({"@0 X fade A 255 1000"});
    const auto& progress = rig.progress();
    ASSERT_GE(progress.size(), 9U);
    EXPECT_LE(progress.size(), 10U);
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].time - progress[i - 1].time, 100ms);
        EXPECT_GE(progress[i].powers[0], progress[i - 1].powers[0]);
    }
    EXPECT_EQ(rig.log().back(), "@1000 X end A 255 reached");
}

TEST(FadeEngine, RefusesWhatItCannotDo) {
    Rig rig({{"X", kDark, 0}});
    fake::FakeHidSystem other;
    hid::HidDeviceController controller(other);
    other.plug(fake::card("Z\\0001"), false);
    controller.setOnDeviceChange([] {});
    hid::HidDevice* unknown = controller.claim();
    ASSERT_NE(unknown, nullptr);
    EXPECT_FALSE(rig.engine().fadeTo(*unknown, 0, 10, 100ms)) << "a card it was not told of";
    EXPECT_EQ(rig.engine().setLimits(*unknown, {1, 1, 1}), ENODEV);
    EXPECT_EQ(rig.engine().setLimit(rig.device("X"), 3, 10), EINVAL) << "no channel D";
    EXPECT_FALSE(rig.engine().fadeTo(rig.device("X"), 3, 10, 100ms)) << "no channel D";
    EXPECT_FALSE(rig.engine().fading());
    EXPECT_FALSE(rig.timerRunning());
}

// A card forgotten in the middle of a fade (unplugged) gets nothing more,
// and the engine tells nothing more of it.
TEST(FadeEngine, AForgottenCardIsLeftAlone) {
    Rig rig({{"X", kDark, 0}, {"Y", kDark, 0}});
    rig.engine().fadeTo(rig.device("X"), 0, 100, 100ms);
    rig.engine().fadeTo(rig.device("Y"), 0, 100, 100ms);
    rig.run({}, 30ms);
    rig.engine().forget(rig.device("X"));
    rig.run({});
    EXPECT_EQ(rig.received("X").size(), 1U);
    EXPECT_EQ(rig.received("Y").size(), 5U);
    EXPECT_EQ(rig.log().back(), "@100 Y end A 100 reached");
    EXPECT_FALSE(rig.engine().state(rig.device("X")));
    EXPECT_FALSE(rig.timerRunning());
}

// On the steady clock and Qt's own timer, as the programs run it.
TEST(FadeEngine, RunsOnQtTimers) {
    fake::FakeHidSystem system;
    hid::HidDeviceController controller(system);
    const std::string card = system.plug(fake::card("Q\\0001"), false);
    controller.setOnDeviceChange([] {});
    hid::HidDevice* device = controller.claim();
    ASSERT_NE(device, nullptr);
    fade::Engine engine;
    std::optional<uint8_t> end;
    engine.setListener({{}, [&](hid::HidDevice&, std::size_t, uint8_t value, fade::End how) {
                            EXPECT_EQ(how, fade::End::Reached);
                            end = value;
                        }});
    engine.setState(*device, kDark);
    engine.fadeTo(*device, 1, 30, 100ms);
    ASSERT_TRUE(testutil::pumpUntil([&] { return end.has_value(); }, 5000));
    EXPECT_EQ(*end, 30);
    const auto writes = system.writesTo(card);
    ASSERT_FALSE(writes.empty());
    for (std::size_t i = 1; i < writes.size(); ++i) {
        EXPECT_GE(writes[i][6], writes[i - 1][6]);
    }
    EXPECT_EQ(writes.back()[6], 30);
    EXPECT_FALSE(engine.fading());
}

}  // namespace
