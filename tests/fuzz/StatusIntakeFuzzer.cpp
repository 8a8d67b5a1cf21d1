// Input reports of any length and content, through the whole program: the
// in-memory system queues them, the card's reader thread hands them to the
// GUI thread, the status intake takes them in. The program runs once per
// process with one card (current) and one device that is not a card.
//
// After each report from the card, with d its data zero-filled to 64 bytes
// (only the first 64 count): the bars and limit sliders show d[1..3]; each
// power is d[4..6] pulled down to its limit; the card's record and the six
// value boxes hold the same; every write since the report is a power report
// to the card, and the last one carries those powers. A report from the
// other device changes nothing at all.
#include <QLineEdit>
#include <QProgressBar>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "FuzzProgram.h"
#include "upelgrids_lumistat.h"

namespace {

struct Panel {
    std::array<int, 3> bars;
    std::array<int, 6> sliders;  // power A, limit A, power B, ...
    std::array<std::string, 6> boxes;
    std::array<int32_t, 6> record;  // PowerA, LimitA, PowerB, ...

    bool operator==(const Panel&) const = default;
};

Panel panel() {
    Panel p;
    p.bars = {Form1->ProgressBar1->value(), Form1->ProgressBar2->value(),
              Form1->ProgressBar3->value()};
    p.sliders = {Form1->TrackBar2->value(), Form1->TrackBar3->value(), Form1->TrackBar4->value(),
                 Form1->TrackBar5->value(), Form1->TrackBar6->value(), Form1->TrackBar7->value()};
    const QLineEdit* boxes[6] = {Form1->Edit10, Form1->Edit11, Form1->Edit12,
                                 Form1->Edit13, Form1->Edit14, Form1->Edit15};
    for (int i = 0; i < 6; ++i) {
        p.boxes[i] = boxes[i]->text().toStdString();
    }
    const c_ser* r = CurrentCard;
    p.record = {r->PowerA, r->LimitA, r->PowerB, r->LimitB, r->PowerC, r->LimitC};
    return p;
}

fake::FakeHidSystem* sys = nullptr;
std::string card;
std::string other;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::initQt();
    sys = new fake::FakeHidSystem();  // lives, with the program, until the process ends
    card = sys->plug(fake::card("usb-1/input0\\0001"), false);
    fake::DeviceSpec keyboard;
    keyboard.vendorId = 0x046d;
    keyboard.productId = 0xc31c;
    keyboard.driverKey = "usb-2/input0\\0001";  // same number as the card
    other = sys->plug(keyboard, false);
    fuzzutil::startProgram(*sys);
    FUZZ_CHECK(CurrentCard != nullptr && CardList->size() == 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        const bool fromCard = input.ConsumeIntegralInRange<int>(0, 7) != 0;
        const auto reportId = input.ConsumeIntegral<uint8_t>();
        const auto length = input.ConsumeIntegral<uint16_t>();
        std::vector<uint8_t> report = input.ConsumeBytes<uint8_t>(length);

        const Panel before = panel();
        sys->clearWrites();
        const std::string& device = fromCard ? card : other;
        sys->inject(device, reportId, report);
        testutil::settle();
        FUZZ_CHECK(sys->allRead(device));

        const Panel after = panel();
        const auto writes = sys->writes();
        if (!fromCard) {
            FUZZ_CHECK(after == before);
            FUZZ_CHECK(writes.empty());
            continue;
        }

        std::array<uint8_t, 64> d{};
        std::copy_n(report.begin(), std::min<std::size_t>(report.size(), d.size()), d.begin());
        Panel want;
        want.bars = {d[1], d[2], d[3]};
        for (int ch = 0; ch < 3; ++ch) {
            const int limit = d[1 + ch];
            const int power = std::min<int>(d[4 + ch], limit);
            want.sliders[2 * ch] = power;
            want.sliders[2 * ch + 1] = limit;
            want.record[2 * ch] = power;
            want.record[2 * ch + 1] = limit;
            want.boxes[2 * ch] = std::to_string(power);
            want.boxes[2 * ch + 1] = std::to_string(limit);
        }
        FUZZ_CHECK(after == want);
        FUZZ_CHECK(StatusReceived);

        FUZZ_CHECK(writes.size() >= 3);
        for (const fake::Write& w : writes) {
            FUZZ_CHECK(w.instance == card);
            FUZZ_CHECK(w.bytes.size() == 9);
            FUZZ_CHECK(w.bytes[0] == 0 && w.bytes[1] == 'b');
        }
        const std::vector<uint8_t> last = writes.back().bytes;
        FUZZ_CHECK(last[5] == want.record[0] && last[6] == want.record[2] &&
                   last[7] == want.record[4]);
    }
    return 0;
}
