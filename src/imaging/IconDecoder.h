#pragma once

#include <QByteArray>
#include <QImage>

// Decodes icon bytes: any image format Qt reads, and Apple's crushed PNG (a CgBI chunk
// first, raw deflate data, BGRA premultiplied pixels), 8-bit RGBA or RGB, not interlaced.
// Answers a Format_ARGB32 image, or a null image when the bytes are not a readable image.
QImage decodeIconImage(const QByteArray &bytes);
