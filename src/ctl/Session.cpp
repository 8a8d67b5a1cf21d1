#include "Session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <utility>

#include "ExitCodes.h"

namespace ctl {

Session::Session(hid::HidSystem& system, Listener listener)
    : listener_(std::move(listener)), controller_(system) {
    // Only cards are opened: run as root (from cron), opening every HID
    // device would open and read keyboards too. The listing tells a card
    // from its vendor and product before anything is opened.
    controller_.setDeviceFilter([](const hid::DeviceInfo& info) {
        return info.vendorId == cardreports::kVendorId && info.productId == cardreports::kProductId;
    });
    controller_.setOnDeviceUnplug([this](hid::HidDevice& device) { onUnplug(device); });
    controller_.setOnDeviceData([this](hid::HidDevice& device, uint8_t, const uint8_t* data,
                                       uint16_t size) { onData(device, data, size); });
    controller_.setOnDeviceChange([this] { onChange(); });  // lists at once
}

std::vector<hid::HidDevice*> Session::cards() const {
    std::vector<hid::HidDevice*> cards;
    for (std::size_t i = 0; i < controller_.count(); ++i) {
        hid::HidDevice* device = controller_.device(i);
        if (device->isPluggedIn()) {
            cards.push_back(device);
        }
    }
    return cards;
}

void Session::onChange() {
    std::vector<CardInfo> arrived;
    while (hid::HidDevice* device = controller_.claim()) {
        // Every card stays claimed, as in the panel, so none is offered
        // again.
        arrived.push_back(CardInfo::of(*device));
    }
    for (const CardInfo& card : std::exchange(leaving_, {})) {
        const bool back = std::any_of(arrived.begin(), arrived.end(), [&](const CardInfo& a) {
            return a.instance == card.instance;
        });
        if (!back && listener_.left) {
            listener_.left(card);
        }
    }
    if (listener_.arrived) {
        for (const CardInfo& card : arrived) {
            listener_.arrived(card);
        }
    }
}

void Session::onUnplug(hid::HidDevice& device) {
    if (&device == target_) {
        target_ = nullptr;
        targetGone_ = true;
        if (waiting_ != nullptr) {
            waiting_->quit();
        }
    }
    if (device.isCheckedOut()) {
        leaving_.push_back(CardInfo::of(device));
    }
    if (onRelease_) {
        onRelease_(device);
    }
    controller_.release(&device);
}

void Session::onData(hid::HidDevice& device, const uint8_t* data, uint16_t size) {
    const cardreports::Status status = cardreports::decodeStatus(data, size);
    if (&device == target_ && waitingForStatus_ && !status_) {
        status_ = status;
        if (waiting_ != nullptr) {
            waiting_->quit();
        }
    }
    if (listener_.status) {
        listener_.status(device, status);
    }
}

void Session::setTarget(hid::HidDevice* device) {
    target_ = device;
    targetGone_ = false;
}

hid::WriteResult Session::send(const cardreports::ReportBuffer& report, int timeoutMs) {
    // A report that was waiting before the request is not its answer.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    if (target_ == nullptr) {
        return {-1, ENODEV, false};
    }
    // The answer to a request may come while the request's write is still
    // being waited for: from here on a status report of the target counts.
    status_.reset();
    waitingForStatus_ = true;
    // The outcome arrives from the event loop, possibly after this gave up
    // waiting for it: it lands in storage of its own.
    auto outcome = std::make_shared<std::optional<hid::WriteResult>>();
    const int refused =
        cardreports::sendReport(*target_, report, [this, outcome](const hid::SendOutcome& sent) {
            *outcome = sent.result;
            if (waiting_ != nullptr) {
                waiting_->quit();
            }
        });
    if (refused != 0) {
        return {-1, refused, false};
    }
    QElapsedTimer clock;
    clock.start();
    while (!*outcome && target_ != nullptr && clock.elapsed() < timeoutMs) {
        serve(static_cast<int>(timeoutMs - clock.elapsed()));
    }
    if (*outcome) {
        return **outcome;
    }
    if (target_ == nullptr) {
        return {-1, ENODEV, false};
    }
    // The card has not taken it in time; the write goes on without us.
    return {-1, ETIMEDOUT, true};
}

std::optional<cardreports::Status> Session::waitForStatus(int timeoutMs) {
    waitingForStatus_ = true;
    if (!status_) {
        serve(timeoutMs);
    }
    waitingForStatus_ = false;
    return std::exchange(status_, std::nullopt);
}

void Session::pause(int ms) {
    serve(ms);
}

void Session::wake() {
    if (waiting_ != nullptr) {
        waiting_->quit();
    }
}

void Session::serve(int ms) {
    if (target_ == nullptr) {
        return;
    }
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    waiting_ = &loop;
    loop.exec();
    waiting_ = nullptr;
}

namespace {

std::string listing(const std::vector<hid::HidDevice*>& cards) {
    std::string text;
    for (const hid::HidDevice* device : cards) {
        text += (text.empty() ? "" : ", ") + describe(CardInfo::of(*device));
    }
    return text;
}

}  // namespace

Selection selectCard(const std::vector<hid::HidDevice*>& cards,
                     const std::optional<std::string>& id) {
    Selection selection;
    std::vector<hid::HidDevice*> matches;
    if (id) {
        std::copy_if(
            cards.begin(), cards.end(), std::back_inserter(matches),
            [&](const hid::HidDevice* d) { return d->identity() == *id || d->path() == *id; });
    } else {
        matches = cards;
    }
    if (matches.size() == 1) {
        selection.device = matches.front();
        return selection;
    }
    selection.code = kNoSuchCard;
    if (matches.empty() && cards.empty()) {
        selection.error = "no card is plugged in: plug one in, or check with 'pelgrid-ctl list'";
    } else if (matches.empty()) {
        selection.error = "no card '" + *id + "' (cards present: " + listing(cards) +
                          "): give an identity or node that 'pelgrid-ctl list' prints";
    } else if (id) {
        selection.error = "'" + *id + "' names " + std::to_string(matches.size()) + " cards (" +
                          listing(matches) + "): choose one by its node with --card";
    } else {
        selection.error = std::to_string(matches.size()) + " cards are present (" +
                          listing(matches) + "): choose one with --card IDENTITY or --card NODE";
    }
    return selection;
}

}  // namespace ctl
