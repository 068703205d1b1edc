/*
 * Builds Apple CgBI-style PNG files byte by byte for tests. filteredRows turns a QImage into
 * BGR(A) scanlines, each run through one of the five PNG filters; rawDeflate compresses them
 * without a zlib wrapper; chunks wraps the result with CgBI, IHDR, two IDAT halves and IEND;
 * assemble adds the signature, lengths and CRCs. Tests may edit the chunk list between chunks and
 * assemble, or patch a length afterwards with withChunkLength.
 */
#include "CrushedPng.h"

#include <QtEndian>

#include <cstdlib>

#define ZLIB_CONST
#include <zlib.h>

namespace CrushedPng {
namespace {

QByteArray bigEndian(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

// PNG Paeth predictor: picks whichever of left (a), above (b) or upper-left (c) is closest to a +
// b - c, preferring a, then b. Example a=10, b=20, c=15: p=15, pa=5, pb=5, pc=0, so c=15 is
// returned.
uchar paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return uchar(a);
    return uchar(pb <= pc ? b : c);
}

// Applies PNG filter `type` to `raw` given the previous unfiltered row (empty for row 0).
QByteArray filterRow(const QByteArray &raw, const QByteArray &previous, int type, int bpp)
{
    // One extra leading byte holds the filter type, as every PNG scanline needs.
    QByteArray out(raw.size() + 1, Qt::Uninitialized);
    out[0] = char(type);
    for (qsizetype x = 0; x < raw.size(); ++x) {
        // Bytes to the left of the first pixel, and the row above row 0, count as zero, as the PNG
        // filters define.
        const int a = x >= bpp ? uchar(raw[x - bpp]) : 0;
        const int b = previous.isEmpty() ? 0 : uchar(previous[x]);
        const int c = previous.isEmpty() || x < bpp ? 0 : uchar(previous[x - bpp]);
        int predictor = 0;
        switch (type) {
        case 1:
            predictor = a;
            break;
        case 2:
            predictor = b;
            break;
        case 3:
            // Integer average, rounded down: a=3, b=4 gives 3.
            predictor = (a + b) / 2;
            break;
        case 4:
            predictor = paeth(a, b, c);
            break;
        default:
            break;
        }
        // The difference wraps modulo 256: raw 5 with predictor 10 is stored as 251.
        out[x + 1] = char(uchar(uchar(raw[x]) - predictor));
    }
    return out;
}

} // namespace

QByteArray header(quint32 width, quint32 height, quint8 colourType, quint8 depth, quint8 interlace)
{
    // Thirteen bytes in PNG order: width, height, bit depth, colour type, then compression and
    // filter methods (both 0) and interlace; depth is written before colour type even though the
    // parameters come the other way round.
    QByteArray data = bigEndian(width) + bigEndian(height);
    data.append(char(depth)).append(char(colourType));
    data.append(char(0)).append(char(0)).append(char(interlace));
    return data;
}

QByteArray rawDeflate(const QByteArray &data)
{
    z_stream stream{};
    // windowBits -15 makes zlib emit bare deflate with no zlib header or Adler-32 trailer, which
    // is what CgBI IDAT data holds.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the buffer for the worst case, so the single Z_FINISH call below can
    // write the whole stream; it is then cut to what was written.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<const Bytef *>(data.constData());
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

QByteArray filteredRows(const QImage &image, Colour colour)
{
    // Converting to the premultiplied format stores colour already multiplied by alpha; an image
    // already in that format keeps its exact bytes.
    const QImage premultiplied = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int bpp = colour == Colour::Rgba ? 4 : 3;
    QByteArray rows, previous;
    for (int y = 0; y < premultiplied.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(premultiplied.constScanLine(y));
        QByteArray raw;
        for (int x = 0; x < premultiplied.width(); ++x) {
            // Channels go out blue, green, red (then alpha), the reversed order of the crushed
            // variant.
            raw.append(char(qBlue(line[x]))).append(char(qGreen(line[x])));
            raw.append(char(qRed(line[x])));
            if (bpp == 4)
                raw.append(char(qAlpha(line[x])));
        }
        // Rows cycle through filter types 0 to 4: row 0 none, 1 Sub, 2 Up, 3 Average, 4 Paeth, row
        // 5 none again. The previous row passed on is the unfiltered one, as the filters require.
        rows += filterRow(raw, previous, y % 5, bpp);
        previous = raw;
    }
    return rows;
}

QList<Chunk> chunks(const QImage &image, Colour colour)
{
    const QByteArray compressed = rawDeflate(filteredRows(image, colour));
    // Splitting at half puts any odd byte in the second IDAT: 7 bytes split as 3 and 4, so
    // decoders must join chunks.
    const qsizetype half = compressed.size() / 2;
    // CgBI's own payload as Xcode writes it (flags, not read by decoders).
    return {{"CgBI", bigEndian(0x50002002)},
            {"IHDR", header(quint32(image.width()), quint32(image.height()),
                            colour == Colour::Rgba ? 6 : 2)},
            {"IDAT", compressed.first(half)},
            {"IDAT", compressed.sliced(half)},
            {"IEND", {}}};
}

QByteArray assemble(const QList<Chunk> &chunks)
{
    // The eight-byte PNG signature.
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    for (const Chunk &chunk : chunks) {
        const QByteArray typed = chunk.type + chunk.data;
        // Each chunk is a big-endian data length, then type and data, then a CRC-32 over type and
        // data only, not the length.
        png += bigEndian(quint32(chunk.data.size())) + typed;
        png += bigEndian(quint32(
            crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))));
    }
    return png;
}

QByteArray make(const QImage &image, Colour colour)
{
    return assemble(chunks(image, colour));
}

QByteArray withChunkLength(const QByteArray &png, int index, quint32 length)
{
    QByteArray out = png;
    qsizetype pos = 8;
    // Every chunk takes 12 bytes beyond its data (length, type, CRC), so index 2 in a make() file
    // skips CgBI (4+12) and IHDR (13+12) and lands at 8+16+25=49. The walk reads lengths already
    // in png, so only chunks before index need valid ones.
    for (int i = 0; i < index; ++i)
        pos += 12 + qsizetype(qFromBigEndian<quint32>(out.constData() + pos));
    qToBigEndian(length, out.data() + pos);
    return out;
}

} // namespace CrushedPng
