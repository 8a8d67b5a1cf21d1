// The whole program on the in-memory system, driven by random sequences of
// plugs and unplugs (told to the program at once or later), input reports,
// slider moves, button clicks, selector picks, failing writes and devices
// that cannot be opened. A model kept here from the rules of the card
// registry says which devices the controller lists, which card records
// exist in which order, and which one is current. After every step:
//  - the controller lists the model's devices, in order of first appearance;
//  - CardList holds the model's records (number and device) in order;
//  - the selector has one entry per record, its number as text, carrying
//    that record; CurrentCard and the selected entry are the model's;
// and every report written (checked as it is written) goes to the device of
// CurrentCard, a card that is present and held for reading and writing, with
// that device's output length, and is one of the three reports. Each input
// report (checked as it is taken in) leaves every record of the sender's
// card number holding its values; one from a device that is not a card of
// the current card's number changes nothing on screen and writes nothing.
// Each input starts the program afresh and ends by pulling every device.
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "FuzzProgram.h"
#include "upelgrids_lumistat.h"

namespace {

// Driver keys of the cards: numbers 1, 2, 3, 7, 7 (shared), 0 (not a
// number), 255 (hexadecimal) and 1 again.
const char* const kDriverKeys[] = {
    "usb-1/input0\\0001", "usb-2/input0\\0002", "usb-3/input0\\0003", "usb-4/input0\\0007",
    "usb-5/input0\\0007", "usb-6/input0\\12AB", "usb-7/input0\\$0FF", "\\0001"};
// Output report lengths: mostly the card's own, and some bad ones.
const int kOutputLengths[] = {9, 9, 9, 9, 2, 1, 0, 68, 69, -1 /* caps unreadable */};
const hid::OpenStatus kAccess[] = {hid::OpenStatus::ReadWrite, hid::OpenStatus::ReadWrite,
                                   hid::OpenStatus::ReadWrite, hid::OpenStatus::ReadWrite,
                                   hid::OpenStatus::NoAccess,  hid::OpenStatus::Failed};
const Qt::Key kSliderKeys[] = {Qt::Key_Left,     Qt::Key_Right, Qt::Key_PageUp,
                               Qt::Key_PageDown, Qt::Key_Home,  Qt::Key_End};
const Qt::Key kSelectorKeys[] = {Qt::Key_Up, Qt::Key_Down, Qt::Key_Home, Qt::Key_End};
constexpr std::size_t kMostDevices = 8;

struct Present {
    std::string instance;
    fake::DeviceSpec setup;
};

struct Listed {
    std::string instance;
    bool card = false;
    uint16_t number = 0;
    bool readWrite = false;
    int outputLength = 0;
};

struct Record {
    std::string instance;
    uint16_t number = 0;
};

struct Model {
    std::vector<Present> present;  // in plug order, as the system lists them
    std::vector<Listed> listed;    // in order of first appearance
    std::vector<Record> records;   // CardList
    int current = -1;              // index into records

    bool isCard(const fake::DeviceSpec& setup) const {
        return setup.vendorId == 0x0000 && setup.productId == 0x0016;
    }
    const Present* findPresent(const std::string& instance) const {
        for (const Present& p : present) {
            if (p.instance == instance) {
                return &p;
            }
        }
        return nullptr;
    }
    const Listed* findListed(const std::string& instance) const {
        for (const Listed& l : listed) {
            if (l.instance == instance) {
                return &l;
            }
        }
        return nullptr;
    }

    // What one refresh does: an unplug for each listed device that went, in
    // list order, taking out every record of a gone card's number (a device
    // listed without read/write access that opens with it now counts as gone
    // and comes back as new); then the new devices that open, in the
    // system's order, every card with a record that becomes current when
    // none is.
    void refresh() {
        for (std::size_t i = 0; i < listed.size();) {
            const Present* p = findPresent(listed[i].instance);
            const bool gainedAccess = p != nullptr && !listed[i].readWrite &&
                                      p->setup.access == hid::OpenStatus::ReadWrite;
            if (p != nullptr && !gainedAccess) {
                ++i;
                continue;
            }
            if (listed[i].card) {
                removeNumber(listed[i].number);
            }
            listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (const Present& p : present) {
            if (findListed(p.instance) != nullptr ||
                (p.setup.access != hid::OpenStatus::ReadWrite &&
                 p.setup.access != hid::OpenStatus::NoAccess)) {
                continue;
            }
            Listed l;
            l.instance = p.instance;
            l.card = isCard(p.setup);
            l.number = CardNumber(p.setup.driverKey);
            l.readWrite = p.setup.access == hid::OpenStatus::ReadWrite;
            l.outputLength = p.setup.caps ? p.setup.caps->OutputReportByteLength : 0;
            listed.push_back(l);
            if (l.card) {
                records.push_back({l.instance, l.number});
                if (current < 0) {
                    current = static_cast<int>(records.size()) - 1;
                }
            }
        }
    }

    void removeNumber(uint16_t number) {
        for (int i = static_cast<int>(records.size()) - 1; i >= 0; --i) {
            if (records[static_cast<std::size_t>(i)].number != number) {
                continue;
            }
            records.erase(records.begin() + i);
            if (current == i) {
                current = -1;
            } else if (current > i) {
                --current;
            }
        }
    }
};

fake::FakeHidSystem* sys = nullptr;
Model* model = nullptr;
long writesSeen = 0;

bool inCardList(const c_ser* record) {
    return record != nullptr && CardList->contains(const_cast<c_ser*>(record));
}

// Every write, as the system takes it.
void checkWrite(const fake::Write& w) {
    ++writesSeen;
    FUZZ_CHECK(QThread::currentThread() == QCoreApplication::instance()->thread());
    FUZZ_CHECK(inCardList(CurrentCard));
    FUZZ_CHECK(w.instance == CurrentCard->Device->instance());
    const Present* p = model->findPresent(w.instance);
    FUZZ_CHECK(p != nullptr);
    FUZZ_CHECK(model->isCard(p->setup));
    const Listed* l = model->findListed(w.instance);
    FUZZ_CHECK(l != nullptr && l->readWrite);
    FUZZ_CHECK(l->outputLength >= 1 && l->outputLength <= 68);
    FUZZ_CHECK(w.bytes.size() == static_cast<std::size_t>(l->outputLength));
    FUZZ_CHECK(w.bytes[0] == 0);
    if (w.bytes.size() > 1) {
        FUZZ_CHECK(w.bytes[1] == 'a' || w.bytes[1] == 'b' || w.bytes[1] == 'c');
    }
}

void checkState() {
    const Model& m = *model;
    FUZZ_CHECK(HidCtl->count() == m.listed.size());
    for (std::size_t i = 0; i < m.listed.size(); ++i) {
        FUZZ_CHECK(HidCtl->device(i)->instance() == m.listed[i].instance);
        FUZZ_CHECK(HidCtl->device(i)->isCheckedOut());
    }
    FUZZ_CHECK(static_cast<std::size_t>(CardList->size()) == m.records.size());
    FUZZ_CHECK(static_cast<std::size_t>(Form1->ComboBox2->count()) == m.records.size());
    for (std::size_t i = 0; i < m.records.size(); ++i) {
        const c_ser* r = CardList->at(static_cast<qsizetype>(i));
        FUZZ_CHECK(r->Number == m.records[i].number);
        FUZZ_CHECK(r->Device->instance() == m.records[i].instance);
        const int entry = static_cast<int>(i);
        FUZZ_CHECK(Form1->ComboBox2->itemText(entry) == QString::number(r->Number));
        FUZZ_CHECK(Form1->ComboBox2->itemData(entry).value<void*>() == r);
    }
    if (m.current < 0) {
        FUZZ_CHECK(CurrentCard == nullptr);
        FUZZ_CHECK(Form1->ComboBox2->currentIndex() == -1);
    } else {
        FUZZ_CHECK(CurrentCard == CardList->at(m.current));
        FUZZ_CHECK(Form1->ComboBox2->currentIndex() == m.current);
    }
}

// What a status report may change: the panel, and the flag that lets
// slider moves through.
struct Screen {
    std::vector<int> values;  // bars, then sliders
    std::vector<QString> boxes;
    bool statusReceived = false;

    bool operator==(const Screen&) const = default;
};

Screen screen() {
    Screen s;
    for (const QProgressBar* bar :
         {Form1->ProgressBar1, Form1->ProgressBar2, Form1->ProgressBar3}) {
        s.values.push_back(bar->value());
    }
    for (const TTrackBar* slider : {Form1->TrackBar2, Form1->TrackBar3, Form1->TrackBar4,
                                    Form1->TrackBar5, Form1->TrackBar6, Form1->TrackBar7}) {
        s.values.push_back(slider->value());
    }
    for (const QLineEdit* box : {Form1->Edit10, Form1->Edit11, Form1->Edit12, Form1->Edit13,
                                 Form1->Edit14, Form1->Edit15}) {
        s.boxes.push_back(box->text());
    }
    s.statusReceived = StatusReceived;
    return s;
}

// The status intake, watched: the program's own handler runs in between.
void takeIn(hid::HidDevice& device, uint8_t reportId, const uint8_t* data, uint16_t size) {
    const c_ser* current = CurrentCard;
    const std::vector<int32_t> currentBefore =
        current != nullptr ? std::vector<int32_t>{current->PowerA, current->LimitA, current->PowerB,
                                                  current->LimitB, current->PowerC, current->LimitC}
                           : std::vector<int32_t>{};
    const Screen before = screen();
    const long writesBefore = writesSeen;

    HidCtl->HidCtlDeviceData(device, reportId, data, size);

    FUZZ_CHECK(CurrentCard == current);
    const bool card = IsCard(device);
    const uint16_t number = CardNumber(device);
    std::array<uint8_t, 64> d{};
    std::copy_n(data, std::min<std::size_t>(size, d.size()), d.begin());
    for (const c_ser* r : *CardList) {
        if (card && r->Number == number && r != current) {
            FUZZ_CHECK(r->LimitA == d[1] && r->LimitB == d[2] && r->LimitC == d[3]);
            FUZZ_CHECK(r->PowerA == d[4] && r->PowerB == d[5] && r->PowerC == d[6]);
        }
    }
    if (card && current != nullptr && current->Number == number) {
        return;  // the current card's status: the panel takes it in
    }
    FUZZ_CHECK(screen() == before);
    FUZZ_CHECK(writesSeen == writesBefore);
    if (current != nullptr) {
        FUZZ_CHECK((std::vector<int32_t>{current->PowerA, current->LimitA, current->PowerB,
                                         current->LimitB, current->PowerC, current->LimitC}) ==
                   currentBefore);
    }
}

// Serves the GUI thread until it has nothing left to do; by then every
// report queued for a device that is being read has been taken in.
void settle() {
    testutil::settle();
    for (const Listed& l : model->listed) {
        FUZZ_CHECK(!(l.readWrite && model->findPresent(l.instance) && !sys->allRead(l.instance)));
    }
}

// The model moves first: reports written during the refresh (the status
// request to a new current card) are checked against the state after it.
void notify() {
    model->refresh();
    sys->notifyChange();
}

const Present* pick(FuzzedDataProvider& input) {
    if (model->present.empty()) {
        return nullptr;
    }
    return &model->present[input.ConsumeIntegralInRange<std::size_t>(0, model->present.size() - 1)];
}

void step(FuzzedDataProvider& input) {
    Model& m = *model;
    switch (input.ConsumeIntegralInRange<int>(0, 11)) {
        case 0: {  // a card is plugged in
            if (m.present.size() >= kMostDevices) {
                break;
            }
            fake::DeviceSpec setup = fake::card(input.PickValueInArray(kDriverKeys));
            const int length = input.PickValueInArray(kOutputLengths);
            if (length < 0) {
                setup.caps = std::nullopt;
            } else {
                setup.caps = hid::HidCaps{9, static_cast<uint16_t>(length), 0};
            }
            setup.access = input.PickValueInArray(kAccess);
            m.present.push_back({sys->plug(setup, false), setup});
            if (input.ConsumeBool()) {
                notify();
            }
            break;
        }
        case 1: {  // some other HID device is plugged in
            if (m.present.size() >= kMostDevices) {
                break;
            }
            fake::DeviceSpec setup;
            setup.vendorId = input.ConsumeBool() ? 0x0000 : 0x046d;
            setup.productId = input.ConsumeBool() ? 0x0016 : 0xc31c;
            if (m.isCard(setup)) {
                setup.productId = 0x0017;
            }
            setup.driverKey = input.PickValueInArray(kDriverKeys);  // may share a card's number
            setup.access = input.PickValueInArray(kAccess);
            m.present.push_back({sys->plug(setup, false), setup});
            if (input.ConsumeBool()) {
                notify();
            }
            break;
        }
        case 2: {  // a device is pulled out
            const Present* p = pick(input);
            if (p == nullptr) {
                break;
            }
            const std::string instance = p->instance;
            m.present.erase(m.present.begin() + (p - m.present.data()));
            sys->unplug(instance, false);
            if (input.ConsumeBool()) {
                notify();
            }
            break;
        }
        case 3:  // the system signals a change
            notify();
            break;
        case 4: {  // a device sends an input report
            const Present* p = pick(input);
            if (p == nullptr) {
                break;
            }
            const auto reportId = input.ConsumeIntegral<uint8_t>();
            const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 80);
            sys->inject(p->instance, reportId, input.ConsumeBytes<uint8_t>(length));
            break;
        }
        case 5: {  // the user moves a slider with a key
            TTrackBar* sliders[] = {Form1->TrackBar2, Form1->TrackBar3, Form1->TrackBar4,
                                    Form1->TrackBar5, Form1->TrackBar6, Form1->TrackBar7};
            TTrackBar* slider = input.PickValueInArray(sliders);
            slider->setFocus(Qt::TabFocusReason);
            QTest::keyClick(slider, input.PickValueInArray(kSliderKeys));
            break;
        }
        case 6:
            QTest::mouseClick(Form1->Button1, Qt::LeftButton);
            break;
        case 7:
            QTest::mouseClick(Form1->Button10, Qt::LeftButton);
            break;
        case 8: {  // the user picks a selector entry with a key
            Form1->ComboBox2->setFocus(Qt::TabFocusReason);
            const int before = Form1->ComboBox2->currentIndex();
            QTest::keyClick(Form1->ComboBox2, input.PickValueInArray(kSelectorKeys));
            const int after = Form1->ComboBox2->currentIndex();
            if (after != before && after >= 0) {
                m.current = after;
            }
            break;
        }
        case 9: {  // the user picks an entry from the drop-down list (or none is picked)
            const int count = Form1->ComboBox2->count();
            const int index = input.ConsumeIntegralInRange<int>(-1, count - 1);
            if (index >= 0) {
                Form1->ComboBox2->setCurrentIndex(index);
                m.current = index;
            }
            emit Form1->ComboBox2->activated(Form1->ComboBox2->currentIndex());
            break;
        }
        case 10: {  // writes to a device start or stop failing
            if (const Present* p = pick(input)) {
                sys->setWriteFails(p->instance, input.ConsumeBool());
            }
            break;
        }
        case 11: {  // a device's node can (no longer) be opened
            const Present* p = pick(input);
            if (p == nullptr) {
                break;
            }
            const hid::OpenStatus access = input.PickValueInArray(kAccess);
            sys->setOpenStatus(p->instance, access);
            m.present[static_cast<std::size_t>(p - m.present.data())].setup.access = access;
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::initQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    fake::FakeHidSystem system;
    Model state;
    sys = &system;
    model = &state;
    system.setWriteHook(checkWrite);

    // Some devices may be present before the program starts.
    const int early = input.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < early; ++i) {
        fake::DeviceSpec setup = fake::card(input.PickValueInArray(kDriverKeys));
        state.present.push_back({system.plug(setup, false), setup});
    }
    state.refresh();
    fuzzutil::startProgram(system);
    HidCtl->setOnDeviceData(takeIn);
    settle();
    checkState();

    while (input.remaining_bytes() > 0) {
        step(input);
        settle();
        checkState();
    }

    // Everything is pulled out: nothing may be left.
    while (!state.present.empty()) {
        system.unplug(state.present.back().instance, false);
        state.present.pop_back();
    }
    notify();
    settle();
    checkState();
    FUZZ_CHECK(CardList->isEmpty() && CurrentCard == nullptr && HidCtl->count() == 0);

    system.setWriteHook({});
    StopProgram();
    sys = nullptr;
    model = nullptr;
    return 0;
}
