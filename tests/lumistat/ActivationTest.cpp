// When the panel looks for its cards: once, when the main window is first
// on screen and not minimised, whether or not the window system activates
// it; later activations find nothing new to do.
#include <QWindow>

#include <string>
#include <vector>

#include "PanelFixture.h"

using testutil::PanelTest;
using testutil::pumpUntil;
using testutil::settle;
using testutil::statusRequest;
using Strings = std::vector<std::string>;

// The suite keeps the name it had among the tests of the registry.
using Registry = PanelTest;

TEST_F(Registry, DiscoveryWaitsForTheFirstActivationAndRunsOnce) {
    const std::string one = plugCard("usb-1\\0001", false);
    launch();
    EXPECT_TRUE(model().startupPending());
    EXPECT_TRUE(selectorEntries().empty()) << "nothing before the window is active";
    ASSERT_TRUE(pumpUntil([] { return !model().startupPending(); }));
    settle();
    EXPECT_EQ(sent(one), Strings{statusRequest()});

    // Later activations find nothing new to do.
    QEvent deactivate(QEvent::WindowDeactivate);
    QEvent activate(QEvent::WindowActivate);
    for (int i = 0; i < 3; ++i) {
        QApplication::sendEvent(window(), &deactivate);
        QApplication::sendEvent(window(), &activate);
    }
    EXPECT_EQ(sent(one), Strings{statusRequest()});
    EXPECT_EQ(selectorEntries(), Strings{"1"});
}

TEST_F(Registry, StartedMinimisedDiscoversOnlyWhenRestored) {
    const std::string one = plugCard("usb-1\\0001", false);
    start(/*minimized=*/true);
    EXPECT_TRUE(model().startupPending());
    EXPECT_TRUE(selectorEntries().empty());
    EXPECT_TRUE(system.writes().empty());
    window()->showNormal();
    window()->activateWindow();
    ASSERT_TRUE(pumpUntil([] { return !model().startupPending(); }));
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
        if (testutil::runningProgram() != nullptr && watched == testutil::window() &&
            e->type() == QEvent::WindowActivate) {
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
    launch(c.minimized);
    if (c.minimized) {
        settle();
        EXPECT_TRUE(model().startupPending()) << "ran while minimised";
        EXPECT_TRUE(selectorEntries().empty());
        EXPECT_TRUE(system.writes().empty());
        window()->showNormal();  // the user restores it; nothing activates it
    }
    ASSERT_TRUE(pumpUntil([] { return !model().startupPending(); }, 5000))
        << "no discovery with the window on screen";
    settle();
    EXPECT_EQ(sent(one), Strings{statusRequest()});
    EXPECT_EQ(selectorEntries(), Strings{"1"});
    EXPECT_TRUE(window()->windowHandle()->isExposed());
    if (!c.activates) {
        EXPECT_GT(blocker.blocked, 0) << "the platform never tried to activate: the case "
                                         "shows nothing";
    }

    // On screen again, or activated: nothing more is run.
    window()->showMinimized();
    settle();
    window()->showNormal();
    window()->activateWindow();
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
