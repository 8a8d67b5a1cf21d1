// The main window: shows the panel model and forwards the user's actions to
// it. Its controls and handlers keep the window's own names; where each
// control lies is the table in WindowLayout.h.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include "PanelModel.h"
#include "TTrackBar.h"

class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(panel::PanelModel& model);

    panel::PanelModel& model() const { return model_; }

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
    // The controls of one channel.
    struct ChannelControls {
        TTrackBar* power;
        QLineEdit* powerBox;
        TTrackBar* limit;
        QLineEdit* limitBox;
        QProgressBar* bar;
    };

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
    // A slider's notification: the user's intent, unless the window itself
    // is moving the slider to show the model.
    void powerMoved(panel::Channel channel, const TTrackBar* slider);
    void limitMoved(panel::Channel channel, const TTrackBar* slider);

    ChannelControls controlsOf(panel::Channel channel) const;
    void showCards();
    void showCurrentCard();
    void showChannel(panel::Channel channel);

    panel::PanelModel& model_;
    bool showing_ = false;  // inside a show...() call
};
