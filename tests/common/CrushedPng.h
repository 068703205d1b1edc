#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QtGlobal>

// Builds Apple's crushed PNG variant in code, as Xcode writes app icons: a CgBI chunk before
// IHDR, pixels stored BGRA with premultiplied alpha, and IDAT holding raw deflate data (no
// zlib header or checksum). Tests edit the chunk list to make broken files.
namespace CrushedPng {

struct Chunk
{
    QByteArray type;
    QByteArray data;
};

enum class Colour
{
    Rgba,
    Rgb
};

// IHDR contents: 8-bit samples unless told, no interlace unless told.
QByteArray header(quint32 width, quint32 height, quint8 colourType = 6, quint8 depth = 8,
                  quint8 interlace = 0);

// Raw deflate (windowBits -15) of data.
QByteArray rawDeflate(const QByteArray &data);

// Scanlines of the image: BGRA premultiplied (Rgba) or BGR (Rgb, alpha dropped), row y using
// filter type y % 5 so that every filter appears. A Format_ARGB32_Premultiplied image is
// written as it is, so tests can store values that straight alpha cannot express.
QByteArray filteredRows(const QImage &image, Colour colour = Colour::Rgba);

// CgBI, IHDR, the compressed rows split over two IDAT chunks, IEND.
QList<Chunk> chunks(const QImage &image, Colour colour = Colour::Rgba);

// Signature plus each chunk with its length and CRC.
QByteArray assemble(const QList<Chunk> &chunks);

QByteArray make(const QImage &image, Colour colour = Colour::Rgba);

// png with the length field of its chunk number `index` (0 = first after the signature)
// overwritten; the file is otherwise unchanged.
QByteArray withChunkLength(const QByteArray &png, int index, quint32 length);

} // namespace CrushedPng
