// The simulator's command line: the per-card settings as options for every
// card and as KEY=VALUE in --card for one, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

using namespace cardsim;
using Strings = std::vector<std::string>;

// A card's settings in one line.
std::string describe(const CardConfig& c) {
    // Widens each byte through to_string, so that it prints as a number and not as a character.
    auto triple = [](const std::array<uint8_t, 3>& v) {
        return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]);
    };
    // Two ids of up to 0xffff take nine characters and the terminator; the size passed to snprintf
    // keeps longer ones inside the array.
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x:%04x", c.vendor, c.product);
    return c.name + "|" + c.phys + "|" + c.uniq + "|" + ids + "|in " +
           std::to_string(c.inputLength) + " out " + std::to_string(c.outputLength) + "|" +
           triple(c.initial.limits) + " " + triple(c.initial.powers) + "|" +
           (c.answer ? "answer" : "silent") + "|flood " + std::to_string(c.floodOnRequest);
}

// Quotes each argument, so that an empty one stays visible in a failure: '--card' ''.
std::string joined(const std::vector<const char*>& args) {
    std::string out;
    for (const char* a : args) {
        out += (out.empty() ? "'" : " '") + std::string(a) + "'";
    }
    return out;
}

// Takes the arguments by value to put a program name in front, as a real argv has one. The array
// has no null pointer at its end, so the count is what bounds it.
Options parse(std::vector<const char*> args) {
    args.insert(args.begin(), "pelgrid-card-sim");
    return parseCommandLine(static_cast<int>(args.size()), args.data());
}

// The %d stays as written: parsing keeps the pattern and does not fill in the card number. The
// text ends just before the uniq field, so a case can append its own.
const std::string kName = "Pelgrid USB Lumistat (virtual card %d)|pelgrid-card-sim/card%d|";
// Built from kName, so it has to stay below it: namespace-scope objects in one file are
// initialised in the order they are defined.
const std::string kDefault = kName + "|0000:0016|in 8 out 8|0,0,0 0,0,0|answer|flood 0";

TEST(CommandLine, SettingsForEveryCardAndForOne) {
    struct Case {
        std::vector<const char*> args;
        Strings cards;
    };
    // With no arguments there is one card, and each --card adds one. Triples are written with
    // commas in an option but with slashes in --card, where commas part the keys. A card's own key
    // beats the option for all cards, as flood=7 beats --flood 5, and of a repeated option the
    // last counts. Numbers may be decimal or hex: product 22136 is 0x5678, and power 0x32 is 50.
    const Case cases[] = {
        {{}, {kDefault}},
        {{"-n", "3"}, {kDefault, kDefault, kDefault}},
        {{"--cards=2"}, {kDefault, kDefault}},
        {{"--card", ""}, {kDefault}},
        {{"--limits", "200,150,100", "--powers=50,0x32,5", "--uniq", "S1"},
         {kName + "S1|0000:0016|in 8 out 8|200,150,100 50,50,5|answer|flood 0"}},
        {{"--card", "name=A %d,phys=p/%d,uniq=A%d,limits=1/2/3,powers=4/5/6", "--card", "uniq=B"},
         {"A %d|p/%d|A%d|0000:0016|in 8 out 8|1,2,3 4,5,6|answer|flood 0",
          kName + "B|0000:0016|in 8 out 8|0,0,0 0,0,0|answer|flood 0"}},
        // an option sets what a card leaves unset, wherever it stands
        {{"--card", "limits=1/2/3", "--limits", "9,9,9", "--card", "uniq=B", "--uniq", "X"},
         {kName + "X|0000:0016|in 8 out 8|1,2,3 0,0,0|answer|flood 0",
          kName + "B|0000:0016|in 8 out 8|9,9,9 0,0,0|answer|flood 0"}},
        {{"--vendor", "0x1234", "--product", "22136", "--output-length", "4", "--input-length",
          "0x10"},
         {kName + "|1234:5678|in 16 out 4|0,0,0 0,0,0|answer|flood 0"}},
        {{"--card", "vendor=1,product=2,output-length=0,input-length=4096"},
         {kName + "|0001:0002|in 4096 out 0|0,0,0 0,0,0|answer|flood 0"}},
        {{"--no-answer", "--card", "", "--card", "answer=on"},
         {kName + "|0000:0016|in 8 out 8|0,0,0 0,0,0|silent|flood 0",
          kName + "|0000:0016|in 8 out 8|0,0,0 0,0,0|answer|flood 0"}},
        {{"--answer", "off", "--flood", "5", "--card", "flood=7"},
         {kName + "|0000:0016|in 8 out 8|0,0,0 0,0,0|silent|flood 7"}},
        {{"--name", "first", "--name", "last"},
         {"last|pelgrid-card-sim/card%d||0000:0016|in 8 out 8|0,0,0 0,0,0|answer|flood 0"}},
        {{"-n", "1", "--card", "uniq=A"},
         {kName + "A|0000:0016|in 8 out 8|0,0,0 0,0,0|answer|flood 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Options o = parse(c.args);
        Strings cards;
        for (const auto& card : o.cards) {
            cards.push_back(describe(card));
        }
        // Comparing whole lists checks the number and order of the cards as well as their
        // settings.
        EXPECT_EQ(cards, c.cards);
        EXPECT_FALSE(o.help);
    }
}

TEST(CommandLine, OtherOptions) {
    Options plain = parse({});
    EXPECT_EQ(plain.uhid, "/dev/uhid");
    EXPECT_FALSE(plain.ignoreStdin);
    Options o = parse({"--uhid", "/tmp/uhid", "--ignore-stdin"});
    EXPECT_EQ(o.uhid, "/tmp/uhid");
    EXPECT_TRUE(o.ignoreStdin);
    // Asking for help is a normal result, a flag in the options, and not a UsageError.
    EXPECT_TRUE(parse({"--help"}).help);
    EXPECT_TRUE(parse({"-h"}).help);
    const std::string help = usage();
    // Looks only for a few phrases, so the rest of the help text can be reworded without touching
    // this test.
    for (const char* text : {"--limits A,B,C", "--output-length N", "--card CARD",
                             "output-length, input-length, answer, flood", "flood COUNT [AFTER]"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text;
    }
}

TEST(CommandLine, UsbPath) {
    Options plain = parse({});
    EXPECT_FALSE(plain.usb);
    EXPECT_EQ(plain.usbPaths.gadgets, "/sys/kernel/config/usb_gadget");
    // A default-constructed Taking is what a card gets when nothing is said about take.
    EXPECT_EQ(plain.cards.at(0).take, Taking{});
    EXPECT_EQ(plain.cards.at(0).udc, "");

    // Three cards with one option for all: the first says nothing on take and gets off, while the
    // second and third override it with 250 and on.
    Options o = parse({"--usb", "--gadgets", "/tmp/g", "--take", "off", "--card", "udc=dummy_udc.3",
                       "--card", "take=250", "--card", "take=on,udc=x"});
    EXPECT_TRUE(o.usb);
    EXPECT_EQ(o.usbPaths.gadgets, "/tmp/g");
    // Fatal, because the checks below index the three cards.
    ASSERT_EQ(o.cards.size(), 3u);
    EXPECT_EQ(o.cards[0].udc, "dummy_udc.3");
    EXPECT_EQ(o.cards[0].take, (Taking{Taking::Mode::off, 0}));
    EXPECT_EQ(o.cards[1].take, (Taking{Taking::Mode::every, 250}));
    // take=on overrides --take off and gives the same value as the default.
    EXPECT_EQ(o.cards[2].take, Taking{});
    EXPECT_EQ(o.cards[2].udc, "x");
    EXPECT_NE(usage().find("--take on|off|MS"), std::string::npos);
    EXPECT_NE(usage().find("take on|off|MS"), std::string::npos);
}

TEST(CommandLine, RefusesWhatItCannotTake) {
    struct Case {
        std::vector<const char*> args;
        const char* message;  // a part of the message
    };
    // Bounds are tried just outside the range: 0 and 65 for 1..64, 4096 for 0..4095. The commas in
    // limits=1,2,3 split the card's text into keys first, so the message quotes only '1'. Values
    // for take or udc that are well formed are still refused without --usb. The last entries, from
    // --flood on, ask only that the message names the offending argument.
    const Case cases[] = {
        {{"--limits", "1,2"}, "--limits: needs three values 0..255, got '1,2'"},
        {{"--powers", "1,2,3,4"}, "--powers: needs three values 0..255, got '1,2,3,4'"},
        {{"--limits", "1,2,256"}, "--limits: '256' is not a number 0..255"},
        {{"--limits", "1/2/3"}, "--limits: needs three values"},
        {{"--card", "limits=1,2,3"}, "--card limits: needs three values 0..255, got '1'"},
        {{"--card", "limits=1/x/3"}, "--card limits: 'x' is not a number 0..255"},
        {{"--card", "colour=red"}, "--card: unknown key 'colour'"},
        {{"--card", "uniq"}, "--card: 'uniq' is not KEY=VALUE"},
        {{"--card", "uniq=A,,name=B"}, "--card: '' is not KEY=VALUE"},
        {{"-n", "2", "--card", "uniq=A"}, "--cards and the number of --card options differ"},
        {{"-n", "0"}, "--cards: '0' is not a number 1..64"},
        {{"--cards", "65"}, "--cards: '65' is not a number 1..64"},
        {{"--vendor", "0x10000"}, "--vendor: '0x10000' is not a number 0..65535"},
        {{"--output-length", "4096"}, "--output-length: '4096' is not a number 0..4095"},
        {{"--card", "input-length=0"}, "--card input-length: '0' is not a number 1..4096"},
        {{"--answer", "maybe"}, "--answer: must be on or off, got 'maybe'"},
        {{"--take", "maybe"}, "--take: must be on, off or a number of milliseconds, got 'maybe'"},
        {{"--card", "take=0"}, "--card take: must be on, off or a number of milliseconds"},
        {{"--take", "off"}, "take needs --usb: a card on uhid never holds up a write"},
        {{"--card", "take=100"}, "take needs --usb"},
        {{"--udc", "dummy_udc.0"}, "udc needs --usb"},
        {{"--flood", "-1"}, "--flood"},
        {{"--limits"}, "--limits"},
        {{"--bogus"}, "--bogus"},
        {{"--name"}, "--name"},
        {{"stray"}, "stray"},
        {{"--card", "uniq=A", "uniq=B"}, "uniq=B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        try {
            parse(c.args);
            // Getting here means that parse returned normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            // Only a UsageError counts as a refusal; an exception of another type leaves the loop
            // and the test.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
