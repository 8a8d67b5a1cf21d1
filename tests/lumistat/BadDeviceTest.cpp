// Cards that misbehave: input reports that are empty, short or far too long,
// writes that fail (the system refuses them, or the card vanished before the
// system said so), and nodes that cannot be opened. In every case the panel
// goes on, and what it sends and shows is stated here. Run on the panel
// model.
//
// Odd output report lengths are covered report by report in
// ReportsTest.cpp; a read interrupted by a signal is covered on the hidraw
// handle itself (HidrawHandleTest, SignalDuringReadIsNotAnEnd).
#include "PanelFixture.h"
#include "RefusedOpen.h"

using panel::Channel;
using testutil::ModelTest;
using testutil::power;
using testutil::statusRequest;
using Strings = std::vector<std::string>;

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

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class InputLength : public ModelTest, public ::testing::WithParamInterface<InputCase> {};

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
    const panel::CardRecord& r = *model().currentCard();
    EXPECT_EQ(sent(card).back(),
              power(r[Channel::A].power, r[Channel::B].power, r[Channel::C].power));
    std::string record;
    for (const int value : testutil::valuesOf(r)) {
        record += (record.empty() ? "" : "|") + std::to_string(value);
    }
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

namespace {

// How the current card's writes come to fail: the system refuses them, or
// the card was pulled out and the system has not told the panel yet (its
// caps, read when it was listed, still give 9).
enum class Failure { Refused, Pulled };

struct WriteFailureCase {
    const char* name;
    Failure failure;
    // How many of the writes that answer its status still reach it: 6, all
    // of them (the writes fail from the next user action on); 1, only the
    // first (the card goes in the middle of the burst).
    int reached;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) {
    *os << c.name;
}

const WriteFailureCase kWriteFailures[] = {
    {"refusedBySystem", Failure::Refused, 6},
    {"pulledBeforeTheWrite", Failure::Pulled, 6},
    {"pulledDuringABurstOfWrites", Failure::Pulled, 1},
};

class FailingWrites : public ModelTest, public ::testing::WithParamInterface<WriteFailureCase> {};

}  // namespace

// Nothing more reaches the card, the panel behaves as if it had, and the
// intake of the status runs to its end. A refused card stays current and is
// reached again once the system takes its writes; a pulled one goes as usual
// when the change comes, and the other card can be picked and asked.
TEST_P(FailingWrites, NothingMoreReachesTheCardAndThePanelGoesOn) {
    const WriteFailureCase& c = GetParam();
    const std::string one = plugCard("usb-1\\0001", false);
    const std::string two = plugCard("usb-2\\0002", false);
    start();
    system.clearWrites();
    int reached = 0;
    bool failed = false;
    system.setWriteHook([&](const fake::Write& write) {
        if (write.instance != one || ++reached != c.reached) {
            return;
        }
        failed = true;
        if (c.failure == Failure::Refused) {
            system.setWriteFails(one, true);
        } else {
            system.unplug(one, /*notify=*/false);
        }
    });
    status(one, 200, 150, 100, 50, 60, 70);
    EXPECT_EQ(boxes(), "50|200|60|150|70|100");
    stepPower(Channel::A, +1);
    model().updateLimits();
    model().refresh();
    system.setWriteHook({});
    ASSERT_TRUE(failed);

    EXPECT_EQ(sent(one), Strings(static_cast<std::size_t>(c.reached), power(50, 60, 70)));
    EXPECT_TRUE(sent(two).empty());
    EXPECT_EQ(boxes(), "51|200|60|150|70|100");
    ASSERT_NE(model().currentCard(), nullptr);
    EXPECT_EQ(model().currentCard()->number, 1);
    EXPECT_EQ((*model().currentCard())[Channel::A].power, 51)
        << "the panel goes on as if it were sent";

    system.notifyChange();
    system.clearWrites();
    if (c.failure == Failure::Refused) {
        EXPECT_EQ(selectorEntries(), (Strings{"1", "2"}));
        ASSERT_NE(model().currentCard(), nullptr);
        system.setWriteFails(one, false);
        model().refresh();
        EXPECT_EQ(sent(one), Strings{statusRequest()});
    } else {
        EXPECT_EQ(selectorEntries(), Strings{"2"});
        EXPECT_EQ(model().currentCard(), nullptr);
        EXPECT_EQ(model().cards().size(), 1U);
        EXPECT_EQ(model().controller().count(), 1U);
        model().selectCard(0);
        model().refresh();
        EXPECT_EQ(sent(two), Strings{statusRequest()});
    }
}

INSTANTIATE_TEST_SUITE_P(BadDevices, FailingWrites, ::testing::ValuesIn(kWriteFailures),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

class NodeThatCannotBeOpened : public ModelTest,
                               public ::testing::WithParamInterface<testutil::RefusedOpen> {};

}  // namespace

// A node that refuses to open is left out of the list; the other card is
// found as usual. Once it opens, the next refresh lists it (a node that
// refused right after it appeared is tried again soon by the controller on
// its own; one that failed outright waits for the next device change).
TEST_P(NodeThatCannotBeOpened, IsNotListedAndIsTriedAgainLater) {
    const testutil::RefusedOpen& c = GetParam();
    fake::DeviceSetup setup = fake::card("usb-1\\0001");
    setup.access = c.status;
    const std::string locked = system.plug(setup, false);
    const std::string good = plugCard("usb-2\\0002", false);
    start();
    EXPECT_EQ(selectorEntries(), Strings{"2"});
    EXPECT_EQ(model().controller().count(), 1U);
    EXPECT_EQ(system.openHandles(locked), 0);
    EXPECT_EQ(sent(good), Strings{statusRequest()});

    EXPECT_TRUE(testutil::letOpen(system, locked, c, [this] {
        return model().controller().count() == 2;
    })) << "never tried again";
    EXPECT_EQ(selectorEntries(), (Strings{"2", "1"}));
    EXPECT_EQ(system.openHandles(locked), 1);
    EXPECT_TRUE(sent(locked).empty()) << "card 2 is current";
    status(locked, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(testutil::valuesOf(*model().cards().at(1)), (std::vector<int>{4, 1, 5, 2, 6, 3}))
        << "its reports are taken in";
}

INSTANTIATE_TEST_SUITE_P(BadDevices, NodeThatCannotBeOpened,
                         ::testing::ValuesIn(testutil::kRefusedOpens),
                         [](const auto& info) { return std::string(info.param.name); });
