/*
 * Rasterizes the embedded SVG icon into a fixed-size square image.
 */
#include "workflow/DefaultIcon.h"

#include <QPainter>
#include <QSvgRenderer>

QImage defaultIconImage()
{
    constexpr int kSide = 512;
    QSvgRenderer renderer(QStringLiteral(":/defaulticon.svg"));
    if (!renderer.isValid())
        return {};
    QImage image(kSide, kSide, QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels; clearing them keeps the areas the SVG leaves
    // undrawn transparent.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter, QRectF(0, 0, kSide, kSide));
    painter.end();
    return image;
}
