#include "app/RowViews.h"

#include <QIcon>
#include <QPainter>

namespace {

QLabel *rowLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(palette);
    label->setToolTip(text);
    return label;
}

} // namespace

ListTableView::ListTableView(int columns, QWidget *parent)
    : QTableWidget(0, columns, parent)
{
}

void ListTableView::setPlaceholderText(const QString &text)
{
    m_placeholder = text;
    viewport()->update();
}

void ListTableView::paintEvent(QPaintEvent *event)
{
    QTableWidget::paintEvent(event);
    if (rowCount() > 0 || m_placeholder.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    painter.drawText(viewport()->rect().adjusted(12, 12, -12, -12),
                     Qt::AlignCenter | Qt::TextWordWrap, m_placeholder);
}

RowButton::RowButton(int tag, QWidget *parent)
    : QPushButton(parent)
    , m_tag(tag)
{
    // Reachable with Tab, and Enter or Space presses it, like any button of the window.
    setFocusPolicy(Qt::TabFocus);
    setAutoDefault(true);
    setCursor(Qt::PointingHandCursor);
}

QueueRowView::QueueRowView(int tag, const QString &fileName, QWidget *parent)
    : QWidget(parent)
    , m_button(new RowButton(tag, this))
    , m_label(rowLabel(fileName, this))
{
    m_button->setObjectName(QStringLiteral("removeButton"));
    m_button->setIcon(QIcon(QStringLiteral(":/app/close.svg")));
    m_button->setIconSize(QSize(10, 10));
    m_button->setFlat(true);
    m_button->setToolTip(QStringLiteral("移除"));
    m_button->setAccessibleName(QStringLiteral("移除 %1").arg(fileName));
    m_button->setStyleSheet(QStringLiteral("QPushButton { background: #FF5F57; border: none; "
                                           "border-radius: 6px; padding: 0; }"
                                           "QPushButton:pressed { background: #D9443D; }"
                                           "QPushButton:focus { border: 2px solid #3A7BFF; }"));
    setAccessibleName(fileName);
}

void QueueRowView::resizeEvent(QResizeEvent *)
{
    m_button->setGeometry(2, 4, 12, 12);
    m_label->setGeometry(17, 2, width() - 18, 17);
}

PublishedNameView::PublishedNameView(const QString &appName, QWidget *parent)
    : QWidget(parent)
    , m_label(rowLabel(appName, this))
{
    setAccessibleName(appName);
}

void PublishedNameView::resizeEvent(QResizeEvent *)
{
    m_label->setGeometry(5, 2, width() - 5, 17);
}

PublishedAddressView::PublishedAddressView(int tag, const QString &appAddress,
                                           const QString &appName, QWidget *parent)
    : QWidget(parent)
    , m_button(new RowButton(tag, this))
    , m_label(rowLabel(appAddress, this))
{
    m_button->setObjectName(QStringLiteral("copyButton"));
    m_button->setText(QStringLiteral("复制"));
    QFont small = m_button->font();
    small.setPixelSize(11);
    m_button->setFont(small);
    m_button->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid #B8B8B8; border-radius: 4px; padding: 0; "
        "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #FFFFFF, stop:1 #ECECEC); }"
        "QPushButton:pressed { background: #DADADA; }"
        "QPushButton:focus { border: 2px solid #3A7BFF; }"));
    m_button->setAccessibleName(QStringLiteral("复制 %1 的安装页地址").arg(appName));
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setAccessibleName(appAddress);
}

void PublishedAddressView::resizeEvent(QResizeEvent *)
{
    m_button->setGeometry(5, 2, 50, 16);
    m_label->setGeometry(60, 2, width() - 65, 17);
}
