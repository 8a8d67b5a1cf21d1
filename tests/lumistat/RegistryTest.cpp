// Which cards the panel lists, which one is current, and what each is sent
// as cards come and go.
#include <QWindow>

#include "PanelFixture.h"

using testutil::PanelTest;
using testutil::pumpUntil;
using testutil::settle;
using testutil::statusRequest;
using Strings = std::vector<std::string>;

namespace {

fake::DeviceSpec keyboard() {
    fake::DeviceSpec setup;
    setup.vendorId = 0x046d;
    setup.productId = 0xc31c;
    setup.driverKey = "usb-0000:00:14.0-3/input0\\0001";
    return setup;
}

}  // namespace

using Registry = PanelTest;

TEST_F(Registry, TwoCardsAtStartFirstIsCurrentAndAskedForStatus) {
    const std::string one = plugCard("usb-1/input0\\0001", false);
    const std::string two = plugCard("usb-2/input0\\0002", false);
    start();
    EXPECT_EQ(selectorEntries(), (Strings{"1", "2"}));
    EXPECT_EQ(selected(), "1");
    ASSERT_NE(CurrentCard, nullptr);
    EXPECT_EQ(CurrentCard->Number, 1);
    EXPECT_EQ(CardList->size(), 2);
    EXPECT_EQ(sent(one), Strings{statusRequest()});
    EXPECT_TRUE(sent(two).empty());
    EXPECT_FALSE(StatusReceived);
}

TEST_F(Registry, CardRecordStartsAtZero) {
    plugCard("usb-1/input0\\0042", false);
    start();
    ASSERT_EQ(CardList->size(), 1);
    const c_ser* r = CardList->at(0);
    EXPECT_EQ(r->Number, 42);
    EXPECT_NE(r->Device, nullptr);
    EXPECT_EQ(
        (std::vector<int32_t>{r->PowerA, r->PowerB, r->PowerC, r->LimitA, r->LimitB, r->LimitC}),
        std::vector<int32_t>(6, 0));
}

TEST_F(Registry, UnpluggingTheCurrentCardClearsThePanel) {
    const std::string one = plugCard("usb-1\\0001", false);
    const std::string two = plugCard("usb-2\\0002", false);
    start();
    status(one, 200, 150, 100, 50, 60, 70);
    ASSERT_EQ(boxes(), "50|200|60|150|70|100");
    system.clearWrites();

    system.unplug(one);
    EXPECT_EQ(selectorEntries(), Strings{"2"});
    EXPECT_EQ(Form1->ComboBox2->currentIndex(), -1) << "nothing selected";
    EXPECT_EQ(CurrentCard, nullptr);
    EXPECT_EQ(boxes(), "|||||");
    EXPECT_EQ(sliders(), (std::vector<int>{50, 200, 60, 150, 70, 100})) << "sliders stay";
    EXPECT_EQ(bars(), (std::vector<int>{200, 150, 100})) << "bars stay";
    EXPECT_TRUE(StatusReceived) << "keeps its value";
    EXPECT_TRUE(system.writes().empty()) << "no other card is made current";
    EXPECT_EQ(CardList->size(), 1);
    EXPECT_EQ(HidCtl->count(), 1U) << "the gone device was released and destroyed";

    key(Form1->TrackBar4, Qt::Key_Left);
    EXPECT_TRUE(system.writes().empty()) << "no current card: nothing is sent";
}

TEST_F(Registry, UnpluggingAnotherCardKeepsThePanel) {
    const std::string one = plugCard("usb-1\\0001", false);
    const std::string two = plugCard("usb-2\\0002", false);
    start();
    status(one, 200, 150, 100, 50, 60, 70);
    system.unplug(two);
    EXPECT_EQ(selectorEntries(), Strings{"1"});
    EXPECT_EQ(selected(), "1");
    ASSERT_NE(CurrentCard, nullptr);
    EXPECT_EQ(CurrentCard->Number, 1);
    EXPECT_EQ(boxes(), "50|200|60|150|70|100");
}

TEST_F(Registry, CurrentCardBackAfterUnplugBecomesCurrentAgain) {
    const std::string one = plugCard("usb-1\\0001", false);
    const std::string two = plugCard("usb-2\\0002", false);
    start();
    system.unplug(one);
    ASSERT_EQ(CurrentCard, nullptr);
    system.clearWrites();

    const std::string back = plugCard("usb-1\\0001");
    EXPECT_EQ(selectorEntries(), (Strings{"2", "1"})) << "appended after 2";
    EXPECT_EQ(selected(), "1");
    ASSERT_NE(CurrentCard, nullptr);
    EXPECT_EQ(CurrentCard->Number, 1);
    EXPECT_EQ(sent(back), Strings{statusRequest()});
    EXPECT_TRUE(sent(two).empty());
}

TEST_F(Registry, LaterCardWhileOneIsCurrentIsOnlyListed) {
    const std::string one = plugCard("usb-1\\0001", false);
    start();
    const std::string two = plugCard("usb-2\\0002");
    EXPECT_EQ(selectorEntries(), (Strings{"1", "2"}));
    EXPECT_EQ(selected(), "1");
    EXPECT_TRUE(sent(two).empty());
}

TEST_F(Registry, NonCardDevicesChangeNothingAndAreNeverWritten) {
    const std::string kb = system.plug(keyboard(), false);
    start();
    EXPECT_TRUE(selectorEntries().empty());
    EXPECT_EQ(CardList->size(), 0);
    const std::string mouse = system.plug(keyboard());
    ASSERT_EQ(HidCtl->count(), 2U);
    EXPECT_TRUE(HidCtl->device(0)->isCheckedOut()) << "stays handed out";
    EXPECT_TRUE(HidCtl->device(1)->isCheckedOut());
    // A report from it goes nowhere.
    report(kb, {0, 9, 9, 9, 9, 9, 9, 0});
    EXPECT_EQ(sliders(), std::vector<int>(6, 0));
    click(Form1->Button1);
    click(Form1->Button10);
    system.unplug(kb);
    EXPECT_TRUE(system.writes().empty());
    EXPECT_EQ(HidCtl->count(), 1U);
}

TEST_F(Registry, CardsSharingANumberAreListedAndGoTogether) {
    const std::string a = plugCard("usb-1\\0007", false);
    const std::string b = plugCard("usb-2\\0007", false);
    const std::string c = plugCard("usb-3\\0003", false);
    start();
    EXPECT_EQ(selectorEntries(), (Strings{"7", "7", "3"}));
    system.unplug(b);
    EXPECT_EQ(selectorEntries(), Strings{"3"});
    EXPECT_EQ(CardList->size(), 1);
    EXPECT_EQ(CurrentCard, nullptr);
    EXPECT_EQ(sent(a), Strings{statusRequest()});
    // The other card of that number stays handed out, recordless.
    system.clearWrites();
    report(a, {0, 1, 2, 3, 4, 5, 6, 0});
    EXPECT_TRUE(system.writes().empty());
}

TEST_F(Registry, CardWithoutReadWriteAccessIsListedButReachesNothing) {
    fake::DeviceSpec setup = fake::card("usb-1\\0005");
    setup.access = hid::OpenStatus::NoAccess;
    const std::string locked = system.plug(setup, false);
    start();
    EXPECT_EQ(selectorEntries(), Strings{"5"});
    ASSERT_NE(CurrentCard, nullptr);
    click(Form1->Button1);
    click(Form1->Button10);
    EXPECT_TRUE(system.writes().empty());
    EXPECT_EQ(system.openHandles(locked), 0);
}

TEST_F(Registry, DriverKeyThatIsNoNumberGivesCardZero) {
    plugCard("usb-1\\12AB", false);
    start();
    EXPECT_EQ(selectorEntries(), Strings{"0"});
}

TEST_F(Registry, DiscoveryWaitsForTheFirstActivationAndRunsOnce) {
    const std::string one = plugCard("usb-1\\0001", false);
    StartProgram(system);
    started = true;
    EXPECT_TRUE(StartupPending);
    EXPECT_TRUE(selectorEntries().empty()) << "nothing before the window is active";
    ASSERT_TRUE(pumpUntil([] { return !StartupPending; }));
    settle();
    EXPECT_EQ(sent(one), Strings{statusRequest()});

    // Later activations find nothing new to do.
    QEvent deactivate(QEvent::WindowDeactivate);
    QEvent activate(QEvent::WindowActivate);
    for (int i = 0; i < 3; ++i) {
        QApplication::sendEvent(Form1, &deactivate);
        QApplication::sendEvent(Form1, &activate);
    }
    EXPECT_EQ(sent(one), Strings{statusRequest()});
    EXPECT_EQ(selectorEntries(), Strings{"1"});
}

TEST_F(Registry, StartedMinimisedDiscoversOnlyWhenRestored) {
    const std::string one = plugCard("usb-1\\0001", false);
    start(/*minimized=*/true);
    EXPECT_TRUE(StartupPending);
    EXPECT_TRUE(selectorEntries().empty());
    EXPECT_TRUE(system.writes().empty());
    Form1->showNormal();
    Form1->activateWindow();
    ASSERT_TRUE(pumpUntil([] { return !StartupPending; }));
    EXPECT_EQ(sent(one), Strings{statusRequest()});
}

// How the window system treats the panel's new window: whether it activates
// it, and whether the window is started minimised.
struct FirstShow {
    const char* name;
    bool activates;  // false: no window manager, focus-stealing prevention,
                     // a Wayland compositor without an activation token
    bool minimized;
};
void PrintTo(const FirstShow& c, std::ostream* os) {
    *os << c.name;
}

// Keeps the window system's activation from reaching the main window.
class ActivationBlocker : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == Form1 && Form1 != nullptr && e->type() == QEvent::WindowActivate) {
            ++blocked;
            return true;
        }
        return false;
    }
    int blocked = 0;
};

class FirstOnScreen : public PanelTest, public ::testing::WithParamInterface<FirstShow> {};

TEST_P(FirstOnScreen, DiscoveryRunsOnceWhenTheWindowIsFirstOnScreenAndNotMinimised) {
    const FirstShow& c = GetParam();
    const std::string one = plugCard("usb-1\\0001", false);
    ActivationBlocker blocker;
    if (!c.activates) {
        QApplication::instance()->installEventFilter(&blocker);
    }
    StartProgram(system, c.minimized);
    started = true;
    if (c.minimized) {
        settle();
        EXPECT_TRUE(StartupPending) << "ran while minimised";
        EXPECT_TRUE(selectorEntries().empty());
        EXPECT_TRUE(system.writes().empty());
        Form1->showNormal();  // the user restores it; nothing activates it
    }
    ASSERT_TRUE(pumpUntil([] { return !StartupPending; }, 5000))
        << "no discovery with the window on screen";
    settle();
    EXPECT_EQ(sent(one), Strings{statusRequest()});
    EXPECT_EQ(selectorEntries(), Strings{"1"});
    EXPECT_TRUE(Form1->windowHandle()->isExposed());
    if (!c.activates) {
        EXPECT_GT(blocker.blocked, 0) << "the platform never tried to activate: the case "
                                         "shows nothing";
    }

    // On screen again, or activated: nothing more is run.
    Form1->showMinimized();
    settle();
    Form1->showNormal();
    Form1->activateWindow();
    settle();
    EXPECT_EQ(sent(one), Strings{statusRequest()});
    EXPECT_EQ(selectorEntries(), Strings{"1"});
}

INSTANTIATE_TEST_SUITE_P(Registry, FirstOnScreen,
                         ::testing::Values(FirstShow{"Activated", true, false},
                                           FirstShow{"NeverActivated", false, false},
                                           FirstShow{"MinimisedThenRestored", true, true},
                                           FirstShow{"MinimisedNeverActivated", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Registry, CardAddedWhileNoneIsCurrentBecomesCurrent) {
    start();
    EXPECT_EQ(CurrentCard, nullptr);
    const std::string one = plugCard("usb-1\\0001");
    ASSERT_NE(CurrentCard, nullptr);
    EXPECT_EQ(selected(), "1");
    EXPECT_EQ(sent(one), Strings{statusRequest()});
}
