// The panel model on the in-memory system, driven from a table of actions by
// random sequences: plugs and unplugs (told to the controller at once or
// later), input reports, the user's intents (a power, a limit, REFRESH,
// UPDATE LIMITS, a pick in the selector), failing writes and devices that
// cannot be opened. Each input starts a model afresh and ends by pulling
// every device.
//
// Nothing here predicts which devices the controller lists: the fuzzer
// looks at its list before and after each action, and checks what the model
// made of it and of the action.
//  - Always: every record is a card the controller lists and holds, under
//    its card number, in the order the controller listed them; the current
//    card is one of them. Every report written (checked as it is written)
//    goes to the current card's device, held for reading and writing, with
//    that device's output length, and is one of the three reports.
//  - When devices went and came: the records of a card number that went
//    are gone, the other records are as they were, every card that came has
//    a new record at the end; a new card becomes current only when none is,
//    and is asked for its status (its only report); the panel is cleared
//    when the current card went.
//  - An input report: every record of a card's number holds its values;
//    the current card's shows them (each power pulled down to its limit) and
//    answers with power reports, the last carrying the powers shown; any
//    other report changes nothing on the panel and writes nothing.
//  - An intent: what the channel rule says of that one intent, and nothing
//    else changes.
#include <QThread>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CardReports.h"
#include "FuzzProgram.h"

namespace {

using panel::Channel;
using panel::ChannelValues;
using panel::ChannelView;

// Driver keys: numbers 1, 2, 3, 7, 7 (shared), 0 (not a number), 255
// (hexadecimal) and 1 again.
const char* const kDriverKeys[] = {
    "usb-1/input0\\0001", "usb-2/input0\\0002", "usb-3/input0\\0003", "usb-4/input0\\0007",
    "usb-5/input0\\0007", "usb-6/input0\\12AB", "usb-7/input0\\$0FF", "\\0001"};
// Output report lengths: mostly the card's own, and some bad ones.
const int kOutputLengths[] = {9, 9, 9, 9, 2, 1, 0, 68, 69, -1 /* caps unreadable */};
const hid::OpenStatus kAccess[] = {hid::OpenStatus::ReadWrite, hid::OpenStatus::ReadWrite,
                                   hid::OpenStatus::ReadWrite, hid::OpenStatus::ReadWrite,
                                   hid::OpenStatus::NoAccess,  hid::OpenStatus::Failed};
constexpr std::size_t kMostDevices = 8;

// What the fuzzer itself did to the system.
struct Plugged {
    std::string instance;
    bool failing = false;  // its writes fail
};

// A device the controller lists. Its instance and its access name it: one
// listed without read/write access that has it now is listed anew.
struct Listed {
    std::string instance;
    bool readWrite = false;
    bool card = false;
    uint16_t number = 0;

    bool operator==(const Listed& o) const {
        return instance == o.instance && readWrite == o.readWrite;
    }
};

struct Record {
    std::string instance;
    uint16_t number = 0;
    std::array<ChannelValues, 3> values{};
    const panel::CardRecord* address = nullptr;
};

// What the model and the controller hold between two actions.
struct Snapshot {
    std::vector<Listed> listed;
    std::vector<hid::HidDevice*> devices;
    std::vector<Record> records;
    int current = -1;
    std::array<ChannelView, 3> views{};
    bool statusReceived = false;
};

struct Run {
    fake::FakeHidSystem system;
    std::unique_ptr<panel::PanelModel> model;
    std::vector<Plugged> plugged;     // present, in plug order
    std::vector<fake::Write> writes;  // since the action began
};

Run* run = nullptr;

Snapshot snapshot() {
    Snapshot s;
    hid::HidDeviceController& controller = run->model->controller();
    for (std::size_t i = 0; i < controller.count(); ++i) {
        hid::HidDevice* d = controller.device(i);
        s.listed.push_back({d->instance(), d->hasReadWriteAccess(), IsCard(*d), CardNumber(*d)});
        s.devices.push_back(d);
    }
    for (const auto& card : run->model->cards()) {
        s.records.push_back({card->device->instance(), card->number, card->channels, card.get()});
    }
    s.current = run->model->currentIndex();
    for (const Channel ch : panel::kChannels) {
        s.views[panel::index(ch)] = run->model->channel(ch);
    }
    s.statusReceived = run->model->statusReceived();
    return s;
}

const Plugged* findPlugged(const std::string& instance) {
    for (const Plugged& p : run->plugged) {
        if (p.instance == instance) {
            return &p;
        }
    }
    return nullptr;
}

int outputLength(const hid::HidDevice& device) {
    return device.caps() ? device.caps()->OutputReportByteLength : 0;
}

// Whether a report to the current card reaches the system's record.
bool currentTakesReports() {
    const panel::CardRecord* current = run->model->currentCard();
    if (current == nullptr) {
        return false;
    }
    const hid::HidDevice& d = *current->device;
    const Plugged* p = findPlugged(d.instance());
    const int length = outputLength(d);
    return d.isPluggedIn() && d.hasReadWriteAccess() && p != nullptr && !p->failing &&
           length >= 1 && length <= static_cast<int>(kReportBufferSize);
}

// The report as the current card receives it: cut to its output length
// (nothing for one that takes no reports of the panel's).
std::vector<uint8_t> cut(const cardreports::ReportBuffer& report) {
    const int length = outputLength(*run->model->currentCard()->device);
    if (length < 1 || length > static_cast<int>(report.size())) {
        return {};
    }
    return {report.begin(), report.begin() + length};
}

cardreports::Bytes powersOf(const std::array<ChannelValues, 3>& v) {
    return {static_cast<uint8_t>(v[0].power), static_cast<uint8_t>(v[1].power),
            static_cast<uint8_t>(v[2].power)};
}
cardreports::Bytes limitsOf(const std::array<ChannelValues, 3>& v) {
    return {static_cast<uint8_t>(v[0].limit), static_cast<uint8_t>(v[1].limit),
            static_cast<uint8_t>(v[2].limit)};
}

// Every write, as the system takes it.
void checkWrite(const fake::Write& w) {
    FUZZ_CHECK(QThread::currentThread() == QCoreApplication::instance()->thread());
    const panel::CardRecord* current = run->model->currentCard();
    FUZZ_CHECK(current != nullptr);
    const hid::HidDevice& d = *current->device;
    FUZZ_CHECK(w.instance == d.instance());
    FUZZ_CHECK(IsCard(d) && d.hasReadWriteAccess() && d.isCheckedOut());
    FUZZ_CHECK(findPlugged(w.instance) != nullptr);
    const int length = outputLength(d);
    FUZZ_CHECK(length >= 1 && length <= static_cast<int>(kReportBufferSize));
    FUZZ_CHECK(w.bytes.size() == static_cast<std::size_t>(length));
    FUZZ_CHECK(w.bytes[0] == 0);
    if (w.bytes.size() > 1) {
        FUZZ_CHECK(w.bytes[1] == 'a' || w.bytes[1] == 'b' || w.bytes[1] == 'c');
    }
    run->writes.push_back(w);
}

// What holds between any two actions.
void checkInvariants(const Snapshot& s) {
    std::size_t from = 0;
    for (const auto& card : run->model->cards()) {
        const auto at = std::find(s.devices.begin() + static_cast<std::ptrdiff_t>(from),
                                  s.devices.end(), card->device);
        FUZZ_CHECK(at != s.devices.end());  // listed, after the one before it
        from = static_cast<std::size_t>(at - s.devices.begin()) + 1;
        FUZZ_CHECK(IsCard(*card->device) && card->device->isCheckedOut());
        FUZZ_CHECK(card->number == CardNumber(*card->device));
    }
    for (const hid::HidDevice* d : s.devices) {
        FUZZ_CHECK(d->isCheckedOut());  // discovery claims everything on offer
    }
    FUZZ_CHECK(s.current >= -1 && s.current < static_cast<int>(s.records.size()));
    FUZZ_CHECK((s.current < 0) == (run->model->currentCard() == nullptr));
}

bool sameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Record& x, const Record& y) {
        return x.address == y.address && x.instance == y.instance && x.number == y.number &&
               std::equal(x.values.begin(), x.values.end(), y.values.begin(),
                          [](const ChannelValues& p, const ChannelValues& q) {
                              return p.power == q.power && p.limit == q.limit;
                          });
    });
}

bool sameViews(const Snapshot& a, const Snapshot& b) {
    return a.views == b.views && a.statusReceived == b.statusReceived;
}

// The model reacts to devices that went and came (none, when the action
// told the controller nothing).
void checkComingAndGoing(const Snapshot& before, const Snapshot& after) {
    const auto in = [](const std::vector<Listed>& list, const Listed& device) {
        return std::find(list.begin(), list.end(), device) != list.end();
    };
    std::vector<uint16_t> goneNumbers;  // of the cards that went
    for (const Listed& device : before.listed) {
        if (device.card && !in(after.listed, device)) {
            goneNumbers.push_back(device.number);
        }
    }
    std::vector<Record> expected;
    for (const Record& r : before.records) {
        if (std::find(goneNumbers.begin(), goneNumbers.end(), r.number) == goneNumbers.end()) {
            expected.push_back(r);
        }
    }
    const std::size_t kept = expected.size();
    for (std::size_t i = 0; i < after.listed.size(); ++i) {
        if (after.listed[i].card && !in(before.listed, after.listed[i])) {
            FUZZ_CHECK(expected.size() < after.records.size());
            Record r;
            r.instance = after.listed[i].instance;
            r.number = after.listed[i].number;
            r.address = after.records[expected.size()].address;
            expected.push_back(r);
        }
    }
    FUZZ_CHECK(sameRecords(after.records, expected));

    const bool currentStays =
        before.current >= 0 &&
        std::any_of(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(kept),
                    [&](const Record& r) {
                        return r.address ==
                               before.records[static_cast<std::size_t>(before.current)].address;
                    });
    const bool newCurrent = !currentStays && expected.size() > kept;
    if (currentStays) {
        FUZZ_CHECK(after.records[static_cast<std::size_t>(after.current)].address ==
                   before.records[static_cast<std::size_t>(before.current)].address);
    } else {
        FUZZ_CHECK(after.current == (newCurrent ? static_cast<int>(kept) : -1));
    }

    Snapshot want = before;
    if (before.current >= 0 && !currentStays) {
        for (ChannelView& v : want.views) {
            v.powerShown.reset();
            v.limitShown.reset();
        }
    }
    if (newCurrent) {
        want.statusReceived = false;
    }
    FUZZ_CHECK(sameViews(after, want));
    if (newCurrent && currentTakesReports()) {
        FUZZ_CHECK(run->writes.size() == 1);
        FUZZ_CHECK(run->writes[0].bytes == cut(cardreports::statusRequest()));
    } else {
        FUZZ_CHECK(run->writes.empty());
    }
}

// --- The actions ---------------------------------------------------------------

void plugDevice(FuzzedDataProvider& in, fake::DeviceSetup setup) {
    if (run->plugged.size() >= kMostDevices) {
        return;
    }
    setup.access = in.PickValueInArray(kAccess);
    // Known here before the controller hears of it.
    run->plugged.push_back({run->system.plug(setup, false), false});
    if (in.ConsumeBool()) {
        run->system.notifyChange();
    }
}

void plugCard(FuzzedDataProvider& in) {
    fake::DeviceSetup setup = fake::card(in.PickValueInArray(kDriverKeys));
    const int length = in.PickValueInArray(kOutputLengths);
    if (length < 0) {
        setup.caps = std::nullopt;
    } else {
        setup.caps = hid::HidCaps{9, static_cast<uint16_t>(length), 0};
    }
    plugDevice(in, setup);
}

void plugOther(FuzzedDataProvider& in) {
    fake::DeviceSetup setup;
    setup.vendorId = in.ConsumeBool() ? cardreports::kVendorId : 0x046d;
    setup.productId = in.ConsumeBool() ? 0x0017 : 0xc31c;
    setup.driverKey = in.PickValueInArray(kDriverKeys);  // may share a card's number
    plugDevice(in, setup);
}

Plugged* pickPlugged(FuzzedDataProvider& in) {
    if (run->plugged.empty()) {
        return nullptr;
    }
    return &run->plugged[in.ConsumeIntegralInRange<std::size_t>(0, run->plugged.size() - 1)];
}

void pull(FuzzedDataProvider& in) {
    Plugged* p = pickPlugged(in);
    if (p == nullptr) {
        return;
    }
    const std::string instance = p->instance;
    run->plugged.erase(run->plugged.begin() + (p - run->plugged.data()));
    run->system.unplug(instance, in.ConsumeBool());
}

void notifyChange(FuzzedDataProvider&) {
    run->system.notifyChange();
}

void failWrites(FuzzedDataProvider& in) {
    if (Plugged* p = pickPlugged(in)) {
        p->failing = in.ConsumeBool();
        run->system.setWriteFails(p->instance, p->failing);
    }
}

void changeAccess(FuzzedDataProvider& in) {
    if (Plugged* p = pickPlugged(in)) {
        run->system.setOpenStatus(p->instance, in.PickValueInArray(kAccess));
    }
}

// A device that is being read sends an input report. (A device nobody
// reads has nobody to send to: a node not open loses what its device sends.)
void report(FuzzedDataProvider& in, const Snapshot& before) {
    std::vector<const hid::HidDevice*> reading;
    for (const hid::HidDevice* d : before.devices) {
        if (d->isReading() && findPlugged(d->instance()) != nullptr) {
            reading.push_back(d);
        }
    }
    if (reading.empty()) {
        return;
    }
    const hid::HidDevice* sender =
        reading[in.ConsumeIntegralInRange<std::size_t>(0, reading.size() - 1)];
    const auto reportId = in.ConsumeIntegral<uint8_t>();
    std::vector<uint8_t> data =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 80));
    run->system.inject(sender->instance(), reportId, data);
    testutil::settle();
    FUZZ_CHECK(run->system.allRead(sender->instance()));
    const Snapshot after = snapshot();
    FUZZ_CHECK(after.listed == before.listed);

    std::array<uint8_t, kStatusBufferSize> d{};
    std::copy_n(data.begin(), std::min(data.size(), d.size()), d.begin());
    std::array<ChannelValues, 3> reported;
    for (std::size_t ch = 0; ch < 3; ++ch) {
        reported[ch] = {d[4 + ch], d[1 + ch]};
    }
    const bool card = IsCard(*sender);
    const uint16_t number = card ? CardNumber(*sender) : 0;
    const bool shown = card && before.current >= 0 &&
                       before.records[static_cast<std::size_t>(before.current)].number == number;

    std::vector<Record> want = before.records;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (card && want[i].number == number && static_cast<int>(i) != before.current) {
            want[i].values = reported;
        }
    }
    if (!shown) {
        FUZZ_CHECK(sameRecords(after.records, want));
        FUZZ_CHECK(sameViews(after, before));
        FUZZ_CHECK(after.current == before.current);
        FUZZ_CHECK(run->writes.empty());
        return;
    }
    Snapshot expected = before;
    for (std::size_t ch = 0; ch < 3; ++ch) {
        const int limit = reported[ch].limit;
        const int power = std::min(reported[ch].power, reported[ch].limit);
        want[static_cast<std::size_t>(before.current)].values[ch] = {power, limit};
        ChannelView& v = expected.views[ch];
        v = {power, limit, power, limit, limit};
    }
    expected.statusReceived = true;
    FUZZ_CHECK(sameRecords(after.records, want));
    FUZZ_CHECK(sameViews(after, expected));
    FUZZ_CHECK(after.current == before.current);
    if (currentTakesReports()) {
        FUZZ_CHECK(run->writes.size() >= 3);  // at least one per channel
        for (const fake::Write& w : run->writes) {
            FUZZ_CHECK(w.bytes.size() < 2 || w.bytes[1] == 'b');
        }
        FUZZ_CHECK(run->writes.back().bytes ==
                   cut(cardreports::powerReport(
                       powersOf(want[static_cast<std::size_t>(before.current)].values))));
    } else {
        FUZZ_CHECK(run->writes.empty());
    }
}

// The user moves a power or a limit control (or notifies it at its place).
void setControl(FuzzedDataProvider& in, const Snapshot& before) {
    const Channel ch = in.PickValueInArray(panel::kChannels);
    const bool limit = in.ConsumeBool();
    // Mostly a step from where it stands, as keys make; now and then anywhere.
    const ChannelView& was = before.views[panel::index(ch)];
    const int from = limit ? was.limitSetting : was.powerSetting;
    const int value = in.ConsumeBool() ? from + in.ConsumeIntegralInRange<int>(-3, 3)
                                       : in.ConsumeIntegralInRange<int>(-10, 270);
    if (limit) {
        run->model->setLimit(ch, value);
    } else {
        run->model->setPower(ch, value);
    }
    testutil::settle();
    const Snapshot after = snapshot();
    const int position = std::clamp(value, panel::kLowest, panel::kHighest);

    Snapshot expected = before;
    ChannelView& v = expected.views[panel::index(ch)];
    (limit ? v.limitSetting : v.powerSetting) = position;
    std::vector<uint8_t> power;  // the power report the rule sends
    std::size_t powerReports = 0;
    if (before.statusReceived && before.current >= 0) {
        Record& r = expected.records[static_cast<std::size_t>(before.current)];
        ChannelValues& values = r.values[panel::index(ch)];
        if (!limit && position <= values.limit) {
            values.power = position;
            v.powerShown = position;
            powerReports = 1;
        }
        if (limit) {
            values.limit = position;
            v.limitShown = position;
            if (position < values.power) {
                // The power follows the limit down: sent once as its control
                // moves (when it moves), once as it is taken.
                powerReports = v.powerSetting != position ? 2 : 1;
                values.power = position;
                v.powerSetting = position;
                v.powerShown = position;
            }
        }
        power = cut(cardreports::powerReport(powersOf(r.values)));
    }
    FUZZ_CHECK(after.current == before.current);
    FUZZ_CHECK(sameRecords(after.records, expected.records));
    FUZZ_CHECK(sameViews(after, expected));
    if (!currentTakesReports()) {
        powerReports = 0;
    }
    FUZZ_CHECK(run->writes.size() == powerReports);
    for (const fake::Write& w : run->writes) {
        FUZZ_CHECK(w.bytes == power);
    }
}

// REFRESH and UPDATE LIMITS.
void button(FuzzedDataProvider& in, const Snapshot& before) {
    const bool update = in.ConsumeBool();
    if (update) {
        run->model->updateLimits();
    } else {
        run->model->refresh();
    }
    testutil::settle();
    const Snapshot after = snapshot();
    const bool acts = before.current >= 0 || !update;
    Snapshot expected = before;
    if (acts) {
        expected.statusReceived = false;
    }
    FUZZ_CHECK(after.current == before.current);
    FUZZ_CHECK(sameRecords(after.records, before.records));
    FUZZ_CHECK(sameViews(after, expected));
    std::vector<std::vector<uint8_t>> want;
    if (currentTakesReports()) {
        const auto& values = before.records[static_cast<std::size_t>(before.current)].values;
        if (update) {
            want.push_back(cut(cardreports::limitsReport(limitsOf(values), powersOf(values))));
        }
        want.push_back(cut(cardreports::statusRequest()));
    }
    FUZZ_CHECK(run->writes.size() == want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        FUZZ_CHECK(run->writes[i].bytes == want[i]);
    }
}

// The user picks an entry of the selector (or, with none selected, none).
void pickCard(FuzzedDataProvider& in, const Snapshot& before) {
    const int index = in.ConsumeIntegralInRange<int>(-1, static_cast<int>(before.records.size()));
    run->model->selectCard(index);
    testutil::settle();
    const Snapshot after = snapshot();
    const bool listed = index >= 0 && index < static_cast<int>(before.records.size());
    FUZZ_CHECK(after.current == (listed ? index : before.current));
    FUZZ_CHECK(sameRecords(after.records, before.records));
    FUZZ_CHECK(sameViews(after, before));
    FUZZ_CHECK(run->writes.empty());
}

// The actions on the system: their effect on the model is what the
// controller makes of them, checked by checkComingAndGoing().
struct SystemAction {
    const char* what;
    void (*act)(FuzzedDataProvider&);
};
const SystemAction kSystemActions[] = {
    {"a card is plugged in", plugCard},
    {"another HID device is plugged in", plugOther},
    {"a device is pulled out", pull},
    {"the system signals a change", notifyChange},
    {"writes to a device start or stop failing", failWrites},
    {"a device's node can (no longer) be opened", changeAccess},
};

// The actions checked on their own.
struct CheckedAction {
    const char* what;
    void (*act)(FuzzedDataProvider&, const Snapshot& before);
};
const CheckedAction kCheckedActions[] = {
    {"a device sends an input report", report},
    {"the user moves a control", setControl},
    {"the user moves a control", setControl},
    {"the user presses REFRESH or UPDATE LIMITS", button},
    {"the user picks a card", pickCard},
};

void step(FuzzedDataProvider& in) {
    const Snapshot before = snapshot();
    run->writes.clear();
    constexpr std::size_t kActions = std::size(kSystemActions) + std::size(kCheckedActions);
    const auto which = in.ConsumeIntegralInRange<std::size_t>(0, kActions - 1);
    if (which < std::size(kSystemActions)) {
        kSystemActions[which].act(in);
        testutil::settle();
        checkComingAndGoing(before, snapshot());
    } else {
        kCheckedActions[which - std::size(kSystemActions)].act(in, before);
    }
    checkInvariants(snapshot());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::initQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Run state;
    run = &state;
    state.system.setWriteHook(checkWrite);

    // Some cards may be present before the model starts.
    const int early = input.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < early; ++i) {
        state.plugged.push_back(
            {state.system.plug(fake::card(input.PickValueInArray(kDriverKeys)), false), false});
    }
    fuzzutil::startModel(state.system, state.model);
    FUZZ_CHECK(state.model->cards().size() == static_cast<std::size_t>(early));
    checkInvariants(snapshot());

    while (input.remaining_bytes() > 0) {
        step(input);
    }

    // Everything is pulled out: nothing may be left.
    while (!state.plugged.empty()) {
        state.system.unplug(state.plugged.back().instance, false);
        state.plugged.pop_back();
    }
    state.system.notifyChange();
    testutil::settle();
    checkInvariants(snapshot());
    FUZZ_CHECK(state.model->cards().empty() && state.model->currentCard() == nullptr &&
               state.model->controller().count() == 0);

    state.system.setWriteHook({});
    state.model.reset();
    run = nullptr;
    return 0;
}
