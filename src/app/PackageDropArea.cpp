/*
 * Accepts file drags onto a rounded black panel and draws a blue outline while an accepted drag
 * hovers. dragEnterEvent alone decides acceptance; the move and drop handlers then always claim a
 * copy. The drop clears the outline and emits the local paths on a later turn of the event loop.
 */
#include "app/PackageDropArea.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>

PackageDropArea::PackageDropArea(QWidget *parent)
    : QWidget(parent)
{
    setAcceptDrops(true);
    setObjectName(QStringLiteral("dragView"));
}

QStringList PackageDropArea::filePaths(const QMimeData *data)
{
    QStringList paths;
    // Addresses that are not local files, such as web links, are skipped. A drag carrying only
    // those yields an empty list and is refused on entry.
    if (!data || !data->hasUrls())
        return paths;
    const QList<QUrl> urls = data->urls();
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

void PackageDropArea::dragEnterEvent(QDragEnterEvent *event)
{
    const bool copyAllowed = event->possibleActions().testFlag(Qt::CopyAction);
    if (!copyAllowed || filePaths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    m_dragInside = true;
    update();
}

void PackageDropArea::dragMoveEvent(QDragMoveEvent *event)
{
    // Qt sends move and drop events only after the enter event was accepted, so nothing is checked
    // again here.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void PackageDropArea::dragLeaveEvent(QDragLeaveEvent *)
{
    m_dragInside = false;
    update();
}

void PackageDropArea::dropEvent(QDropEvent *event)
{
    m_dragInside = false;
    update();
    const QStringList paths = filePaths(event->mimeData());
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // The zero-delay timer emits only after this handler has returned. The paths are captured by
    // value because the event is gone by then.
    QTimer::singleShot(0, this, [this, paths] { emit filesDropped(paths); });
}

void PackageDropArea::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset keeps the antialiased edge and the outline inside the widget's rect.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, Qt::black);
    if (m_dragInside) {
        QPen pen(QColor(0x3A, 0x7B, 0xFF));
        pen.setWidthF(3);
        painter.setPen(pen);
        painter.drawPath(path);
    }
}
