// Input reports of any length and content, through the panel model: the
// in-memory system queues them, the controller reads them on the GUI thread,
// the model's status intake takes them in. The model runs once per process
// with three cards, the first current, the second of the same number, the
// third of another, and one device that is not a card.
//
// After each report from a card of the current number, with d its data
// zero-filled to 64 bytes (only the first 64 count): the bars and limit
// controls show d[1..3]; each power is d[4..6] pulled down to its limit; the
// current record and the six shown values hold the same; the other record of
// that number holds d[1..6] as they came; every write since the report is a
// power report to the current card, and the last one carries those powers.
// A report from the card of the other number goes to its record as it came
// and changes nothing else: nothing on screen, nothing written. A report
// from the device that is not a card changes nothing at all.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzProgram.h"

namespace {

// A record's values as the panel lays them out: power A, limit A, power B, ...
using Values = std::array<int32_t, 6>;

using panel::Channel;

Values values(const panel::CardRecord& r) {
    return {r[Channel::A].power, r[Channel::A].limit, r[Channel::B].power,
            r[Channel::B].limit, r[Channel::C].power, r[Channel::C].limit};
}

// The values of a status report as they came, in that layout.
Values reported(const std::array<uint8_t, 64>& d) {
    return {d[4], d[1], d[5], d[2], d[6], d[3]};
}

struct Panel {
    std::array<int, 3> bars;
    std::array<int, 6> sliders;  // power A, limit A, power B, ...
    std::array<std::string, 6> boxes;
    Values current;  // the current card's record
    Values twin;     // the other record of the current number
    Values other;    // the record of the other number
    bool statusReceived;

    bool operator==(const Panel&) const = default;
};

fake::FakeHidSystem* sys = nullptr;
panel::PanelModel* model = nullptr;

std::string text(const std::optional<int>& value) {
    return value ? std::to_string(*value) : std::string();
}

Panel panelNow() {
    Panel p{};
    for (const Channel ch : panel::kChannels) {
        const panel::ChannelView& v = model->channel(ch);
        const std::size_t i = panel::index(ch);
        p.bars[i] = v.cardLimit;
        p.sliders[2 * i] = v.powerSetting;
        p.sliders[2 * i + 1] = v.limitSetting;
        p.boxes[2 * i] = text(v.powerShown);
        p.boxes[2 * i + 1] = text(v.limitShown);
    }
    p.current = values(*model->currentCard());
    p.twin = values(*model->cards().at(1));
    p.other = values(*model->cards().at(2));
    p.statusReceived = model->statusReceived();
    return p;
}

std::string card;      // current, number 1
std::string twin;      // number 1 too
std::string stranger;  // a card of number 2
std::string other;     // not a card, number 1

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::initQt();
    sys = new fake::FakeHidSystem();  // lives, with the program, until the process ends
    card = sys->plug(fake::card("usb-1/input0\\0001"), false);
    twin = sys->plug(fake::card("usb-3/input0\\0001"), false);
    stranger = sys->plug(fake::card("usb-4/input0\\0002"), false);
    fake::DeviceSetup keyboard;
    keyboard.vendorId = 0x046d;
    keyboard.productId = 0xc31c;
    keyboard.driverKey = "usb-2/input0\\0001";  // same number as the card
    other = sys->plug(keyboard, false);
    static std::unique_ptr<panel::PanelModel> started;  // lives until the process ends
    fuzzutil::startModel(*sys, started);
    model = started.get();
    const auto& cards = model->cards();
    FUZZ_CHECK(cards.size() == 3 && model->currentCard() == cards.at(0).get());
    FUZZ_CHECK(cards.at(0)->device->instance() == card);
    FUZZ_CHECK(cards.at(1)->device->instance() == twin);
    FUZZ_CHECK(cards.at(2)->device->instance() == stranger);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        // Mostly the current card; now and then one of the others.
        const int who = input.ConsumeIntegralInRange<int>(0, 7);
        const std::string& device = who == 0 ? other : who == 6 ? twin : who == 7 ? stranger : card;
        const auto reportId = input.ConsumeIntegral<uint8_t>();
        const auto length = input.ConsumeIntegral<uint16_t>();
        std::vector<uint8_t> report = input.ConsumeBytes<uint8_t>(length);

        const Panel before = panelNow();
        sys->clearWrites();
        sys->inject(device, reportId, report);
        testutil::settle();
        FUZZ_CHECK(sys->allRead(device));

        const Panel after = panelNow();
        const auto writes = sys->writes();
        std::array<uint8_t, 64> d{};
        std::copy_n(report.begin(), std::min<std::size_t>(report.size(), d.size()), d.begin());
        if (device == other || device == stranger) {
            Panel want = before;
            if (device == stranger) {
                want.other = reported(d);
            }
            FUZZ_CHECK(after == want);
            FUZZ_CHECK(writes.empty());
            continue;
        }

        Panel want = before;
        want.bars = {d[1], d[2], d[3]};
        for (int ch = 0; ch < 3; ++ch) {
            const int limit = d[1 + ch];
            const int power = std::min<int>(d[4 + ch], limit);
            want.sliders[2 * ch] = power;
            want.sliders[2 * ch + 1] = limit;
            want.current[2 * ch] = power;
            want.current[2 * ch + 1] = limit;
            want.boxes[2 * ch] = std::to_string(power);
            want.boxes[2 * ch + 1] = std::to_string(limit);
        }
        want.twin = reported(d);
        want.statusReceived = true;
        FUZZ_CHECK(after == want);

        FUZZ_CHECK(writes.size() >= 3);
        for (const fake::Write& w : writes) {
            FUZZ_CHECK(w.instance == card);
            FUZZ_CHECK(w.bytes.size() == 9);
            FUZZ_CHECK(w.bytes[0] == 0 && w.bytes[1] == 'b');
        }
        const std::vector<uint8_t> last = writes.back().bytes;
        FUZZ_CHECK(last[5] == want.current[0] && last[6] == want.current[2] &&
                   last[7] == want.current[4]);
    }
    return 0;
}
