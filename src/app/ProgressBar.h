#pragma once

#include "workflow/TransferRate.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProgressBar>
#include <QVariantAnimation>

class ProgressBar;

// The movement of one progress bar to a new value: 0.15 s, linear, on the event loop. One
// process-wide slot holds the movement now running, for all bars together.
class ProgressBarAnimation : public QVariantAnimation
{
    Q_OBJECT

public:
    static constexpr int kDurationMs = 150;

    ProgressBarAnimation(ProgressBar *bar, double newValue);

    double initialValue() const { return m_initialValue; }
    double newValue() const { return m_newValue; }

    // The movement now running anywhere, if any.
    static ProgressBarAnimation *running();

protected:
    void updateCurrentValue(const QVariant &value) override;

private:
    friend class ProgressBar;
    static QPointer<ProgressBarAnimation> &slot();

    QPointer<ProgressBar> m_bar;
    double m_initialValue;
    double m_newValue;
};

// A progress bar fed with fractions from 0 to 1, moved smoothly: a new movement first completes
// the running one (its bar jumps to its target), then glides from there.
//
// While an upload runs, its tooltip and accessible description tell the bytes sent of the
// package's size, the rate over the last few seconds and the time left ("已上传 12.3 MiB /
// 64.0 MiB · 8.1 MiB/s · 剩余 0:06"; a resumed upload adds "（续传 25.0 MiB）"). Bytes a
// resumed upload found in the bucket count as done, never as rate.
class ProgressBar : public QProgressBar
{
    Q_OBJECT

public:
    static constexpr int kSteps = 10000;

    explicit ProgressBar(QWidget *parent = nullptr);

    double doubleValue() const { return double(value()) / kSteps; }
    void setDoubleValue(double fraction);

    void animateToDoubleValue(double target);
    // Stops the movement in the slot and empties it.
    void finishAnimation();

    // An upload begins: its rate is measured from now.
    void beginTransfer();
    // It has bytesSent of totalBytes in the bucket, resumedBytes of them from before it began.
    void showTransfer(qint64 bytesSent, qint64 totalBytes, qint64 resumedBytes);
    // It ended (arrived, failed or stopped): the tooltip and description go.
    void endTransfer();

    // The text of the tooltip and description; a rate of 0 or a time left below 0 is unknown
    // and left out.
    static QString transferText(qint64 bytesSent, qint64 totalBytes, qint64 resumedBytes,
                                double bytesPerSecond, qint64 secondsLeft);

private:
    TransferRate m_rate;
    QElapsedTimer m_clock;
    bool m_transferring = false;
};
