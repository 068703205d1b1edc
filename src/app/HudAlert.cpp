/*
 * Runs the transient message. One application-owned HudAlert keeps one HudAlertWindow panel,
 * reparents it to whichever top-level window gets a message, and fades it with an opacity effect.
 * alertWithWindow sets the icon and text and sizes the panel. showWindow then centres it, fades it
 * in, starts the one-second timer and watches clicks across the application. dismiss is reached
 * from the timer or from a click on or outside the panel; it fades to zero, and the panel hides
 * when that fade ends if m_dismissed is still set.
 */
#include "app/HudAlert.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <algorithm>

namespace {

// Pixel sizes of the panel: the icon, the margin on each side, and the bounds the width may take.
constexpr int kIconSide = 40;
constexpr int kMargin = 22;
constexpr int kMinWidth = 150;
constexpr int kMaxWidth = 320;

} // namespace

// --- HudAlertWindow ----------------------------------------------------------------------------

HudAlertWindow::HudAlertWindow(QWidget *parent)
    : QWidget(parent)
    , m_iconView(new QLabel(this))
    , m_messageField(new QLabel(this))
{
    // A translucent background lets the parent window show through outside the rounded path.
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("HudAlertWindow"));
    m_iconView->setScaledContents(true);
    m_messageField->setWordWrap(true);
    m_messageField->setAlignment(Qt::AlignCenter);
    m_messageField->setTextFormat(Qt::PlainText);
    QPalette palette = m_messageField->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_messageField->setPalette(palette);
    QFont font = m_messageField->font();
    font.setPixelSize(15);
    font.setWeight(QFont::Medium);
    m_messageField->setFont(font);
    // The rounded corners come with the finished panel.
    setCornerRadius(13);
    hide();
}

void HudAlertWindow::setCornerRadius(double radius)
{
    m_cornerRadius = radius;
    update();
}

// The width follows the widest line and the text height is measured word-wrapped at the resulting
// width.
void HudAlertWindow::fitToMessage()
{
    const QFontMetrics metrics(m_messageField->font());
    const QString text = m_messageField->text();
    int widest = 0;
    for (const QString &line : text.split(u'\n'))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    // For example, a 60-pixel line gives 60 + 44 + 2 = 106, raised to the 150 minimum; any line
    // wider than 274 pixels wraps at the 320 maximum.
    const int width = std::clamp(widest + 2 * kMargin + 2, kMinWidth, kMaxWidth);
    const int textWidth = width - 2 * kMargin;
    const int textHeight = text.isEmpty()
                               ? 0
                               : metrics
                                     .boundingRect(QRect(0, 0, textWidth, 2000),
                                                   Qt::TextWordWrap | Qt::AlignCenter, text)
                                     .height();
    const int textTop = kMargin + kIconSide + 12;
    m_iconView->setGeometry((width - kIconSide) / 2, kMargin, kIconSide, kIconSide);
    m_messageField->setGeometry(kMargin, textTop, textWidth, textHeight);
    // The 100-pixel floor (44 + 40 + 16) applies to an empty message, which would otherwise be 74
    // + 0 + 22 = 96.
    resize(width, std::max(textTop + textHeight + kMargin, 2 * kMargin + kIconSide + 16));
}

void HudAlertWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
    painter.fillPath(path, Qt::black);
}

void HudAlertWindow::mousePressEvent(QMouseEvent *event)
{
    // Accepted here so the press does not reach the window underneath; the clicked signal leads to
    // dismiss.
    event->accept();
    emit clicked();
}

// --- HudAlert ----------------------------------------------------------------------------------

HudAlert::HudAlert()
{
    m_dismissTimer.setSingleShot(true);
    m_dismissTimer.setInterval(kShowMs);
    connect(&m_dismissTimer, &QTimer::timeout, this, &HudAlert::dismiss);
}

HudAlert *HudAlert::shared()
{
    // Parented to the application: it lives exactly as long as the program's event loop.
    static QPointer<HudAlert> instance;
    // The QPointer reads null if the application has deleted the instance, so a later call makes a
    // new one.
    if (!instance) {
        instance = new HudAlert;
        instance->setParent(QCoreApplication::instance());
    }
    return instance;
}

QString HudAlert::iconName(int type)
{
    switch (type) {
    case Warning:
        return QStringLiteral(":/app/HudAlertWarn.svg");
    case Error:
        return QStringLiteral(":/app/HudAlertError.svg");
    case Success:
        return QStringLiteral(":/app/HudAlertSuccess.svg");
    default:
        return QStringLiteral(":/app/HudAlertInfo.svg");
    }
}

void HudAlert::alertWithWindow(QWidget *window, int type, const QString &message)
{
    if (!window)
        return;
    HudAlert *alert = shared();
    HudAlertWindow *panel = alert->panelFor(window);
    alert->m_alertType = type;
    const qreal ratio = window->devicePixelRatioF();
    panel->iconView()->setPixmap(QIcon(iconName(type)).pixmap(QSize(kIconSide, kIconSide), ratio));
    panel->iconView()->show();
    panel->messageField()->setText(message.isNull() ? QString() : message);
    panel->fitToMessage();
    alert->showWindow(window);
}

// The panel and its opacity effect, starting at 0, are made on the first message; later calls only
// reparent, so the clicked connection is made once.
HudAlertWindow *HudAlert::panelFor(QWidget *window)
{
    QWidget *top = window->window();
    if (!m_window) {
        m_window = new HudAlertWindow(top);
        m_opacity = new QGraphicsOpacityEffect(m_window);
        m_opacity->setOpacity(0);
        m_window->setGraphicsEffect(m_opacity);
        connect(m_window, &HudAlertWindow::clicked, this, &HudAlert::dismiss);
    } else if (m_window->parentWidget() != top) {
        // Detached from the window it showed over, attached to this one.
        m_window->setParent(top);
    }
    return m_window;
}

void HudAlert::showWindow(QWidget *sender)
{
    if (!m_window || !sender)
        return;
    QWidget *top = sender->window();
    m_dismissed = false;
    // A stopped fade-out never emits finished, so it cannot hide the new message.
    if (m_fade)
        m_fade->stop();
    // Starting from zero makes each message fade in fully, even over one still shown.
    m_opacity->setOpacity(0);
    // The panel is a child of top, so top's own size gives the centre.
    m_window->move((top->width() - m_window->width()) / 2,
                   (top->height() - m_window->height()) / 2);
    m_window->show();
    m_window->raise();
    fadeTo(kShownOpacity);

    m_dismissTimer.start();
    setClickWatch(false);
    // Off, then on, forces a fresh install even when the watch was already on.
    setClickWatch(true);
}

void HudAlert::dismiss()
{
    // Set before the fade starts so the fade's finished handler knows to hide; the next showWindow
    // clears it.
    m_dismissed = true;
    m_dismissTimer.stop();
    if (m_window && m_window->isVisible())
        fadeTo(0);
}

QString HudAlert::message() const
{
    return m_window ? m_window->messageField()->text() : QString();
}

bool HudAlert::isShowing() const
{
    return m_window && m_window->isVisible() && !m_dismissed;
}

void HudAlert::fadeTo(double opacity)
{
    if (m_fade)
        m_fade->stop();
    // The animation is owned by the effect and deleted when it stops, after which the m_fade
    // QPointer reads null.
    auto *fade = new QPropertyAnimation(m_opacity, "opacity", m_opacity);
    fade->setDuration(kFadeMs);
    fade->setStartValue(m_opacity->opacity());
    fade->setEndValue(opacity);
    if (opacity == 0) {
        // Hidden at the end of the fade, so the invisible panel takes no clicks.
        connect(fade, &QPropertyAnimation::finished, this, [this] {
            if (m_dismissed && m_window)
                m_window->hide();
        });
    }
    m_fade = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void HudAlert::setClickWatch(bool on)
{
    if (on == m_clickEvent)
        return;
    m_clickEvent = on;
    if (on)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

bool HudAlert::eventFilter(QObject *watched, QEvent *event)
{
    // Sees every mouse press in the application while the watch is on.
    if (event->type() == QEvent::MouseButtonPress) {
        const auto *press = static_cast<QMouseEvent *>(event);
        const bool leftOrRight =
            press->button() == Qt::LeftButton || press->button() == Qt::RightButton;
        if (leftOrRight && m_window) {
            const QRect frame(m_window->mapToGlobal(QPoint(0, 0)), m_window->size());
            // A press inside a visible panel is left to its mousePressEvent. Any other press, or
            // any press once the panel is hidden, ends the watch and dismisses.
            if (!m_window->isVisible() || !frame.contains(press->globalPosition().toPoint())) {
                setClickWatch(false);
                dismiss();
            }
        }
    }
    // The click always goes on to its target.
    return QObject::eventFilter(watched, event);
}
