// The Windows HID system under Wine against virtual cards, checked from the
// logs of guest/winsystem.sh: what the probe (the panel's device controller
// on the Windows system) listed, wrote and read (probe.jsonl, divided into
// steps by probe-marks.jsonl), and what the cards received (cards.jsonl:
// card A, present at the start; late.jsonl: card B, plugged in and pulled
// out while the probe ran).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

// The class of HID devices in a driver key, then the device's four digits.
const std::regex kDriverKey(R"(^\{[0-9A-F-]+\}\\([0-9]{4})$)");

class WinSystemUnderWine : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("winsystem");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cards_ = log("cards");
        late_ = log("late");
        probe_ = log("probe");
        JsonLog marks = log("probe-marks");
        for (const auto& m : marks.lines) {
            marks_[m.value("mark", "")] = m.value("line", std::size_t{0});
        }
        for (const char* name : {"start", "plug", "unplug", "end"}) {
            ASSERT_TRUE(marks_.count(name)) << "no probe mark " << name << " in " << marks.path;
        }
    }

    // The probe's lines from the mark `from` up to the mark `to`.
    std::vector<Json> probeStep(const std::string& from, const std::string& to) const {
        const std::size_t begin = std::min(marks_.at(from), probe_.lines.size());
        const std::size_t end = std::min(marks_.at(to), probe_.lines.size());
        return {probe_.lines.begin() + static_cast<long>(begin),
                probe_.lines.begin() + static_cast<long>(std::max(begin, end))};
    }

    JsonLog cards_;
    JsonLog late_;
    JsonLog probe_;
    std::map<std::string, std::size_t> marks_;
};

// The cards (vendor 0, product 0x0016) among the devices of a list line.
std::vector<Json> cardsIn(const Json& list) {
    std::vector<Json> out;
    for (const auto& d : list.value("devices", Json::array())) {
        if (d.value("vendor", -1) == 0 && d.value("product", -1) == 0x16) {
            out.push_back(d);
        }
    }
    return out;
}

std::vector<Json> lists(const std::vector<Json>& lines, const std::string& reason) {
    std::vector<Json> out;
    for (const auto& l : events(lines, "list")) {
        if (l.value("reason", "") == reason) {
            out.push_back(l);
        }
    }
    return out;
}

bool holds(const Json& list, const std::string& instance) {
    for (const auto& d : cardsIn(list)) {
        if (d.value("instance", "") == instance) {
            return true;
        }
    }
    return false;
}

// A card as the Windows system describes it: report lengths 9/9 (report ID
// and 8 bytes), a driver key of the HID class with four digits, and the card
// number those digits give.
void expectCardEntry(const Json& card) {
    SCOPED_TRACE(card.dump());
    EXPECT_EQ(card.value("vendor", -1), 0);
    EXPECT_EQ(card.value("product", -1), 0x16);
    EXPECT_EQ(card.value("input", -1), 9);
    EXPECT_EQ(card.value("output", -1), 9);
    EXPECT_TRUE(card.value("access", false)) << "the card was listed without access";
    EXPECT_FALSE(card.value("instance", "").empty());
    const std::string key = card.value("driverKey", "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(key, m, kDriverKey)) << "driver key '" << key << "'";
    EXPECT_EQ(card.value("cardNumber", -1), std::stoi(m[1].str()));
}

// The one "write" line for `identity`, or null.
Json writeTo(const std::vector<Json>& lines, const std::string& identity) {
    Json found;
    for (const auto& w : events(lines, "write")) {
        if (w.value("identity", "") == identity) {
            EXPECT_TRUE(found.is_null()) << "written to twice: " << w.dump();
            found = w;
        }
    }
    return found;
}

// The bytes of the "data" lines read from `identity`.
std::vector<std::string> dataFrom(const std::vector<Json>& lines, const std::string& identity) {
    std::vector<std::string> out;
    for (const auto& d : events(lines, "data")) {
        if (d.value("identity", "") == identity) {
            EXPECT_EQ(d.value("reportId", -1), 0) << d.dump();
            out.push_back(d.value("bytes", ""));
        }
    }
    return out;
}

// The card's answer to the status request: report received, status sent.
void expectStatusRoundTrip(const std::vector<Json>& probeLines, const Json& card,
                           const std::vector<Json>& simLines, const std::string& status) {
    const std::string identity = card.value("identity", "");
    SCOPED_TRACE(identity);
    Json w = writeTo(probeLines, identity);
    ASSERT_FALSE(w.is_null()) << "the probe heard of no write to the card";
    EXPECT_EQ(w.value("bytes", ""), kStatusRequest);
    // The outcome the device's output queue gave for the status request.
    EXPECT_EQ(w.value("fate", ""), "written") << w.dump();
    EXPECT_EQ(w.value("written", -1), 9);
    EXPECT_EQ(w.value("error", -1), 0);
    EXPECT_FALSE(w.value("timedOut", true));

    auto received = reportsOf(simLines, 0);
    ASSERT_EQ(bytesOf(received), std::vector<std::string>{kStatusRequest})
        << "the card receives exactly the bytes written";
    EXPECT_EQ(received[0].value("length", -1), 9);
    auto sent = events(simLines, "status-sent", 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("bytes", ""), status);
    EXPECT_EQ(dataFrom(probeLines, identity), std::vector<std::string>{status})
        << "the status report read back, its 8 data bytes after report ID 0";
}

TEST_F(WinSystemUnderWine, CardPresentAtStartIsListedWithItsAttributes) {
    auto start = probeStep("start", "plug");
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(start.front().value("event", ""), "started");
    auto first = lists(start, "start");
    ASSERT_EQ(first.size(), 1u) << "one listing at the start";
    auto cards = cardsIn(first[0]);
    ASSERT_EQ(cards.size(), 1u) << first[0].dump();
    expectCardEntry(cards[0]);
}

TEST_F(WinSystemUnderWine, StatusRequestReachesTheCardByteExactAndItsAnswerIsRead) {
    auto start = probeStep("start", "plug");
    auto first = lists(start, "start");
    ASSERT_EQ(first.size(), 1u);
    auto cards = cardsIn(first[0]);
    ASSERT_EQ(cards.size(), 1u);
    // unused, limits 200 150 100, powers 50 50 50, 0
    expectStatusRoundTrip(start, cards[0], step(cards_, "start"), "00 c8 96 64 32 32 32 00");
}

TEST_F(WinSystemUnderWine, CardPluggedInIsListedAtAChangeAndAsked) {
    auto start = lists(probeStep("start", "plug"), "start");
    ASSERT_EQ(start.size(), 1u);
    auto before = cardsIn(start[0]);
    ASSERT_EQ(before.size(), 1u);
    const std::string a = before[0].value("instance", "");

    auto plug = probeStep("plug", "unplug");
    EXPECT_TRUE(events(plug, "unplug").empty()) << "a card arriving unplugs nothing";
    EXPECT_FALSE(events(plug, "change").empty()) << "no change event for the card plugged in";
    auto changed = lists(plug, "change");
    ASSERT_FALSE(changed.empty()) << "no listing after the card was plugged in";
    auto both = cardsIn(changed.back());
    ASSERT_EQ(both.size(), 2u) << changed.back().dump();
    const Json& b = both[0].value("instance", "") == a ? both[1] : both[0];
    const Json& stillA = both[0].value("instance", "") == a ? both[0] : both[1];
    EXPECT_EQ(stillA.value("instance", ""), a) << "card A is no longer listed";
    EXPECT_NE(b.value("instance", ""), a);
    expectCardEntry(b);
    EXPECT_NE(b.value("driverKey", ""), before[0].value("driverKey", ""))
        << "two devices present with one driver key";
    EXPECT_EQ(stillA.value("driverKey", ""), before[0].value("driverKey", ""))
        << "card A's driver key changed while it stayed";

    expectStatusRoundTrip(plug, b, beforeFirstMark(late_), "00 0a 14 1e 01 02 03 00");
    EXPECT_TRUE(reportsOf(step(cards_, "plug"), 0).empty()) << "card A was asked again";
}

TEST_F(WinSystemUnderWine, CardPulledOutRaisesItsUnplugThenAChangeAndGoesFromTheList) {
    auto plugLists = lists(probeStep("plug", "unplug"), "change");
    ASSERT_FALSE(plugLists.empty());
    auto both = cardsIn(plugLists.back());
    ASSERT_EQ(both.size(), 2u);
    auto startLists = lists(probeStep("start", "plug"), "start");
    ASSERT_EQ(startLists.size(), 1u);
    ASSERT_EQ(cardsIn(startLists[0]).size(), 1u);
    const std::string a = cardsIn(startLists[0])[0].value("instance", "");
    const std::string b = both[0].value("instance", "") == a ? both[1].value("instance", "")
                                                             : both[0].value("instance", "");

    auto lines = probeStep("unplug", "end");
    EXPECT_EQ(events(step(late_, "unplug"), "destroyed", 0).size(), 1u);
    std::size_t unplugAt = lines.size();
    std::size_t changeAt = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string e = lines[i].value("event", "");
        if (e == "unplug") {
            EXPECT_EQ(lines[i].value("instance", ""), b) << "the wrong device unplugged";
            EXPECT_EQ(unplugAt, lines.size()) << "unplugged twice: " << lines[i].dump();
            unplugAt = std::min(unplugAt, i);
        } else if (e == "change" && unplugAt < lines.size() && changeAt == lines.size()) {
            changeAt = i;
        }
    }
    ASSERT_LT(unplugAt, lines.size()) << "no unplug for the card pulled out";
    EXPECT_LT(changeAt, lines.size()) << "no change event after the unplug";

    auto after = lists({lines.begin() + static_cast<long>(unplugAt), lines.end()}, "change");
    ASSERT_FALSE(after.empty()) << "no listing after the card went";
    for (const auto& l : after) {
        EXPECT_FALSE(holds(l, b)) << "listed after its unplug: " << l.dump();
    }
    EXPECT_TRUE(holds(after.back(), a)) << "card A went from the list: " << after.back().dump();
    EXPECT_EQ(cardsIn(after.back()).size(), 1u);

    // Card A stayed: it is never unplugged, nor written to again.
    for (const auto& u : events(probe_.lines, "unplug")) {
        EXPECT_NE(u.value("instance", ""), a) << u.dump();
    }
    EXPECT_TRUE(reportsOf(step(cards_, "unplug"), 0).empty());
}

}  // namespace
