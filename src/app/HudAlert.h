#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

// The panel of the transient message: a black rounded rectangle with the kind's icon above a
// white message. It lies over the middle of the window it reports on, as a child of that window,
// so it moves and stacks with it on every desktop (and needs no compositor for its opacity).
class HudAlertWindow : public QWidget
{
    Q_OBJECT

public:
    explicit HudAlertWindow(QWidget *parent = nullptr);

    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);

    QLabel *iconView() const { return m_iconView; }
    QLabel *messageField() const { return m_messageField; }
    // Sizes the panel for its message.
    void fitToMessage();

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    double m_cornerRadius = 20;
    QLabel *m_iconView;
    QLabel *m_messageField;
};

// The transient message: one shared panel for the whole program. A message shows over the given
// window, fades in to 0.86, and fades out after one second, on a click on the panel, or on a
// click anywhere outside it (that click still reaches its target). A new message replaces the
// one shown and starts its own second.
class HudAlert : public QObject
{
    Q_OBJECT

public:
    enum Kind
    {
        Information = 0,
        Warning = 1,
        Error = 2,
        Success = 3,
    };
    static constexpr double kShownOpacity = 0.86;
    static constexpr int kShowMs = 1000;
    static constexpr int kFadeMs = 250;

    // Shows message (a null text shows an empty message) of the given kind over window.
    static void alertWithWindow(QWidget *window, int type, const QString &message);
    // The shared instance, made on first use and kept for the program's lifetime.
    static HudAlert *shared();
    // The image resource of a kind's icon.
    static QString iconName(int type);

    // The panel's window is placed over sender's window, made visible and faded in; the
    // one-second timer and the click watch start anew.
    void showWindow(QWidget *sender);
    // Fades the panel out; it stays over its window, hidden, until the next message.
    void dismiss();

    int alertType() const { return m_alertType; }
    QString message() const;
    HudAlertWindow *window() const { return m_window; }
    // Shown and not yet dismissed.
    bool isShowing() const;
    const QTimer &dismissTimer() const { return m_dismissTimer; }
    bool isWatchingClicks() const { return m_clickEvent; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    HudAlert();
    HudAlertWindow *panelFor(QWidget *window);
    void fadeTo(double opacity);
    void setClickWatch(bool on);

    QPointer<HudAlertWindow> m_window;
    QPointer<QGraphicsOpacityEffect> m_opacity;
    QPointer<QPropertyAnimation> m_fade;
    int m_alertType = Information;
    bool m_dismissed = true;
    QTimer m_dismissTimer;
    bool m_clickEvent = false;
};
