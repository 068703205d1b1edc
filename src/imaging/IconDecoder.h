#pragma once

#include <QByteArray>
#include <QImage>

// Decodes icon bytes: PNG, Apple's crushed PNG (a CgBI chunk first, raw deflate data, BGRA
// premultiplied pixels; 8-bit RGBA or RGB, not interlaced) and any other image format Qt reads.
// PNGs past 16 megapixels are refused. Answers a Format_ARGB32 image, or a null image when the
// bytes are not a readable image; a PNG that cannot be read prints nothing.
QImage decodeIconImage(const QByteArray &bytes);
