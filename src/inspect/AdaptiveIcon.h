#pragma once

#include <QByteArray>
#include <QImage>
#include <QRgb>
#include <QString>

#include <optional>

// Draws an Android adaptive icon the way a launcher shows it, without the launcher's mask.
namespace AdaptiveIcon {

// One layer: an encoded image (PNG, or any format QImage reads) or a plain colour.
struct Layer
{
    std::optional<QByteArray> image;
    std::optional<QRgb> colour;

    bool isSet() const { return image.has_value() || colour.has_value(); }
};

// What compositing gave: PNG bytes, or why not.
struct Composite
{
    std::optional<QByteArray> png;
    QString error;
};

// Decodes a PNG, JPEG or WebP image (told apart by their first bytes; other formats are not
// tried), after checking its size from the header alone. None, with the reason, when it is none
// of these, larger than maxLayerSide on a side, or broken.
std::optional<QImage> decode(const QByteArray &bytes, QString &error);

// Images larger than this on either side are refused before they are decoded.
constexpr int maxLayerSide = 4096;
// The composite is at most this many pixels on a side (larger layers are scaled down).
constexpr int maxCanvasSide = 1024;

// Scales both layers to the same square (the larger image layer's side; 108 when both are
// colours), draws the background, then the foreground, and keeps the central 72/108 of it: the
// part of the 108 dp layers a launcher shows. Needs no QGuiApplication.
Composite composite(const Layer &background, const Layer &foreground);

} // namespace AdaptiveIcon
