#pragma once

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

    QPointer<ProgressBar> m_progInd;
    double m_initialValue;
    double m_newValue;
};

// A progress bar fed with fractions from 0 to 1, moved smoothly: a new movement first completes
// the running one (its bar jumps to its target), then glides from there.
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
    void animationDealloc();
};
