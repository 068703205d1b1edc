#include "imaging/ImageResampler.h"

#include <QBuffer>
#include <QPainter>

#include <cmath>

QByteArray resampledPng(const QImage &image, qreal width, qreal height)
{
    // Checked before the casts: a NaN or out-of-range size has no whole-pixel value.
    constexpr qreal kMaxSide = 1 << 15;
    if (!(width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide))
        return {};
    const int pixelWidth = static_cast<int>(width);
    const int pixelHeight = static_cast<int>(height);
    QImage bitmap(pixelWidth, pixelHeight, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull())
        return {};
    bitmap.fill(Qt::transparent);

    if (!image.isNull()) {
        // Area-averaged scaling first: the painter's own smoothing is bilinear, which aliases
        // when an icon shrinks to a tenth of its size.
        const QImage scaled =
            image.scaled(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)),
                         Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&bitmap);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QRectF(0, 0, width, height), scaled);
    }

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!bitmap.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG"))
        return {};
    return png;
}
