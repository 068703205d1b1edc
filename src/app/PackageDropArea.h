#pragma once

#include <QStringList>
#include <QWidget>

class QMimeData;

// The drop target of the main window: takes the files that the desktop's file manager drags in
// (file addresses in the drag data, a drag that allows copying) and hands their paths on. The
// intake itself, with its refusal alerts, belongs to the main window; it runs after the drop
// has been answered, so the file manager is never kept waiting on an alert.
class PackageDropArea : public QWidget
{
    Q_OBJECT

public:
    explicit PackageDropArea(QWidget *parent = nullptr);

    // The local paths of a drag's file addresses, in drag order; empty when it carries none.
    static QStringList filePaths(const QMimeData *data);

signals:
    // The paths of one drop, delivered from the event loop after the drop.
    void filesDropped(const QStringList &paths);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_dragInside = false;
};
