/*
 * Turns the bytes of an icon file into a straight-alpha ARGB32 QImage, or a null image when they
 * cannot be read. A PNG whose first chunk type is CgBI has a reader of its own: ChunkReader walks
 * the chunks, parseHeader checks IHDR, and the joined IDAT data is inflated as raw deflate,
 * unfiltered and converted from premultiplied BGR(A). Any other PNG goes through libpng's
 * simplified API. Anything else goes to Qt's loader. Both PNG paths refuse an image over
 * kMaxPixels before decoding any pixel.
 */
#include "imaging/IconDecoder.h"

#include <QLoggingCategory>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include <png.h>

#define ZLIB_CONST
#include <zlib.h>

namespace {

Q_LOGGING_CATEGORY(lcIcon, "plumex.imaging")

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
constexpr qsizetype kSignatureSize = 8;
// Icons are at most 1024 pixels square; anything past 16 megapixels is refused unread.
constexpr quint64 kMaxPixels = 4096ull * 4096ull;
// PNG's own upper bound on a chunk length.
constexpr quint32 kMaxChunkLength = 0x7fffffff;

struct Chunk
{
    QByteArrayView type;
    QByteArrayView data;
};

// Walks the chunks after the signature; every length is checked against what is left.
class ChunkReader
{
public:
    explicit ChunkReader(QByteArrayView bytes)
        : m_bytes(bytes)
        , m_pos(kSignatureSize)
    {
    }

    // The next chunk; nullopt at the end of the bytes or on a malformed chunk (then failed()).
    std::optional<Chunk> next()
    {
        // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the 12;
        // the CRC is stepped over. Example: length 13 at m_pos 8 puts the type at 12, the data at
        // 16 to 28 and the next chunk at 33.
        const qsizetype left = m_bytes.size() - m_pos;
        // Ending exactly on a chunk boundary is the normal end, not a failure.
        if (left == 0)
            return std::nullopt;
        if (left < 12)
            return fail();
        const quint32 length = qFromBigEndian<quint32>(m_bytes.data() + m_pos);
        if (length > kMaxChunkLength || qsizetype(length) > left - 12)
            return fail();
        Chunk chunk{m_bytes.sliced(m_pos + 4, 4), m_bytes.sliced(m_pos + 8, length)};
        m_pos += 12 + qsizetype(length);
        return chunk;
    }
    bool failed() const { return m_failed; }

private:
    std::nullopt_t fail()
    {
        m_failed = true;
        return std::nullopt;
    }

    QByteArrayView m_bytes;
    qsizetype m_pos;
    bool m_failed = false;
};

struct Header
{
    quint32 width = 0;
    quint32 height = 0;
    int channels = 0; // 4 for RGBA, 3 for RGB
};

// Accepts only 8-bit RGBA (colour type 6) or RGB (colour type 2) without interlace. The pixel cap
// also bounds the row sizes computed from width, height and channels later.
std::optional<Header> parseHeader(QByteArrayView data)
{
    if (data.size() != 13)
        return std::nullopt;
    const auto *raw = reinterpret_cast<const uchar *>(data.data());
    Header header;
    header.width = qFromBigEndian<quint32>(raw);
    header.height = qFromBigEndian<quint32>(raw + 4);
    const uchar depth = raw[8], colourType = raw[9];
    const uchar compression = raw[10], filter = raw[11], interlace = raw[12];
    if (header.width == 0 || header.height == 0 ||
        quint64(header.width) * header.height > kMaxPixels)
        return std::nullopt;
    if (depth != 8 || compression != 0 || filter != 0 || interlace != 0)
        return std::nullopt;
    if (colourType == 6)
        header.channels = 4;
    else if (colourType == 2)
        header.channels = 3;
    else
        return std::nullopt;
    return header;
}

// Inflates a raw deflate stream (no zlib header) into exactly `size` bytes; a stream that
// ends early or is corrupt answers nullopt, extra data past `size` is ignored as libpng does.
std::optional<QByteArray> inflateRaw(const QByteArray &input, qsizetype size)
{
    // z_stream counts bytes in uInt, so larger buffers are refused rather than truncated.
    if (input.size() > qsizetype(std::numeric_limits<uInt>::max()) ||
        size > qsizetype(std::numeric_limits<uInt>::max()))
        return std::nullopt;
    z_stream stream{};
    // Negative window bits select a raw deflate stream with a 32 KiB window.
    if (inflateInit2(&stream, -15) != Z_OK)
        return std::nullopt;
    struct End
    {
        z_stream *s;
        ~End() { inflateEnd(s); }
    } end{&stream};

    QByteArray output(size, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<const Bytef *>(input.constData());
    stream.avail_in = uInt(input.size());
    stream.next_out = reinterpret_cast<Bytef *>(output.data());
    stream.avail_out = uInt(size);
    // One Z_FINISH call gets the whole input and exactly size bytes of room. Success means the
    // output is full. Z_OK and Z_BUF_ERROR then mean the stream had more to give, and that extra
    // is dropped.
    const int status = inflate(&stream, Z_FINISH);
    const bool full = stream.avail_out == 0;
    if (!full || (status != Z_STREAM_END && status != Z_OK && status != Z_BUF_ERROR))
        return std::nullopt;
    return output;
}

// Picks whichever of a (left), b (up) and c (up-left) lies nearest to a+b-c, with ties going to a,
// then b. Example: a=10, b=20, c=15 gives p=15 and distances 5, 5, 0, so c is returned.
uchar paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return uchar(a);
    return uchar(pb <= pc ? b : c);
}

// Undoes the per-row filters in place; `data` holds rows of one filter byte plus `stride`.
bool unfilter(QByteArray &data, const Header &header)
{
    // previous points at the row just rebuilt, so the up and up-left bytes are reconstructed
    // values. The first row has no row above and takes 0 for them, as does a pixel with nothing to
    // its left. A filter type above 4 fails the whole image. data must hold height rows of
    // stride+1 bytes, which the exact size from inflateRaw gives.
    const qsizetype bpp = header.channels;
    const qsizetype stride = qsizetype(header.width) * bpp;
    auto *bytes = reinterpret_cast<uchar *>(data.data());
    const uchar *previous = nullptr;
    for (quint32 y = 0; y < header.height; ++y) {
        uchar *row = bytes + qsizetype(y) * (stride + 1);
        const uchar filter = row[0];
        uchar *cur = row + 1;
        for (qsizetype x = 0; x < stride; ++x) {
            const int a = x >= bpp ? cur[x - bpp] : 0;
            const int b = previous ? previous[x] : 0;
            const int c = previous && x >= bpp ? previous[x - bpp] : 0;
            switch (filter) {
            case 0:
                break;
            case 1:
                cur[x] = uchar(cur[x] + a);
                break;
            case 2:
                cur[x] = uchar(cur[x] + b);
                break;
            case 3:
                // The sum is taken in int before the byte wraps, so two bytes of 255 average to
                // 255 rather than overflowing.
                cur[x] = uchar(cur[x] + (a + b) / 2);
                break;
            case 4:
                cur[x] = uchar(cur[x] + paeth(a, b, c));
                break;
            default:
                return false;
            }
        }
        previous = cur;
    }
    return true;
}

// alpha is never 0 here, since toImage handles 0 and 255 itself. The result is rounded to nearest
// and capped at 255. Example: channel 100 with alpha 128 gives (25500 + 64) / 128 = 199.
int unpremultiply(int channel, int alpha)
{
    return std::min(255, (channel * 255 + alpha / 2) / alpha);
}

// Rows of BGR(A) with premultiplied alpha become a straight-alpha ARGB32 image.
QImage toImage(const QByteArray &rows, const Header &header)
{
    QImage image(int(header.width), int(header.height), QImage::Format_ARGB32);
    if (image.isNull())
        return {};
    const qsizetype stride = qsizetype(header.width) * header.channels;
    for (quint32 y = 0; y < header.height; ++y) {
        const auto *src =
            reinterpret_cast<const uchar *>(rows.constData()) + qsizetype(y) * (stride + 1) + 1;
        auto *dst = reinterpret_cast<QRgb *>(image.scanLine(int(y)));
        for (quint32 x = 0; x < header.width; ++x, src += header.channels) {
            // These rows hold blue, green, red in that order; a 3-channel row has no alpha and
            // counts as opaque.
            const int blue = src[0], green = src[1], red = src[2];
            const int alpha = header.channels == 4 ? src[3] : 255;
            // A fully transparent pixel becomes transparent black whatever its colour bytes.
            if (alpha == 0)
                dst[x] = qRgba(0, 0, 0, 0);
            else if (alpha == 255)
                dst[x] = qRgba(red, green, blue, 255);
            else
                dst[x] = qRgba(unpremultiply(red, alpha), unpremultiply(green, alpha),
                               unpremultiply(blue, alpha), alpha);
        }
    }
    return image;
}

QImage decodeCrushedPng(const QByteArray &bytes)
{
    ChunkReader reader(bytes);
    std::optional<Header> header;
    QByteArray compressed;
    bool ended = false;
    // IHDR must come exactly once and before any IDAT. IDAT data is joined in order. Other chunk
    // types, the leading CgBI among them, are skipped. Bytes that end without IEND are not refused
    // for that alone.
    while (!ended) {
        const std::optional<Chunk> chunk = reader.next();
        if (!chunk)
            break;
        if (chunk->type == "IHDR") {
            if (header)
                return {};
            header = parseHeader(chunk->data);
            if (!header)
                return {};
        } else if (chunk->type == "IDAT") {
            if (!header)
                return {};
            compressed.append(chunk->data);
        } else if (chunk->type == "IEND") {
            ended = true;
        }
    }
    if (reader.failed() || !header)
        return {};

    // Every row carries its filter byte: width 2, height 3 and 4 channels give 3 * (8 + 1) = 27
    // bytes.
    const qsizetype rowsSize =
        qsizetype(header->height) * (qsizetype(header->width) * header->channels + 1);
    std::optional<QByteArray> rows = inflateRaw(compressed, rowsSize);
    if (!rows || !unfilter(*rows, *header))
        return {};
    return toImage(*rows, *header);
}

bool isPng(const QByteArray &bytes)
{
    return bytes.size() >= kSignatureSize && QByteArrayView(bytes).first(kSignatureSize) ==
                                                 QByteArrayView(kPngSignature, kSignatureSize);
}

bool isCrushedPng(const QByteArray &bytes)
{
    // Offset 12 is the first chunk's type, past the 8-byte signature and the chunk's 4-byte
    // length.
    return isPng(bytes) && bytes.size() >= kSignatureSize + 8 &&
           QByteArrayView(bytes).sliced(kSignatureSize + 4, 4) == "CgBI";
}

// An ordinary PNG, through libpng's simplified API: a file libpng refuses is a null image and
// nothing more. (Qt's own reader leaves libpng's default error handler in place, which prints
// every refusal on standard error.)
QImage decodePng(const QByteArray &bytes)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // The reason goes to the diagnostic log; the caller knows what to do without the image.
    const auto refused = [&png] {
        qCInfo(lcIcon).noquote() << "a PNG icon cannot be read:"
                                 << QString::fromUtf8(png.message).trimmed();
        return QImage();
    };
    // On failure png.message holds libpng's reason, which refused logs.
    if (!png_image_begin_read_from_memory(&png, bytes.constData(), size_t(bytes.size())))
        return refused(); // libpng has freed what it held
    // From here on, every return frees the png_image.
    struct Free
    {
        png_image *image;
        ~Free() { png_image_free(image); }
    } release{&png};
    // The dimensions are known after begin_read, so an oversized image is refused before any pixel
    // is decoded.
    if (png.width == 0 || png.height == 0 || quint64(png.width) * png.height > kMaxPixels) {
        qCInfo(lcIcon) << "a PNG icon of" << png.width << "x" << png.height
                       << "pixels is refused unread";
        return {};
    }
    png.format = PNG_FORMAT_RGBA;
    QImage image(int(png.width), int(png.height), QImage::Format_RGBA8888);
    if (image.isNull())
        return {};
    // libpng writes each row at the QImage's own bytesPerLine.
    if (!png_image_finish_read(&png, nullptr, image.bits(), png_int_32(image.bytesPerLine()),
                               nullptr))
        return refused();
    return image.convertToFormat(QImage::Format_ARGB32);
}

} // namespace

QImage decodeIconImage(const QByteArray &bytes)
{
    // The crushed check comes first, since every crushed PNG also passes isPng.
    if (isCrushedPng(bytes))
        return decodeCrushedPng(bytes);
    if (isPng(bytes))
        return decodePng(bytes);
    // Any other format goes to Qt's loader; the conversion makes every non-null result ARGB32.
    QImage image;
    if (!image.loadFromData(bytes))
        return {};
    return image.convertToFormat(QImage::Format_ARGB32);
}
