/*
 * Builds the window from kWindowLayout and keeps it in step with the model in both directions. The
 * constructor creates the controls, binds them to their members by name, wires the sliders,
 * buttons and selector to the model, connects the model's signals and then draws the present
 * state. A user's move goes from the slider through its handler to the model, and the model's
 * signals come straight back into showCards, showCurrentCard or showChannel. These hold showing_
 * true while they set controls, so that slider handlers they set off send nothing back. Discovery
 * starts once the window is first active or exposed and not minimised.
 */
#include "upelgrids_lumistat.h"

#include <QEvent>
#include <QFontDatabase>
#include <QIcon>
#include <QListView>
#include <QScopedValueRollback>
#include <QStyledItemDelegate>
#include <QWindow>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "WindowLayout.h"

using panel::ControlKind;
using panel::ControlLayout;
using panel::kClientHeight;
using panel::kClientWidth;
using panel::kWindowLayout;
using panel::kWindowLeft;
using panel::kWindowTop;

namespace {

const QColor kSkyBlue(166, 202, 240);
const QColor kCream(255, 251, 240);

// "MS Sans Serif" where it is installed, else a sans font with similar
// metrics.
QString panelFontFamily() {
    // In order of preference: the first installed name wins, whatever its case. With none of them
    // installed, the desktop's general font is used.
    const QStringList wanted{"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arimo",
                             "Arial",         "Nimbus Sans",          "DejaVu Sans"};
    const QStringList installed = QFontDatabase::families();
    for (const QString& name : wanted) {
        if (installed.contains(name, Qt::CaseInsensitive)) {
            return name;
        }
    }
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

// The panel's font at that pixel height.
QFont panelFont(const QString& family, int pixelSize) {
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    // Pixels, not points, because the layout gives every control a fixed size in pixels.
    font.setPixelSize(pixelSize);
    return font;
}

// Drop-down rows 13 pixels high.
class ItemHeightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The width still comes from the base class, so only the row height is forced.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(13);
        return size;
    }
};

void setAccessibleName(QWidget* widget, const ControlLayout& row) {
    if (row.accessibleName != nullptr) {
        widget->setAccessibleName(QString::fromLatin1(row.accessibleName));
    }
}

// The text sits at the top left because the table places each caption by that corner; a QLabel
// would otherwise centre it vertically.
QLabel* caption(QWidget* parent, const ControlLayout& row, const QString& family, int pixelSize,
                bool underline) {
    auto* l = new QLabel(QString::fromLatin1(row.text), parent);
    QFont font = panelFont(family, pixelSize);
    font.setBold(true);
    if (underline) {
        font.setUnderline(true);
    }
    l->setFont(font);
    l->setFocusPolicy(Qt::NoFocus);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

// Creates the widget for one row as a child of `parent`, which then owns it. Each kind needs its
// own case: without one, `widget` would still be null when its geometry is set below.
QWidget* createControl(QWidget* parent, const ControlLayout& row, const QString& family) {
    QWidget* widget = nullptr;
    switch (row.kind) {
        case ControlKind::Panel: {
            auto* f = new QFrame(parent);
            f->setFrameStyle(QFrame::Panel | QFrame::Raised);
            f->setLineWidth(1);
            f->setAutoFillBackground(true);
            widget = f;
            break;
        }
        case ControlKind::Title:
            widget = caption(parent, row, family, 16, true);
            break;
        case ControlKind::Label:
            widget = caption(parent, row, family, 11, false);
            break;
        case ControlKind::Selector: {
            auto* c = new QComboBox(parent);
            c->setEditable(false);
            c->setView(new QListView(c));
            // Set after the view, because the box hands the delegate to the view it has at that
            // moment. Both are children of the box and go with it.
            c->setItemDelegate(new ItemHeightDelegate(c));
            // Focus comes by Tab or click, but not by turning the wheel over the box.
            c->setFocusPolicy(Qt::StrongFocus);
            widget = c;
            break;
        }
        case ControlKind::Button: {
            auto* b = new QPushButton(QString::fromLatin1(row.text), parent);
            b->setFocusPolicy(Qt::StrongFocus);
            b->setAutoDefault(false);
            widget = b;
            break;
        }
        case ControlKind::Slider:
            widget = new TTrackBar(parent);
            break;
        case ControlKind::ValueBox: {
            auto* e = new QLineEdit(parent);
            e->setReadOnly(true);
            QPalette palette = e->palette();
            // Base is the colour a line edit paints behind its text.
            palette.setColor(QPalette::Base, kCream);
            e->setPalette(palette);
            e->setFocusPolicy(Qt::StrongFocus);
            widget = e;
            break;
        }
        case ControlKind::Bar: {
            auto* b = new QProgressBar(parent);
            b->setRange(0, 255);
            // A new progress bar stands below its minimum, with no value at all; this gives it a
            // real zero.
            b->setValue(0);
            b->setTextVisible(false);
            b->setOrientation(Qt::Horizontal);
            b->setFocusPolicy(Qt::NoFocus);
            widget = b;
            break;
        }
    }
    // Positions are relative to the parent. The panel lies at 0,0 in the window, so the table's
    // client coordinates also hold for the controls on it.
    widget->setGeometry(row.left, row.top, row.width, row.height);
    setAccessibleName(widget, row);
    return widget;
}

// The controls the window built, by name.
using Built = std::vector<std::pair<std::string_view, QWidget*>>;

// Finds a built control by its name in the table and checks its class. A name missing from the
// table, or one of another class, stops a debug build at the assertion; a release build gets a
// null pointer. A renamed row therefore needs the same change in the constructor.
template <typename W>
W* member(const Built& built, std::string_view name) {
    for (const auto& [rowName, widget] : built) {
        if (rowName == name) {
            auto* typed = qobject_cast<W*>(widget);
            Q_ASSERT(typed != nullptr);
            return typed;
        }
    }
    Q_ASSERT(false);
    return nullptr;
}

// An empty value clears the box. Equal text is left alone, because setText would drop the user's
// selection and move the cursor.
void showValue(QLineEdit* box, const std::optional<int>& value) {
    const QString text = value ? QString::number(*value) : QString();
    if (box->text() != text) {
        box->setText(text);
    }
}

}  // namespace

TForm1::TForm1(panel::PanelModel& model) : model_(model) {
    setWindowTitle(QStringLiteral("Pelgrid Lumistat ver 1.0"));
    // The hints list the title bar's parts one by one and leave out the maximise button, as the
    // window has a fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/lumistat/window-icon.png")));
    setFixedSize(kClientWidth, kClientHeight);
    move(kWindowLeft, kWindowTop);
    const QString family = panelFontFamily();
    // The font and the palette below pass on to the child controls, except for what createControl
    // sets on them itself.
    setFont(panelFont(family, 11));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kSkyBlue);
    setPalette(palette);
    setAutoFillBackground(true);

    // The panel first, on the window; every other control on the panel.
    Built built;
    QWidget* panelFrame = nullptr;
    for (const ControlLayout& row : kWindowLayout) {
        const bool isPanel = row.kind == ControlKind::Panel;
        // The panel's row must come first in the table: a control created before it would get a
        // null parent and become a window of its own.
        QWidget* widget = createControl(isPanel ? this : panelFrame, row, family);
        if (isPanel) {
            panelFrame = widget;
        }
        built.emplace_back(row.name, widget);
    }
    // These members do not own their controls; the parent widgets do. Each cast must fit the kind
    // its row has in the table.
    Panel2 = member<QFrame>(built, "Panel2");
    StaticText2 = member<QLabel>(built, "StaticText2");
    Label7 = member<QLabel>(built, "Label7");
    ComboBox2 = member<QComboBox>(built, "ComboBox2");
    Button1 = member<QPushButton>(built, "Button1");
    Label1 = member<QLabel>(built, "Label1");
    Label5 = member<QLabel>(built, "Label5");
    TrackBar2 = member<TTrackBar>(built, "TrackBar2");
    Edit10 = member<QLineEdit>(built, "Edit10");
    Label11 = member<QLabel>(built, "Label11");
    TrackBar3 = member<TTrackBar>(built, "TrackBar3");
    Edit11 = member<QLineEdit>(built, "Edit11");
    ProgressBar1 = member<QProgressBar>(built, "ProgressBar1");
    Label3 = member<QLabel>(built, "Label3");
    Label6 = member<QLabel>(built, "Label6");
    TrackBar4 = member<TTrackBar>(built, "TrackBar4");
    Edit12 = member<QLineEdit>(built, "Edit12");
    Label10 = member<QLabel>(built, "Label10");
    TrackBar5 = member<TTrackBar>(built, "TrackBar5");
    Edit13 = member<QLineEdit>(built, "Edit13");
    ProgressBar2 = member<QProgressBar>(built, "ProgressBar2");
    Label4 = member<QLabel>(built, "Label4");
    Label8 = member<QLabel>(built, "Label8");
    TrackBar6 = member<TTrackBar>(built, "TrackBar6");
    Edit14 = member<QLineEdit>(built, "Edit14");
    Label9 = member<QLabel>(built, "Label9");
    TrackBar7 = member<TTrackBar>(built, "TrackBar7");
    Edit15 = member<QLineEdit>(built, "Edit15");
    ProgressBar3 = member<QProgressBar>(built, "ProgressBar3");
    Button10 = member<QPushButton>(built, "Button10");

    // Tab order: the value boxes, the selector, UPDATE LIMITS, channel A's
    // sliders, REFRESH, then the sliders of channels B and C.
    const QList<QWidget*> tabOrder{Edit10,  Edit11,    Edit12,    Edit13,    Edit14,
                                   Edit15,  ComboBox2, Button10,  TrackBar2, TrackBar3,
                                   Button1, TrackBar4, TrackBar5, TrackBar6, TrackBar7};
    // Links each control to the next: 15 controls make 14 pairs, and the condition stops before an
    // index past the end.
    for (qsizetype i = 0; i + 1 < tabOrder.size(); ++i) {
        setTabOrder(tabOrder[i], tabOrder[i + 1]);
    }
    // Closes the ring, so Tab from channel C's limit slider goes on to channel A's power value.
    setTabOrder(TrackBar7, Edit10);

    // A slider runs its handler inside the code that moved it, so the model has taken the new
    // position before the slider's own event handling returns.
    TrackBar2->OnChange = [this] { TrackBar2Change(); };
    TrackBar3->OnChange = [this] { TrackBar3Change(); };
    TrackBar4->OnChange = [this] { TrackBar4Change(); };
    TrackBar5->OnChange = [this] { TrackBar5Change(); };
    TrackBar6->OnChange = [this] { TrackBar6Change(); };
    TrackBar7->OnChange = [this] { TrackBar7Change(); };
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button10, &QPushButton::clicked, this, [this] { Button10Click(); });
    // Only the user's picks: a selection the program makes runs nothing.
    connect(ComboBox2, &QComboBox::activated, this, [this](int) { ComboBox2Change(); });

    // Window and model live on the same thread, so these run inside the model's emit, and each
    // step of an intent or a status is drawn as it happens.
    connect(&model_, &panel::PanelModel::cardsChanged, this, [this] { showCards(); });
    connect(&model_, &panel::PanelModel::currentCardChanged, this, [this] { showCurrentCard(); });
    connect(&model_, &panel::PanelModel::channelChanged, this,
            [this](panel::Channel channel) { showChannel(channel); });

    Edit10->setFocus(Qt::OtherFocusReason);
    // Comes after the connections: the model was built before the window, so what it already holds
    // has to be read once, and later changes arrive by signal.
    FormCreate();
}

void TForm1::FormCreate() {
    showCards();
    showCurrentCard();
    for (const panel::Channel channel : panel::kChannels) {
        showChannel(channel);
    }
}

bool TForm1::event(QEvent* e) {
    switch (e->type()) {
        case QEvent::Show:
            // Only the window's QWindow hears when it comes on screen.
            if (QWindow* window = windowHandle()) {
                // Each show passes here, but installing the same filter again does not make it run
                // twice.
                window->installEventFilter(this);
            }
            break;
        case QEvent::WindowActivate:
        // A restored window reports a state change, which is how one that started minimised gets
        // its first activation.
        case QEvent::WindowStateChange:
            ActivateIfOnScreen();
            break;
        default:
            break;
    }
    return QWidget::event(e);
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
    // An expose event also comes when a window leaves the screen, so ActivateIfOnScreen asks the
    // window itself whether it is exposed.
    if (e->type() == QEvent::Expose && watched == windowHandle()) {
        ActivateIfOnScreen();
    }
    return QWidget::eventFilter(watched, e);
}

void TForm1::ActivateIfOnScreen() {
    // Not every window system activates a new window: without a window
    // manager, with focus-stealing prevention, or on a Wayland compositor
    // that was given no activation token, the window is shown and stays
    // inactive. So the first time it is on screen counts as its first
    // activation too. Some platforms activate, or report on screen, a window
    // that is shown minimised: a minimised window waits until it is
    // restored.
    const QWindow* window = windowHandle();
    const bool onScreen = isActiveWindow() || (window != nullptr && window->isExposed());
    if (onScreen && !isMinimized()) {
        // Runs again on later activations and exposes; model_.start() acts only on the first call.
        FormActivate();
    }
}

void TForm1::FormActivate() {
    model_.start();
}

// The order within the braces is power slider, power box, limit slider, limit box, bar, and must
// match the fields of ChannelControls. Channel C leaves the switch to the final return, so every
// path returns a set.
TForm1::ChannelControls TForm1::controlsOf(panel::Channel channel) const {
    switch (channel) {
        case panel::Channel::A:
            return {TrackBar2, Edit10, TrackBar3, Edit11, ProgressBar1};
        case panel::Channel::B:
            return {TrackBar4, Edit12, TrackBar5, Edit13, ProgressBar2};
        case panel::Channel::C:
            break;
    }
    return {TrackBar6, Edit14, TrackBar7, Edit15, ProgressBar3};
}

void TForm1::showCards() {
    // The guard puts back the value it found, not false, so the nested showCurrentCard does not
    // end the muting early.
    const QScopedValueRollback<bool> showing(showing_, true);
    // The selector's entries carry their records: the model's list is the
    // one shown, less the cards that went, plus those that came at its end.
    const auto& cards = model_.cards();
    // Compares addresses only and never reads through `record`: after an unplug, the record behind
    // an entry is already destroyed.
    const auto listed = [&](const void* record) {
        return std::any_of(cards.begin(), cards.end(),
                           [&](const auto& card) { return card.get() == record; });
    };
    // Runs from the end, because removing an entry shifts the ones after it.
    for (int i = ComboBox2->count() - 1; i >= 0; --i) {
        if (!listed(ComboBox2->itemData(i).value<void*>())) {
            ComboBox2->removeItem(i);
        }
    }
    // The entries left match the start of the model's list in order, so the count is the index of
    // the first card to add. With entries 1, 2, 3 and card 2 gone, two entries face two cards and
    // nothing is added; a card that then comes is added from index 2.
    for (std::size_t i = static_cast<std::size_t>(ComboBox2->count()); i < cards.size(); ++i) {
        ComboBox2->addItem(QString::number(cards[i]->number),
                           QVariant::fromValue(static_cast<void*>(cards[i].get())));
    }
    // A combo box selects an entry by itself when the first one is added or the selected one is
    // removed, so the model's choice is set again.
    showCurrentCard();
}

void TForm1::showCurrentCard() {
    const QScopedValueRollback<bool> showing(showing_, true);
    // An index of -1, when no card is current, leaves the box with no selection.
    ComboBox2->setCurrentIndex(model_.currentIndex());
}

// Draws the channel from the model's view. Setting a slider to a new position runs its handler, so
// showing_ must be true first. If the user drags the limit to 80 below a power of 100, the model
// moves the power setting to 80 and this moves the power slider with it; without the flag, that
// move would go back to the model as a second intent.
void TForm1::showChannel(panel::Channel channel) {
    const QScopedValueRollback<bool> showing(showing_, true);
    const panel::ChannelView& view = model_.channel(channel);
    const ChannelControls c = controlsOf(channel);
    c.bar->setValue(view.cardLimit);
    c.power->setPosition(view.powerSetting);
    c.limit->setPosition(view.limitSetting);
    showValue(c.powerBox, view.powerShown);
    showValue(c.limitBox, view.limitShown);
}

// Passes on the user's moves only; while the window itself is setting controls, the move came from
// the model and is dropped.
void TForm1::powerMoved(panel::Channel channel, const TTrackBar* slider) {
    if (!showing_) {
        model_.setPower(channel, slider->Position());
    }
}

void TForm1::limitMoved(panel::Channel channel, const TTrackBar* slider) {
    if (!showing_) {
        model_.setLimit(channel, slider->Position());
    }
}

// The slider handlers fix which slider stands for which channel and value; the pairs must agree
// with controlsOf, or a move would change one channel and be drawn on another.
void TForm1::TrackBar2Change() {
    powerMoved(panel::Channel::A, TrackBar2);
}
void TForm1::TrackBar3Change() {
    limitMoved(panel::Channel::A, TrackBar3);
}
void TForm1::TrackBar4Change() {
    powerMoved(panel::Channel::B, TrackBar4);
}
void TForm1::TrackBar5Change() {
    limitMoved(panel::Channel::B, TrackBar5);
}
void TForm1::TrackBar6Change() {
    powerMoved(panel::Channel::C, TrackBar6);
}
void TForm1::TrackBar7Change() {
    limitMoved(panel::Channel::C, TrackBar7);
}

void TForm1::Button1Click() {
    model_.refresh();
}

void TForm1::Button10Click() {
    model_.updateLimits();
}

// The index can be passed on as it is, because showCards keeps the entries in the order of the
// model's list.
void TForm1::ComboBox2Change() {
    model_.selectCard(ComboBox2->currentIndex());
}
