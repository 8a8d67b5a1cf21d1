// The main window: the control panel, its start-up trigger, the channel
// logic, the buttons and the device selector.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "TTrackBar.h"

class c_ser;

class TForm1 : public QWidget {
    Q_OBJECT

public:
    TForm1();

    // Applies one slider (index 1..6: power A, limit A, power B, limit B,
    // power C, limit C) to the current card.
    void UpdateChannel(int index);

    void AddCard(c_ser* record);
    void RemoveCard(c_ser* record);
    void ClearPanel();

    void Button1Click();
    void Button10Click();
    void ComboBox2Change();

    QFrame* Panel2;
    QLabel* StaticText2;
    QLabel* Label7;
    QComboBox* ComboBox2;
    QPushButton* Button1;
    QLabel* Label1;
    QLabel* Label5;
    TTrackBar* TrackBar2;
    QLineEdit* Edit10;
    QLabel* Label11;
    TTrackBar* TrackBar3;
    QLineEdit* Edit11;
    QProgressBar* ProgressBar1;
    QLabel* Label3;
    QLabel* Label6;
    TTrackBar* TrackBar4;
    QLineEdit* Edit12;
    QLabel* Label10;
    TTrackBar* TrackBar5;
    QLineEdit* Edit13;
    QProgressBar* ProgressBar2;
    QLabel* Label4;
    QLabel* Label8;
    TTrackBar* TrackBar6;
    QLineEdit* Edit14;
    QLabel* Label9;
    TTrackBar* TrackBar7;
    QLineEdit* Edit15;
    QProgressBar* ProgressBar3;
    QPushButton* Button10;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate();
    void FormActivate();
    // Runs FormActivate when the window is on screen and not minimised.
    void ActivateIfOnScreen();

    void TrackBar2Change();
    void TrackBar3Change();
    void TrackBar4Change();
    void TrackBar5Change();
    void TrackBar6Change();
    void TrackBar7Change();
};

extern TForm1* Form1;
