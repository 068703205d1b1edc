#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <array>

// The busy wheel: twelve fins around the middle, one lit fin stepping clockwise every 0.05 s
// while the others fade. Stopping only starts a fade-out; the timer ends itself once every fin has
// faded to the floor alpha. Transparent for the mouse: a busy view still takes input.
class ActivitySpinner : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kFinCount = 12;
    static constexpr int kTickMs = 50;
    static constexpr double kFloorAlpha = 0.15;

    explicit ActivitySpinner(const QRect &frame, QWidget *parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_isAnimating; }
    bool isFadingOut() const { return m_isFadingOut; }

    int position() const { return m_position; }
    double finAlpha(int fin) const { return m_finColors.at(std::size_t(fin)).alphaF(); }
    void setForeColor(const QColor &color);
    void setBackColor(const QColor &color) { m_backColor = color; }

    // One step of the wheel (the timer's tick).
    void updateFrame();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_position = 0;
    QColor m_foreColor = Qt::black;
    QColor m_backColor = Qt::transparent;
    std::array<QColor, kFinCount> m_finColors;
    bool m_isAnimating = false;
    bool m_isFadingOut = false;
    QTimer m_animationTimer;
};
