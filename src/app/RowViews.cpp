/*
 * Builds the cell widgets of the main window's two lists and the table that holds them. Each cell
 * places its children by hand in resizeEvent, at fixed pixel offsets that fit the short rows. Row
 * buttons carry an integer tag set at construction. The queue row also shows a mark for pre-flight
 * findings, and whether that mark is visible decides how wide the name label may be. Every label
 * comes from rowLabel, which shows its text as plain black text with the text itself as tooltip.
 */
#include "app/RowViews.h"

#include <QIcon>
#include <QPainter>

namespace {

QLabel *rowLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text makes file names and addresses that contain markup characters show literally.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPalette palette = label->palette();
    // The text colour is forced to black instead of following the inherited palette.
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
    // The base table paints first, so the hint is drawn over an empty viewport. With rows present,
    // or with no hint set, nothing more is drawn.
    QTableWidget::paintEvent(event);
    if (rowCount() > 0 || m_placeholder.isEmpty())
        return;
    QPainter painter(viewport());
    // The disabled text colour gives the grey hint. The text is inset 12 pixels on each side and
    // wraps in narrow viewports.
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
    , m_fileName(fileName)
    , m_button(new RowButton(tag, this))
    , m_label(rowLabel(fileName, this))
    , m_mark(new QLabel(this))
{
    m_mark->setObjectName(QStringLiteral("findingsMark"));
    m_mark->setAlignment(Qt::AlignCenter);
    m_mark->hide();
    m_button->setObjectName(QStringLiteral("removeButton"));
    m_button->setIcon(QIcon(QStringLiteral(":/app/close.svg")));
    m_button->setIconSize(QSize(10, 10));
    m_button->setFlat(true);
    m_button->setToolTip(QStringLiteral("移除"));
    // Including the file name gives each remove button a distinct accessible name.
    m_button->setAccessibleName(QStringLiteral("移除 %1").arg(fileName));
    // The focus border is what shows keyboard focus on this flat button.
    m_button->setStyleSheet(QStringLiteral("QPushButton { background: #FF5F57; border: none; "
                                           "border-radius: 6px; padding: 0; }"
                                           "QPushButton:pressed { background: #D9443D; }"
                                           "QPushButton:focus { border: 2px solid #3A7BFF; }"));
    setAccessibleName(fileName);
}

void QueueRowView::showFindings(const QList<PreflightFinding> &findings)
{
    // The accessible name is updated in both branches, so an empty list restores the bare file
    // name.
    setAccessibleName(accessibleText(m_fileName, findings));
    if (findings.isEmpty()) {
        m_mark->hide();
        // Resetting the tooltip drops the findings lines left by an earlier call.
        m_label->setToolTip(m_fileName);
        placeChildren();
        return;
    }
    // The findings come gravest first.
    const PreflightFinding::Level level = findings.constFirst().level;
    // Error, Warning and any other level each get their own background colour. Only Note shows "i"
    // instead of "!".
    const char *colour = level == PreflightFinding::Level::Error     ? "#E5484D"
                         : level == PreflightFinding::Level::Warning ? "#F5A524"
                                                                     : "#3A7BFF";
    m_mark->setText(level == PreflightFinding::Level::Note ? QStringLiteral("i")
                                                           : QStringLiteral("!"));
    m_mark->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; border-radius: "
                                         "7px; font-weight: bold; font-size: 10px; }")
                              .arg(QLatin1String(colour)));
    const QString text = findingsText(findings);
    m_mark->setToolTip(text);
    // The label's tooltip keeps the file name on its first line, with the findings below it.
    m_label->setToolTip(m_fileName + u'\n' + text);
    m_mark->setAccessibleName(text);
    m_mark->show();
    placeChildren();
}

QString QueueRowView::findingsText(const QList<PreflightFinding> &findings)
{
    QStringList lines;
    for (const PreflightFinding &finding : findings) {
        const QString word =
            finding.level == PreflightFinding::Level::Error     ? QStringLiteral("错误")
            : finding.level == PreflightFinding::Level::Warning ? QStringLiteral("警告")
                                                                : QStringLiteral("提示");
        // Example: an Error whose message is X gives the line "错误：X".
        lines.append(word + QStringLiteral("：") + finding.messageZh);
    }
    return lines.join(u'\n');
}

QString QueueRowView::accessibleText(const QString &fileName,
                                     const QList<PreflightFinding> &findings)
{
    if (findings.isEmpty())
        return fileName;
    // Newlines become "；" so the whole row is read as one line. For example:
    // "a.ipa，发布前检查：错误：X；警告：Y".
    return QStringLiteral("%1，发布前检查：%2")
        .arg(fileName, findingsText(findings).replace(u'\n', QStringLiteral("；")));
}

void QueueRowView::resizeEvent(QResizeEvent *)
{
    placeChildren();
}

void QueueRowView::placeChildren()
{
    m_button->setGeometry(2, 4, 12, 12);
    // Room for the mark is reserved only while the mark is shown; otherwise the label takes the
    // full width.
    const int markRoom = m_mark->isHidden() ? 0 : 20;
    // Example: in a 300-pixel row with the mark shown, the label starts at 17 and is 262 wide, and
    // the mark sits at 282 to 296.
    m_label->setGeometry(17, 2, width() - 18 - markRoom, 17);
    m_mark->setGeometry(width() - 18, 3, 14, 14);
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
    // Mouse selection lets the user copy part of the address.
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setAccessibleName(appAddress);
}

void PublishedAddressView::resizeEvent(QResizeEvent *)
{
    // The button is 50 pixels wide at x 5. The label starts at 60 and stops 5 pixels short of the
    // right edge.
    m_button->setGeometry(5, 2, 50, 16);
    m_label->setGeometry(60, 2, width() - 65, 17);
}
