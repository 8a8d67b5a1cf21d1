// The main window as the program starts it: every control in its place with
// its kind, text and settings; the window's title, size, position, frame,
// colours, fonts and icon; where the keyboard focus starts and how the Tab
// key walks the controls; and how the sliders' ticks and the bars come out on
// screen.
//
// With LUMISTAT_SCREENSHOT set to a file name, Window.ShowsACardsValues also
// saves the window as it is on screen there (scripts/screenshot.sh runs it on
// an X server).
#include <QAbstractItemView>
#include <QAccessible>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QScreen>
#include <QStyleOptionButton>
#include <QWindow>

#include <algorithm>
#include <map>
#include <set>

#include "PanelFixture.h"
#include "WindowLayout.h"

using testutil::PanelTest;
using testutil::pumpUntil;
using testutil::settle;

namespace {

// Both colours are compared with == against palette entries and against pixels of a grab, so a
// shade that is off by one in a single channel fails the tests.
const QColor kSkyBlue(166, 202, 240);
const QColor kCream(255, 251, 240);

using testutil::window;

// Owns nothing: widget belongs to the window of the running test, so a row must not be kept beyond
// it.
struct Control {
    const char* name;
    QWidget* widget;
    const char* kind;  // class name
    QRect place;       // in the client area
    const char* text;  // caption; nullptr where the control has none (what the boxes
                       // and the selector show is the initial state, below)
};

// The row name and the window's member of that name.
#define MEMBER(name) \
    { #name, window()->name }

// The window's members by name.
std::map<std::string, QWidget*> members() {
    // Each entry expands to a pair such as {"Panel2", window()->Panel2}. The pointers are read at
    // the call, so the tests call start() first. A control missing from this list gets a null
    // widget in controls().
    return {
        MEMBER(Panel2),       MEMBER(StaticText2), MEMBER(Label7),    MEMBER(ComboBox2),
        MEMBER(Button1),      MEMBER(Label1),      MEMBER(Label5),    MEMBER(TrackBar2),
        MEMBER(Edit10),       MEMBER(Label11),     MEMBER(TrackBar3), MEMBER(Edit11),
        MEMBER(ProgressBar1), MEMBER(Label3),      MEMBER(Label6),    MEMBER(TrackBar4),
        MEMBER(Edit12),       MEMBER(Label10),     MEMBER(TrackBar5), MEMBER(Edit13),
        MEMBER(ProgressBar2), MEMBER(Label4),      MEMBER(Label8),    MEMBER(TrackBar6),
        MEMBER(Edit14),       MEMBER(Label9),      MEMBER(TrackBar7), MEMBER(Edit15),
        MEMBER(ProgressBar3), MEMBER(Button10),
    };
}

#undef MEMBER

// Gives the exact name that metaObject()->className() reports. TTrackBar therefore has to carry
// its own Q_OBJECT, or the widget would report the name of its base class and fail the kind check.
const char* className(panel::ControlKind kind) {
    switch (kind) {
        case panel::ControlKind::Panel:
            return "QFrame";
        case panel::ControlKind::Title:
        case panel::ControlKind::Label:
            return "QLabel";
        case panel::ControlKind::Selector:
            return "QComboBox";
        case panel::ControlKind::Button:
            return "QPushButton";
        case panel::ControlKind::Slider:
            return "TTrackBar";
        case panel::ControlKind::ValueBox:
            return "QLineEdit";
        case panel::ControlKind::Bar:
            return "QProgressBar";
    }
    // Reached for a value outside the cases above. No widget class is called "?", so such a row
    // fails the kind check instead of passing unnoticed.
    return "?";
}

// The window's controls as the layout table gives them, with the window's
// member of each row's name (nullptr when it has none).
std::vector<Control> controls() {
    const std::map<std::string, QWidget*> byName = members();
    std::vector<Control> out;
    for (const panel::ControlLayout& row : panel::kWindowLayout) {
        const auto member = byName.find(row.name);
        // A row without a member stays in the result, so that the first test can stop on it and
        // name it. The other tests that walk the rows use widget without checking it for null.
        out.push_back({row.name, member == byName.end() ? nullptr : member->second,
                       className(row.kind), QRect(row.left, row.top, row.width, row.height),
                       row.text});
    }
    return out;
}

// metaObject() is virtual, so this names the class the widget was created as, not the type of the
// pointer.
std::string kindOf(const QWidget* w) {
    return w->metaObject()->className();
}

std::string textOf(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) {
        return l->text().toStdString();
    }
    if (auto* b = qobject_cast<QPushButton*>(w)) {
        return b->text().toStdString();
    }
    // For a kind that carries no caption. A table row that gives such a control a text then fails
    // with this as the actual value.
    return "(no text)";
}

// Builds the table anew and searches it by pointer, so it follows the window of the running test.
// A widget outside the table comes out as its class in brackets, for example "(QWidget)", which
// keeps a wrong focus readable in the test output.
std::string nameOf(const QWidget* w) {
    for (const Control& c : controls()) {
        if (c.widget == w) {
            return c.name;
        }
    }
    return w == nullptr ? "(none)" : "(" + kindOf(w) + ")";
}

std::vector<TTrackBar*> allSliders() {
    return {window()->TrackBar2, window()->TrackBar3, window()->TrackBar4,
            window()->TrackBar5, window()->TrackBar6, window()->TrackBar7};
}
std::vector<QLineEdit*> allBoxes() {
    return {window()->Edit10, window()->Edit11, window()->Edit12,
            window()->Edit13, window()->Edit14, window()->Edit15};
}
std::vector<QProgressBar*> allBars() {
    return {window()->ProgressBar1, window()->ProgressBar2, window()->ProgressBar3};
}

QColor at(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// The runs of columns in rows [top, bottom] of `image` that hold a pixel
// other than `background`, as the centre column of each run.
std::vector<int> markedColumns(const QImage& image, int top, int bottom, QRgb background) {
    std::vector<int> centres;
    int runStart = -1;
    // Goes one step beyond the last column. There the inner loop reads no pixel and marked stays
    // false, which closes a run that touches the right edge.
    for (int x = 0; x <= image.width(); ++x) {
        bool marked = false;
        for (int y = top; x < image.width() && y <= bottom; ++y) {
            marked = marked || image.pixel(x, y) != background;
        }
        if (marked && runStart < 0) {
            runStart = x;
        } else if (!marked && runStart >= 0) {
            // x is the first column after the run: for columns 10 to 12 it is 13, and (10 + 13 -
            // 1) / 2 gives 11. A run of even width rounds to the left, so 10 and 11 give 10.
            centres.push_back((runStart + x - 1) / 2);
            runStart = -1;
        }
    }
    return centres;
}

// The colour most pixels of rows [top, bottom] have.
QRgb commonest(const QImage& image, int top, int bottom) {
    std::map<QRgb, int> count;
    // Both end rows count, as in markedColumns, so that the background is taken from the same
    // strip that is then searched for marks.
    for (int y = top; y <= bottom; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            ++count[image.pixel(x, y)];
        }
    }
    QRgb best = 0;
    int most = -1;
    for (const auto& [rgb, n] : count) {
        // The map runs in ascending order of colour value, so on a tie the lowest value wins.
        // Starting most at -1 lets the first colour in whatever its count.
        if (n > most) {
            best = rgb;
            most = n;
        }
    }
    return best;
}

}  // namespace

using Window = PanelTest;

// Compares in both directions: every row must have a matching widget, and the counts at the end
// show that the window holds no control without a row.
TEST_F(Window, EveryControlInItsPlaceWithItsKindAndText) {
    start();
    const std::vector<Control> table = controls();
    for (const Control& c : table) {
        SCOPED_TRACE(c.name);
        // Has to be an ASSERT, since the lines after it dereference the widget.
        ASSERT_NE(c.widget, nullptr);
        EXPECT_EQ(kindOf(c.widget), c.kind);
        EXPECT_TRUE(c.widget->isVisible());
        // The table counts from the window's client area, whereas a widget's own position counts
        // from its parent, which for most rows is Panel2. mapTo brings the two to one origin.
        EXPECT_EQ(QRect(c.widget->mapTo(window(), QPoint(0, 0)), c.widget->size()), c.place);
        if (c.text != nullptr) {
            EXPECT_EQ(textOf(c.widget), c.text);
        }
        if (c.widget != window()->Panel2) {
            EXPECT_EQ(c.widget->parentWidget(), window()->Panel2) << "lies on the panel";
        }
    }
    // Every row has found its member by now, so equal counts mean that no member is left over,
    // provided the table has no name twice.
    EXPECT_EQ(table.size(), members().size()) << "a row for every control of the window";
    // Nothing else on the window or on the panel.
    EXPECT_EQ(window()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly),
              QList<QWidget*>{window()->Panel2});
    // One less than the table, because Panel2 has a row but is a child of the window. Direct
    // children are enough: a combo box, for one, may create inner widgets that are no controls of
    // this window.
    EXPECT_EQ(window()->Panel2->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(),
              static_cast<qsizetype>(table.size() - 1));
}

TEST_F(Window, TitlePositionFixedClientSizeAndFrameButtons) {
    start();
    EXPECT_EQ(window()->windowTitle().toStdString(), "Pelgrid Lumistat ver 1.0");
    EXPECT_EQ(window()->size(), QSize(537, 369)) << "client area";
    // Like a desktop toolkit, the window is placed by the top left of its
    // frame (the offscreen platform draws a frame, as a window manager does).
    EXPECT_EQ(window()->frameGeometry().topLeft(), QPoint(323, 225));

    // Fixed size: the window system is told so, and a resize does nothing.
    EXPECT_EQ(window()->windowHandle()->minimumSize(), QSize(537, 369));
    EXPECT_EQ(window()->windowHandle()->maximumSize(), QSize(537, 369));
    // Larger than the fixed size in both directions, so that a lost maximum would show in the size
    // afterwards.
    window()->resize(700, 500);
    settle();
    EXPECT_EQ(window()->size(), QSize(537, 369));

    // Read from the QWindow, which holds the flags handed to the window system.
    const Qt::WindowFlags flags = window()->windowHandle()->flags();
    // The type has to be masked out and compared whole. The values share bits: Qt::Dialog contains
    // the bit of Qt::Window, so testFlag(Qt::Window) would accept a dialog too.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Window);
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::FramelessWindowHint));
}

TEST_F(Window, SkyBlueBackgroundRaisedPanelAndCreamReadOnlyBoxes) {
    start();
    const QImage shot = window()->grab().toImage();
    // The points below are in window pixels. On a display with a scale factor the grab would be
    // larger and they would hit other spots, so the test stops here in that case.
    ASSERT_EQ(shot.size(), QSize(537, 369));
    // Empty spots of the panel, in each corner region and the middle.
    for (const QPoint p :
         {QPoint(20, 20), QPoint(20, 350), QPoint(520, 200), QPoint(300, 355), QPoint(420, 130)}) {
        EXPECT_EQ(at(shot, p.x(), p.y()), kSkyBlue) << p.x() << "," << p.y();
    }
    // The raised bevel: light at the top and left edge, dark at the bottom
    // and right.
    for (const QPoint p : {QPoint(0, 100), QPoint(300, 0)}) {
        // qGray is (11r + 16g + 5b) / 32, which makes the sky blue (1826 + 3232 + 1200) / 32 =
        // 195. The lit edge must come out at 196 or more; the exact shade is left open.
        EXPECT_GT(qGray(shot.pixel(p)), qGray(kSkyBlue.rgb())) << p.x() << "," << p.y();
    }
    // 536 and 368 are the last column and the last row of the 537 by 369 image. Here the grey
    // value must be 194 or less.
    for (const QPoint p : {QPoint(536, 100), QPoint(300, 368)}) {
        EXPECT_LT(qGray(shot.pixel(p)), qGray(kSkyBlue.rgb())) << p.x() << "," << p.y();
    }
    EXPECT_EQ(window()->palette().color(QPalette::Window), kSkyBlue);
    EXPECT_EQ(window()->Panel2->palette().color(QPalette::Window), kSkyBlue);

    for (QLineEdit* box : allBoxes()) {
        SCOPED_TRACE(nameOf(box));
        EXPECT_EQ(box->palette().color(QPalette::Base), kCream);
        // Inside the box, right of any text.
        const QPoint inside = box->mapTo(window(), QPoint(box->width() - 5, box->height() / 2));
        // The pixel comes from the one grab made before this loop, so moving the focus and typing
        // below cannot change it.
        EXPECT_EQ(at(shot, inside.x(), inside.y()), kCream);
        // Read-only: typing changes nothing.
        const QString before = box->text();
        box->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(box, "12");
        // At the start one box shows 0 and the others are empty, so Backspace has something to
        // delete in just one box; in the others the typed digits carry the check.
        QTest::keyClick(box, Qt::Key_Backspace);
        EXPECT_EQ(box->text(), before);
        EXPECT_TRUE(box->isReadOnly());
    }
}

TEST_F(Window, FontsSizedInPixelsBoldLabelsUnderlinedTitle) {
    start();
    // QFontInfo tells which font the system really uses, while QFont holds what was asked for. The
    // two differ when the family is not installed.
    const QString family = QFontInfo(window()->font()).family();
    if (QFontDatabase::families().contains(QStringLiteral("MS Sans Serif"))) {
        EXPECT_EQ(family.toStdString(), "MS Sans Serif");
    } else {
        // A sans family in its place.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("Sans(?! Mono)|Arial|Arimo|Helvetica"))
                        .match(family)
                        .hasMatch())
            << family.toStdString();
        // The pattern's lookahead turns down a name like "DejaVu Sans Mono", but a fixed-pitch
        // family with a different name could still match. This catches it.
        EXPECT_FALSE(QFontDatabase::isFixedPitch(family)) << family.toStdString();
    }
    // Measured in pixels because the controls have fixed pixel sizes: a font sized in points would
    // grow with the screen's resolution and its text could outgrow them.
    EXPECT_EQ(QFontInfo(window()->font()).pixelSize(), 11);
    EXPECT_FALSE(QFontInfo(window()->font()).bold());

    for (const Control& c : controls()) {
        SCOPED_TRACE(c.name);
        const QFont font = c.widget->font();
        const QFontInfo info(font);
        const bool title = c.widget == window()->StaticText2;
        // True for the title as well, which is a QLabel too. So the title is expected bold,
        // underlined and 16 pixels, the other labels bold at 11, and the rest plain at 11.
        const bool label = std::string(c.kind) == "QLabel";
        EXPECT_EQ(info.family(), family);
        EXPECT_EQ(info.pixelSize(), title ? 16 : 11);
        EXPECT_EQ(info.bold(), label);
        EXPECT_EQ(font.underline(), title);
        EXPECT_FALSE(info.italic());

        // The caption fits its control in this font.
        const QFontMetrics metrics(font);
        if (auto* l = qobject_cast<QLabel*>(c.widget)) {
            EXPECT_LE(metrics.horizontalAdvance(l->text()), l->width());
            EXPECT_LE(metrics.height(), l->height());
        }
        if (auto* b = qobject_cast<QPushButton*>(c.widget)) {
            QStyleOptionButton opt;
            // Hands the style the button's rectangle and state. The style then says how much room
            // its border leaves, so the caption is measured against the inner area and not the
            // whole button.
            opt.initFrom(b);
            const QRect contents =
                b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
            EXPECT_LE(metrics.horizontalAdvance(b->text()), contents.width());
            EXPECT_LE(metrics.height(), contents.height());
        }
    }
}

TEST_F(Window, SliderBarAndSelectorSettings) {
    start();
    for (TTrackBar* s : allSliders()) {
        SCOPED_TRACE(nameOf(s));
        EXPECT_EQ(s->orientation(), Qt::Horizontal);
        EXPECT_EQ(s->minimum(), 0);
        EXPECT_EQ(s->maximum(), 255);
        EXPECT_EQ(s->singleStep(), 1);
        // This is what makes a page key move by two, for example from 10 to 12.
        EXPECT_EQ(s->pageStep(), 2);
        EXPECT_EQ(s->tickPosition(), QSlider::TicksBelow);
        // 255 is no multiple of 32, so the last regular tick stands at 224 and the end of the
        // range needs one of its own; SliderTicksAtEveryThirtySecondAndAtTheEnd checks both.
        EXPECT_EQ(s->tickInterval(), 32);
        EXPECT_TRUE(s->isEnabled()) << "live before any card is present";
    }
    for (QProgressBar* b : allBars()) {
        SCOPED_TRACE(nameOf(b));
        EXPECT_EQ(b->orientation(), Qt::Horizontal);
        EXPECT_EQ(b->minimum(), 0);
        EXPECT_EQ(b->maximum(), 255);
        EXPECT_FALSE(b->isTextVisible());
    }
    EXPECT_FALSE(window()->ComboBox2->isEditable());
    EXPECT_EQ(window()->ComboBox2->lineEdit(), nullptr);
}

TEST_F(Window, IconIs32By32InSixteenColours) {
    start();
    const QImage icon(QStringLiteral(":/lumistat/window-icon.png"));
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(32, 32));
    // colorCount() is 0 for an image without a colour table, so the lower bound proves that the
    // file is stored with a palette.
    EXPECT_GE(icon.colorCount(), 1) << "a palette image";
    EXPECT_LE(icon.colorCount(), 16);
    // Brings the picture to the format that the window's icon is converted to further down, so
    // that the two images can be compared with ==.
    const QImage argb = icon.convertToFormat(QImage::Format_ARGB32);
    std::set<QRgb> used;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            used.insert(argb.pixel(x, y));
        }
    }
    // Counts the colours that the pixels really use, since a palette may hold entries that no
    // pixel refers to.
    EXPECT_LE(used.size(), 16u);
    EXPECT_GT(used.size(), 2u) << "a picture, not a blank";

    const QIcon windowIcon = window()->windowIcon();
    ASSERT_FALSE(windowIcon.isNull());
    // QIcon::pixmap may scale a larger picture down to the size asked for. This makes sure that
    // the icon has the size itself before its pixels are compared.
    EXPECT_TRUE(windowIcon.availableSizes().contains(QSize(32, 32)));
    EXPECT_EQ(windowIcon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32),
              argb);
}

TEST_F(Window, InitialStateWithoutCards) {
    start();
    // Six boxes joined by bars: one shows 0 and five are empty, although all six sliders stand at
    // 0. An empty box therefore does not mean a slider without a position.
    EXPECT_EQ(boxes(), "0|||||");
    EXPECT_EQ(sliders(), std::vector<int>(6, 0));
    EXPECT_EQ(bars(), std::vector<int>(3, 0));
    EXPECT_EQ(window()->ComboBox2->count(), 0);
    // -1 is Qt's index for a combo box with nothing selected.
    EXPECT_EQ(window()->ComboBox2->currentIndex(), -1);
    EXPECT_EQ(selected(), "");
    // QApplication::focusWidget() looks in the active window, so the next check depends on this
    // one.
    EXPECT_TRUE(window()->isActiveWindow());
    EXPECT_EQ(nameOf(QApplication::focusWidget()), "Edit10");
}

TEST_F(Window, TabKeyWalksTheControlsInOrderAndShiftTabBack) {
    start();
    const std::vector<std::string> order{"Edit10",    "Edit11",    "Edit12",    "Edit13",
                                         "Edit14",    "Edit15",    "ComboBox2", "Button10",
                                         "TrackBar2", "TrackBar3", "Button1",   "TrackBar4",
                                         "TrackBar5", "TrackBar6", "TrackBar7"};
    ASSERT_EQ(nameOf(QApplication::focusWidget()), "Edit10");

    std::vector<std::string> forward{nameOf(QApplication::focusWidget())};
    // Fifteen presses for fifteen controls: with the starting control, forward has sixteen names
    // and both begins and ends with Edit10. The focus widget is fetched anew for each press,
    // because the key has to go to the control reached last.
    for (size_t i = 0; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        forward.push_back(nameOf(QApplication::focusWidget()));
    }
    std::vector<std::string> expected = order;
    expected.push_back("Edit10");  // round again
    EXPECT_EQ(forward, expected);

    // Shift+Tab from Edit10 goes back through the same ring.
    std::vector<std::string> backward{nameOf(QApplication::focusWidget())};
    for (size_t i = 0; i < order.size(); ++i) {
        // Qt reports Shift+Tab as a key of its own, Key_Backtab, with the Shift modifier still
        // set.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        backward.push_back(nameOf(QApplication::focusWidget()));
    }
    // The expected ring has Edit10 at both ends, so its reverse also starts where the focus now
    // is: Edit10, TrackBar7, TrackBar6 and so on down to Edit11 and Edit10.
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(backward, expected);

    // Shift+Tab from the selector and from REFRESH, typed on the window.
    window()->ComboBox2->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(nameOf(QApplication::focusWidget()), "Edit15");
    window()->Button1->setFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
    // The first step back from Button1 reaches TrackBar3 and this one TrackBar2, so the second key
    // starts from where the first one left the focus.
    QTest::keyClick(window(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(nameOf(QApplication::focusWidget()), "TrackBar2");
}

TEST_F(Window, LabelsTitleAndBarsTakeNoFocus) {
    start();
    for (const Control& c : controls()) {
        const std::string kind = c.kind;
        if (kind != "QLabel" && kind != "QProgressBar" && kind != "QFrame") {
            continue;
        }
        SCOPED_TRACE(c.name);
        // Set again for each control, so that one which wrongly takes the focus does not make the
        // following ones fail too.
        window()->Edit12->setFocus(Qt::TabFocusReason);
        QTest::mouseClick(c.widget, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
        EXPECT_EQ(nameOf(QApplication::focusWidget()), "Edit12");
        // The click above shows one way to take the focus; NoFocus also rules out the Tab key and
        // the wheel.
        EXPECT_EQ(c.widget->focusPolicy(), Qt::NoFocus);
    }
}

// The ticks under a slider come out at 0, 32, ..., 224 and at 255, where the
// style puts the handle's centre for those values.
TEST_F(Window, SliderTicksAtEveryThirtySecondAndAtTheEnd) {
    start();
    for (TTrackBar* slider : {window()->TrackBar2, window()->TrackBar7}) {
        SCOPED_TRACE(nameOf(slider));
        QStyleOptionSlider opt;
        // Fills in just the fields common to all widgets. Orientation and tick position have to be
        // added by hand, because the style's slider measures can depend on them.
        opt.initFrom(slider);
        opt.orientation = slider->orientation();
        opt.tickPosition = slider->tickPosition();
        QStyle* style = slider->style();
        const int length = style->pixelMetric(QStyle::PM_SliderLength, &opt, slider);
        const int tickSize = style->pixelMetric(QStyle::PM_SliderTickmarkOffset, &opt, slider);
        std::vector<int> expected;
        for (int v : {0, 32, 64, 96, 128, 160, 192, 224, 255}) {
            // sliderPositionFromValue gives the left edge of the handle, and half its length leads
            // to the centre. With a width of 273 and a handle of 13, say, value 0 gives 0 + 6 = 6
            // and value 255 gives 260 + 6 = 266.
            expected.push_back(
                QStyle::sliderPositionFromValue(0, 255, v, slider->width() - length) + length / 2);
        }

        const QImage image = slider->grab().toImage();
        const int h = image.height();
        // The strips searched at the top and at the bottom are tickSize + 1 rows each. From 2 *
        // tickSize + 2 rows on they do not overlap, so a tick below cannot be taken for one above.
        ASSERT_GT(h, 2 * tickSize + 1);
        // Ticks are narrow, so the most frequent colour of the strip is its background. Taking it
        // from the picture keeps the test free of a fixed colour.
        const QRgb below = commonest(image, h - 1 - tickSize, h - 1);
        const std::vector<int> ticks = markedColumns(image, h - 1 - tickSize, h - 1, below);
        ASSERT_EQ(ticks.size(), expected.size())
            << "ticks below at columns " << ::testing::PrintToString(ticks);
        for (size_t i = 0; i < ticks.size(); ++i) {
            // One pixel of play for the rounding of the centres, both here and in markedColumns.
            EXPECT_NEAR(ticks[i], expected[i], 1) << "tick " << i;
        }
        EXPECT_EQ(expected.back(), slider->width() - length + length / 2) << "at the end";
        const QRgb above = commonest(image, 0, tickSize);
        EXPECT_TRUE(markedColumns(image, 0, tickSize, above).empty()) << "no ticks above";
    }
}

TEST_F(Window, EveryInputAndBarHasItsOwnAccessibleName) {
    start();
    std::vector<QWidget*> widgets{window()->ComboBox2, window()->Button1, window()->Button10};
    for (TTrackBar* s : allSliders()) {
        widgets.push_back(s);
    }
    for (QLineEdit* e : allBoxes()) {
        widgets.push_back(e);
    }
    for (QProgressBar* b : allBars()) {
        widgets.push_back(b);
    }
    std::set<QString> names;
    for (QWidget* w : widgets) {
        SCOPED_TRACE(nameOf(w));
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        // The name a screen reader gets. Qt may take it from an explicit accessible name or from a
        // caption, and either will do here.
        const QString name = a->text(QAccessible::Name);
        EXPECT_FALSE(name.trimmed().isEmpty());
        // insert() reports false when the name is already in the set, which spans all kinds of
        // control: a slider may not share its name with a box or a bar either.
        EXPECT_TRUE(names.insert(name).second) << "used twice: " << name.toStdString();
    }
}

// A card's status on the panel: the bars fill continuously from the left to
// their value, and the selector's rows are 13 pixels high.
TEST_F(Window, ShowsACardsValues) {
    const std::string card = plugCard("usb-1/input0\\0001", false);
    start();
    // Taken before the status arrives: the fill is found further down as the difference from these
    // pictures.
    std::vector<QImage> empty;
    for (QProgressBar* b : allBars()) {
        empty.push_back(b->grab().toImage());
    }
    // The limits of A, B and C come first, then their powers. The boxes show them in pairs, power
    // before limit, so A reads 150|200, and the bars show the limits.
    status(card, 200, 128, 64, 150, 90, 30);
    ASSERT_EQ(boxes(), "150|200|90|128|30|64");
    ASSERT_EQ(bars(), (std::vector<int>{200, 128, 64}));
    EXPECT_EQ(selected(), "1");
    // Needs the card's entry, since a view without rows gives -1 here.
    EXPECT_EQ(window()->ComboBox2->view()->sizeHintForRow(0), 13);

    const int values[] = {200, 128, 64};
    for (int i = 0; i < 3; ++i) {
        QProgressBar* bar = allBars()[static_cast<size_t>(i)];
        SCOPED_TRACE(nameOf(bar));
        const QImage full = bar->grab().toImage();
        const QImage& before = empty[static_cast<size_t>(i)];
        const int y = full.height() / 2;
        // The columns that changed from the empty bar.
        std::vector<int> changed;
        for (int x = 0; x < full.width(); ++x) {
            if (full.pixel(x, y) != before.pixel(x, y)) {
                changed.push_back(x);
            }
        }
        ASSERT_FALSE(changed.empty());
        EXPECT_LE(changed.front(), 2) << "fills from the left";
        // The columns were collected in ascending order, so last - first + 1 equals their number
        // only if none is missing: 2 to 5 makes 4, and a gap at 4 would leave 3.
        EXPECT_EQ(changed.back() - changed.front() + 1, static_cast<int>(changed.size()))
            << "one continuous fill, no blocks";
        // On a bar 255 pixels wide the value 128 should fill 128 columns, and 125 to 131 pass. The
        // play leaves room for the bar's border.
        EXPECT_NEAR(static_cast<double>(changed.size()), values[i] * bar->width() / 255.0, 3);
    }

    const QString file = qEnvironmentVariable("LUMISTAT_SCREENSHOT");
    // With the variable unset the name is empty, and the test ends without touching the screen or
    // a file.
    if (!file.isEmpty()) {
        // The client area as the screen shows it, once the window system has
        // put it up and it has been painted.
        ASSERT_TRUE(pumpUntil([] { return window()->windowHandle()->isExposed(); }));
        settle();
        const QRect client = window()->geometry();
        // Unlike grab(), this copies what is on the screen, including anything that lies over the
        // window. geometry() leaves out the frame, so the picture is the client area alone.
        const QPixmap shot = window()->screen()->grabWindow(0, client.x(), client.y(),
                                                            client.width(), client.height());
        ASSERT_EQ(shot.size(), QSize(537, 369));
        ASSERT_TRUE(shot.save(file, "PNG")) << file.toStdString();
    }
}

// What the window shows is what the model holds, after each of the user's
// actions on the window and each report from a card.
TEST_F(Window, ShowsWhatTheModelHolds) {
    const std::string one = plugCard("usb-1/input0\\0001", false);
    const std::string two = plugCard("usb-2/input0\\0002", false);
    start();
    // Reads the window and the model into the same form and compares field by field, so a control
    // that missed an update shows up right after the action named in `after`.
    const auto expectSame = [](const char* after) {
        SCOPED_TRACE(after);
        const testutil::Shown onScreen = testutil::shownBy(*window());
        const testutil::Shown held = testutil::shownBy(window()->model());
        EXPECT_EQ(onScreen.boxes, held.boxes);
        EXPECT_EQ(onScreen.sliders, held.sliders);
        EXPECT_EQ(onScreen.bars, held.bars);
        EXPECT_EQ(onScreen.selectorEntries, held.selectorEntries);
        EXPECT_EQ(onScreen.selected, held.selected);
        EXPECT_EQ(window()->ComboBox2->currentIndex(), window()->model().currentIndex());
    };
    expectSame("the start");
    // Power A is 120 with a limit of 100. The key press that follows starts from this state, so
    // the comparison also covers a power that is already too high.
    status(one, 100, 150, 100, 120, 50, 60);
    expectSame("a status with a power above its limit");
    key(window()->TrackBar2, Qt::Key_Right);
    expectSame("a power above its limit");
    // 20 lies below every power that the status gave (120, 50 and 60), so the power belonging to
    // this limit has to follow it down.
    drag(window()->TrackBar5, 20);
    expectSame("a limit that pulls the power down");
    key(window()->ComboBox2, Qt::Key_Down);
    expectSame("a pick");
    status(two, 10, 20, 30, 1, 2, 3);
    key(window()->TrackBar6, Qt::Key_Left);
    expectSame("a slider on the other card");
    click(window()->Button10);
    expectSame("UPDATE LIMITS");
    // The pick above made this the current card, so the window has to move on to another one.
    system.unplug(two);
    expectSame("the current card pulled out");
    const std::string three = plugCard("usb-3/input0\\0003");
    expectSame("a card plugged in");
    // The entries are the numbers at the end of the device names without leading zeros: "0001"
    // shows as 1. Card 2 is gone and card 3 stands after card 1.
    EXPECT_EQ(selectorEntries(), (std::vector<std::string>{"1", "3"}));
}
