/*
 * Draws a ring of twelve fins whose alphas decay on each timer tick while one fin at a time is
 * relit. The start and stop methods only set flags and the timer, updateFrame changes m_finColors
 * and m_position, and paintEvent reads them; when not animating every fin is painted at the floor
 * alpha.
 */
#include "app/ActivitySpinner.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

ActivitySpinner::ActivitySpinner(const QRect &frame, QWidget *parent)
    : QWidget(parent)
{
    setGeometry(frame);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    m_finColors.fill(m_foreColor);
    m_animationTimer.setInterval(kTickMs);
    connect(&m_animationTimer, &QTimer::timeout, this, &ActivitySpinner::updateFrame);
}

void ActivitySpinner::setForeColor(const QColor &color)
{
    m_foreColor = color;
    // Each fin keeps its current alpha and takes only the new colour, so a change during the
    // animation does not restart the fade.
    for (QColor &fin : m_finColors) {
        const double alpha = fin.alphaF();
        fin = color;
        fin.setAlphaF(float(alpha));
    }
    update();
}

void ActivitySpinner::startAnimation()
{
    // A second start while running is ignored, so the lit fin is not sent back to the top.
    if (m_isAnimating && !m_isFadingOut)
        return;
    // A start during the fade-out resumes at once; the fins keep their alphas.
    m_animationTimer.stop();
    m_isAnimating = true;
    m_isFadingOut = false;
    // The first tick lowers 1 to 0 and lights fin 0 at the top; the next wraps to 12 and lights
    // fin 11.
    m_position = 1;
    m_animationTimer.start();
}

void ActivitySpinner::stopAnimation()
{
    m_isFadingOut = true;
}

void ActivitySpinner::updateFrame()
{
    if (m_position < 1)
        m_position = kFinCount;
    --m_position;

    bool allFaded = true;
    for (QColor &fin : m_finColors) {
        // Each tick multiplies alpha by 0.85, down to 0.15: a fin at 1.0 is 0.167 after 11 ticks,
        // not yet within 0.01, and clamps to 0.15 on the 12th, so a fade-out ends after 0.6 s.
        const double alpha = std::max(kFloorAlpha, fin.alphaF() * 0.85);
        fin = m_foreColor;
        fin.setAlphaF(float(alpha));
        allFaded = allFaded && std::abs(alpha - kFloorAlpha) < 0.01;
    }
    if (!m_isFadingOut) {
        // Relit after the decay, so the current fin shows at the full foreground colour in this
        // frame.
        m_finColors.at(std::size_t(m_position)) = m_foreColor;
    } else if (allFaded) {
        m_isAnimating = false;
        m_isFadingOut = false;
        m_animationTimer.stop();
    }
    update();
}

void ActivitySpinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double size = std::min(width(), height());
    painter.fillRect(rect(), m_backColor);
    painter.translate(width() / 2.0, height() / 2.0);

    QPen pen;
    // Scaled to the shorter side: in a 50-pixel square the pen is about 4.3 px wide, and each fin
    // runs from radius 11.7 to 21.1.
    pen.setWidthF(0.0859375 * size);
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < kFinCount; ++i) {
        QColor color = m_foreColor;
        if (m_isAnimating)
            color = m_finColors.at(std::size_t(i));
        else
            color.setAlphaF(float(kFloorAlpha));
        pen.setColor(color);
        painter.setPen(pen);
        // The first fin points up (y grows downwards here).
        painter.drawLine(QPointF(0, -0.234375 * size), QPointF(0, -0.421875 * size));
        // Counter-clockwise on screen: fin i sits i twelfths of a turn left of the top.
        painter.rotate(-360.0 / kFinCount);
    }
}
