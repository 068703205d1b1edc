/*
 * Draws the image over an opaque white RGB background, saves it as a PNG in a temporary folder and
 * returns zbarimg's raw output; any failure gives an empty array.
 */
#include "QrDecode.h"

#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

QByteArray zbarDecode(const QImage &code)
{
    if (code.isNull())
        return {};
    QImage onWhite(code.size(), QImage::Format_RGB32);
    onWhite.fill(Qt::white);
    QPainter painter(&onWhite);
    painter.drawImage(0, 0, code);
    painter.end();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("code.png"));
    if (!onWhite.save(path))
        return {};
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"),
               {QStringLiteral("--raw"), QStringLiteral("-q"), QStringLiteral("-Sbinary"), path});
    // A process still running after a minute, or one ending with a non-zero code, gives empty.
    if (!zbar.waitForFinished(60000) || zbar.exitCode() != 0)
        return {};
    return zbar.readAllStandardOutput();
}
