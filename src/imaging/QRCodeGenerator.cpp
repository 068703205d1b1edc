#include "imaging/QRCodeGenerator.h"

#include <QPainter>
#include <QPainterPath>

#include <memory>

namespace {

struct QRcodeRelease
{
    void operator()(QRcode *code) const { QRcode_free(code); }
};

constexpr int kQuietModules = 3;

} // namespace

QImage QRCodeGenerator::qrImageForString(const QString &text, qreal size)
{
    // Checked before the cast: a NaN or out-of-range size has no whole-pixel value.
    constexpr qreal kMaxSide = 1 << 15;
    if (text.isEmpty() || !(size >= 1 && size <= kMaxSide))
        return {};
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets libqrencode pick the smallest symbol; the 8-bit hint avoids Kanji segments.
    const std::unique_ptr<QRcode, QRcodeRelease> code(
        QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
    if (!code)
        return {};

    const int pixels = static_cast<int>(size);
    QImage canvas(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull())
        return {};
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    drawQRCode(code.get(), painter, size);
    painter.end();
    return canvas;
}

void QRCodeGenerator::drawQRCode(const QRcode *code, QPainter &painter, qreal size)
{
    const int n = code->width;
    // Held in single precision and not rounded: module edges may fall between pixels.
    const float m = static_cast<float>(size / (n + 2 * kQuietModules));

    QPainterPath path;
    // Neighbouring rectangles may overlap by a rounding error; winding keeps overlaps dark.
    path.setFillRule(Qt::WindingFill);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            if ((code->data[r * n + c] & 1) == 0)
                continue;
            const float left = static_cast<float>(c + kQuietModules) * m;
            const float top = static_cast<float>(r + kQuietModules) * m;
            path.addRect(QRectF(left, top, m, m));
        }
    }
    painter.fillPath(path, QColor(0, 0, 0, 255));
}
