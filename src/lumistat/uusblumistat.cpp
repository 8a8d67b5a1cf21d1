#include "uusblumistat.h"

#include <QString>

#include <algorithm>
#include <array>

#include "upelgrids_lumistat.h"

QList<c_ser*>* CardList = nullptr;
c_ser* CurrentCard = nullptr;
bool StartupPending = false;
bool StatusReceived = false;
thidctl* HidCtl = nullptr;
TForm2* Form2 = nullptr;

namespace {

constexpr uint16_t kCardVendor = 0x0000;
constexpr uint16_t kCardProduct = 0x0016;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads `text` as a whole signed integer; false when it is not one.
bool parseInteger(std::string_view text, int32_t& result) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == text.size()) {
        return false;  // no digits
    }
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        if (digit < 0 || digit >= base) {
            return false;
        }
        value = value * base + digit;
        if (value > int64_t{1} << 32) {
            return false;
        }
    }
    result = static_cast<int32_t>(negative ? -value : value);
    return true;
}

// The last four characters of a UTF-8 text (all of it when shorter).
std::string_view lastFourCharacters(std::string_view text) {
    std::size_t start = text.size();
    for (int chars = 0; chars < 4 && start > 0; ++chars) {
        --start;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;  // continuation byte of a multi-byte character
        }
    }
    return text.substr(start);
}

using ReportBuffer = std::array<uint8_t, kReportBufferSize>;

void writeToCurrentCard(const ReportBuffer& report) {
    hid::HidCaps caps;
    CurrentCard->Device->getCaps(caps);
    const std::size_t length = caps.OutputReportByteLength;
    if (length > report.size()) {
        // Sending only part of the report would hand the card a malformed
        // one; sending more would read past the buffer.
        return;
    }
    std::size_t written = 0;
    CurrentCard->Device->write(report.data(), length, written);  // a lost report stays lost
}

}  // namespace

bool IsCard(const hid::HidDevice& device) {
    return device.vendorId() == kCardVendor && device.productId() == kCardProduct;
}

uint16_t CardNumber(std::string_view driverKey) {
    int32_t value = 0;
    if (!parseInteger(lastFourCharacters(driverKey), value)) {
        return 0;
    }
    return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFU);
}

uint16_t CardNumber(const hid::HidDevice& device) {
    return CardNumber(device.driverKey());
}

void RequestStatus() {
    if (CurrentCard == nullptr) {
        return;
    }
    ReportBuffer report{};
    report[0] = 0x00;
    report[1] = 'a';
    writeToCurrentCard(report);
}

void SendPower() {
    if (CurrentCard == nullptr) {
        return;
    }
    ReportBuffer report{};
    report[0] = 0x00;
    report[1] = 'b';
    report[5] = static_cast<uint8_t>(CurrentCard->PowerA);
    report[6] = static_cast<uint8_t>(CurrentCard->PowerB);
    report[7] = static_cast<uint8_t>(CurrentCard->PowerC);
    writeToCurrentCard(report);
}

void SendLimits() {
    if (CurrentCard == nullptr) {
        return;
    }
    ReportBuffer report{};
    report[0] = 0x00;
    report[1] = 'c';
    report[2] = static_cast<uint8_t>(CurrentCard->LimitA);
    report[3] = static_cast<uint8_t>(CurrentCard->LimitB);
    report[4] = static_cast<uint8_t>(CurrentCard->LimitC);
    report[5] = static_cast<uint8_t>(CurrentCard->PowerA);
    report[6] = static_cast<uint8_t>(CurrentCard->PowerB);
    report[7] = static_cast<uint8_t>(CurrentCard->PowerC);
    writeToCurrentCard(report);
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
    // A short report leaves the rest zero; a long one is cut to the buffer.
    // An empty one may come with no data pointer at all: copy_n copies
    // nothing then, where memcpy would be handed a null pointer.
    std::array<uint8_t, kStatusBufferSize> d{};
    std::copy_n(Data, std::min<std::size_t>(Size, d.size()), d.begin());
    const uint16_t number = CardNumber(HidDev);
    for (qsizetype i = 0; i < CardList->size(); ++i) {
        c_ser* r = CardList->at(i);
        if (r->Number != number) {
            continue;
        }
        r->LimitA = d[1];
        r->LimitB = d[2];
        r->LimitC = d[3];
        r->PowerA = d[4];
        r->PowerB = d[5];
        r->PowerC = d[6];
        if (r != CurrentCard) {
            // Another card's values wait in its record until the user picks
            // it: the panel shows and sends only the current card's.
            continue;
        }
        Form1->ProgressBar1->setValue(d[1]);
        Form1->ProgressBar2->setValue(d[2]);
        Form1->ProgressBar3->setValue(d[3]);
        StatusReceived = true;
        Form1->TrackBar2->setPosition(d[4]);
        Form1->TrackBar3->setPosition(d[1]);
        Form1->TrackBar4->setPosition(d[5]);
        Form1->TrackBar5->setPosition(d[2]);
        Form1->TrackBar6->setPosition(d[6]);
        Form1->TrackBar7->setPosition(d[3]);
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
}
