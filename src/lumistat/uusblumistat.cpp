#include "uusblumistat.h"

#include <QString>

#include <cstdio>

#include "upelgrids_lumistat.h"

QList<c_ser*>* CardList = nullptr;
c_ser* CurrentCard = nullptr;
bool StartupPending = false;
bool StatusReceived = false;
thidctl* HidCtl = nullptr;
TForm2* Form2 = nullptr;

namespace {

// A lost report stays lost: the panel looks at no write's result. Queueing
// returns at once, whatever the card is doing.
void writeToCurrentCard(const cardreports::ReportBuffer& report) {
    (void)cardreports::sendReport(*CurrentCard->Device, report);
}

cardreports::Bytes lowBytes(int32_t a, int32_t b, int32_t c) {
    return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
}

}  // namespace

void RequestStatus() {
    if (CurrentCard == nullptr) {
        return;
    }
    writeToCurrentCard(cardreports::statusRequest());
}

void SendPower() {
    if (CurrentCard == nullptr) {
        return;
    }
    writeToCurrentCard(cardreports::powerReport(
        lowBytes(CurrentCard->PowerA, CurrentCard->PowerB, CurrentCard->PowerC)));
}

void SendLimits() {
    if (CurrentCard == nullptr) {
        return;
    }
    writeToCurrentCard(cardreports::limitsReport(
        lowBytes(CurrentCard->LimitA, CurrentCard->LimitB, CurrentCard->LimitC),
        lowBytes(CurrentCard->PowerA, CurrentCard->PowerB, CurrentCard->PowerC)));
}

void thidctl::HidCtlDeviceChange() {
    if (StartupPending) {
        return;
    }
    while (hid::HidDevice* device = claim()) {
        if (!IsCard(*device)) {
            continue;  // stays handed out, so it is not offered again
        }
        auto* record = new c_ser();
        record->Device = device;
        record->Number = CardNumber(*device);
        CardList->append(record);
        Form1->AddCard(record);
    }
}

void thidctl::HidCtlOnDeviceUnplug(hid::HidDevice& HidDev) {
    if (IsCard(HidDev)) {
        const uint16_t number = CardNumber(HidDev);
        for (qsizetype i = CardList->size() - 1; i >= 0; --i) {
            if (CardList->at(i)->Number == number) {
                c_ser* record = CardList->takeAt(i);
                Form1->RemoveCard(record);
            }
        }
    }
    if (HidDev.isCheckedOut()) {
        release(&HidDev);
    }
}

void thidctl::HidCtlDeviceData(hid::HidDevice& HidDev, uint8_t ReportID, const uint8_t* Data,
                               uint16_t Size) {
    (void)ReportID;  // any input report from a card is its status
    if (!IsCard(HidDev)) {
        return;
    }
    const cardreports::Status d = cardreports::decodeStatus(Data, Size);
    const uint16_t number = CardNumber(HidDev);
    for (qsizetype i = 0; i < CardList->size(); ++i) {
        c_ser* r = CardList->at(i);
        if (r->Number != number) {
            continue;
        }
        r->LimitA = d.limits[0];
        r->LimitB = d.limits[1];
        r->LimitC = d.limits[2];
        r->PowerA = d.powers[0];
        r->PowerB = d.powers[1];
        r->PowerC = d.powers[2];
        if (r != CurrentCard) {
            // Another card's values wait in its record until the user picks
            // it: the panel shows and sends only the current card's.
            continue;
        }
        Form1->ProgressBar1->setValue(d.limits[0]);
        Form1->ProgressBar2->setValue(d.limits[1]);
        Form1->ProgressBar3->setValue(d.limits[2]);
        StatusReceived = true;
        Form1->TrackBar2->setPosition(d.powers[0]);
        Form1->TrackBar3->setPosition(d.limits[0]);
        Form1->TrackBar4->setPosition(d.powers[1]);
        Form1->TrackBar5->setPosition(d.limits[1]);
        Form1->TrackBar6->setPosition(d.powers[2]);
        Form1->TrackBar7->setPosition(d.limits[2]);
        for (int index = 1; index <= 6; ++index) {
            Form1->UpdateChannel(index);
        }
    }
}

TForm2::TForm2(hid::HidSystem& system) {
    setWindowTitle(QStringLiteral("Form2"));
    FormCreate(system);
}

void TForm2::FormCreate(hid::HidSystem& system) {
    HidCtl = new thidctl(system);
    HidCtl->setOnDeviceChange([] { HidCtl->HidCtlDeviceChange(); });
    HidCtl->setOnDeviceData(
        [](hid::HidDevice& device, uint8_t id, const uint8_t* data, uint16_t size) {
            HidCtl->HidCtlDeviceData(device, id, data, size);
        });
    HidCtl->setOnDeviceUnplug([](hid::HidDevice& device) { HidCtl->HidCtlOnDeviceUnplug(device); });
    // The panel shows no message of its own; a card that stops taking
    // reports is said once on standard error, and once when it takes them
    // again, whatever the number of reports lost meanwhile.
    HidCtl->setOnWriteStall([](hid::HidDevice& device, bool stalled) {
        if (IsCard(device)) {
            std::fprintf(
                stderr,
                stalled ? "card %u is not taking reports\n" : "card %u is taking reports again\n",
                static_cast<unsigned>(CardNumber(device)));
        }
    });
}
