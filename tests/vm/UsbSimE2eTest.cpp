// The virtual cards on the USB path (USB gadgets on dummy_hcd) on a real
// kernel, checked from the logs of guest/usbsim.sh: what the simulator
// printed (sim.jsonl) and what the probe saw and timed on the hidraw nodes
// (probe*.jsonl, writes-*.jsonl, race.jsonl).
#include <gtest/gtest.h>

#include <string>

#include "GuestPartTest.h"

namespace {

using namespace e2e;

using Strings = std::vector<std::string>;

// A status request as a card on the USB path receives it: the 8 data bytes,
// without the report ID the host wrote in front.

class UsbSimOnKernel : public GuestPartTest {
protected:
    void SetUp() override {
        openPart("usbsim");
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        sim_ = log("sim");
    }

    std::vector<Json> marked(const std::string& mark) { return step(sim_, mark); }

    // The lines of a probe's log that have `key`.
    std::vector<Json> linesWith(const std::string& name, const std::string& key) {
        std::vector<Json> out;
        for (const Json& l : log(name).lines) {
            if (l.is_object() && l.contains(key)) {
                out.push_back(l);
            }
        }
        return out;
    }

    // The reports of card `card` in `lines` that come after the first "take"
    // line with `take` (all of them when `take` is empty).
    static std::vector<Json> reportsAfterTake(const std::vector<Json>& lines, long card,
                                              const std::string& take) {
        std::vector<Json> out;
        bool after = take.empty();
        for (const Json& l : lines) {
            if (l.value("event", "") == "take" && l.value("take", "") == take) {
                after = true;
            } else if (after && l.value("event", "") == "report" && l.value("card", -1) == card) {
                out.push_back(l);
            }
        }
        return out;
    }

    JsonLog sim_;
};

TEST_F(UsbSimOnKernel, HostSeesAUsbHidDevice) {
    Json info = readJsonFile(part_ + "/info-A.json");
    EXPECT_EQ(info.value("bustype", -1), 3) << info.dump();
    EXPECT_EQ(info.value("vendor", ""), "0x0000");
    EXPECT_EQ(info.value("product", ""), "0x0016");
    EXPECT_EQ(info.value("name", ""), "E2E usb card A") << "manufacturer and product, as on uhid";
    EXPECT_EQ(info.value("uniq", ""), "E2E-UA");
    EXPECT_EQ(info.value("phys", "").rfind("usb-dummy_hcd.", 0), 0u) << info.dump();
    auto created = events(sim_.lines, "created", 0);
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(info.value("descriptor", ""), created[0].value("descriptor", ""))
        << "the host reads the descriptor the gadget was given";
    // A real USB device above the node, which udev rules can match.
    const std::string walk = readText(part_ + "/udevadm-info-A.txt");
    EXPECT_NE(walk.find("ATTRS{idVendor}==\"0000\""), std::string::npos) << walk;
    EXPECT_NE(walk.find("ATTRS{idProduct}==\"0016\""), std::string::npos);
}

TEST_F(UsbSimOnKernel, StartedOncePerPlugAndGadgetsGoneAfterQuit) {
    EXPECT_EQ(events(sim_.lines, "started", 0).size(), 2u) << "plugged in twice";
    EXPECT_EQ(events(sim_.lines, "started", 1).size(), 1u);
    EXPECT_EQ(events(sim_.lines, "destroyed", 0).size(), 2u) << "pulled out, then at the end";
    for (const Json& e : events(sim_.lines, "error")) {
        ADD_FAILURE() << "the simulator said: " << e.dump();
    }
    EXPECT_EQ(readText(part_ + "/gadgets-after-quit.txt"), "");
}

TEST_F(UsbSimOnKernel, ReportsGoThroughTheInterruptEndpointsWithoutTheReportId) {
    auto a = reportsOf(marked("roundtrip"), 0);
    const Strings expected = {kUsbStatusRequest, onUsb(cardbytes::power(10, 11, 12)),
                              onUsb(cardbytes::limits(1, 2, 3, 4, 5, 6)), kUsbStatusRequest};
    EXPECT_EQ(bytesOf(a), expected);
    for (const auto& r : a) {
        EXPECT_EQ(r.value("length", -1), 8);
    }
    auto reads = linesWith("probeA", "read");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].value("read", ""), "00 c8 96 64 32 32 32 00");
    EXPECT_EQ(reads[1].value("read", ""), "00 01 02 03 04 05 06 00")
        << "the values of the limits report";
}

TEST_F(UsbSimOnKernel, CardThatTakesNoReportsMakesTheHostsWritesTimeOut) {
    auto writes = linesWith("writes-stalled", "write");
    ASSERT_EQ(writes.size(), 5u);
    std::size_t taken = 0;
    while (taken < writes.size() && writes[taken].contains("written")) {
        EXPECT_LT(writes[taken].value("ms", 1e9), 1000) << "queued by the gadget at once";
        ++taken;
    }
    EXPECT_GE(taken, 1u) << "the gadget function keeps a few reports queued";
    ASSERT_LT(taken, writes.size()) << "no write waited";
    for (std::size_t i = taken; i < writes.size(); ++i) {
        SCOPED_TRACE(writes[i].dump());
        EXPECT_EQ(writes[i].value("error", ""), "ETIMEDOUT");
        EXPECT_GE(writes[i].value("ms", 0.0), 4500) << "usbhid waits 5 s";
    }
    EXPECT_TRUE(reportsOf(marked("take-off"), 0).empty()) << "the card read while it took none";
    // Taking reports again, the card gets the queued ones; the timed-out
    // ones never arrive.
    auto later = reportsOf(marked("take-on"), 0);
    EXPECT_EQ(later.size(), taken) << ::testing::PrintToString(bytesOf(later));
}

TEST_F(UsbSimOnKernel, WaitingWriteEndsWhenTheCardTakesReportsAgain) {
    auto writes = linesWith("writes-released", "write");
    ASSERT_EQ(writes.size(), 6u);
    double longest = 0;
    for (const auto& w : writes) {
        EXPECT_TRUE(w.contains("written")) << w.dump();
        longest = std::max(longest, w.value("ms", 0.0));
    }
    // It waited (the script takes reports again a second after the queue
    // is full) and ended before usbhid's 5 s.
    EXPECT_GT(longest, 500);
    EXPECT_LT(longest, 4500);
    auto lines = marked("release");
    EXPECT_EQ(reportsAfterTake(lines, 0, "on").size(), 6u);
    EXPECT_EQ(reportsOf(lines, 0).size(), 6u) << "nothing read before 'take on'";
}

TEST_F(UsbSimOnKernel, SlowCardTakesOneReportPerInterval) {
    auto lines = marked("slow");
    std::vector<long> times;
    for (const Json& l : lines) {
        if (l.value("event", "") == "take" && l.value("take", "") == "on") {
            break;
        }
        if (l.value("event", "") == "report" && l.value("card", -1) == 0) {
            times.push_back(l.value("t_ms", 0L));
        }
    }
    ASSERT_GE(times.size(), 5u) << "the card took too few reports one by one";
    // The card reads one report every 200 ms, timed from just before each
    // read; the log's time is taken after it, a few ms later when the
    // machine is busy, so one gap can look that much shorter.
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 190) << "report " << i;
    }
    EXPECT_EQ(reportsOf(lines, 0).size(), 10u) << "every report arrived";
}

TEST_F(UsbSimOnKernel, WriteWaitingOnOneCardDoesNotHoldUpWritesToAnother) {
    auto race = log("race").lines;
    ASSERT_FALSE(race.empty());
    EXPECT_EQ(race.back().value("race", ""), "measured") << race.back().dump();
    long long firstWaitEnd = 0;
    for (const Json& l : race) {
        if (l.value("thread", "") == "stalled" && l.value("ms", 0.0) > 1000) {
            firstWaitEnd = l.value("end_unix_ms", 0LL);
            break;
        }
    }
    ASSERT_GT(firstWaitEnd, 0) << "no write waited on the stalled card";
    int writes = 0;
    for (const Json& l : race) {
        if (l.value("thread", "") == "other" && l.value("call", "") == "write") {
            SCOPED_TRACE(l.dump());
            ++writes;
            EXPECT_TRUE(l.value("stalled_write_waiting", false));
            EXPECT_TRUE(l.contains("written"));
            EXPECT_LT(l.value("end_unix_ms", 0LL), firstWaitEnd)
                << "the write to the other card ended only after the stalled one";
        }
    }
    EXPECT_EQ(writes, 5);
    // The other card received them.
    EXPECT_EQ(reportsOf(marked("race"), 1).size(), 5u);
}

TEST_F(UsbSimOnKernel, WriteWaitingWhenTheCardIsPulledOutFails) {
    auto writes = linesWith("writes-unplugged", "write");
    ASSERT_EQ(writes.size(), 6u);
    const long long unplugged = std::stoll(readText(part_ + "/unplug-ms"));
    std::size_t waiting = 0;
    while (waiting < writes.size() && writes[waiting].value("ms", 0.0) < 1000) {
        ++waiting;
    }
    ASSERT_LT(waiting, writes.size()) << "no write waited";
    const Json& w = writes[waiting];
    EXPECT_FALSE(w.contains("written")) << w.dump();
    EXPECT_GE(w.value("end_unix_ms", 0LL), unplugged) << "ended before the card went";
    EXPECT_NE(w.value("error", ""), "ETIMEDOUT") << "it ran into usbhid's time limit: " << w.dump();
    // A later write fails at once: EPROTO while usbhid lets the card go,
    // ENODEV once it is gone.
    for (std::size_t i = waiting + 1; i < writes.size(); ++i) {
        SCOPED_TRACE(writes[i].dump());
        EXPECT_FALSE(writes[i].contains("written"));
        EXPECT_LT(writes[i].value("ms", 1e9), 1000);
    }
    EXPECT_EQ(events(marked("unplug"), "destroyed", 0).size(), 1u);
}

TEST_F(UsbSimOnKernel, PluggedBackCardAnswersOnItsNewNode) {
    auto lines = log("probeA2").lines;
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].value("written", -1), 9) << lines[1].dump();
    EXPECT_EQ(lines[2].value("read", ""), "00 01 02 03 04 05 06 00") << lines[2].dump();
    EXPECT_EQ(bytesOf(reportsOf(marked("plug"), 0)), Strings{kUsbStatusRequest});
}

TEST_F(UsbSimOnKernel, FloodGoesOutAsFastAsTheHostFetches) {
    auto lines = marked("flood");
    auto finished = events(lines, "flood-finished", 1);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].value("how", ""), "done");
    EXPECT_EQ(finished[0].value("sent", -1), 300);
    auto drained = linesWith("probeF", "drained");
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_GT(drained[0].value("drained", 0), 0) << drained[0].dump();
}

}  // namespace
