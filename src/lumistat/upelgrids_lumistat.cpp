#include "upelgrids_lumistat.h"

#include <QEvent>
#include <QFontDatabase>
#include <QIcon>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWindow>

#include "uusblumistat.h"

TForm1* Form1 = nullptr;

namespace {

const QColor kSkyBlue(166, 202, 240);
const QColor kCream(255, 251, 240);
constexpr int kClientWidth = 537;
constexpr int kClientHeight = 369;

// "MS Sans Serif" where it is installed, else a sans font of the same pixel
// height with similar metrics.
QFont panelFont(int pixelSize) {
    static const QString family = [] {
        const QStringList wanted{
            "MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arimo",
            "Arial",         "Nimbus Sans",          "DejaVu Sans"};
        const QStringList installed = QFontDatabase::families();
        for (const QString& name : wanted) {
            if (installed.contains(name, Qt::CaseInsensitive)) {
                return name;
            }
        }
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    return font;
}

// Drop-down rows 13 pixels high.
class ItemHeightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(13);
        return size;
    }
};

template <typename W>
W* place(W* widget, int left, int top, int width, int height) {
    widget->setGeometry(left, top, width, height);
    return widget;
}

QLabel* label(QWidget* parent, const char* text, int left, int top, int width, int height) {
    auto* l = place(new QLabel(QString::fromLatin1(text), parent), left, top, width, height);
    QFont font = panelFont(11);
    font.setBold(true);
    l->setFont(font);
    l->setFocusPolicy(Qt::NoFocus);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

QLineEdit* valueBox(QWidget* parent, int left, int top, const QString& name) {
    auto* e = place(new QLineEdit(parent), left, top, 33, 21);
    e->setReadOnly(true);
    QPalette palette = e->palette();
    palette.setColor(QPalette::Base, kCream);
    e->setPalette(palette);
    e->setFocusPolicy(Qt::StrongFocus);
    e->setAccessibleName(name);
    return e;
}

TTrackBar* slider(QWidget* parent, int left, int top, const QString& name) {
    auto* t = place(new TTrackBar(parent), left, top, 273, 33);
    t->setAccessibleName(name);
    return t;
}

QProgressBar* bar(QWidget* parent, int left, int top, const QString& name) {
    auto* b = place(new QProgressBar(parent), left, top, 257, 16);
    b->setRange(0, 255);
    b->setValue(0);
    b->setTextVisible(false);
    b->setOrientation(Qt::Horizontal);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAccessibleName(name);
    return b;
}

QPushButton* button(QWidget* parent, const char* text, int left, int top, int width,
                    const QString& name) {
    auto* b = place(new QPushButton(QString::fromLatin1(text), parent), left, top, width, 21);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoDefault(false);
    b->setAccessibleName(name);
    return b;
}

}  // namespace

TForm1::TForm1() {
    setWindowTitle(QStringLiteral("Pelgrid Lumistat ver 1.0"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/lumistat/window-icon.png")));
    setFixedSize(kClientWidth, kClientHeight);
    move(323, 225);
    setFont(panelFont(11));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kSkyBlue);
    setPalette(palette);
    setAutoFillBackground(true);

    Panel2 = place(new QFrame(this), 0, 0, kClientWidth, kClientHeight);
    Panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel2->setLineWidth(1);
    Panel2->setAutoFillBackground(true);
    QWidget* p = Panel2;

    StaticText2 = place(new QLabel(QStringLiteral("USB Lumistat"), p), 200, 8, 137, 24);
    QFont titleFont = panelFont(16);
    titleFont.setBold(true);
    titleFont.setUnderline(true);
    StaticText2->setFont(titleFont);
    StaticText2->setFocusPolicy(Qt::NoFocus);
    StaticText2->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Label7 = label(p, "Device :", 464, 16, 49, 13);
    ComboBox2 = place(new QComboBox(p), 457, 36, 64, 21);
    ComboBox2->setEditable(false);
    ComboBox2->setView(new QListView(ComboBox2));
    ComboBox2->setItemDelegate(new ItemHeightDelegate(ComboBox2));
    ComboBox2->setFocusPolicy(Qt::StrongFocus);
    ComboBox2->setAccessibleName(QStringLiteral("Device"));
    Button1 = button(p, "REFRESH", 456, 64, 65, QStringLiteral("Refresh"));

    Label1 = label(p, "CHANNEL A", 224, 40, 71, 13);
    Label5 = label(p, "POWER", 64, 64, 47, 13);
    TrackBar2 = slider(p, 128, 56, QStringLiteral("Channel A power"));
    Edit10 = valueBox(p, 400, 56, QStringLiteral("Channel A power value"));
    Label11 = label(p, "LIMIT", 72, 96, 34, 13);
    TrackBar3 = slider(p, 128, 88, QStringLiteral("Channel A limit"));
    Edit11 = valueBox(p, 400, 88, QStringLiteral("Channel A limit value"));
    ProgressBar1 = bar(p, 136, 120, QStringLiteral("Channel A limit reported by the card"));

    Label3 = label(p, "CHANNEL B", 224, 144, 71, 13);
    Label6 = label(p, "POWER", 64, 168, 47, 13);
    TrackBar4 = slider(p, 128, 160, QStringLiteral("Channel B power"));
    Edit12 = valueBox(p, 400, 160, QStringLiteral("Channel B power value"));
    Label10 = label(p, "LIMIT", 72, 200, 34, 13);
    TrackBar5 = slider(p, 128, 192, QStringLiteral("Channel B limit"));
    Edit13 = valueBox(p, 400, 192, QStringLiteral("Channel B limit value"));
    ProgressBar2 = bar(p, 136, 224, QStringLiteral("Channel B limit reported by the card"));

    Label4 = label(p, "CHANNEL C", 224, 248, 71, 13);
    Label8 = label(p, "POWER", 64, 272, 47, 13);
    TrackBar6 = slider(p, 128, 264, QStringLiteral("Channel C power"));
    Edit14 = valueBox(p, 400, 264, QStringLiteral("Channel C power value"));
    Label9 = label(p, "LIMIT", 72, 304, 34, 13);
    TrackBar7 = slider(p, 128, 296, QStringLiteral("Channel C limit"));
    Edit15 = valueBox(p, 400, 296, QStringLiteral("Channel C limit value"));
    ProgressBar3 = bar(p, 136, 328, QStringLiteral("Channel C limit reported by the card"));

    Button10 = button(p, "UPDATE LIMITS", 440, 336, 89, QStringLiteral("Update limits"));

    // Tab order: the value boxes, the selector, UPDATE LIMITS, channel A's
    // sliders, REFRESH, then the sliders of channels B and C.
    const QList<QWidget*> tabOrder{Edit10,  Edit11,    Edit12,    Edit13,    Edit14,
                                   Edit15,  ComboBox2, Button10,  TrackBar2, TrackBar3,
                                   Button1, TrackBar4, TrackBar5, TrackBar6, TrackBar7};
    for (qsizetype i = 0; i + 1 < tabOrder.size(); ++i) {
        setTabOrder(tabOrder[i], tabOrder[i + 1]);
    }
    setTabOrder(TrackBar7, Edit10);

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

    Edit10->setFocus(Qt::OtherFocusReason);
    FormCreate();
}

void TForm1::FormCreate() {
    StartupPending = true;
    CardList = new QList<c_ser*>();
    CurrentCard = nullptr;
    TrackBar2->setPosition(0);
    Edit10->setText(QStringLiteral("0"));
    StatusReceived = false;
}

bool TForm1::event(QEvent* e) {
    switch (e->type()) {
        case QEvent::Show:
            // Only the window's QWindow hears when it comes on screen.
            if (QWindow* window = windowHandle()) {
                window->installEventFilter(this);
            }
            break;
        case QEvent::WindowActivate:
        case QEvent::WindowStateChange:
            ActivateIfOnScreen();
            break;
        default:
            break;
    }
    return QWidget::event(e);
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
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
        FormActivate();
    }
}

void TForm1::FormActivate() {
    if (!StartupPending) {
        return;
    }
    StartupPending = false;
    HidCtl->HidCtlDeviceChange();
}

void TForm1::AddCard(c_ser* record) {
    const QString text = QString::number(record->Number);
    if (CurrentCard != nullptr) {
        ComboBox2->addItem(text, QVariant::fromValue(static_cast<void*>(record)));
        return;
    }
    CurrentCard = record;
    ComboBox2->addItem(text, QVariant::fromValue(static_cast<void*>(record)));
    ComboBox2->setCurrentIndex(ComboBox2->count() - 1);
    StatusReceived = false;
    RequestStatus();
}

void TForm1::RemoveCard(c_ser* record) {
    if (CurrentCard != nullptr && CurrentCard->Number == record->Number) {
        ClearPanel();
    }
    for (int i = ComboBox2->count() - 1; i >= 0; --i) {
        bool ok = false;
        const int number = ComboBox2->itemText(i).toInt(&ok);
        if (ok && static_cast<uint16_t>(number) == record->Number) {
            ComboBox2->removeItem(i);
        }
    }
    delete record;
}

void TForm1::ClearPanel() {
    CurrentCard = nullptr;
    for (QLineEdit* box : {Edit10, Edit11, Edit12, Edit13, Edit14, Edit15}) {
        box->clear();
    }
    ComboBox2->setCurrentIndex(-1);
}

void TForm1::UpdateChannel(int index) {
    if (!StatusReceived || CurrentCard == nullptr) {
        return;
    }
    struct Channel {
        TTrackBar* power;
        QLineEdit* powerBox;
        int32_t c_ser::*powerField;
        TTrackBar* limit;
        QLineEdit* limitBox;
        int32_t c_ser::*limitField;
    };
    const Channel channels[3] = {
        {TrackBar2, Edit10, &c_ser::PowerA, TrackBar3, Edit11, &c_ser::LimitA},
        {TrackBar4, Edit12, &c_ser::PowerB, TrackBar5, Edit13, &c_ser::LimitB},
        {TrackBar6, Edit14, &c_ser::PowerC, TrackBar7, Edit15, &c_ser::LimitC},
    };
    if (index < 1 || index > 6) {
        return;
    }
    const Channel& ch = channels[(index - 1) / 2];
    if (index % 2 == 1) {
        const int32_t v = ch.power->Position();
        if (v > CurrentCard->*ch.limitField) {
            return;  // above its limit: the slider stays, nothing else changes
        }
        ch.powerBox->setText(QString::number(v));
        CurrentCard->*ch.powerField = v;
        SendPower();
        return;
    }
    const int32_t v = ch.limit->Position();
    ch.limitBox->setText(QString::number(v));
    CurrentCard->*ch.limitField = v;
    if (v < CurrentCard->*ch.powerField) {
        ch.power->setPosition(v);  // runs the power slider's handler when it moves
        UpdateChannel(index - 1);
    }
}

void TForm1::TrackBar2Change() {
    UpdateChannel(1);
}
void TForm1::TrackBar3Change() {
    UpdateChannel(2);
}
void TForm1::TrackBar4Change() {
    UpdateChannel(3);
}
void TForm1::TrackBar5Change() {
    UpdateChannel(4);
}
void TForm1::TrackBar6Change() {
    UpdateChannel(5);
}
void TForm1::TrackBar7Change() {
    UpdateChannel(6);
}

void TForm1::Button1Click() {
    StatusReceived = false;
    RequestStatus();
}

void TForm1::Button10Click() {
    if (CurrentCard == nullptr) {
        return;
    }
    SendLimits();
    StatusReceived = false;
    RequestStatus();
}

void TForm1::ComboBox2Change() {
    const int index = ComboBox2->currentIndex();
    if (index < 0) {
        return;
    }
    CurrentCard = static_cast<c_ser*>(ComboBox2->itemData(index).value<void*>());
}
