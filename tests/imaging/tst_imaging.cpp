/*
 * Exercises the imaging helpers and two date helpers through Qt Test. QR symbols drawn by
 * QRCodeGenerator are read back with the external zbarimg decoder. resampledPng is checked on
 * output size and stretching, IconCaption::draw on where its ink lands, and decodeIconImage on
 * exact pixels and on refusing damaged PNG data. Each data-driven slot has a _data companion whose
 * rows it runs once each, and the helpers in the anonymous namespace build images that are the
 * same on every run. initTestCase runs first: it fixes the time zone the date rows depend on and
 * stops the run early when zbarimg is missing.
 */
#include "imaging/IconCaption.h"
#include "imaging/IconDecoder.h"
#include "imaging/ImageResampler.h"
#include "imaging/QRCodeGenerator.h"
#include "protocol/PageSetContract.h"

#include "CrushedPng.h"
#include "QrDecode.h"

#include <QBuffer>
#include <QDateTime>
#include <QPainter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>

namespace {

// Ink bounds of the pixels that differ between two images of one size.
QRect changedRect(const QImage &before, const QImage &after)
{
    // The rectangle starts empty and QRect's union ignores empty operands, so the first differing
    // pixel sets it and each later one widens it. Identical images leave it empty, which the
    // callers read as no ink drawn. after is indexed with before's coordinates, so both must have
    // the same size.
    QRect changed;
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            if (before.pixel(x, y) != after.pixel(x, y))
                changed |= QRect(x, y, 1, 1);
    return changed;
}

QImage filled(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // Every pixel gets the one colour, so any pixel a painter later touches shows up in
    // changedRect.
    image.fill(colour);
    return image;
}

QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    // QBuffer writes through into bytes, so the PNG saved below is exactly what the function
    // returns.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Left half red, right half blue, top-left eighth fully transparent.
QImage halvesWithTransparentCorner(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    QPainter painter(&image);
    // Source mode replaces pixels instead of blending them. In the default source-over mode a
    // transparent fill would leave the red underneath unchanged, and the corner would never reach
    // alpha zero.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(0, 0, width / 2, height, Qt::red);
    // For 1024x768 the corner is 128x96 pixels, wholly inside the red half.
    painter.fillRect(0, 0, width / 8, height / 8, Qt::transparent);
    return image;
}

// Colours whose premultiplied form converts back exactly (c * a divisible by 255), mixed
// with an opaque gradient so that every row filter sees different neighbours.
QImage semiTransparentPattern(int width, int height)
{
    // Each alpha divides evenly into its products, e.g. 100 * 51 = 5100 = 20 * 255 and 30 * 85 =
    // 2550 = 10 * 255, so a decoder that passes through premultiplied form can still match
    // exactly.
    const QRgb palette[] = {qRgba(255, 100, 0, 51), qRgba(30, 60, 90, 85),
                            qRgba(255, 0, 255, 1),  qRgba(0, 0, 0, 0),
                            qRgba(12, 34, 56, 255), qRgba(200, 150, 100, 255)};
    QImage image(width, height, QImage::Format_ARGB32);
    // Cells where x + y is odd take palette entry (x * 3 + y * 5) % 6, and the others an opaque
    // gradient. The & 255 binds after the multiplications and keeps each channel in range.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y,
                           (x + y) % 2 ? palette[(x * 3 + y * 5) % 6]
                                       : qRgba(x * 37 & 255, y * 59 & 255, x * y * 13 & 255, 255));
    return image;
}

// Seeded noise: neighbours with no pattern reach every branch of the Paeth predictor.
QImage opaqueNoise(int width, int height)
{
    // A fixed seed gives the same noise on every run, so expected and decoded images come from
    // identical pixels and a failure repeats.
    QRandomGenerator random(20170101);
    QImage image(width, height, QImage::Format_ARGB32);
    // generate() gives 32 random bits; OR-ing in 0xff000000 forces alpha to 255, so no colour goes
    // through premultiplication rounding.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, random.generate() | 0xff000000);
    return image;
}

QImage opaqueGradient(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // Channels step by 4 and 2 per pixel. At 57x57 the largest values are 56 * 4 = 224 and (56 +
    // 56) * 2 = 224, so the mask never wraps there.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 4 & 255, y * 4 & 255, (x + y) * 2 & 255, 255));
    return image;
}

} // namespace

class TestImaging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void qrDecodesToItsText_data();
    void qrDecodesToItsText();
    void qrRefusesWhatItCannotDraw_data();
    void qrRefusesWhatItCannotDraw();
    void qrGeometryOf29Modules();
    void qrIsDeterministicAndCaseSensitive();

    void covertImageSizes_data();
    void covertImageSizes();
    void covertQrStaysReadable();

    void timeStampIsCurrentWholeSeconds();
    void timeDefault_data();
    void timeDefault();

    void captionStaysInBand_data();
    void captionStaysInBand();
    void captionWrapsFromBandTopAndCentres();
    void cjkCaptionRenders();

    void decodesIcon_data();
    void decodesIcon();
    void refusesBrokenIcon_data();
    void refusesBrokenIcon();
};

void TestImaging::initTestCase()
{
    // Date texts are checked in a fixed UTC+8 zone with no daylight saving in 1970 or 2017.
    qputenv("TZ", "Asia/Shanghai");
    // tzset makes the C library reread TZ now, so every later local-time conversion in the process
    // uses the new zone.
    tzset();
    // Failing in initTestCase stops the whole run before any slot and gives the reason once, since
    // every QR row reads its image back through this decoder.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(),
             "zbarimg (zbar-tools) is needed to decode the QR codes independently");
}

void TestImaging::qrDecodesToItsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qreal>("size");

    QString longText = QStringLiteral("https://dl.example.com/1483228800/index.html?p=");
    // Base-36 forms of multiples of 7919, each followed by a dash, are appended until the text
    // reaches 1000 characters. This gives varied but reproducible content.
    for (int i = 0; longText.size() < 1000; ++i)
        longText += QString::number(i * 7919, 36) + u'-';
    QTest::newRow("short address")
        << QStringLiteral("https://dl.example.com/1483228800/index.html") << qreal(512);
    QTest::newRow("mixed case and digits")
        << QStringLiteral("AbC-xyz_0123456789?Q=z") << qreal(275);
    QTest::newRow("long, about 1000 characters") << longText << qreal(512);
    // The decoded bytes are read as UTF-8 below, so this row passes only if the Chinese characters
    // survive the whole round trip.
    QTest::newRow("Chinese") << QStringLiteral("测试应用 内测版 https://例子.cn/下载?名=值")
                             << qreal(512);
}

void TestImaging::qrDecodesToItsText()
{
    QFETCH(QString, text);
    QFETCH(qreal, size);

    const QImage code = QRCodeGenerator::qrImageForString(text, size);
    // The side is the size truncated to int, so 275.0 gives a 275x275 image.
    QCOMPARE(code.size(), QSize(int(size), int(size)));
    QByteArray decoded = zbarDecode(code);
    // A trailing newline is dropped before comparing, since the decoder's output may end in one
    // and none of these texts do.
    if (decoded.endsWith('\n'))
        decoded.chop(1);
    QCOMPARE(QString::fromUtf8(decoded), text);
}

void TestImaging::qrRefusesWhatItCannotDraw_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qreal>("size");

    const QString fits = QStringLiteral("https://dl.example.com/");
    QTest::newRow("empty text") << QString() << qreal(512);
    // Lower-case letters go in 8-bit mode: 2953 bytes is the most a level-L symbol holds.
    QTest::newRow("too long to encode") << QString(2954, u'a') << qreal(512);
    // 0.9 truncates to 0 pixels, which leaves nothing to draw in. NaN, negative and 1e12 sizes
    // have no usable int side either.
    QTest::newRow("no whole pixel") << fits << qreal(0.9);
    QTest::newRow("negative size") << fits << qreal(-512);
    QTest::newRow("not a number") << fits << std::numeric_limits<qreal>::quiet_NaN();
    QTest::newRow("beyond any int") << fits << qreal(1e12);
}

void TestImaging::qrRefusesWhatItCannotDraw()
{
    QFETCH(QString, text);
    QFETCH(qreal, size);
    // A null image is the only accepted refusal; a partial or blank image fails the row.
    QVERIFY(QRCodeGenerator::qrImageForString(text, size).isNull());
}

void TestImaging::qrGeometryOf29Modules()
{
    const QString text = QStringLiteral("https://dl.example.com/p/1483228800/");
    // Version 0 lets libqrencode pick the smallest version that fits, at level L in 8-bit mode
    // with case kept. The unique_ptr frees the symbol with QRcode_free on every exit, including a
    // QVERIFY failure.
    const std::unique_ptr<QRcode, void (*)(QRcode *)> symbol(
        QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), QRcode_free);
    QVERIFY(symbol);
    const int n = symbol->width;
    // 29 modules a side is version 3; the sampling below depends on this exact count.
    QCOMPARE(n, 29);

    const QImage code = QRCodeGenerator::qrImageForString(text, 512);
    QCOMPARE(code.size(), QSize(512, 512));
    QVERIFY(code.hasAlphaChannel());
    // 35 is the 29 modules plus three quiet modules on each side, spread over 512 pixels.
    const float m = float(512.0 / 35); // about 14.63 pixels, quiet zone about 43.9

    // Every module's centre pixel: opaque black when dark, transparent when light; row 0 on top.
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
            // The sample is taken half a module inside each module, after the three quiet modules:
            // module 0 samples pixel int(3.5 * 14.63) = 51.
            const QRgb pixel = code.pixel(int((c + 3.5f) * m), int((r + 3.5f) * m));
            // In libqrencode's data, bit 0 marks a dark module; the other bits are ignored here.
            const bool dark = symbol->data[r * n + c] & 1;
            if (pixel != (dark ? qRgba(0, 0, 0, 255) : qRgba(0, 0, 0, 0)))
                QFAIL(qPrintable(QStringLiteral("module %1,%2 wrong").arg(r).arg(c)));
        }
    }
    // Finder pattern corners at 3m and (n + 3)m; one pixel on either side of each edge.
    const int near = int(3 * m) + 1, far = int((n + 3) * m) - 1;
    // near is int(43.89) + 1 = 44 and far is int(468.11) - 1 = 467, one pixel inside the symbol's
    // outer edges, where the three finder patterns are dark.
    QCOMPARE(code.pixel(near, near), qRgba(0, 0, 0, 255));
    QCOMPARE(code.pixel(far, near), qRgba(0, 0, 0, 255));
    QCOMPARE(code.pixel(near, far), qRgba(0, 0, 0, 255));
    // Two pixels outward from near, on either side, must be fully transparent, so no ink spills
    // past the symbol's edge.
    QCOMPARE(qAlpha(code.pixel(near - 2, near)), 0);
    QCOMPARE(qAlpha(code.pixel(near, near - 2)), 0);
    QCOMPARE(qAlpha(code.pixel(far + 2, near)), 0);
    QCOMPARE(qAlpha(code.pixel(near, far + 2)), 0);

    // Nothing but black is painted, and the quiet zone stays fully transparent.
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 512; ++x) {
            const QRgb pixel = code.pixel(x, y);
            // Only pixels beyond near - 2 and far + 2 must be transparent. The ones between may be
            // partly covered where module edges fall between pixels.
            const bool quiet = x < near - 2 || y < near - 2 || x > far + 2 || y > far + 2;
            // Masking off alpha leaves the colour bits. Any nonzero colour means something other
            // than black was painted, whatever its coverage.
            if ((pixel & 0x00ffffff) != 0 || (quiet && qAlpha(pixel) != 0))
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 wrong").arg(x).arg(y)));
        }
    }
}

void TestImaging::qrIsDeterministicAndCaseSensitive()
{
    const QImage first = QRCodeGenerator::qrImageForString(QStringLiteral("Plumex/ABC"), 300);
    QVERIFY(!first.isNull());
    // QImage equality compares size, format and every pixel, so two calls with the same text must
    // agree pixel for pixel.
    QCOMPARE(QRCodeGenerator::qrImageForString(QStringLiteral("Plumex/ABC"), 300), first);
    // The text differs only in letter case and must still give another symbol.
    QVERIFY(QRCodeGenerator::qrImageForString(QStringLiteral("plumex/abc"), 300) != first);
}

void TestImaging::covertImageSizes_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<qreal>("width");
    QTest::addColumn<qreal>("height");
    QTest::addColumn<QSize>("expected"); // empty: no PNG at all

    QTest::newRow("1024x768 to icon 57")
        << QSize(1024, 768) << qreal(57) << qreal(57) << QSize(57, 57);
    QTest::newRow("512 to 275") << QSize(512, 512) << qreal(275) << qreal(275) << QSize(275, 275);
    QTest::newRow("upscaled and widened")
        << QSize(40, 40) << qreal(120) << qreal(60) << QSize(120, 60);
    // 57.9 and 30.2 truncate to 57 and 30, the same rule as the QR side.
    QTest::newRow("fractions truncated")
        << QSize(100, 100) << qreal(57.9) << qreal(30.2) << QSize(57, 30);
    // Half a pixel truncates to zero, so no PNG is written at all.
    QTest::newRow("below one pixel") << QSize(100, 100) << qreal(0.5) << qreal(57) << QSize();
    QTest::newRow("not a number") << QSize(100, 100) << std::numeric_limits<qreal>::quiet_NaN()
                                  << qreal(57) << QSize();
}

void TestImaging::covertImageSizes()
{
    QFETCH(QSize, source);
    QFETCH(qreal, width);
    QFETCH(qreal, height);
    QFETCH(QSize, expected);

    const QByteArray png =
        resampledPng(halvesWithTransparentCorner(source.width(), source.height()), width, height);
    // QSize() is invalid and therefore isEmpty, which marks the refusal rows. These expect an
    // empty byte array, not a tiny image.
    if (expected.isEmpty()) {
        QVERIFY(png.isEmpty());
        return;
    }
    // The four signature bytes show real PNG output before it is decoded.
    QVERIFY(png.startsWith("\x89PNG"));
    const QImage out = QImage::fromData(png, "PNG");
    QCOMPARE(out.size(), expected);
    QVERIFY(out.hasAlphaChannel());
    const int w = expected.width(), h = expected.height();
    // Stretched, not letterboxed: each half of the source fills half of the width.
    QCOMPARE(qAlpha(out.pixel(0, 0)), 0);
    // For a 57-wide output, w / 4 is 14 and w * 3 / 4 is 42. Pixel 0,0 lies in the transparent
    // eighth. The red sample is on the bottom row, below that corner, and the blue samples are at
    // the top and bottom of the right half, so a letterboxed result would miss them.
    QCOMPARE(out.pixel(w / 4, h - 1), qRgba(255, 0, 0, 255));
    QCOMPARE(out.pixel(w * 3 / 4, 0), qRgba(0, 0, 255, 255));
    QCOMPARE(out.pixel(w * 3 / 4, h - 1), qRgba(0, 0, 255, 255));
}

void TestImaging::covertQrStaysReadable()
{
    const QString text = QStringLiteral("https://dl.example.com/1483228800/index.html");
    const QImage out = QImage::fromData(
        resampledPng(QRCodeGenerator::qrImageForString(text, 512), 275, 275), "PNG");
    QCOMPARE(out.size(), QSize(275, 275));
    // 2,2 lies in the quiet zone, whose transparency must survive resampling.
    QCOMPARE(qAlpha(out.pixel(2, 2)), 0);
    QByteArray decoded = zbarDecode(out);
    if (decoded.endsWith('\n'))
        decoded.chop(1);
    QCOMPARE(QString::fromUtf8(decoded), text);
}

void TestImaging::timeStampIsCurrentWholeSeconds()
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QString stamp = PageSetContract::stampNow();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    // Exactly ten digits with no leading zero: whole seconds since the epoch, with no fraction or
    // milliseconds.
    QVERIFY2(QRegularExpression(QStringLiteral("^[1-9][0-9]{9}$")).match(stamp).hasMatch(),
             qPrintable(stamp));
    // Reading the clock on both sides brackets the stamp, even if a second boundary passes during
    // the call.
    QVERIFY(stamp.toLongLong() >= before && stamp.toLongLong() <= after);
}

void TestImaging::timeDefault_data()
{
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<QString>("expected");

    // Under the UTC+8 zone set in initTestCase, the shown time is eight hours after the UTC time
    // of 1483228800.
    QTest::newRow("2017 new year UTC") << "1483228800"
                                       << "2017-01-01 08:00";
    // Only the leading digits count. A suffix after them, and in the next row a fraction after the
    // point, is dropped.
    QTest::newRow("trailing text ignored") << "1483228800-ipa"
                                           << "2017-01-01 08:00";
    // 59.99 seconds past the hour still shows the same minute, so rounding up to the next minute
    // would fail this row.
    QTest::newRow("fraction dropped") << "1483228859.99"
                                      << "2017-01-01 08:00";
    QTest::newRow("leading blanks skipped") << "  1483228800"
                                            << "2017-01-01 08:00";
    // Text with no leading number counts as zero seconds, which UTC+8 shows as eight in the
    // morning.
    QTest::newRow("no digits") << "plumex"
                               << "1970-01-01 08:00";
    QTest::newRow("empty") << ""
                           << "1970-01-01 08:00";
    // -28800 is eight hours before the epoch, which UTC+8 shows as midnight: negative stamps are
    // converted, not refused.
    QTest::newRow("negative") << "-28800"
                              << "1970-01-01 00:00";
}

void TestImaging::timeDefault()
{
    QFETCH(QString, stamp);
    QFETCH(QString, expected);
    QCOMPARE(PageSetContract::shownDate(stamp), expected);
}

void TestImaging::captionStaysInBand_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("text");

    QTest::newRow("short") << QSize(200, 200) << QStringLiteral("Plumex");
    QTest::newRow("many lines of words")
        << QSize(200, 200)
        << QStringLiteral("the quick brown fox jumps over the lazy dog ").repeated(8);
    // Two hundred W's with no space cannot wrap at a word boundary, yet the ink must still stay in
    // the band.
    QTest::newRow("one unbreakable word") << QSize(120, 120) << QString(200, u'W');
    QTest::newRow("many lines of Chinese")
        << QSize(120, 120) << QStringLiteral("测试应用内测版").repeated(12);
}

void TestImaging::captionStaysInBand()
{
    QFETCH(QSize, size);
    QFETCH(QString, text);

    // A flat colour makes every changed pixel part of the caption.
    const QImage source = filled(size.width(), size.height(), QColor(20, 40, 90));
    const QImage captioned = IconCaption::draw(text, source);
    QCOMPARE(captioned.size(), size);

    const qreal h = size.height();
    // The band starts 5 pixels below three eighths of the height and is a quarter of it high. For
    // 200 pixels that is rows 80 to 129; for 120 pixels, rows 50 to 79.
    const QRect band(0, int(h * 3 / 8 + 5), size.width(), int(h / 4));
    const QRect ink = changedRect(source, captioned);
    QVERIFY2(!ink.isEmpty(), "no caption drawn");
    QVERIFY2(band.contains(ink), qPrintable(QStringLiteral("ink at %1,%2 %3x%4 outside band")
                                                .arg(ink.x())
                                                .arg(ink.y())
                                                .arg(ink.width())
                                                .arg(ink.height())));
    // The pen is white: the brightest pixel of the caption is white.
    int brightest = 0;
    // Only the ink rectangle is scanned. Antialiased edges are darker, so the maximum is tested
    // rather than every pixel.
    for (int y = ink.top(); y <= ink.bottom(); ++y)
        for (int x = ink.left(); x <= ink.right(); ++x)
            brightest = qMax(brightest, qGray(captioned.pixel(x, y)));
    QCOMPARE(brightest, 255);
}

void TestImaging::captionWrapsFromBandTopAndCentres()
{
    const QImage source = filled(200, 200, Qt::black);
    // 600 / 8 is 75 in integer arithmetic, so the band top is 80.
    const int top = 200 * 3 / 8 + 5;

    const QRect word = changedRect(source, IconCaption::draw(QStringLiteral("Hi"), source));
    QVERIFY(!word.isEmpty());
    // The first line's glyph tops may sit up to 7 pixels below the band top, but no higher than
    // it.
    QVERIFY2(word.top() >= top && word.top() < top + 8, "first line not at the band's top");
    // (left + right + 1) / 2 is the ink's centre measured on pixel edges. It must be within 2
    // pixels of 100, the image's middle.
    QVERIFY2(qAbs((word.left() + word.right() + 1) / 2.0 - 100) <= 2, "not centred");
    const int oneLineBottom = word.bottom();

    const QRect lines = changedRect(
        source,
        IconCaption::draw(QStringLiteral("alpha beta gamma delta epsilon zeta eta"), source));
    // Ending more than 10 pixels below the one-line caption's bottom shows that at least one more
    // line was laid out.
    QVERIFY2(lines.bottom() > oneLineBottom + 10, "long caption did not wrap");
    QVERIFY2(lines.width() <= 200, "wrapped lines wider than the image");

    // A word wider than the band breaks inside itself rather than running off the sides.
    const QRect longWord = changedRect(source, IconCaption::draw(QString(30, u'W'), source));
    QVERIFY2(longWord.bottom() > oneLineBottom + 10, "long word did not wrap");
}

void TestImaging::cjkCaptionRenders()
{
    const QImage source = filled(200, 200, Qt::black);
    const QImage first = IconCaption::draw(QStringLiteral("测试应用"), source);
    const QImage second = IconCaption::draw(QStringLiteral("安装页面"), source);
    const QRect ink = changedRect(source, first);
    // At least 40 pixels of width rules out a caption that drew nothing or only a narrow mark.
    QVERIFY2(ink.width() >= 40, "Chinese caption drew no glyphs");
    // Missing-glyph boxes would look alike for any four characters.
    QVERIFY2(first != second, "Chinese glyphs are not distinct");
}

void TestImaging::decodesIcon_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QImage>("expected");

    const QImage pattern = semiTransparentPattern(7, 6);
    QTest::newRow("crushed RGBA, semi-transparent") << CrushedPng::make(pattern) << pattern;
    const QImage gradient = opaqueGradient(57, 57);
    QTest::newRow("crushed RGBA, opaque 57") << CrushedPng::make(gradient) << gradient;
    const QImage noise = opaqueNoise(64, 40);
    QTest::newRow("crushed RGBA, noise") << CrushedPng::make(noise) << noise;
    QTest::newRow("crushed RGB") << CrushedPng::make(gradient, CrushedPng::Colour::Rgb) << gradient;
    // Column 1, row 0 is a palette cell, since 1 + 0 is odd, and takes entry (3 + 0) % 6 = 3: a
    // fully transparent pixel.
    QTest::newRow("crushed 1x1") << CrushedPng::make(pattern.copy(1, 0, 1, 1))
                                 << pattern.copy(1, 0, 1, 1);

    // Stored premultiplied values: colour above alpha clamps, zero alpha drops the colour.
    QImage stored(4, 1, QImage::Format_ARGB32_Premultiplied);
    // Writing the scan line directly stores these words unchanged, including colour channels above
    // alpha, which no valid premultiplied pixel holds.
    auto *raw = reinterpret_cast<QRgb *>(stored.scanLine(0));
    // Alpha is 64. Red 255 and green 128 exceed it and clamp to 255; blue 32 becomes 32 * 255 / 64
    // = 127.5, expected as 128.
    raw[0] = 0x40ff8020;
    raw[1] = 0x00ffffff;
    // Alpha 128 with every colour at 128 unpremultiplies to 255.
    raw[2] = 0x80808080;
    raw[3] = 0xff102030;
    QImage unpremultiplied(4, 1, QImage::Format_ARGB32);
    unpremultiplied.setPixel(0, 0, qRgba(255, 255, 128, 64));
    unpremultiplied.setPixel(1, 0, qRgba(0, 0, 0, 0));
    unpremultiplied.setPixel(2, 0, qRgba(255, 255, 255, 128));
    unpremultiplied.setPixel(3, 0, qRgba(0x10, 0x20, 0x30, 255));
    QTest::newRow("crushed, out-of-range premultiplied")
        << CrushedPng::make(stored) << unpremultiplied;

    // A PNG from Qt's own writer must decode to the same pixels as the crushed forms.
    QTest::newRow("ordinary PNG") << pngBytes(pattern) << pattern;
}

void TestImaging::decodesIcon()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QImage, expected);

    const QImage image = decodeIconImage(bytes);
    // The result must be straight, non-premultiplied ARGB32, whatever form the bytes stored.
    QCOMPARE(image.format(), QImage::Format_ARGB32);
    QCOMPARE(image.size(), expected.size());
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // The comparison is exact: a difference of one in any channel fails and prints both
            // pixels in hex.
            if (image.pixel(x, y) != expected.pixel(x, y))
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(image.pixel(x, y), 8, 16)
                                     .arg(expected.pixel(x, y), 8, 16)));
        }
    }
}

void TestImaging::refusesBrokenIcon_data()
{
    QTest::addColumn<QByteArray>("bytes");

    using namespace CrushedPng;
    const QImage image = semiTransparentPattern(4, 4);
    const QByteArray good = make(image);
    // The undamaged file must decode, so each refusal below comes from its own damage alone.
    QVERIFY(!decodeIconImage(good).isNull());
    // The rows below rely on index 1 being the IHDR chunk and index 2 an IDAT chunk.
    const QList<Chunk> parts = chunks(image);
    // Only the IHDR data is replaced, so each header row changes the header while the pixel data
    // stays that of the 4x4 image.
    const auto withHeader = [&](const QByteArray &ihdr) {
        QList<Chunk> edited = parts;
        edited[1].data = ihdr;
        return assemble(edited);
    };
    const auto without = [&](int index) {
        QList<Chunk> edited = parts;
        edited.removeAt(index);
        return assemble(edited);
    };

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("text") << QByteArray("not an image, just words");
    // The eight bytes are the PNG signature alone.
    QTest::newRow("signature only") << good.first(8);
    // The signature plus IHDR take 8 + 4 + 4 + 13 + 4 = 33 bytes, so a 30-byte cut ends inside the
    // header chunk.
    QTest::newRow("cut inside IHDR") << good.first(30);
    QTest::newRow("cut inside the last IDAT") << good.first(good.size() - 20);
    QTest::newRow("last IDAT missing") << assemble(parts.first(3));
    QTest::newRow("IHDR length all ones") << withChunkLength(good, 1, 0xffffffff);
    QTest::newRow("IHDR length past the end") << withChunkLength(good, 1, quint32(good.size()));
    // 2^31 - 1 is the largest chunk length PNG allows; the next row exceeds it by one.
    QTest::newRow("IDAT length 2^31-1") << withChunkLength(good, 2, 0x7fffffff);
    QTest::newRow("IDAT length 2^31") << withChunkLength(good, 2, 0x80000000);
    // IHDR data must be 13 bytes; 12 leaves out the last field.
    QTest::newRow("IHDR 12 bytes") << withHeader(header(4, 4).first(12));
    QTest::newRow("zero width") << withHeader(header(0, 4));
    // 3.6 GB of rows if believed: refused before any allocation.
    QTest::newRow("30000 square") << withHeader(header(30000, 30000));
    QTest::newRow("largest PNG dimensions") << withHeader(header(0x7fffffff, 0x7fffffff));
    // Complete and valid but one row over the 16-megapixel limit for icons.
    QTest::newRow("just over 16 megapixels")
        << assemble({parts[0],
                     {"IHDR", header(4096, 4097)},
                     {"IDAT", rawDeflate(QByteArray(4097 * (4096 * 4 + 1), '\0'))},
                     {"IEND", {}}});
    // The header asks for 40 rows, but the data holds only the 4 rows of the original image.
    QTest::newRow("more rows than data") << withHeader(header(4, 40));
    // In PNG, colour type 6 is RGBA and type 3 is palette. Sixteen-bit samples, a palette and
    // interlacing are each expected to be refused.
    QTest::newRow("16-bit samples") << withHeader(header(4, 4, 6, 16));
    QTest::newRow("palette colour") << withHeader(header(4, 4, 3));
    QTest::newRow("interlaced") << withHeader(header(4, 4, 6, 8, 1));
    QTest::newRow("no IHDR") << without(1);
    QList<Chunk> idatFirst = parts;
    // Swapping indices 1 and 2 puts the pixel data before the header it depends on.
    idatFirst.swapItemsAt(1, 2);
    QTest::newRow("IDAT before IHDR") << assemble(idatFirst);

    // One row of a 4x1 RGBA image is a filter byte followed by 16 sample bytes. PNG defines filter
    // types 0 to 4 only.
    QByteArray badFilter(1 + 4 * 4, '\0');
    badFilter[0] = 5;
    QTest::newRow("filter type 5") << assemble(
        {parts[0], {"IHDR", header(4, 1)}, {"IDAT", rawDeflate(badFilter)}, {"IEND", {}}});
    // 64 bytes of 0xff do not form a zlib stream, so inflating fails.
    QTest::newRow("IDAT not deflate")
        << assemble({parts[0], parts[1], {"IDAT", QByteArray(64, '\xff')}, {"IEND", {}}});
}

void TestImaging::refusesBrokenIcon()
{
    QFETCH(QByteArray, bytes);
    // Each row must give a null image; no partial decode is accepted.
    QVERIFY(decodeIconImage(bytes).isNull());
}

QTEST_MAIN(TestImaging)
#include "tst_imaging.moc"
