/*
 * Turns encoded layer bytes into images and combines two layers into the PNG a launcher would
 * show. decode picks the reader from the leading bytes. PNGs go to decodeIconImage. JPEG and WebP
 * go to a QImageReader pinned to that format, whose reported size is checked against maxLayerSide
 * before any pixels are read. composite sends each image layer through decode, paints the
 * background and then the foreground onto one square canvas, crops the centre and encodes it as
 * PNG. The first step that fails leaves its reason in the result's error, and png stays empty.
 */
#include "inspect/AdaptiveIcon.h"

#include "imaging/IconDecoder.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>

namespace AdaptiveIcon {

namespace {

// Why a layer of this size is refused: empty when it is within the limit.
QString sizeRefusal(QSize size)
{
    // Both sides must be within the limit: 4096x1 passes, 4097x1 is refused.
    if (size.width() <= maxLayerSide && size.height() <= maxLayerSide)
        return {};
    return QStringLiteral("an image of %1x%2 pixels is larger than %3 on a side")
        .arg(size.width())
        .arg(size.height())
        .arg(maxLayerSide);
}

} // namespace

std::optional<QImage> decode(const QByteArray &bytes, QString &error)
{
    // The format from the signature: no other image plugin sees package bytes.
    if (bytes.startsWith(QByteArrayView("\x89PNG\r\n\x1a\n", 8))) {
        // Through libpng directly: Qt's reader lets libpng print a broken PNG's error.
        QImage image = decodeIconImage(bytes);
        // A null image covers both a broken PNG and one past decodeIconImage's 16-megapixel cap,
        // so the reason names both.
        if (image.isNull()) {
            error = QStringLiteral("a broken image, or one past 16 megapixels");
            return std::nullopt;
        }
        // A PNG's size is known only once it is decoded, so for PNGs the side limit is applied
        // afterwards.
        if (const QString refused = sizeRefusal(image.size()); !refused.isEmpty()) {
            error = refused;
            return std::nullopt;
        }
        return image;
    }
    const char *format = nullptr;
    if (bytes.startsWith(QByteArrayView("\xff\xd8\xff", 3)))
        format = "jpeg";
    else if (bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        format = "webp";
    if (!format) {
        error = QStringLiteral("not a PNG, JPEG or WebP image");
        return std::nullopt;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // Pinned to the format the signature named, so the reader does not settle on another one from
    // the content.
    reader.setDecideFormatFromContent(false);
    if (!reader.canRead()) {
        error = QStringLiteral("this system cannot read %1 images").arg(QLatin1StringView(format));
        return std::nullopt;
    }
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        error = QStringLiteral("an image without a readable size");
        return std::nullopt;
    }
    if (const QString refused = sizeRefusal(size); !refused.isEmpty()) {
        error = refused;
        return std::nullopt;
    }
    QImage image = reader.read();
    if (image.isNull()) {
        error = QStringLiteral("a broken image: %1").arg(reader.errorString());
        return std::nullopt;
    }
    return image;
}

Composite composite(const Layer &background, const Layer &foreground)
{
    Composite result;
    if (!background.isSet() || !foreground.isSet()) {
        result.error = QStringLiteral("an adaptive icon needs both layers");
        return result;
    }
    std::optional<QImage> back;
    std::optional<QImage> front;
    // decode writes its reason straight into result.error, so this early return carries it with
    // png left empty; the foreground is decoded only when the background succeeded.
    if (background.image && !(back = decode(*background.image, result.error)))
        return result;
    if (foreground.image && !(front = decode(*foreground.image, result.error)))
        return result;
    // When both layers are colours the side is 108. Otherwise it is the largest side of any image
    // layer, so a 432x432 foreground over a 108x108 background gives 432.
    int side = 108;
    if (back || front) {
        side = 0;
        for (const std::optional<QImage> &image : {back, front}) {
            if (image)
                side = qMax(side, qMax(image->width(), image->height()));
        }
    }
    // Clamped, so a larger layer is drawn scaled down. At the lower bound of 3 the crop below is
    // 1x1.
    side = qBound(3, side, maxCanvasSide);

    QImage canvas(side, side, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRect all(0, 0, side, side);
        // The background is drawn first, then the foreground. An image is stretched over the whole
        // square whatever its aspect ratio; a colour fills it.
        for (const auto &[image, colour] :
             {std::pair{back, background.colour}, std::pair{front, foreground.colour}}) {
            if (image)
                painter.drawImage(all, *image);
            else if (colour)
                painter.fillRect(all, QColor::fromRgba(*colour));
        }
    }
    // Launchers show the central 72 dp of the 108 dp layers.
    const int inset = (side * 18 + 54) / 108;
    // inset is side/6 rounded to the nearest pixel (18/108 of each edge). Side 432 gives
    // (7776+54)/108 = 72 and a 288x288 result; side 1024 gives 171 and 682x682.
    const QImage shown = canvas.copy(inset, inset, side - 2 * inset, side - 2 * inset);

    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    // Converted from premultiplied to straight alpha before it is written out.
    if (!shown.convertToFormat(QImage::Format_ARGB32).save(&out, "PNG")) {
        result.error = QStringLiteral("the composite could not be encoded as PNG");
        return result;
    }
    result.png = std::move(png);
    return result;
}

} // namespace AdaptiveIcon
