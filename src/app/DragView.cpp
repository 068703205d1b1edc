/*
 * A drop target that accepts only drags offering a copy of at least one local file. While such a
 * drag hovers it draws a blue outline around its black rounded panel. On a drop it reports the
 * local paths through performDragOperation, and it can also show modal alerts over its window.
 */
#include "app/DragView.h"

#include "app/ModalAlert.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>

DragView::DragView(QWidget *parent)
    : QWidget(parent)
{
    setAcceptDrops(true);
    setObjectName(QStringLiteral("dragView"));
}

// URLs that are not local files are skipped, so a drop of only web links yields an empty list.
QStringList DragView::filePaths(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    const QList<QUrl> urls = data->urls();
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

void DragView::showAlertOfKind(QMessageBox::Icon kind, const QString &title, const QString &message)
{
    ModalAlert::show(window(), kind, title, message, QStringLiteral("OK"));
}

void DragView::dragEnterEvent(QDragEnterEvent *event)
{
    const bool copyAllowed = event->possibleActions().testFlag(Qt::CopyAction);
    // Ignoring the enter leaves the widget out of this drag, so no outline is drawn and no drop
    // arrives.
    if (!copyAllowed || filePaths(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    m_dragInside = true;
    update();
}

void DragView::dragMoveEvent(QDragMoveEvent *event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DragView::dragLeaveEvent(QDragLeaveEvent *)
{
    m_dragInside = false;
    update();
}

void DragView::dropEvent(QDropEvent *event)
{
    m_dragInside = false;
    update();
    const QStringList paths = filePaths(event->mimeData());
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Emitted from the event loop after dropEvent has returned, so a handler that opens a modal
    // alert does not run inside the drop; the paths are captured by copy for that later call.
    QTimer::singleShot(0, this, [this, paths] { emit performDragOperation(paths); });
}

void DragView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Inset by half a pixel so the path's edges lie on pixel centres.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    painter.fillPath(path, Qt::black);
    if (m_dragInside) {
        QPen pen(QColor(0x3A, 0x7B, 0xFF));
        pen.setWidthF(3);
        painter.setPen(pen);
        painter.drawPath(path);
    }
}
