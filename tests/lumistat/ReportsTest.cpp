// The three reports, byte by byte, for devices of every kind of output
// length: a device of output length n receives the first n bytes of each
// 68-byte report the panel builds; one whose length is 0, longer than the
// buffer, or unknown receives nothing. Either way the panel works as with
// any card.
#include <optional>

#include "CardBytes.h"
#include "PanelFixture.h"

using panel::Channel;
using testutil::hex;
using testutil::ModelTest;

namespace {

struct OutputCase {
    const char* name;
    std::optional<uint16_t> length;  // the device's output length; nullopt: no caps
    std::size_t written;             // bytes of each report that go out; 0: none goes out
};

// 9: the card itself; 2: only the ID and the letter; 1: only the ID; 68: the
// whole buffer; 0: nothing to write; 69 and 65535 (the longest a device can
// give): longer than the buffer, refused, never read past it; no caps:
// nothing is known, nothing is written.
const OutputCase kCases[] = {
    {"length9", 9, 9}, {"length2", 2, 2},   {"length1", 1, 1},         {"length68", 68, 68},
    {"length0", 0, 0}, {"length69", 69, 0}, {"length65535", 65535, 0}, {"noCaps", std::nullopt, 0},
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

// The panel builds every report in a buffer of 68 bytes.
constexpr std::size_t kBuffer = 68;

const std::vector<uint8_t> kRequest = cardbytes::statusRequest(kBuffer);

std::vector<uint8_t> power(uint8_t a, uint8_t b, uint8_t c) {
    return cardbytes::power(a, b, c, kBuffer);
}

class OutputLength : public ModelTest, public ::testing::WithParamInterface<OutputCase> {};

}  // namespace

TEST_P(OutputLength, EveryReportIsCutToItOrRefused) {
    const OutputCase& c = GetParam();
    fake::DeviceSetup setup = fake::card("usb-1\\0001");
    setup.caps = c.length ? std::optional(hid::HidCaps{9, *c.length, 0}) : std::nullopt;
    const std::string card = system.plug(setup, false);
    start();  // discovery sends the status request
    ASSERT_NE(model().currentCard(), nullptr);

    // A session: the power reports that answer a status, one after a slider
    // move, the limits report and status request of UPDATE LIMITS, and
    // REFRESH's status request.
    status(card, 200, 150, 100, 50, 60, 70);
    stepPower(Channel::A, +1);
    model().updateLimits();
    model().refresh();
    EXPECT_EQ(boxes(), "51|200|60|150|70|100") << "the panel works as with any card";

    // Values above 255 go out as their low byte.
    panel::CardRecord& current = *model().currentCard();
    current[Channel::A] = {.power = 255, .limit = 128};
    current[Channel::B] = {.power = 256, .limit = 0x1FE};
    current[Channel::C] = {.power = -1, .limit = 7};
    model().sendPower();
    model().sendLimits();
    model().requestStatus();

    std::vector<std::vector<uint8_t>> reports = {kRequest};
    reports.insert(reports.end(), 6, power(50, 60, 70));
    reports.push_back(power(51, 60, 70));
    reports.push_back(cardbytes::limits(200, 150, 100, 51, 60, 70, kBuffer));
    reports.push_back(kRequest);
    reports.push_back(kRequest);
    reports.push_back(power(0xFF, 0x00, 0xFF));
    reports.push_back(cardbytes::limits(0x80, 0xFE, 0x07, 0xFF, 0x00, 0xFF, kBuffer));
    reports.push_back(kRequest);

    std::vector<std::string> expected;
    if (c.written > 0) {
        for (const auto& report : reports) {
            expected.push_back(hex({report.begin(), report.begin() + c.written}));
        }
    }
    EXPECT_EQ(sent(card), expected);
}

INSTANTIATE_TEST_SUITE_P(OutputLengths, OutputLength, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
