// The card link: the card record, the card number, the three reports the
// panel sends, and the controller host that finds cards, takes them out when
// they are unplugged and takes in their status reports.
#pragma once

#include <QList>
#include <QWidget>

#include <cstdint>
#include <string_view>

#include "HidDevice.h"
#include "HidDeviceController.h"

// One card that discovery found. Created with every field zero.
class c_ser {
public:
    hid::HidDevice* Device = nullptr;  // not owned
    int32_t PowerA = 0;
    int32_t PowerB = 0;
    int32_t PowerC = 0;
    int32_t LimitA = 0;
    int32_t LimitB = 0;
    int32_t LimitC = 0;
    uint16_t Number = 0;
};

// The program's controller, with the card-link handlers.
class thidctl : public hid::HidDeviceController {
    Q_OBJECT

public:
    explicit thidctl(hid::HidSystem& system) : hid::HidDeviceController(system) {}

    // Discovery: claims every device on offer, keeps the cards.
    void HidCtlDeviceChange();
    // A device went away: forget its card records, give the device back.
    void HidCtlOnDeviceUnplug(hid::HidDevice& HidDev);
    // Status intake: a card's input report. Every record of the card's
    // number takes its values; the panel (bars, sliders, value boxes, and
    // the power reports that follow) only those of the current card.
    void HidCtlDeviceData(hid::HidDevice& HidDev, uint8_t ReportID, const uint8_t* Data,
                          uint16_t Size);
};

// The hidden host window: creating it creates the controller.
class TForm2 : public QWidget {
    Q_OBJECT

public:
    explicit TForm2(hid::HidSystem& system);

private:
    void FormCreate(hid::HidSystem& system);
};

// Vendor 0x0000, product 0x0016.
bool IsCard(const hid::HidDevice& device);

// The card number from a driver-key text: its last four characters read as a
// signed integer (leading spaces, one sign, decimal, or hexadecimal after $,
// x, X, 0x or 0X, nothing after), 0 when they are not one; the low 16 bits.
uint16_t CardNumber(std::string_view driverKey);
uint16_t CardNumber(const hid::HidDevice& device);

// The panel's reports to the current card; each does nothing without one.
// The report is built in a 68-byte buffer and written with the length the
// device gives as its output report length right before the write. A device
// that asks for more than the buffer holds gets nothing.
void RequestStatus();
void SendPower();
void SendLimits();

constexpr std::size_t kReportBufferSize = 68;
constexpr std::size_t kStatusBufferSize = 64;

extern QList<c_ser*>* CardList;
extern c_ser* CurrentCard;
extern bool StartupPending;
extern bool StatusReceived;
extern thidctl* HidCtl;
extern TForm2* Form2;
