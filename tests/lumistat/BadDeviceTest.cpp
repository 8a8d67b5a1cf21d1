// Cards that misbehave: odd output report lengths, input reports that are
// empty, short or far too long, a card that vanishes before the panel's
// write reaches it, and nodes that cannot be opened. In every case the panel
// goes on, and what it sends and shows is stated here.
//
// Output lengths 0 and 69 (nothing is written), 2, 9 and 68 are covered
// report by report in ReportsTest.cpp; a read interrupted by a signal is
// covered on the hidraw handle itself (HidrawHandleTest,
// SignalDuringReadIsNotAnEnd).
#include "PanelFixture.h"

using testutil::PanelTest;
using testutil::power;
using testutil::pumpUntil;
using testutil::statusRequest;
using Strings = std::vector<std::string>;

namespace {

struct OutputCase {
    const char* name;
    uint16_t length;
    const char* eachReport;  // what every report becomes; nullptr: nothing is written
};

class OutputLength : public PanelTest, public ::testing::WithParamInterface<OutputCase> {};

}  // namespace

// Every report of a session: status request at discovery, power reports
// after the status and after a slider move, the limits report and status
// request of UPDATE LIMITS, and REFRESH's status request.
TEST_P(OutputLength, EveryReportIsCutToItOrRefused) {
    const OutputCase& c = GetParam();
    fake::DeviceSpec setup = fake::card("usb-1\\0001");
    setup.caps = hid::HidCaps{9, c.length, 0};
    const std::string card = system.plug(setup, false);
    start();
    status(card, 200, 150, 100, 50, 60, 70);
    key(Form1->TrackBar2, Qt::Key_Right);
    click(Form1->Button10);
    click(Form1->Button1);

    // 1 request + 6 power reports (status) + 1 (slider) + limits + 2 requests.
    const Strings expected = c.eachReport ? Strings(11, c.eachReport) : Strings{};
    EXPECT_EQ(sent(card), expected);
    EXPECT_EQ(boxes(), "51|200|60|150|70|100") << "the panel works as with any card";
}

// 1: only the report ID byte goes out. 65535: the longest length a device
// can give, far beyond the 68-byte buffer: refused, never read past it.
INSTANTIATE_TEST_SUITE_P(BadDevices, OutputLength,
                         ::testing::Values(OutputCase{"one", 1, "00"},
                                           OutputCase{"longest", 65535, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

struct InputCase {
    const char* name;
    std::vector<uint8_t> data;
    // What the panel shows afterwards: the value boxes, power A first, and
    // the bars.
    const char* boxes;
    std::vector<int> bars;
};

std::vector<uint8_t> longReport() {
    // Data bytes 1 to 6 carry the values; bytes 64 on must not be looked at.
    std::vector<uint8_t> data(5000, 0xEE);
    const uint8_t head[] = {0x11, 90, 80, 70, 10, 20, 30};
    std::copy(std::begin(head), std::end(head), data.begin());
    std::fill(data.begin() + 7, data.begin() + 64, 0);
    return data;
}

class InputLength : public PanelTest, public ::testing::WithParamInterface<InputCase> {};

}  // namespace

// The card first reports a normal status, then the odd report. The intake
// reads a zero-filled 64-byte copy of the data, so bytes the report does not
// carry are 0 (and pull the powers down to limits of 0).
TEST_P(InputLength, IsReadAsAZeroFilled64ByteCopy) {
    const InputCase& c = GetParam();
    const std::string card = plugCard("usb-1\\0001", false);
    start();
    status(card, 200, 150, 100, 50, 60, 70);
    system.clearWrites();

    report(card, c.data);
    EXPECT_EQ(boxes(), c.boxes);
    EXPECT_EQ(bars(), c.bars);
    ASSERT_FALSE(sent(card).empty());
    const c_ser* r = CurrentCard;
    EXPECT_EQ(sent(card).back(), power(r->PowerA, r->PowerB, r->PowerC));
    const std::string record = std::to_string(r->PowerA) + "|" + std::to_string(r->LimitA) + "|" +
                               std::to_string(r->PowerB) + "|" + std::to_string(r->LimitB) + "|" +
                               std::to_string(r->PowerC) + "|" + std::to_string(r->LimitC);
    EXPECT_EQ(record, c.boxes) << "the record holds what the boxes show";

    // And the card goes on being heard.
    status(card, 9, 8, 7, 6, 5, 4);
    EXPECT_EQ(boxes(), "6|9|5|8|4|7");
}

INSTANTIATE_TEST_SUITE_P(
    BadDevices, InputLength,
    ::testing::Values(InputCase{"empty", {}, "0|0|0|0|0|0", {0, 0, 0}},
                      InputCase{"oneByte", {0xFF}, "0|0|0|0|0|0", {0, 0, 0}},
                      InputCase{"limitsOnly", {0xFF, 10, 20, 30}, "0|10|0|20|0|30", {10, 20, 30}},
                      InputCase{
                          "fiveThousandBytes", longReport(), "10|90|20|80|30|70", {90, 80, 70}}),
    [](const auto& info) { return std::string(info.param.name); });

// The card is pulled out and the system has not told the panel yet: the
// panel still holds it, and its caps (read when it was listed) still give 9,
// but the write that follows fails. Nothing is written, the panel behaves as
// if it had been, and when the change comes the card goes as usual.
TEST_F(PanelTest, CardThatVanishedBeforeTheWriteGetsNothingAndThePanelGoesOn) {
    const std::string one = plugCard("usb-1\\0001", false);
    const std::string two = plugCard("usb-2\\0002", false);
    start();
    status(one, 200, 150, 100, 50, 60, 70);
    system.clearWrites();

    system.unplug(one, /*notify=*/false);
    key(Form1->TrackBar2, Qt::Key_Right);
    click(Form1->Button10);
    click(Form1->Button1);
    EXPECT_TRUE(system.writes().empty());
    EXPECT_EQ(boxes(), "51|200|60|150|70|100");
    ASSERT_NE(CurrentCard, nullptr);
    EXPECT_EQ(CurrentCard->Number, 1);

    system.notifyChange();
    EXPECT_EQ(selectorEntries(), Strings{"2"});
    EXPECT_EQ(CurrentCard, nullptr);
    EXPECT_EQ(HidCtl->count(), 1U);

    // The other card is still there to be picked and asked.
    Form1->ComboBox2->setCurrentIndex(0);
    emit Form1->ComboBox2->activated(0);
    click(Form1->Button1);
    EXPECT_EQ(sent(two), Strings{statusRequest()});
}

// The card goes in the middle of the power reports that answer its status:
// the first one reaches it, the others fail; the intake runs to its end.
TEST_F(PanelTest, CardThatVanishesDuringABurstOfWrites) {
    const std::string card = plugCard("usb-1\\0001", false);
    start();
    system.clearWrites();
    bool pulled = false;
    system.setWriteHook([&](const fake::Write&) {
        if (!pulled) {
            pulled = true;
            system.unplug(card, /*notify=*/false);
        }
    });
    system.inject(card, 0, {0, 200, 150, 100, 50, 60, 70, 0});
    testutil::settle();
    ASSERT_TRUE(pulled && system.allRead(card));
    system.setWriteHook({});

    EXPECT_EQ(sent(card), Strings{power(50, 60, 70)});
    EXPECT_EQ(boxes(), "50|200|60|150|70|100");
    system.notifyChange();
    EXPECT_TRUE(selectorEntries().empty());
    EXPECT_EQ(CardList->size(), 0);
    EXPECT_EQ(HidCtl->count(), 0U);
}

namespace {

struct OpenCase {
    const char* name;
    hid::OpenStatus status;
    bool retriedUnasked;  // tried again without a device change
};

class NodeThatCannotBeOpened : public PanelTest, public ::testing::WithParamInterface<OpenCase> {};

}  // namespace

// A node that refuses to open is left out of the list; the other card is
// found as usual. Once it opens, the next refresh lists it (a node that
// refused right after it appeared is tried again soon by the controller on
// its own; one that failed outright waits for the next device change).
TEST_P(NodeThatCannotBeOpened, IsNotListedAndIsTriedAgainLater) {
    const OpenCase& c = GetParam();
    fake::DeviceSpec setup = fake::card("usb-1\\0001");
    setup.access = c.status;
    const std::string locked = system.plug(setup, false);
    const std::string good = plugCard("usb-2\\0002", false);
    start();
    EXPECT_EQ(selectorEntries(), Strings{"2"});
    EXPECT_EQ(HidCtl->count(), 1U);
    EXPECT_EQ(system.openHandles(locked), 0);
    EXPECT_EQ(sent(good), Strings{statusRequest()});

    system.setOpenStatus(locked, hid::OpenStatus::ReadWrite);
    if (c.retriedUnasked) {
        EXPECT_TRUE(pumpUntil([&] { return HidCtl->count() == 2; })) << "never tried again";
    } else {
        system.notifyChange();
    }
    EXPECT_EQ(selectorEntries(), (Strings{"2", "1"}));
    EXPECT_EQ(system.openHandles(locked), 1);
    EXPECT_TRUE(sent(locked).empty()) << "card 2 is current";
    status(locked, 1, 2, 3, 4, 5, 6);
    const c_ser* record = CardList->at(1);
    EXPECT_EQ((std::vector<int>{record->LimitA, record->LimitB, record->LimitC, record->PowerA,
                                record->PowerB, record->PowerC}),
              (std::vector<int>{1, 2, 3, 4, 5, 6}))
        << "its reports are taken in";
}

INSTANTIATE_TEST_SUITE_P(BadDevices, NodeThatCannotBeOpened,
                         ::testing::Values(OpenCase{"failed", hid::OpenStatus::Failed, false},
                                           OpenCase{"notYet", hid::OpenStatus::NotYet, true}),
                         [](const auto& info) { return std::string(info.param.name); });
