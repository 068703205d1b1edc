/*
 * Drives a QProgressBar with fractions stored as 10000 integer steps and glides between them in a
 * short animation. A static QPointer slot holds the one running animation for every bar. Starting
 * a new animation first snaps the previous bar to its target, and the last frame empties the slot
 * through finishAnimation. The transfer methods work apart from the animation: they feed a
 * TransferRate with elapsed milliseconds and byte counts to build the tooltip and accessible
 * description.
 */
#include "app/ProgressBar.h"

#include <QEasingCurve>

#include <algorithm>
#include <cmath>

ProgressBarAnimation::ProgressBarAnimation(ProgressBar *bar, double newValue)
    : QVariantAnimation(bar)
    , m_bar(bar)
    , m_initialValue(bar->doubleValue())
    , m_newValue(newValue)
{
    setDuration(kDurationMs);
    setEasingCurve(QEasingCurve::Linear);
    // The animation runs a progress value from 0 to 1 rather than the fractions themselves.
    // updateCurrentValue maps that progress onto the start and target fractions.
    setStartValue(0.0);
    setEndValue(1.0);
}

QPointer<ProgressBarAnimation> &ProgressBarAnimation::slot()
{
    // A function-local static gives one slot shared by all bars. The QPointer reads null by itself
    // once the animation object is deleted.
    static QPointer<ProgressBarAnimation> current;
    return current;
}

ProgressBarAnimation *ProgressBarAnimation::running()
{
    return slot();
}

void ProgressBarAnimation::updateCurrentValue(const QVariant &value)
{
    // The bar may be destroyed while its animation still runs. Its QPointer then reads null and
    // the remaining frames are dropped.
    if (!m_bar)
        return;
    const double progress = value.toDouble();
    // Example: moving from 0.2 to 0.6, progress 0.5 sets 0.4, which is value 4000 of 10000.
    m_bar->setDoubleValue(m_initialValue + progress * (m_newValue - m_initialValue));
    // The exact 1.0 of the final linear frame stops the movement and empties the slot.
    if (progress == 1.0)
        m_bar->finishAnimation();
}

ProgressBar::ProgressBar(QWidget *parent)
    : QProgressBar(parent)
{
    setRange(0, kSteps);
    setValue(0);
    setTextVisible(false);
}

void ProgressBar::setDoubleValue(double fraction)
{
    // The fraction is clamped and then rounded to a step. For example, 1.3 gives 10000, -0.2 gives
    // 0, and 0.12346 gives 1235.
    setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * kSteps)));
}

void ProgressBar::animateToDoubleValue(double target)
{
    QPointer<ProgressBarAnimation> &slot = ProgressBarAnimation::slot();
    if (slot) {
        // The running movement ends at its target at once, on the bar it was moving.
        const QPointer<ProgressBar> previousBar = slot->m_bar;
        const double previousTarget = slot->newValue();
        slot->stop();
        slot->deleteLater();
        slot = nullptr;
        if (previousBar)
            previousBar->setDoubleValue(previousTarget);
    }
    auto *animation = new ProgressBarAnimation(this, target);
    // The new animation is parented to this bar, so it is also deleted along with the bar.
    slot = animation;
    animation->start();
}

void ProgressBar::finishAnimation()
{
    QPointer<ProgressBarAnimation> &slot = ProgressBarAnimation::slot();
    if (!slot)
        return;
    slot->stop();
    slot->deleteLater();
    slot = nullptr;
}

void ProgressBar::beginTransfer()
{
    m_transferring = true;
    // The clock restarts and the rate is seeded with a sample of zero bytes at time zero.
    m_clock.start();
    m_rate.reset();
    m_rate.add(0, 0);
    setAccessibleDescription(QString());
    setToolTip(QString());
}

void ProgressBar::showTransfer(qint64 bytesSent, qint64 totalBytes, qint64 resumedBytes)
{
    // A progress report that arrives without beginTransfer starts the clock itself.
    if (!m_transferring)
        beginTransfer();
    m_rate.add(m_clock.elapsed(), bytesSent, resumedBytes);
    const QString text = transferText(bytesSent, totalBytes, resumedBytes, m_rate.bytesPerSecond(),
                                      m_rate.secondsLeft(totalBytes));
    // The accessible text first: whoever watches the tooltip change reads both as one.
    setAccessibleDescription(text);
    setToolTip(text);
}

void ProgressBar::endTransfer()
{
    m_transferring = false;
    m_rate.reset();
    setAccessibleDescription(QString());
    setToolTip(QString());
}

QString ProgressBar::transferText(qint64 bytesSent, qint64 totalBytes, qint64 resumedBytes,
                                  double bytesPerSecond, qint64 secondsLeft)
{
    QString text = QStringLiteral("已上传 %1 / %2")
                       .arg(formatBytes(double(bytesSent)), formatBytes(double(totalBytes)));
    // A rate of zero or below and a negative time left are omitted rather than shown as 0.
    if (bytesPerSecond > 0)
        text += QStringLiteral(" · %1/s").arg(formatBytes(bytesPerSecond));
    if (secondsLeft >= 0)
        text += QStringLiteral(" · 剩余 %1").arg(formatDuration(secondsLeft));
    if (resumedBytes > 0)
        text += QStringLiteral("（续传 %1）").arg(formatBytes(double(resumedBytes)));
    return text;
}
