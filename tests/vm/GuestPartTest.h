// The fixture the end-to-end checks share: each reads what one part of the
// guest's run (card-sim, panel, storm, ...) left in the results directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CardBytes.h"
#include "E2eLog.h"

namespace e2e {

// A status request as a card with output report length 9 receives it.
inline const std::string kStatusRequest = cardbytes::hex(cardbytes::statusRequest());
// Power reports for powers 50 50 50, and with power A one up (arrow Right on
// its slider).
inline const std::string kPower50 = cardbytes::hex(cardbytes::power(50, 50, 50));
inline const std::string kPower51 = cardbytes::hex(cardbytes::power(51, 50, 50));

// The reports as text, as a card with output report length 9 receives them.
inline std::string powerReport(uint8_t a, uint8_t b, uint8_t c) {
    return cardbytes::hex(cardbytes::power(a, b, c));
}
inline std::string limitsReport(uint8_t la, uint8_t lb, uint8_t lc, uint8_t pa, uint8_t pb,
                                uint8_t pc) {
    return cardbytes::hex(cardbytes::limits(la, lb, lc, pa, pb, pc));
}
// And as a card on the USB path receives them: without the report ID.
inline std::string onUsb(const std::vector<uint8_t>& report) {
    return cardbytes::hex(cardbytes::onUsb(report));
}
inline const std::string kUsbStatusRequest = onUsb(cardbytes::statusRequest());

// Power A of a power report as a card on the USB path receives it
// ("62 00 00 00 PA PB PC 00"), or -1 for any other report.
inline int usbPowerA(const Json& report) {
    const std::string bytes = report.value("bytes", "");
    const std::string shape = onUsb(cardbytes::power(0, 0, 0));
    if (bytes.size() != shape.size() || bytes.compare(0, 3, shape, 0, 3) != 0) {
        return -1;
    }
    // Two digits and a space per byte, the report ID gone.
    return std::stoi(bytes.substr((cardbytes::kPowerAByte - 1) * 3, 2), nullptr, 16);
}

// Every report in `reports` has exactly these bytes, and length 9.
inline void expectAllReports(const std::vector<Json>& reports, const std::string& bytes) {
    for (const auto& r : reports) {
        EXPECT_EQ(r.value("bytes", ""), bytes);
        EXPECT_EQ(r.value("length", -1), 9);
    }
}

class GuestPartTest : public ::testing::Test {
protected:
    // Finds the results of the guest part `name`: skips the test when the VM
    // or that part did not run, fails it when the part stopped before its
    // end (with the part's logs). The caller returns when IsSkipped() or
    // HasFatalFailure().
    void openPart(const std::string& name) {
        const std::string dir = resultsDir();
        ASSERT_FALSE(dir.empty()) << "E2E_RESULTS is not set";
        if (fileExists(dir + "/SKIPPED")) {
            GTEST_SKIP() << "the test VM did not run: " << readText(dir + "/SKIPPED");
        }
        part_ = dir + "/" + name;
        if (fileExists(part_ + "/SKIPPED")) {
            GTEST_SKIP() << readText(part_ + "/SKIPPED");
        }
        const std::string panelLog = part_ + "/panel.log";
        ASSERT_TRUE(fileExists(part_ + "/DONE"))
            << "the guest's " << name
            << " part did not get to its end: " << readText(part_ + "/ABORTED") << "\n"
            << readText(part_ + "/script.log")
            << (fileExists(panelLog) ? "\npanel output:\n" + readText(panelLog) : "");
    }

    // The part's JSON-lines log `name`.jsonl, which must exist and hold
    // nothing but JSON.
    JsonLog log(const std::string& name) {
        JsonLog l = readJsonLog(part_ + "/" + name + ".jsonl");
        EXPECT_TRUE(l.exists) << l.path;
        EXPECT_EQ(l.errors, 0) << "lines that are not JSON in " << l.path;
        return l;
    }

    // The lines of `l` in the step that begins with the mark `mark`; fails
    // the test (and gives no lines) when `l` has no such mark.
    std::vector<Json> step(const JsonLog& l, const std::string& mark) {
        bool found = false;
        auto lines = segment(l, mark, &found);
        EXPECT_TRUE(found) << "no mark '" << mark << "' in " << l.path;
        return lines;
    }

    // The panel started with one card present, the simulator log `cards`:
    // before the first mark (the log must reach its mark "end") the card
    // was asked for its status first and once, and then received the power
    // report `power` (the panel took its answer in).
    void expectAskedOnceAtStart(const JsonLog& cards, const std::string& power) {
        bool found = false;
        segment(cards, "end", &found);
        ASSERT_TRUE(found) << "no mark 'end' in " << cards.path;
        const std::vector<std::string> bytes = bytesOf(reportsOf(beforeFirstMark(cards), 0));
        ASSERT_FALSE(bytes.empty()) << "the card was never asked for its status\npanel output:\n"
                                    << readText(part_ + "/panel.log");
        EXPECT_EQ(bytes[0], kStatusRequest);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), kStatusRequest), 1)
            << ::testing::PrintToString(bytes);
        // The power reports after the card's answer carry its values.
        EXPECT_NE(std::find(bytes.begin(), bytes.end(), power), bytes.end())
            << ::testing::PrintToString(bytes);
    }

    std::string part_;
};

}  // namespace e2e
