// The three reports, byte by byte, for devices of several output lengths.
#include "PanelFixture.h"

using testutil::hex;
using testutil::PanelTest;

namespace {

// The whole 68-byte report as the panel builds it; a device of output
// length n receives its first n bytes.
std::vector<uint8_t> full(std::initializer_list<std::pair<int, uint8_t>> bytes) {
    std::vector<uint8_t> report(68, 0);
    for (const auto& [index, value] : bytes) {
        report[static_cast<std::size_t>(index)] = value;
    }
    return report;
}

class Reports : public PanelTest, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(Reports, EachIsWrittenWithTheDeviceOutputLength) {
    const int length = GetParam();
    fake::DeviceSpec setup = fake::card("usb-1\\0001");
    setup.caps = hid::HidCaps{9, static_cast<uint16_t>(length), 0};
    const std::string card = system.plug(setup, false);
    start();  // discovery sends the status request
    ASSERT_NE(CurrentCard, nullptr);

    // Values above 255 go out as their low byte.
    CurrentCard->LimitA = 128;
    CurrentCard->LimitB = 0x1FE;
    CurrentCard->LimitC = 7;
    CurrentCard->PowerA = 255;
    CurrentCard->PowerB = 256;
    CurrentCard->PowerC = -1;
    SendPower();
    SendLimits();
    RequestStatus();

    std::vector<std::string> expected;
    if (length > 0 && length <= 68) {
        for (const auto& report :
             {full({{1, 0x61}}), full({{1, 0x62}, {5, 0xFF}, {6, 0x00}, {7, 0xFF}}),
              full({{1, 0x63}, {2, 0x80}, {3, 0xFE}, {4, 0x07}, {5, 0xFF}, {6, 0x00}, {7, 0xFF}}),
              full({{1, 0x61}})}) {
            expected.push_back(hex({report.begin(), report.begin() + length}));
        }
    }
    EXPECT_EQ(sent(card), expected);
}

// 9: the card itself; 2: only the ID and the letter; 68: the whole buffer;
// 0: nothing to write; 69: longer than the buffer, refused.
INSTANTIATE_TEST_SUITE_P(OutputLengths, Reports, ::testing::Values(9, 2, 68, 0, 69),
                         [](const auto& info) { return "length" + std::to_string(info.param); });

TEST_F(PanelTest, DeviceWithoutCapsGetsNothing) {
    fake::DeviceSpec setup = fake::card("usb-1\\0001");
    setup.caps = std::nullopt;
    system.plug(setup, false);
    start();
    ASSERT_NE(CurrentCard, nullptr);
    SendPower();
    SendLimits();
    EXPECT_TRUE(system.writes().empty());
}

TEST_F(PanelTest, NoCurrentCardNothingIsSent) {
    start();
    SendPower();
    SendLimits();
    RequestStatus();
    click(Form1->Button1);
    click(Form1->Button10);
    key(Form1->TrackBar2, Qt::Key_Right);
    key(Form1->TrackBar3, Qt::Key_Right);
    EXPECT_TRUE(system.writes().empty());
}

TEST_F(PanelTest, FailingWritesChangeNothing) {
    const std::string card = plugCard("usb-1\\0001", false);
    start();
    status(card, 200, 150, 100, 50, 50, 50);
    system.setWriteFails(card, true);
    key(Form1->TrackBar2, Qt::Key_Right);
    EXPECT_EQ(CurrentCard->PowerA, 51) << "the panel goes on as if it were sent";
    EXPECT_EQ(boxes(), "51|200|50|150|50|100");
}
