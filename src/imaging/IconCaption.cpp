#include "imaging/IconCaption.h"

#include <QFontDatabase>
#include <QPainter>
#include <QTextOption>

QImage IconCaption::draw(const QString &text, const QImage &image)
{
    QImage result(image.size(), QImage::Format_ARGB32_Premultiplied);
    if (result.isNull())
        return {};
    result.setDevicePixelRatio(image.devicePixelRatio());
    result.fill(Qt::transparent);

    const QSizeF size = image.deviceIndependentSize();
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QPointF(0, 0), image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // One point of the image is one pixel at ratio 1, so 16 points means 16 pixels here,
    // whatever resolution the font database assumes for points.
    font.setPixelSize(16);
    painter.setFont(font);
    painter.setPen(Qt::white);

    const QRectF band(0, size.height() * 3 / 8 + 5, size.width(), size.height() / 4);
    QTextOption option(Qt::AlignHCenter | Qt::AlignTop);
    // Word boundaries first; a word wider than the band breaks where it must.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Drawing into a rectangle clips to it: lines past the band's height are cut off.
    painter.drawText(band, text, option);
    painter.end();
    return result;
}
