#include "app/ProgressBar.h"

#include <QEasingCurve>

#include <algorithm>
#include <cmath>

ProgressBarAnimation::ProgressBarAnimation(ProgressBar *bar, double newValue)
    : QVariantAnimation(bar)
    , m_progInd(bar)
    , m_initialValue(bar->doubleValue())
    , m_newValue(newValue)
{
    setDuration(kDurationMs);
    setEasingCurve(QEasingCurve::Linear);
    setStartValue(0.0);
    setEndValue(1.0);
}

QPointer<ProgressBarAnimation> &ProgressBarAnimation::slot()
{
    static QPointer<ProgressBarAnimation> current;
    return current;
}

ProgressBarAnimation *ProgressBarAnimation::running()
{
    return slot();
}

void ProgressBarAnimation::updateCurrentValue(const QVariant &value)
{
    if (!m_progInd)
        return;
    const double progress = value.toDouble();
    m_progInd->setDoubleValue(m_initialValue + progress * (m_newValue - m_initialValue));
    if (progress == 1.0)
        m_progInd->animationDealloc();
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
    setValue(int(std::lround(std::clamp(fraction, 0.0, 1.0) * kSteps)));
}

void ProgressBar::animateToDoubleValue(double target)
{
    QPointer<ProgressBarAnimation> &slot = ProgressBarAnimation::slot();
    if (slot) {
        // The running movement ends at its target at once, on the bar it was moving.
        const QPointer<ProgressBar> previousBar = slot->m_progInd;
        const double previousTarget = slot->newValue();
        slot->stop();
        slot->deleteLater();
        slot = nullptr;
        if (previousBar)
            previousBar->setDoubleValue(previousTarget);
    }
    auto *animation = new ProgressBarAnimation(this, target);
    slot = animation;
    animation->start();
}

void ProgressBar::animationDealloc()
{
    QPointer<ProgressBarAnimation> &slot = ProgressBarAnimation::slot();
    if (!slot)
        return;
    slot->stop();
    slot->deleteLater();
    slot = nullptr;
}
