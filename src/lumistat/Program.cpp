#include "Program.h"

#include <QApplication>
#include <QStyleFactory>

#include "upelgrids_lumistat.h"
#include "uusblumistat.h"

void StartProgram(hid::HidSystem& system, bool minimized) {
    Q_INIT_RESOURCE(lumistat);
    // Fusion draws the sliders' ticks at 0, 32, ..., 224 and at 255, and the
    // same look on every desktop.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    Form1 = new TForm1();
    Form2 = new TForm2(system);
    if (minimized) {
        Form1->showMinimized();
    } else {
        Form1->show();
    }
}

void StopProgram() {
    delete HidCtl;  // stops the readers first
    HidCtl = nullptr;
    if (CardList != nullptr) {
        qDeleteAll(*CardList);
        delete CardList;
        CardList = nullptr;
    }
    CurrentCard = nullptr;
    delete Form2;
    Form2 = nullptr;
    delete Form1;
    Form1 = nullptr;
    StartupPending = false;
    StatusReceived = false;
}
