// pelgrid-ctl on the in-memory system: each command line, the exact bytes
// every card received, what was printed and the exit status. The cards
// answer as the card does: a status request with a status report of their
// values, the power and limits reports by taking the values they carry.
#include <fcntl.h>
#include <unistd.h>

#include <QTimer>

#include <gtest/gtest.h>
#include <ext/stdio_filebuf.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CardBytes.h"
#include "CardProtocol.h"
#include "Commands.h"
#include "ExitCodes.h"
#include "FakeHidSystem.h"
#include "Options.h"
#include "StopSignals.h"

namespace {

struct Outcome {
    std::vector<std::string> writes;  // "SER-A 00 61 ...", in the order they were written
    std::string out;
    std::string err;
    int code = -1;
};

// The system pelgrid-ctl runs on: the in-memory one, with every device it
// opens noted.
class OpenLog : public hid::HidSystem {
public:
    explicit OpenLog(hid::HidSystem& system) : system_(system) {}
    std::vector<hid::DeviceInfo> enumerate() override { return system_.enumerate(); }
    hid::OpenResult open(const hid::DeviceInfo& device) override {
        opened.push_back(device);
        return system_.open(device);
    }
    void setChangeCallback(std::function<void()> callback) override {
        system_.setChangeCallback(std::move(callback));
    }

    std::vector<hid::DeviceInfo> opened;

private:
    hid::HidSystem& system_;
};

// The in-memory system with cards that answer; public, for the setups in
// the table below.
class CtlTest : public ::testing::Test {
public:
    struct Card {
        std::string identity;
        cardsim::CardState state;
        bool answers = true;
        // Runs after the card took each report it was written.
        std::function<void(const std::string& instance, uint8_t command)> after;
    };

    CtlTest() {
        system.setWriteHook([this](const fake::Write& write) {
            Card& card = cards.at(write.instance);
            const cardsim::OutputEffect effect =
                cardsim::applyOutputReport(write.bytes, card.state);
            if (effect.statusRequested && card.answers) {
                system.inject(write.instance, 0, cardsim::statusReport(card.state));
            }
            if (card.after && effect.command) {
                card.after(write.instance, *effect.command);
            }
        });
    }

    // A card with serial `identity` on node `node`, card number `number`.
    std::string plug(const std::string& identity, const std::string& node, int number,
                     cardsim::CardState state,
                     hid::OpenStatus access = hid::OpenStatus::ReadWrite) {
        char key[8];
        std::snprintf(key, sizeof key, "\\%04d", number);
        fake::DeviceSetup setup = fake::card(identity + key);
        setup.identity = identity;
        setup.path = node;
        setup.name = "Pelgrid USB Lumistat";
        setup.access = access;
        const std::string instance = system.plug(setup);
        cards[instance] = Card{identity, state, true, {}};
        return instance;
    }
    // Card A: limits 200 150 100, powers 50 50 50.
    std::string plugA() {
        return plug("SER-A", "/dev/hidraw1", 1, {{200, 150, 100}, {50, 50, 50}});
    }
    // Card B: limits 90 80 70, powers 9 8 7.
    std::string plugB() { return plug("SER-B", "/dev/hidraw2", 2, {{90, 80, 70}, {9, 8, 7}}); }

    // Runs the command line; its output goes to `sink` when one is given.
    // Whatever it does, it opens no device but cards.
    Outcome run(const std::vector<std::string>& args, std::ostream* sink = nullptr) {
        QStringList arguments{QStringLiteral("pelgrid-ctl")};
        for (const std::string& arg : args) {
            arguments << QString::fromStdString(arg);
        }
        std::ostringstream out;
        std::ostringstream err;
        Outcome result;
        OpenLog opens(system);
        result.code = ctl::run(arguments, opens, sink != nullptr ? *sink : out, err);
        result.out = out.str();
        result.err = err.str();
        for (const hid::DeviceInfo& device : opens.opened) {
            EXPECT_TRUE(device.vendorId == 0x0000 && device.productId == 0x0016)
                << "opened " << device.path << ", not a card";
        }
        for (const fake::Write& write : system.writes()) {
            result.writes.push_back(cards.at(write.instance).identity + " " +
                                    cardsim::hexBytes(write.bytes));
        }
        return result;
    }

    fake::FakeHidSystem system;
    std::map<std::string, Card> cards;  // by instance
};

// The reports as a card with output report length 9 receives them.
std::string ask(const std::string& card) {
    return card + " " + cardbytes::hex(cardbytes::statusRequest());
}
std::string power(const std::string& card, uint8_t a, uint8_t b, uint8_t c) {
    return card + " " + cardbytes::hex(cardbytes::power(a, b, c));
}
std::string limits(const std::string& card, cardsim::CardState s) {
    return card + " " +
           cardbytes::hex(cardbytes::limits(s.limits[0], s.limits[1], s.limits[2], s.powers[0],
                                            s.powers[1], s.powers[2]));
}

const std::string kStatusA =
    "status card 1  SER-A  /dev/hidraw1  limits A=200 B=150 C=100  powers A=50 B=50 C=50\n";

// ---- The table: one command line against one set of cards.

using Setup = void (*)(CtlTest&);

// One command line against one set of cards; what a row leaves out is
// nothing: no report written, nothing printed, exit status 0.
struct Case {
    const char* name;
    std::vector<std::string> args;
    Setup setup;
    std::vector<std::string> writes = {};  // in order, to any card
    std::string out = "";
    std::string err = "";
    int code = ctl::kOk;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Commands : public CtlTest, public ::testing::WithParamInterface<Case> {};

void none(CtlTest&) {}
void cardA(CtlTest& c) {
    c.plugA();
}
void cardsAB(CtlTest& c) {
    c.plugA();
    c.plugB();
}
// Two cards that give the same serial number.
void twinsA(CtlTest& c) {
    c.plugA();
    c.plug("SER-A", "/dev/hidraw2", 2, {{90, 80, 70}, {9, 8, 7}});
}
// A HID device that is not a card, then card A.
void otherDeviceAndA(CtlTest& c) {
    fake::DeviceSetup other;
    other.vendorId = 0x046d;
    other.productId = 0xc077;
    other.identity = "MOUSE";
    other.path = "/dev/hidraw0";
    other.driverKey = "MOUSE\\0001";
    c.system.plug(other);
    c.plugA();
}
// A card whose serial carries U+202E and whose name carries, each before
// a word that names it: U+0085, a stray byte 0x9B (CSI to a terminal that
// does not read UTF-8), U+202E, U+2066, U+2069, U+200F, U+061C, DEL. Then
// characters that stay as they are: é, Ā (its second byte is 0x80), €,
// U+202F; and last a character cut short (U+202E without its last byte).
const std::string kOddSerial =
    "SER\xe2\x80\xae"
    "A";
const std::string kOddName =
    "N\xc2\x85"
    "L \x9b"
    "2J \xe2\x80\xae"
    "RLO \xe2\x81\xa6"
    "LRI \xe2\x81\xa9"
    "PDI \xe2\x80\x8f"
    "RLM \xd8\x9c"
    "ALM \x7f \xc3\xa9\xc4\x80\xe2\x82\xac\xe2\x80\xaf \xe2\x80";
void oddNamesA(CtlTest& c) {
    fake::DeviceSetup setup = fake::card("odd\\0001");
    setup.identity = kOddSerial;
    setup.path = "/dev/hidraw5";
    setup.name = kOddName;
    c.cards[c.system.plug(setup)] = CtlTest::Card{"ODD", {}, true, {}};
}
void cardANoAccess(CtlTest& c) {
    c.plug("SER-A", "/dev/hidraw1", 1, {}, hid::OpenStatus::NoAccess);
}
void silentA(CtlTest& c) {
    c.cards[c.plugA()].answers = false;
}
// Card A takes no reports: its firmware stopped taking them.
void stalledA(CtlTest& c) {
    c.system.setTakesReports(c.plugA(), false);
}
// Card A takes the status request, then stops taking reports.
void stallsAfterStatusA(CtlTest& c) {
    c.cards[c.plugA()].after = [&c](const std::string& instance, uint8_t command) {
        if (command == 'a') {
            c.system.setTakesReports(instance, false);
        }
    };
}
// Card A answers the first status request only.
void answersOnceA(CtlTest& c) {
    c.cards[c.plugA()].after = [&c](const std::string& instance, uint8_t command) {
        if (command == 'a') {
            c.cards[instance].answers = false;
        }
    };
}
// Card A sent a report of its own that nobody has read yet: it is not the
// answer to the status request that follows.
void staleReportA(CtlTest& c) {
    c.system.inject(c.plugA(), 0, cardsim::statusReport({{1, 2, 3}, {1, 2, 3}}));
}
// Another program (a panel that shows card A) answers each status report
// with the powers it carried; its answer to the first one reaches the card
// after the change, `undo` times.
void undoneA(CtlTest& c, int undo) {
    c.cards[c.plugA()].after = [&c, undo, count = 0](const std::string& instance,
                                                     uint8_t command) mutable {
        if (command == 'b' && count++ < undo) {
            c.cards[instance].state.powers = {50, 50, 50};
        }
    };
}
void undoneOnceA(CtlTest& c) {
    undoneA(c, 1);
}
void undoneAlwaysA(CtlTest& c) {
    undoneA(c, 100);
}
void writesFailA(CtlTest& c) {
    c.system.setWriteFails(c.plugA(), true, EIO);
}
// Card A answers the first status request, then is pulled out before the
// system tells anyone: the next write finds it gone.
void vanishesAfterStatusA(CtlTest& c) {
    c.cards[c.plugA()].after = [&c](const std::string& instance, uint8_t command) {
        if (command == 'a') {
            c.system.unplug(instance, false);
        }
    };
}
// Card A is pulled out, and the system says so, while a status request waits.
void unpluggedWhileAskedA(CtlTest& c) {
    const std::string a = c.plugA();
    c.cards[a].answers = false;
    c.cards[a].after = [&c](const std::string& instance, uint8_t) {
        QTimer::singleShot(0, [&c, instance] { c.system.unplug(instance); });
    };
}
// Card A is pulled out right after it took a power or limits report.
void unpluggedAfterChangeA(CtlTest& c) {
    c.cards[c.plugA()].after = [&c](const std::string& instance, uint8_t command) {
        if (command == 'b' || command == 'c') {
            QTimer::singleShot(0, [&c, instance] { c.system.unplug(instance); });
        }
    };
}

const std::string kListHeader = "NUMBER  IDENTITY  NODE          ACCESS      NAME\n";
const std::string kListA = "1       SER-A     /dev/hidraw1  read/write  Pelgrid USB Lumistat\n";
const std::string kPresentAB = "SER-A on /dev/hidraw1, SER-B on /dev/hidraw2";
const std::string kHelp = "; see 'pelgrid-ctl --help'\n";

const Case kCases[] = {
    // --- list
    {.name = "ListsTheCardsOnly",
     .args = {"list"},
     .setup = otherDeviceAndA,
     .out = kListHeader + kListA},
    {.name = "ListsTwoCards",
     .args = {"list"},
     .setup = cardsAB,
     .out = kListHeader + kListA +
            "2       SER-B     /dev/hidraw2  read/write  Pelgrid USB Lumistat\n"},
    {.name = "ListsACardWithoutAccess",
     .args = {"list"},
     .setup = cardANoAccess,
     .out = "NUMBER  IDENTITY  NODE          ACCESS     NAME\n"
            "1       SER-A     /dev/hidraw1  no access  Pelgrid USB Lumistat\n"},
    {.name = "ListsNothingWithoutCards", .args = {"list"}, .setup = none},
    {.name = "ListEscapesControlAndBidiCharacters",
     .args = {"list"},
     .setup = oddNamesA,
     .out = kListHeader + "1       SER?A     /dev/hidraw5  read/write  "
                          "N?L ?2J ?RLO ?LRI ?PDI ?RLM ?ALM ? "
                          "\xc3\xa9"
                          "\xc4\x80"
                          "\xe2\x82\xac"
                          "\xe2\x80\xaf"
                          " "
                          "\xe2"
                          "?\n"},
    {.name = "ListJsonEscapesThemAsUnicode",
     .args = {"list", "--json"},
     .setup = oddNamesA,
     .out =
         R"({"event":"card","number":1,"identity":"SER\u202eA","node":"/dev/hidraw5","name":"N\u0085L )"
         "\xef\xbf\xbd"
         R"(2J \u202eRLO \u2066LRI \u2069PDI \u200fRLM \u061cALM \u007f )"
         "\xc3\xa9"
         "\xc4\x80"
         "\xe2\x82\xac"
         "\xe2\x80\xaf"
         " "
         "\xef\xbf\xbd"
         R"(","read_write":true})"
         "\n"},
    {.name = "ListsJson",
     .args = {"list", "--json"},
     .setup = cardsAB,
     .out =
         R"({"event":"card","number":1,"identity":"SER-A","node":"/dev/hidraw1","name":"Pelgrid USB Lumistat","read_write":true})"
         "\n"
         R"({"event":"card","number":2,"identity":"SER-B","node":"/dev/hidraw2","name":"Pelgrid USB Lumistat","read_write":true})"
         "\n"},
    // --- status
    {.name = "StatusOfTheOnlyCard",
     .args = {"status"},
     .setup = otherDeviceAndA,
     .writes = {ask("SER-A")},
     .out = kStatusA},
    {.name = "StatusIsTheAnswerNotAnEarlierReport",
     .args = {"status"},
     .setup = staleReportA,
     .writes = {ask("SER-A")},
     .out = kStatusA},
    {.name = "StatusJson",
     .args = {"--json", "status"},
     .setup = cardA,
     .writes = {ask("SER-A")},
     .out =
         R"({"event":"status","number":1,"identity":"SER-A","node":"/dev/hidraw1","limits":{"A":200,"B":150,"C":100},"powers":{"A":50,"B":50,"C":50}})"
         "\n"},
    {.name = "StatusOfTheCardNamedByIdentity",
     .args = {"status", "--card", "SER-B"},
     .setup = cardsAB,
     .writes = {ask("SER-B")},
     .out = "status card 2  SER-B  /dev/hidraw2  limits A=90 B=80 C=70  powers A=9 B=8 C=7\n"},
    {.name = "StatusOfTheCardNamedByNode",
     .args = {"status", "--card=/dev/hidraw1"},
     .setup = cardsAB,
     .writes = {ask("SER-A")},
     .out = kStatusA},
    {.name = "StatusWithoutCard",
     .args = {"status"},
     .setup = none,
     .err = "pelgrid-ctl: no card is plugged in: plug one in, or check with 'pelgrid-ctl list'\n",
     .code = ctl::kNoSuchCard},
    {.name = "StatusWithTwoCardsAndNoChoice",
     .args = {"status"},
     .setup = cardsAB,
     .err = "pelgrid-ctl: 2 cards are present (" + kPresentAB +
            "): choose one with --card IDENTITY or --card NODE\n",
     .code = ctl::kNoSuchCard},
    {.name = "StatusOfAnUnknownCard",
     .args = {"status", "--card", "SER-C"},
     .setup = cardsAB,
     .err = "pelgrid-ctl: no card 'SER-C' (cards present: " + kPresentAB +
            "): give an identity or node that 'pelgrid-ctl list' prints\n",
     .code = ctl::kNoSuchCard},
    {.name = "StatusOfAnIdentityTwoCardsShare",
     .args = {"status", "--card", "SER-A"},
     .setup = twinsA,
     .err = "pelgrid-ctl: 'SER-A' names 2 cards (SER-A on /dev/hidraw1, SER-A on /dev/hidraw2): "
            "choose one by its node with --card\n",
     .code = ctl::kNoSuchCard},
    {.name = "StatusOfOneOfTwinsByNode",
     .args = {"status", "--card", "/dev/hidraw2"},
     .setup = twinsA,
     .writes = {ask("SER-A")},
     .out = "status card 2  SER-A  /dev/hidraw2  limits A=90 B=80 C=70  powers A=9 B=8 C=7\n"},
    {.name = "StatusWithoutAccess",
     .args = {"status"},
     .setup = cardANoAccess,
     .err =
         "pelgrid-ctl: no read/write access to SER-A on /dev/hidraw1: see \"The card is listed but "
         "does not react\" in the README\n",
     .code = ctl::kNoAccess},
    {.name = "StatusTimesOut",
     .args = {"status", "--timeout", "30"},
     .setup = silentA,
     .writes = {ask("SER-A")},
     .err =
         "pelgrid-ctl: card SER-A on /dev/hidraw1 did not answer within 30 ms: try again, or allow "
         "more time with --timeout MS\n",
     .code = ctl::kTimeout},
    {.name = "StatusWriteFails",
     .args = {"status"},
     .setup = writesFailA,
     .err = "pelgrid-ctl: writing to card SER-A on /dev/hidraw1 failed (Input/output error): "
            "unplug it, "
            "plug it in again and retry\n",
     .code = ctl::kCardGone},
    {.name = "StatusCardUnpluggedWhileAsked",
     .args = {"status"},
     .setup = unpluggedWhileAskedA,
     .writes = {ask("SER-A")},
     .err = "pelgrid-ctl: card SER-A on /dev/hidraw1 was unplugged: plug it in and run the command "
            "again\n",
     .code = ctl::kCardGone},
    // --- set
    {.name = "SetPowerSendsThePowerReport",
     .args = {"set", "--power", "A=10"},
     .setup = cardA,
     .writes = {ask("SER-A"), power("SER-A", 10, 50, 50), ask("SER-A")},
     .out =
         "status card 1  SER-A  /dev/hidraw1  limits A=200 B=150 C=100  powers A=10 B=50 C=50\n"},
    {.name = "SetThreePowersInAnyOrderAndCase",
     .args = {"set", "--power", "c=0,A=200,b=150"},
     .setup = cardA,
     .writes = {ask("SER-A"), power("SER-A", 200, 150, 0), ask("SER-A")},
     .out =
         "status card 1  SER-A  /dev/hidraw1  limits A=200 B=150 C=100  powers A=200 B=150 C=0\n"},
    {.name = "SetLimitBelowThePowerPullsThePowerDown",
     .args = {"set", "--limit", "B=30"},
     .setup = cardA,
     .writes = {ask("SER-A"), limits("SER-A", {{200, 30, 100}, {50, 30, 50}}), ask("SER-A")},
     .out = "status card 1  SER-A  /dev/hidraw1  limits A=200 B=30 C=100  powers A=50 B=30 C=50\n"},
    {.name = "SetLimitAndPowerInOneReport",
     .args = {"set", "--limit", "A=255", "--power", "A=250,C=100"},
     .setup = cardA,
     .writes = {ask("SER-A"), limits("SER-A", {{255, 150, 100}, {250, 50, 100}}), ask("SER-A")},
     .out =
         "status card 1  SER-A  /dev/hidraw1  limits A=255 B=150 C=100  powers A=250 B=50 C=100\n"},
    {.name = "SetPowerEqualToItsLimit",
     .args = {"set", "--power", "C=100"},
     .setup = cardA,
     .writes = {ask("SER-A"), power("SER-A", 50, 50, 100), ask("SER-A")},
     .out =
         "status card 1  SER-A  /dev/hidraw1  limits A=200 B=150 C=100  powers A=50 B=50 C=100\n"},
    {.name = "SetLimitItAlreadyHasSendsThePowers",
     .args = {"set", "--limit", "A=200"},
     .setup = cardA,
     .writes = {ask("SER-A"), power("SER-A", 50, 50, 50), ask("SER-A")},
     .out = kStatusA},
    {.name = "SetLimitsAndPowersSplitOverOptions",
     .args = {"set", "--limit", "A=20", "--limit", "C=10", "--power", "B=1"},
     .setup = cardA,
     .writes = {ask("SER-A"), limits("SER-A", {{20, 150, 10}, {20, 1, 10}}), ask("SER-A")},
     .out = "status card 1  SER-A  /dev/hidraw1  limits A=20 B=150 C=10  powers A=20 B=1 C=10\n"},
    {.name = "SetJson",
     .args = {"set", "--json", "--card", "SER-B", "--power", "B=80"},
     .setup = cardsAB,
     .writes = {ask("SER-B"), power("SER-B", 9, 80, 7), ask("SER-B")},
     .out =
         R"({"event":"status","number":2,"identity":"SER-B","node":"/dev/hidraw2","limits":{"A":90,"B":80,"C":70},"powers":{"A":9,"B":80,"C":7}})"
         "\n"},
    {.name = "SetSendsTheChangeAgainWhenAnotherProgramUndidIt",
     .args = {"set", "--power", "A=10"},
     .setup = undoneOnceA,
     .writes = {ask("SER-A"), power("SER-A", 10, 50, 50), ask("SER-A"), power("SER-A", 10, 50, 50),
                ask("SER-A")},
     .out =
         "status card 1  SER-A  /dev/hidraw1  limits A=200 B=150 C=100  powers A=10 B=50 C=50\n"},
    {.name = "SetGivesUpWhenTheChangeIsUndoneEachTime",
     .args = {"set", "--power", "A=10"},
     .setup = undoneAlwaysA,
     .writes = {ask("SER-A"), power("SER-A", 10, 50, 50), ask("SER-A"), power("SER-A", 10, 50, 50),
                ask("SER-A"), power("SER-A", 10, 50, 50), ask("SER-A")},
     .out = kStatusA,
     .err = "pelgrid-ctl: card SER-A on /dev/hidraw1 holds other values than were sent: another "
            "program wrote to it at the same time; run the command again\n",
     .code = ctl::kTimeout},
    {.name = "SetPowerAboveItsLimitIsRefused",
     .args = {"set", "--power", "A=201"},
     .setup = cardA,
     .writes = {ask("SER-A")},
     .err =
         "pelgrid-ctl: power A 201 is above limit A 200: nothing was sent; give a lower power, or "
         "raise the limit too (--limit A=201)\n",
     .code = ctl::kRefused},
    {.name = "SetPowerAboveTheLimitItGivesIsRefusedBeforeAnythingIsSent",
     .args = {"set", "--power", "B=120", "--limit", "B=100"},
     .setup = cardA,
     .err =
         "pelgrid-ctl: power B 120 is above limit B 100: nothing was sent; give a lower power, or "
         "raise the limit too (--limit B=120)\n",
     .code = ctl::kRefused},
    {.name = "SetPowerAboveTheLimitItGivesIsRefusedBeforeACardIsLookedFor",
     .args = {"set", "--limit", "B=0", "--power", "B=1"},
     .setup = none,
     .err = "pelgrid-ctl: power B 1 is above limit B 0: nothing was sent; give a lower power, or "
            "raise the limit too (--limit B=1)\n",
     .code = ctl::kRefused},
    {.name = "SetPowerEqualToTheLimitItGives",
     .args = {"set", "--limit", "B=0", "--power", "B=0"},
     .setup = cardA,
     .writes = {ask("SER-A"), limits("SER-A", {{200, 0, 100}, {50, 0, 50}}), ask("SER-A")},
     .out = "status card 1  SER-A  /dev/hidraw1  limits A=200 B=0 C=100  powers A=50 B=0 C=50\n"},
    {.name = "SetTheOnlyCardBesideAnotherDevice",
     .args = {"set", "--power", "A=10"},
     .setup = otherDeviceAndA,
     .writes = {ask("SER-A"), power("SER-A", 10, 50, 50), ask("SER-A")},
     .out =
         "status card 1  SER-A  /dev/hidraw1  limits A=200 B=150 C=100  powers A=10 B=50 C=50\n"},
    {.name = "SetWithTwoCardsAndNoChoice",
     .args = {"set", "--power", "A=1"},
     .setup = cardsAB,
     .err = "pelgrid-ctl: 2 cards are present (" + kPresentAB +
            "): choose one with --card IDENTITY or --card NODE\n",
     .code = ctl::kNoSuchCard},
    {.name = "SetWithoutAccess",
     .args = {"set", "--power", "A=1"},
     .setup = cardANoAccess,
     .err =
         "pelgrid-ctl: no read/write access to SER-A on /dev/hidraw1: see \"The card is listed but "
         "does not react\" in the README\n",
     .code = ctl::kNoAccess},
    {.name = "SetTimesOutReadingTheStatus",
     .args = {"set", "--power", "A=1", "--timeout", "30"},
     .setup = silentA,
     .writes = {ask("SER-A")},
     .err =
         "pelgrid-ctl: card SER-A on /dev/hidraw1 did not answer within 30 ms: try again, or allow "
         "more time with --timeout MS\n",
     .code = ctl::kTimeout},
    {.name = "SetTimesOutReadingBack",
     .args = {"set", "--power", "A=1", "--timeout", "30"},
     .setup = answersOnceA,
     .writes = {ask("SER-A"), power("SER-A", 1, 50, 50), ask("SER-A")},
     .err = "pelgrid-ctl: card SER-A on /dev/hidraw1 did not answer within 30 ms after the change "
            "went "
            "out: try again, or allow more time with --timeout MS\n",
     .code = ctl::kTimeout},
    // --- a card that takes no reports: waited for at most --timeout
    {.name = "StatusOfACardTakingNoReports",
     .args = {"status", "--timeout", "40"},
     .setup = stalledA,
     .err = "pelgrid-ctl: card SER-A on /dev/hidraw1 is not taking reports: it took none within 40 "
            "ms: "
            "unplug it, plug it in again and retry\n",
     .code = ctl::kTimeout},
    {.name = "SetToACardThatStopsTakingReports",
     .args = {"set", "--power", "A=1", "--timeout", "40"},
     .setup = stallsAfterStatusA,
     .writes = {ask("SER-A")},
     .err = "pelgrid-ctl: card SER-A on /dev/hidraw1 is not taking reports: it took none within 40 "
            "ms: "
            "unplug it, plug it in again and retry\n",
     .code = ctl::kTimeout},
    {.name = "SetCardVanishesBetweenStatusAndChange",
     .args = {"set", "--power", "A=1"},
     .setup = vanishesAfterStatusA,
     .writes = {ask("SER-A")},
     .err = "pelgrid-ctl: card SER-A on /dev/hidraw1 was unplugged before the change went out "
            "(nothing "
            "changed): plug it in and run the command again\n",
     .code = ctl::kCardGone},
    {.name = "SetCardUnpluggedAfterTheChange",
     .args = {"set", "--limit", "A=10"},
     .setup = unpluggedAfterChangeA,
     .writes = {ask("SER-A"), limits("SER-A", {{10, 150, 100}, {10, 50, 50}})},
     .err =
         "pelgrid-ctl: card SER-A on /dev/hidraw1 was unplugged after the change went out, before "
         "its status came back: plug it in and check it with 'pelgrid-ctl status'\n",
     .code = ctl::kCardGone},
    // --- set --fade: what is decided before any step
    {.name = "FadeOfZeroSetsAtOnce",
     .args = {"set", "--power", "A=10", "--fade", "0s"},
     .setup = cardA,
     .writes = {ask("SER-A"), power("SER-A", 10, 50, 50), ask("SER-A")},
     .out =
         "status card 1  SER-A  /dev/hidraw1  limits A=200 B=150 C=100  powers A=10 B=50 C=50\n"},
    {.name = "FadeAboveTheLimitIsRefused",
     .args = {"set", "--power", "A=201", "--fade", "2s"},
     .setup = cardA,
     .writes = {ask("SER-A")},
     .err =
         "pelgrid-ctl: power A 201 is above limit A 200: nothing was sent; give a lower power, or "
         "raise the limit too (--limit A=201)\n",
     .code = ctl::kRefused},
    {.name = "FadeAboveTheLimitGivenWithItIsRefusedBeforeAsking",
     .args = {"set", "--power", "B=120", "--limit", "B=100", "--fade", "2s"},
     .setup = cardA,
     .err =
         "pelgrid-ctl: power B 120 is above limit B 100: nothing was sent; give a lower power, or "
         "raise the limit too (--limit B=120)\n",
     .code = ctl::kRefused},
};

// --fade times that are not one: nothing is sent, a usage error.
class BadFadeTime : public CtlTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadFadeTime, IsAUsageError) {
    plugA();
    const Outcome r = run({"set", "--power", "A=10", std::string("--fade=") + GetParam()});
    EXPECT_EQ(r.err, std::string("pelgrid-ctl: --fade '") + GetParam() +
                         "' is not a time: a number and its unit, ms, s or m (500ms, 1.5s, 1m), "
                         "at most 6553s" +
                         kHelp);
    EXPECT_EQ(r.code, ctl::kUsage);
    EXPECT_TRUE(r.writes.empty());
}

INSTANTIATE_TEST_SUITE_P(Times, BadFadeTime,
                         ::testing::Values("5", "-1s", "110m", "6553001ms", "6553.0001s", "1.5",
                                           "2 s", "1h", "1.s", "s", "1..5s", "1S", "", "0x10s",
                                           "99999999999999999999s"));

TEST(FadeTime, ReadsNumbersWithUnits) {
    using std::chrono::milliseconds;
    const std::pair<const char*, milliseconds> cases[] = {
        {"500ms", milliseconds(500)},     {"2s", milliseconds(2000)},
        {"1.5s", milliseconds(1500)},     {"1m", milliseconds(60000)},
        {"0s", milliseconds(0)},          {".25s", milliseconds(250)},
        {"0.0005s", milliseconds(1)},     {"1.25ms", milliseconds(1)},
        {"60m", milliseconds(3600000)},   {"3600000ms", milliseconds(3600000)},
        {"0.5m", milliseconds(30000)},    {"007s", milliseconds(7000)},
        {"6553s", milliseconds(6553000)}, {"6553000ms", milliseconds(6553000)},
        {"109m", milliseconds(6540000)},
    };
    for (const auto& [text, expected] : cases) {
        const auto time = ctl::parseFadeTime(text);
        ASSERT_TRUE(time.has_value()) << text;
        EXPECT_EQ(*time, expected) << text;
    }
}

// Bad arguments: the command line alone is refused, with its message and the
// usage hint, and nothing is written to either card.
struct BadArguments {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

const BadArguments kBadArguments[] = {
    {"NoCommand",
     {},
     "pelgrid-ctl: no command given: the commands are list, status, set and watch"},
    {"UnknownCommand",
     {"dim"},
     "pelgrid-ctl: unknown command 'dim': the commands are list, status, set and watch"},
    {"UnknownOption", {"status", "--force"}, "pelgrid-ctl: unknown option 'force'"},
    {"MissingValue", {"status", "--card"}, "pelgrid-ctl: missing value after '--card'"},
    {"ExtraArgument", {"status", "now"}, "pelgrid-ctl: unexpected argument 'now' after 'status'"},
    {"OptionTheCommandDoesNotTake",
     {"status", "--power", "A=1"},
     "pelgrid-ctl: 'status' takes no --power"},
    {"ListTakesNoCard", {"list", "--card", "SER-A"}, "pelgrid-ctl: 'list' takes no --card"},
    {"SetWithoutChange", {"set"}, "pelgrid-ctl: 'set' needs --power or --limit, or both"},
    {"ValueAbove255",
     {"set", "--power", "A=10,B=256"},
     "pelgrid-ctl: 'B=256' in --power: a value is a number from 0 to 255"},
    {"NegativeValue",
     {"set", "--limit", "C=-1"},
     "pelgrid-ctl: 'C=-1' in --limit: a value is a number from 0 to 255"},
    {"ValueNotANumber",
     {"set", "--power", "A=0x10"},
     "pelgrid-ctl: 'A=0x10' in --power: a value is a number from 0 to 255"},
    {"BadValueAfterAGoodOption",
     {"set", "--power", "A=1", "--limit", "A=1000"},
     "pelgrid-ctl: 'A=1000' in --limit: a value is a number from 0 to 255"},
    {"UnknownChannel",
     {"set", "--power", "D=1"},
     "pelgrid-ctl: no channel 'D' in --power: the channels are A, B and C"},
    {"ChannelTwice",
     {"set", "--power", "A=1", "--power", "a=2"},
     "pelgrid-ctl: channel A is given twice in --power"},
    {"NotChannelEqualsValue",
     {"set", "--limit", "A=1,,B=2"},
     "pelgrid-ctl: '' in --limit is not CHANNEL=VALUE (write A=N,B=N,C=N)"},
    {"EmptyValues",
     {"set", "--power="},
     "pelgrid-ctl: no channel given in --power (write A=N,B=N,C=N)"},
    {"CardTwice",
     {"status", "--card", "SER-A", "--card", "SER-B"},
     "pelgrid-ctl: --card is given twice"},
    {"TimeoutNotANumber",
     {"status", "--timeout", "1s"},
     "pelgrid-ctl: --timeout '1s' is not a number of milliseconds from 1 to 3600000"},
    {"TimeoutZero",
     {"status", "--timeout", "0"},
     "pelgrid-ctl: --timeout '0' is not a number of milliseconds from 1 to 3600000"},
    {"FadeWithoutPower",
     {"set", "--limit", "A=10", "--fade", "2s"},
     "pelgrid-ctl: --fade needs --power: the powers fade, limits change at once"},
    {"FadeTwice",
     {"set", "--power", "A=10", "--fade", "2s", "--fade", "1s"},
     "pelgrid-ctl: --fade is given twice"},
    {"StatusTakesNoFade", {"status", "--fade", "2s"}, "pelgrid-ctl: 'status' takes no --fade"},
};

// The table's rows, then a row for each bad command line.
std::vector<Case> allCases() {
    std::vector<Case> cases(std::begin(kCases), std::end(kCases));
    for (const BadArguments& b : kBadArguments) {
        cases.push_back({.name = b.name,
                         .args = b.args,
                         .setup = cardsAB,
                         .err = b.message + kHelp,
                         .code = ctl::kUsage});
    }
    return cases;
}

TEST_P(Commands, WriteAndPrintExactly) {
    const Case& c = GetParam();
    c.setup(*this);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.writes, c.writes);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(nlohmann::json::accept(line)) << "not JSON: " << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Commands, ::testing::ValuesIn(allCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A standard output that cannot be written: every command says so and
// exits 74, also when its reader has gone (SIGPIPE must not end it unseen).

enum class Sink { Full, ClosedPipe };

// A standard output on a real descriptor: /dev/full, or a pipe whose
// reading end is closed.
class BrokenOutput {
public:
    explicit BrokenOutput(Sink sink) {
        int fd = -1;
        if (sink == Sink::Full) {
            fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else {
            int ends[2] = {-1, -1};
            if (::pipe2(ends, O_CLOEXEC) == 0) {
                ::close(ends[0]);
                fd = ends[1];
            }
        }
        EXPECT_GE(fd, 0) << "no descriptor for the output";
        buffer_.emplace(fd, std::ios::out);
        stream_.rdbuf(&*buffer_);
    }
    ~BrokenOutput() {
        // What is still buffered is written once more when the buffer
        // closes: into the closed pipe too, where this process's SIGPIPE
        // must not end the test.
        const common::SigpipeIgnored ignored;
        stream_.rdbuf(nullptr);
        buffer_.reset();
    }
    BrokenOutput(const BrokenOutput&) = delete;
    BrokenOutput& operator=(const BrokenOutput&) = delete;

    std::ostream& stream() { return stream_; }

private:
    std::optional<__gnu_cxx::stdio_filebuf<char>> buffer_;
    std::ostream stream_{nullptr};
};

struct FailingOutput {
    const char* name;
    std::vector<std::string> args;
    Setup setup;
    std::vector<std::string> writes;  // what went out all the same
};

const FailingOutput kFailingOutputs[] = {
    {"List", {"list"}, cardA, {}},
    {"ListJson", {"--json", "list"}, cardA, {}},
    {"Status", {"status"}, cardA, {ask("SER-A")}},
    {"SetHasMadeTheChange",
     {"set", "--power", "A=10"},
     cardA,
     {ask("SER-A"), power("SER-A", 10, 50, 50), ask("SER-A")}},
    // The card present at the start: its arrival is the line that fails.
    {"Watch", {"watch"}, cardA, {}},
    {"Help", {"--help"}, cardA, {}},
    {"Version", {"--version"}, cardA, {}},
};

void PrintTo(const FailingOutput& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(Sink sink, std::ostream* os) {
    *os << (sink == Sink::Full ? "/dev/full" : "a closed pipe");
}

class OutputFails : public CtlTest,
                    public ::testing::WithParamInterface<std::tuple<FailingOutput, Sink>> {};

TEST_P(OutputFails, ExitsWithIoError) {
    const auto& [c, sink] = GetParam();
    c.setup(*this);
    // A watch that went on regardless is stopped, and fails below.
    bool stopped = false;
    QTimer backstop;
    backstop.setSingleShot(true);
    QObject::connect(&backstop, &QTimer::timeout, [&stopped] {
        stopped = true;
        std::raise(SIGTERM);
    });
    backstop.start(10000);
    BrokenOutput output(sink);
    const Outcome r = run(c.args, &output.stream());
    EXPECT_EQ(r.writes, c.writes);
    EXPECT_EQ(r.err, std::string("pelgrid-ctl: cannot write the standard output (") +
                         (sink == Sink::Full ? "No space left on device" : "Broken pipe") + ")\n");
    EXPECT_EQ(r.code, ctl::kOutputFailed);
    EXPECT_FALSE(stopped) << "it ran on after its output failed";
    struct sigaction action {};
    sigaction(SIGPIPE, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "SIGPIPE is the program's own again";
}

INSTANTIATE_TEST_SUITE_P(Table, OutputFails,
                         ::testing::Combine(::testing::ValuesIn(kFailingOutputs),
                                            ::testing::Values(Sink::Full, Sink::ClosedPipe)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Sink::Full ? "ToAFullDisk"
                                                                           : "ToAClosedPipe");
                         });

// ---- Help and version go to the standard output.

TEST_F(CtlTest, HelpAndVersion) {
    plugA();
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.code, ctl::kOk);
    EXPECT_EQ(help.out.rfind("Usage: pelgrid-ctl [--json] COMMAND [OPTIONS]\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    const Outcome version = run({"status", "--version"});
    EXPECT_EQ(version.out, "pelgrid-ctl " PELGRID_VERSION "\n");
    EXPECT_TRUE(version.writes.empty());
}

// ---- set --fade, on the steady clock: the steps depend on the machine's
// timing, so what each card received is checked for what must hold, not
// report by report.

class Fade : public CtlTest {
protected:
    // The reports card A received between the first status request and the
    // last one; the first and last must be status requests.
    std::vector<std::vector<uint8_t>> steps() {
        auto writes = system.writes();
        EXPECT_GE(writes.size(), 2U);
        if (writes.size() < 2) {
            return {};
        }
        EXPECT_EQ(writes.front().bytes[1], 'a');
        EXPECT_EQ(writes.back().bytes[1], 'a');
        std::vector<std::vector<uint8_t>> out;
        for (std::size_t i = 1; i + 1 < writes.size(); ++i) {
            out.push_back(writes[i].bytes);
        }
        return out;
    }
    // Channel `channel` in the power reports goes from `from` to `to` in
    // order, and the last one carries `to` exactly.
    static void expectMonotone(const std::vector<std::vector<uint8_t>>& reports,
                               std::size_t channel, int from, int to) {
        SCOPED_TRACE("channel " + std::string(1, static_cast<char>('A' + channel)));
        int last = from;
        const int direction = to >= from ? 1 : -1;
        for (const auto& report : reports) {
            const int value = report[5 + channel];
            EXPECT_GE((value - last) * direction, 0) << "backwards";
            EXPECT_GE((to - value) * direction, 0) << "beyond the target";
            last = value;
        }
        EXPECT_EQ(last, to);
    }
};

TEST_F(Fade, MovesEachNamedPowerFromTheStatusToItsTarget) {
    plugA();  // limits 200 150 100, powers 50 50 50
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = run({"set", "--power", "A=150,C=0", "--fade", "200ms"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out,
              "status card 1  SER-A  /dev/hidraw1  limits A=200 B=150 C=100  powers A=150 B=50 "
              "C=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, ctl::kOk);
    const auto reports = steps();
    ASSERT_GE(reports.size(), 2U) << "a fade, not a jump";
    EXPECT_LE(reports.size(), 200U / 20 + 1) << "one report per 20 ms step at most";
    for (const auto& report : reports) {
        EXPECT_EQ(report[1], 'b');
    }
    expectMonotone(reports, 0, 50, 150);
    expectMonotone(reports, 1, 50, 50);
    expectMonotone(reports, 2, 50, 0);
    // The last step may go out up to a millisecond early (the timer's
    // resolution), with the target.
    EXPECT_GE(took, std::chrono::milliseconds(199)) << "the fade takes its time";
}

TEST_F(Fade, LimitsChangeAtOnceAndPullAFadingPowerDown) {
    plugA();
    const Outcome r = run({"set", "--limit", "A=30", "--power", "A=20,B=100", "--fade", "100ms"});
    EXPECT_EQ(r.code, ctl::kOk) << r.err;
    EXPECT_EQ(r.out,
              "status card 1  SER-A  /dev/hidraw1  limits A=30 B=150 C=100  powers A=20 B=100 "
              "C=50\n");
    const auto reports = steps();
    ASSERT_GE(reports.size(), 2U);
    // The limits report first, with power A pulled down to the new limit.
    EXPECT_EQ(reports[0], (std::vector<uint8_t>{0, 'c', 30, 150, 100, 30, 50, 50, 0}));
    const std::vector<std::vector<uint8_t>> powers(reports.begin() + 1, reports.end());
    expectMonotone(powers, 0, 30, 20);
    expectMonotone(powers, 1, 50, 100);
    expectMonotone(powers, 2, 50, 50);
}

class FadeStops : public Fade, public ::testing::WithParamInterface<int> {};

TEST_P(FadeStops, WhereItStandsOnASignal) {
    const int signal = GetParam();
    plugA();
    QTimer::singleShot(150, [signal] { std::raise(signal); });
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = run({"set", "--power", "A=200", "--fade", "10s"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.code, 128 + signal);
    EXPECT_EQ(r.err, std::string("pelgrid-ctl: interrupted by SIG") + sigabbrev_np(signal) +
                         ": the fade stopped where it stood\n");
    const auto reports = steps();
    ASSERT_FALSE(reports.empty());
    const int stoodAt = reports.back()[5];
    EXPECT_GT(stoodAt, 50);
    EXPECT_LT(stoodAt, 200);
    EXPECT_EQ(r.out, "status card 1  SER-A  /dev/hidraw1  limits A=200 B=150 C=100  powers A=" +
                         std::to_string(stoodAt) + " B=50 C=50\n");
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL) << "the signal is the program's own again";
}

INSTANTIATE_TEST_SUITE_P(Signals, FadeStops, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(Fade, ACardThatStopsTakingReportsEndsItAfterTheTimeout) {
    const std::string a = plugA();
    int powerReports = 0;
    cards[a].after = [&](const std::string& instance, uint8_t command) {
        if (command == 'b' && ++powerReports == 3) {
            QTimer::singleShot(0, [this, instance] { system.setTakesReports(instance, false); });
        }
    };
    const Outcome r = run({"set", "--power", "A=200", "--fade", "10s", "--timeout", "100"});
    EXPECT_EQ(r.code, ctl::kTimeout);
    EXPECT_EQ(r.err,
              "pelgrid-ctl: card SER-A on /dev/hidraw1 is not taking reports: it took none within "
              "100 ms (the change went out before): unplug it, plug it in again and retry\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(powerReports, 3);
}

TEST_F(Fade, ACardUnpluggedDuringTheFade) {
    const std::string a = plugA();
    int powerReports = 0;
    cards[a].after = [&](const std::string& instance, uint8_t command) {
        if (command == 'b' && ++powerReports == 2) {
            QTimer::singleShot(0, [this, instance] { system.unplug(instance); });
        }
    };
    const Outcome r = run({"set", "--power", "A=200", "--fade", "10s"});
    EXPECT_EQ(r.code, ctl::kOutputFailed);
    EXPECT_EQ(r.err,
              "pelgrid-ctl: card SER-A on /dev/hidraw1 was unplugged after the change went out, "
              "before its status came back: plug it in and check it with 'pelgrid-ctl status'\n");
    EXPECT_EQ(powerReports, 2);
}

// ---- watch: the test acts while the command runs, then sends it a signal.

class Watch : public CtlTest {
protected:
    // Runs `steps` one by one on the event loop while `watch` runs, each once
    // the reports injected before it were read, then stops it with `signal`.
    // With signal 0 it is to end by itself after the last step (a SIGTERM
    // stops it 10 s on all the same, and fails the test).
    Outcome watch(std::vector<std::string> args, std::vector<std::function<void()>> steps,
                  int signal, std::ostream* sink = nullptr) {
        const bool endsByItself = signal == 0;
        if (!endsByItself) {
            steps.push_back([signal] { std::raise(signal); });
        }
        pending_ = std::deque<std::function<void()>>(steps.begin(), steps.end());
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (!pending_.empty() && system.allRead()) {
                auto step = std::move(pending_.front());
                pending_.pop_front();
                step();
            }
        });
        timer.start(1);
        bool stopped = false;
        QTimer backstop;
        backstop.setSingleShot(true);
        QObject::connect(&backstop, &QTimer::timeout, [&stopped] {
            stopped = true;
            std::raise(SIGTERM);
        });
        if (endsByItself) {
            backstop.start(10000);
        }
        args.insert(args.begin(), "watch");
        Outcome r = run(args, sink);
        EXPECT_TRUE(pending_.empty()) << "watch ended before the test's steps";
        EXPECT_FALSE(stopped) << "watch did not end by itself";
        return r;
    }

    void status(const std::string& instance, cardsim::CardState state) {
        system.inject(instance, 0, cardsim::statusReport(state));
    }

    std::deque<std::function<void()>> pending_;
};

TEST_F(Watch, ArrivalsStatusReportsAndDeparturesUntilSigterm) {
    const std::string a = plugA();
    std::string b;
    const Outcome r = watch({},
                            {[&] { status(a, cards[a].state); }, [&] { b = plugB(); },
                             [&] {
                                 status(b, {{1, 2, 3}, {4, 5, 6}});
                             },
                             [&] { system.unplug(a); }, [&] { system.unplug(b); }},
                            SIGTERM);
    EXPECT_EQ(r.out,
              "arrived card 1  SER-A  /dev/hidraw1  read/write  Pelgrid USB Lumistat\n" + kStatusA +
                  "arrived card 2  SER-B  /dev/hidraw2  read/write  Pelgrid USB Lumistat\n"
                  "status card 2  SER-B  /dev/hidraw2  limits A=1 B=2 C=3  powers A=4 B=5 C=6\n"
                  "left card 1  SER-A  /dev/hidraw1\n"
                  "left card 2  SER-B  /dev/hidraw2\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, ctl::kOk);
    EXPECT_TRUE(r.writes.empty()) << "watch only listens";
}

TEST_F(Watch, JsonUntilSigint) {
    const std::string a = plugA();
    // A report of any length is a status: the missing bytes are 0.
    const Outcome r = watch({"--json"},
                            {[&] {
                                 system.inject(a, 0, {0, 7, 8});
                             },
                             [&] { system.unplug(a); }},
                            SIGINT);
    EXPECT_EQ(
        r.out,
        R"({"event":"arrived","number":1,"identity":"SER-A","node":"/dev/hidraw1","name":"Pelgrid USB Lumistat","read_write":true})"
        "\n"
        R"({"event":"status","number":1,"identity":"SER-A","node":"/dev/hidraw1","limits":{"A":7,"B":8,"C":0},"powers":{"A":0,"B":0,"C":0}})"
        "\n"
        R"({"event":"left","number":1,"identity":"SER-A","node":"/dev/hidraw1"})"
        "\n");
    EXPECT_EQ(r.code, ctl::kOk);
    // The signals are the program's own again.
    struct sigaction action {};
    sigaction(SIGINT, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

// SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal closed) each end it with
// status 0, and each is the program's own again afterwards. A device that is
// not a card is not opened (run() checks), and so never printed.
class WatchStops : public Watch, public ::testing::WithParamInterface<int> {};

TEST_P(WatchStops, WithStatus0) {
    otherDeviceAndA(*this);
    const std::string a = cards.begin()->first;
    const Outcome r = watch({}, {[&] { status(a, cards[a].state); }}, GetParam());
    EXPECT_EQ(r.out,
              "arrived card 1  SER-A  /dev/hidraw1  read/write  Pelgrid USB Lumistat\n" + kStatusA);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, ctl::kOk);
    struct sigaction action {};
    sigaction(GetParam(), nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, WatchStops, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT    ? "Sigint"
                                                : info.param == SIGTERM ? "Sigterm"
                                                                        : "Sighup");
                         });

// `watch | head -1`: the reader goes after the first line; the next line
// cannot be written, and that ends the watch.
TEST_F(Watch, EndsWhenItsReaderHasGone) {
    const std::string a = plugA();
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::optional<common::SigpipeIgnored> afterwards;
    {
        __gnu_cxx::stdio_filebuf<char> buffer(ends[1], std::ios::out);
        std::ostream sink(&buffer);
        std::string first;
        const Outcome r = watch({},
                                {[&] {
                                     char bytes[256];
                                     const ssize_t n = ::read(ends[0], bytes, sizeof bytes);
                                     first.assign(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
                                     ::close(ends[0]);
                                 },
                                 [&] { status(a, cards[a].state); }},
                                0, &sink);
        EXPECT_EQ(first, "arrived card 1  SER-A  /dev/hidraw1  read/write  Pelgrid USB Lumistat\n");
        EXPECT_EQ(r.err, "pelgrid-ctl: cannot write the standard output (Broken pipe)\n");
        EXPECT_EQ(r.code, ctl::kOutputFailed);
        afterwards.emplace();  // the buffer writes what it holds once more as it closes
    }
}

TEST_F(Watch, CardThatGainsAccessArrivesAgainWithoutLeaving) {
    const std::string a = plug("SER-A", "/dev/hidraw1", 1, {{200, 150, 100}, {50, 50, 50}},
                               hid::OpenStatus::NoAccess);
    const Outcome r = watch({},
                            {[&] {
                                 system.setOpenStatus(a, hid::OpenStatus::ReadWrite);
                                 system.notifyChange();
                             },
                             [&] { status(a, cards[a].state); }},
                            SIGTERM);
    EXPECT_EQ(r.out,
              "arrived card 1  SER-A  /dev/hidraw1  no access  Pelgrid USB Lumistat\n"
              "arrived card 1  SER-A  /dev/hidraw1  read/write  Pelgrid USB Lumistat\n" +
                  kStatusA);
}

TEST_F(Watch, NamesAndSerialsFromTheDeviceCannotBreakLines) {
    fake::DeviceSetup setup = fake::card("x\\0003");
    setup.identity = "EVIL\nSERIAL";
    setup.path = "/dev/hidraw9";
    setup.name = std::string("bad\x1b[2J\xff name");
    const std::string evil = system.plug(setup);
    cards[evil] = Card{"EVIL", {}, true, {}};
    const Outcome text = watch({}, {}, SIGTERM);
    EXPECT_EQ(text.out,
              "arrived card 3  EVIL?SERIAL  /dev/hidraw9  read/write  bad?[2J\xff name\n");
    const Outcome json = watch({"--json"}, {}, SIGTERM);
    EXPECT_EQ(
        json.out,
        R"({"event":"arrived","number":3,"identity":"EVIL\nSERIAL","node":"/dev/hidraw9","name":"bad\u001b[2J)"
        "\xef\xbf\xbd"
        R"( name","read_write":true})"
        "\n");
}

}  // namespace
