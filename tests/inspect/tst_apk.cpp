/*
 * Drives the APK inspection code through Qt Test. ApkReader reads fixture packages both from disk
 * and from memory, and the tests compare the package name, versions, label, icon and warnings it
 * reports. Other tests check that adaptive icons are composited, that damaged archives and signing
 * blocks give the expected warnings, and that random byte damage never yields multi-line texts or
 * too many warnings. Fixtures come from tests/fixtures/apk under plumexSourceDir and from
 * PreflightFixtures, and fixturesAreCurrent reruns the fixture generator. The helpers in the
 * anonymous namespace read fixtures, damage bytes, and build APK signing blocks and splice them in
 * before a zip's central directory.
 */
#include "inspect/AdaptiveIcon.h"
#include "inspect/ApkParts.h"
#include "inspect/ApkReader.h"
#include "inspect/ZipMembers.h"

#include "PackageFixture.h"
#include "PreflightFixtures.h"
#include "TestPaths.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>
#include <QtEndian>

#include <cstdio>
#include <unistd.h>

namespace {

// Stands for an absent value in the tables: a control character never survives a read.
const QString absent = QStringLiteral("\x01");
// Every icon a read returns must start with these eight bytes.
const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);

QString fixturePath(const QString &name)
{
    return plumexSourceDir() + QStringLiteral("/tests/fixtures/apk/") + name;
}

QByteArray fixture(const QString &name)
{
    // A missing or unreadable fixture gives empty bytes; callers catch this with QVERIFY or a
    // file-exists check.
    QFile file(fixturePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QString orAbsent(const std::optional<QString> &value)
{
    // A missing value becomes the absent marker, so optional fields compare as plain strings
    // against the table columns.
    return value.value_or(absent);
}

// A one-line text: no C0 or C1 control, no line separator.
bool isOneLine(const QString &text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Below 0x20, and 0x7f to 0x9f, are the C0 controls, DEL and the C1 controls. U+2028 and
        // U+2029 are the Unicode line and paragraph separators.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029)
            return false;
    }
    return true;
}

// Why a read's texts are not all one line, or empty when they are.
QString unclean(const AndroidRead &read)
{
    for (const QString &w : read.warnings) {
        if (!isOneLine(w))
            return QStringLiteral("warning: ") + w;
    }
    if (read.details) {
        const AndroidDetails &d = *read.details;
        for (const std::optional<QString> &text :
             {d.packageName, d.versionName, d.versionCode, d.minSdk, d.label}) {
            // A present text must also be non-empty, so a field that yields nothing has to be left
            // absent.
            if (text && (!isOneLine(*text) || text->isEmpty()))
                return QStringLiteral("text: ") + *text;
        }
        // The icon path is not optional. An empty path passes here, as it is when no icon was
        // found.
        if (!isOneLine(d.iconPath))
            return QStringLiteral("icon path: ") + d.iconPath;
    }
    return {};
}

QImage imageOf(const QByteArray &png)
{
    return QImage::fromData(png, "PNG");
}

ZipMembers::Read member(const QString &apk, const QString &name)
{
    return ZipMembers::openData(fixture(apk)).read(name, ApkParts::iconCap);
}

// Byte-level damage of the kinds hostile files carry: flipped bits, boundary values written
// over counts and offsets, cuts, and repeated slices.
void mutate(QByteArray &bytes, QRandomGenerator &random)
{
    // The values written over four-byte fields include zero, one, 0x10000, and the 8-, 16- and
    // 32-bit signed and unsigned limits.
    static const quint32 interesting[] = {0,          1,          0x7f,       0x80,
                                          0xff,       0xffff,     0x7fffffff, 0x80000000,
                                          0xfffffffe, 0xffffffff, 0x10000,    0x7f010000};
    // Each call makes between 1 and 6 changes.
    const int steps = 1 + int(random.bounded(6));
    // The loop stops once a cut leaves the bytes empty, since no position is left to pick.
    for (int s = 0; s < steps && !bytes.isEmpty(); ++s) {
        const qsizetype size = bytes.size();
        // at is drawn from the current size, so it always indexes an existing byte.
        const qsizetype at = qsizetype(random.bounded(quint32(size)));
        switch (random.bounded(6)) {
        case 0:
            // Flips one of the byte's eight bits.
            bytes[at] = char(bytes[at] ^ (1 << random.bounded(8)));
            break;
        case 1:
            bytes[at] = char(random.bounded(256));
            break;
        case 2:
            // The word is written at at rounded down to a multiple of 4. Rounding down only moves
            // it earlier, so at + 4 <= size keeps the whole word in range.
            if (at + 4 <= size) {
                const quint32 value = interesting[random.bounded(int(std::size(interesting)))];
                qToLittleEndian<quint32>(value, bytes.data() + (at & ~qsizetype(3)));
            }
            break;
        case 3:
            // Writes two bytes: zero one time in three, otherwise 0xffff.
            if (at + 2 <= size)
                qToLittleEndian<quint16>(quint16(random.bounded(3) == 0 ? 0 : 0xffff),
                                         bytes.data() + at);
            break;
        case 4:
            // Keeps the first at bytes, which may be none.
            bytes.truncate(at);
            break;
        default: {
            // The slice is 0 to 63 bytes from at; mid stops at the end. It is inserted at a
            // position drawn from the size before insertion.
            const qsizetype length = qsizetype(random.bounded(quint32(qMin<qsizetype>(64, size))));
            const QByteArray slice = bytes.mid(at, length);
            bytes.insert(qsizetype(random.bounded(quint32(size))), slice);
            break;
        }
        }
    }
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray u64(quint64 value)
{
    // The 8 bytes are little-endian, the byte order of APK signing block fields.
    QByteArray out(8, '\0');
    qToLittleEndian<quint64>(value, out.data());
    return out;
}

// One entry of an APK signing block: its length (declared, else the true one), id and value.
QByteArray signingEntry(quint32 id, qsizetype valueSize = 16, std::optional<quint64> length = {})
{
    // The declared length counts the 4-byte id and the value but not the 8-byte length field
    // itself. With the default 16-byte value it is 20, and the whole entry is 28 bytes.
    QByteArray out = u64(length.value_or(quint64(4 + valueSize)));
    out.resize(out.size() + 4);
    qToLittleEndian<quint32>(id, out.data() + 8);
    return out + QByteArray(valueSize, '\x5a');
}

// An APK signing block around entries; the sizes it declares at its start and in its trailer
// may be set apart from the true one.
QByteArray signingBlock(const QByteArray &entries, std::optional<quint64> leading = {},
                        std::optional<quint64> trailing = {})
{
    // The size counts the entries, the 8-byte trailing size and the 16-byte magic, but not the
    // leading size field. Two default entries (56 bytes) give 80, and the block is 88 bytes in
    // all.
    const quint64 size = quint64(entries.size() + 8 + 16);
    return u64(leading.value_or(size)) + entries + u64(trailing.value_or(size)) +
           QByteArray("APK Sig Block 42");
}

// apk with block placed just before its central directory, the end record pointing past it.
QByteArray withSigningBlock(QByteArray apk, const QByteArray &block)
{
    // The last "PK\5\6" is taken as the end-of-central-directory record. Without one, empty bytes
    // are returned.
    const qsizetype end = apk.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0)
        return {};
    // Offset 16 in that record holds the start offset of the central directory.
    const quint32 directory = qFromLittleEndian<quint32>(apk.constData() + end + 16);
    // Inserting at that offset places the block immediately before the central directory.
    apk.insert(directory, block);
    // The record itself has moved by block.size() bytes, so its offset field now sits at end +
    // block.size() + 16. It must grow by the same amount to point at the directory again.
    qToLittleEndian<quint32>(directory + quint32(block.size()),
                             apk.data() + end + block.size() + 16);
    return apk;
}

} // namespace

class TestApk : public QObject
{
    Q_OBJECT

private slots:
    void readsFixtures_data();
    void readsFixtures();
    void adaptiveIconIsComposited_data();
    void adaptiveIconIsComposited();
    void brokenPngLayerIsRefusedQuietly_data();
    void brokenPngLayerIsRefusedQuietly();
    void damagedArchive_data();
    void damagedArchive();
    void mutationsNeverBreakTheReader();
    void fixturesAreCurrent();
    void signingAndDebuggable_data();
    void signingAndDebuggable();
    void signingBlockBounds_data();
    void signingBlockBounds();
};

void TestApk::readsFixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("package");
    QTest::addColumn<QString>("versionName");
    QTest::addColumn<QString>("versionCode");
    QTest::addColumn<QString>("minSdk");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("iconPath"); // absent: no icon
    QTest::addColumn<int>("iconSide");
    QTest::addColumn<QString>("warning"); // a part of some warning; empty: no warnings

    // Each row is named after its fixture file, so a failure names the APK.
    auto row = [](const char *file, const QString &package, const QString &versionName,
                  const QString &versionCode, const QString &minSdk, const QString &label,
                  const QString &iconPath, int iconSide, const QString &warning) {
        QTest::newRow(file) << QString::fromLatin1(file) << package << versionName << versionCode
                            << minSdk << label << iconPath << iconSide << warning;
    };
    const QString demo = QStringLiteral("com.plumex.demo");
    const QString xxxhdpi = QStringLiteral("res/mipmap-xxxhdpi-v4/ic_launcher.png");
    const QString foreground = QStringLiteral("res/mipmap-xxhdpi-v4/ic_launcher_foreground.png");

    // Labels by locale: zh-CN (not its night variant), then zh, then the default.
    row("label-zh-cn.apk", demo, "2.3.1", "42", "21", QStringLiteral("普鲁简体"), xxxhdpi, 32, {});
    row("label-zh.apk", "com.plumex.zh", "3.0-beta", "500", "26", QStringLiteral("普鲁中文"),
        "res/mipmap-xhdpi-v4/ic_launcher.png", 16, {});
    row("label-default.apk", "com.plumex.default", "1.0", "1", "21", "Plumex Demo", absent, 0, {});
    // Literal label and icon path, no resources.arsc.
    row("literal-values.apk", "com.plumex.literal", "1.0", "1", "21", "Literal Label",
        "res/drawable/icon.png", 10, {});
    // A UTF-16 string over 32767 units (cut to 1000 characters) and a UTF-8 one over 127 bytes.
    row("long-strings.apk", "com.plumex.long",
        QStringLiteral("9.") + QStringLiteral("0123456789").repeated(100).left(998), "1", "21",
        QStringLiteral("长").repeated(150) + QStringLiteral("Label"), absent, 0,
        "android:versionName: longer than 1000 characters; cut");
    // Adaptive icons: PNG layers composited, a colour background, vectors with a PNG fallback,
    // vectors only.
    row("adaptive-png.apk", "com.plumex.adaptive", "1.0", "1", "21", "Adaptive", foreground, 36,
        {});
    row("adaptive-colour.apk", "com.plumex.colour", "1.0", "1", "21", "Adaptive", foreground, 36,
        {});
    row("adaptive-vector.apk", "com.plumex.vector", "1.0", "1", "21", "Adaptive",
        "res/mipmap-xxhdpi-v4/ic_launcher.png", 24,
        "the layers of adaptive icon res/mipmap-anydpi-v26/ic_launcher.xml are not PNG");
    row("vector-only.apk", "com.plumex.vectoronly", "1.0", "1", "21", "Adaptive", absent, 0,
        "android:icon: only vector drawables, no PNG image");

    // Hostile manifests and tables: what can be read is, with a warning.
    row("hostile-truncated-element.apk", "com.plumex.cut", "1.0", "1", "21", absent, absent, 0,
        "runs past the end (truncated)");
    // With the string pool unreadable, no package name is known, and the row expects no details at
    // all.
    row("hostile-truncated-pool.apk", absent, absent, absent, absent, absent, absent, 0,
        "string data offset");
    row("hostile-offsets.apk", "com.plumex.offsets", absent, "1", absent, absent, absent, 0,
        "is damaged or lies outside the pool");
    row("hostile-counts.apk", "com.plumex.counts", "1.0", "1", "21", absent, absent, 0,
        "claims 1073741823 strings");
    row("hostile-cycle.apk", "com.plumex.cycle", absent, "1", "21", absent, absent, 0,
        "go round in a cycle");
    // Only the control characters are removed; the printable part of the sequence, such as [31m,
    // stays in the label.
    row("hostile-controls.apk", "com.evilapp", "1.0beta", "1", "21", "EvilLabel[31m!", absent, 0,
        "control characters removed");
    row("hostile-zero-chunk.apk", "com.plumex.zero", "1.0", "1", absent, absent, absent, 0,
        "has a broken size (header 16, chunk 0)");
    row("hostile-overlap.apk", "com.plumex.overlap", "1.0", "1", "21", "Plumex Demo", absent, 0,
        "claims 1 entries, room for 0");
    row("hostile-string-index.apk", "com.plumex.index", absent, "1", "21", absent, absent, 0,
        "string index 9999 is out of range");

    // Archives that give no manifest.
    row("huge-member.apk", absent, absent, absent, absent, absent, absent, 0,
        "1073741824 bytes is over the limit of 8388608 bytes");
    row("zip64.apk", absent, absent, absent, absent, absent, absent, 0,
        "zip64 archives are not supported");
    row("no-manifest.apk", absent, absent, absent, absent, absent, absent, 0,
        "no member \"AndroidManifest.xml\"");
    // The warning must contain this text, not equal it, so longer messages still match.
    row("not-a-zip.apk", absent, absent, absent, absent, absent, absent, 0,
        "not a readable package: not a zip archive");
}

void TestApk::readsFixtures()
{
    QFETCH(QString, file);
    QFETCH(QString, package);
    QFETCH(QString, versionName);
    QFETCH(QString, versionCode);
    QFETCH(QString, minSdk);
    QFETCH(QString, label);
    QFETCH(QString, iconPath);
    QFETCH(int, iconSide);
    QFETCH(QString, warning);

    // A missing fixture fails here with its path, rather than showing up as a read warning.
    QVERIFY2(QFile::exists(fixturePath(file)), qPrintable(fixturePath(file)));
    const AndroidRead read = ApkReader::read(fixturePath(file));
    // Every text must be one line before its values are compared, and the message names the first
    // text that is not.
    QVERIFY2(unclean(read).isEmpty(), qPrintable(unclean(read)));
    if (warning.isEmpty()) {
        QVERIFY2(read.warnings.isEmpty(), qPrintable(read.warnings.join(QLatin1Char('\n'))));
    } else {
        // Several warnings are joined by newlines, so the expected part may come from any one of
        // them.
        QVERIFY2(read.warnings.join(QLatin1Char('\n')).contains(warning),
                 qPrintable(read.warnings.join(QLatin1Char('\n'))));
    }
    // Details exist exactly when the row names a package; rows with an absent package expect none.
    QCOMPARE(read.details.has_value(), package != absent);
    if (read.details) {
        const AndroidDetails &d = *read.details;
        QCOMPARE(orAbsent(d.packageName), package);
        QCOMPARE(orAbsent(d.versionName), versionName);
        QCOMPARE(orAbsent(d.versionCode), versionCode);
        QCOMPARE(orAbsent(d.minSdk), minSdk);
        QCOMPARE(orAbsent(d.label), label);
        // An icon exists exactly when the row names a path. Without one, the path must be empty.
        QCOMPARE(d.iconPng.has_value(), iconPath != absent);
        if (d.iconPng) {
            QCOMPARE(d.iconPath, iconPath);
            QVERIFY(d.iconPng->startsWith(pngSignature));
            const QImage icon = imageOf(*d.iconPng);
            // iconSide is the decoded PNG's side; each icon in these rows is square.
            QCOMPARE(icon.size(), QSize(iconSide, iconSide));
        } else {
            QVERIFY(d.iconPath.isEmpty());
        }
    }

    // The same bytes held in memory read the same.
    const AndroidRead fromMemory = ApkReader::readData(fixture(file));
    QCOMPARE(fromMemory.warnings, read.warnings);
    QCOMPARE(fromMemory.details.has_value(), read.details.has_value());
    if (read.details) {
        QCOMPARE(fromMemory.details->label, read.details->label);
        QCOMPARE(fromMemory.details->iconPng, read.details->iconPng);
    }
}

void TestApk::adaptiveIconIsComposited_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QColor>("background");

    QTest::newRow("PNG layers") << QStringLiteral("adaptive-png.apk") << QColor(0x20, 0xa0, 0x40);
    QTest::newRow("colour background")
        << QStringLiteral("adaptive-colour.apk") << QColor(0x33, 0x66, 0xcc);
}

void TestApk::adaptiveIconIsComposited()
{
    QFETCH(QString, file);
    QFETCH(QColor, background);

    const AndroidRead read = ApkReader::read(fixturePath(file));
    QVERIFY(read.details && read.details->iconPng);
    const QImage icon = imageOf(*read.details->iconPng);
    // The 54-pixel layers cropped to their central 36: the background shows at the corners, the
    // foreground's middle-third square (18 pixels at 18..35 of 54) covers 9..26 of the crop.
    QCOMPARE(icon.size(), QSize(36, 36));
    QCOMPARE(icon.pixelColor(0, 0), background);
    QCOMPARE(icon.pixelColor(35, 35), background);
    // 6,18 lies left of the foreground square, which spans 9 to 26, so the background shows there.
    QCOMPARE(icon.pixelColor(6, 18), background);
    // The foreground colour is the same in both fixtures; only the background differs.
    QCOMPARE(icon.pixelColor(18, 18), QColor(0xe0, 0x20, 0x20));
    QCOMPARE(icon.pixelColor(10, 25), QColor(0xe0, 0x20, 0x20));
    // It differs from every PNG the package holds: it was drawn, not picked.
    for (const char *name : {"res/mipmap-xxhdpi-v4/ic_launcher_foreground.png",
                             "res/mipmap-xxhdpi-v4/ic_launcher_background.png",
                             "res/mipmap-mdpi-v4/ic_launcher.png"}) {
        const ZipMembers::Read layer = member(file, QString::fromLatin1(name));
        // A layer the fixture lacks is skipped. Each layer present must differ from the icon byte
        // for byte.
        if (layer.bytes)
            QVERIFY(*layer.bytes != *read.details->iconPng);
    }
}

void TestApk::brokenPngLayerIsRefusedQuietly_data()
{
    QTest::addColumn<int>("keep");
    QTest::addColumn<bool>("flipPixelData");
    // Cut inside the pixel data, and whole but with its compressed pixels spoiled.
    QTest::newRow("truncated") << 120 << false;
    // keep -1 leaves the file whole, so only the flipped bytes damage it.
    QTest::newRow("spoiled pixels") << -1 << true;
}

void TestApk::brokenPngLayerIsRefusedQuietly()
{
    QFETCH(int, keep);
    QFETCH(bool, flipPixelData);
    // x * 4 and y * 4 stay within 0 to 252 for 64 pixels, and x ^ y adds variation.
    QImage image(64, 64, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 4, y * 4, (x ^ y) * 4, 255));
    }
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(image.save(&buffer, "PNG"));
    QByteArray png = buffer.data();
    if (keep > 0)
        png.truncate(keep);
    if (flipPixelData) {
        // indexOf finds the chunk type, and its data starts 4 bytes later. Inverting bytes 10 to
        // 39 past the type spoils 30 bytes beyond the two-byte zlib header.
        const qsizetype data = png.indexOf("IDAT");
        QVERIFY(data > 0);
        for (qsizetype i = data + 10; i < data + 40; ++i)
            png[i] = char(~png.at(i));
    }

    // libpng's own error printer writes to file descriptor 2 directly: catch it there.
    std::fflush(stderr);
    // stderr is flushed first so earlier buffered text is not captured. dup keeps the real
    // descriptor 2 so it can be restored after the call.
    const int saved = ::dup(2);
    FILE *caught = std::tmpfile();
    QVERIFY(saved >= 0 && caught);
    ::dup2(::fileno(caught), 2);
    QString error;
    const std::optional<QImage> decoded = AdaptiveIcon::decode(png, error);
    // Flushing again moves anything stdio buffered during decode into the file before descriptor 2
    // is restored.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::rewind(caught);
    // The buffer is zero-filled and at most 255 bytes are read, so said stays a terminated string
    // for the failure message.
    char said[256] = {};
    const size_t length = std::fread(said, 1, sizeof said - 1, caught);
    std::fclose(caught);

    QVERIFY(!decoded);
    QVERIFY(!error.isEmpty());
    // A refusal must be reported only through error: not one byte may reach stderr.
    QVERIFY2(length == 0, said);
}

void TestApk::damagedArchive_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("details");
    QTest::addColumn<QString>("iconPath"); // absent: no icon
    QTest::addColumn<QString>("warning");

    const QByteArray good = fixture(QStringLiteral("label-zh-cn.apk"));
    QVERIFY(!good.isEmpty());
    // The last end record and the first local header locate the fields the rows below damage.
    const qsizetype end = good.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const qsizetype local = good.indexOf(QByteArray("PK\x03\x04", 4));

    // A flipped byte in the stored manifest's data (past its 30-byte header and name).
    QByteArray crc = good;
    // 30 is the local header's fixed size and 19 the length of "AndroidManifest.xml", so this byte
    // lies 40 bytes into the manifest's data. That holds only while the manifest's header comes
    // first and has no extra field.
    crc[local + 30 + 19 + 40] = char(crc[local + 30 + 19 + 40] ^ 0x55);
    QTest::newRow("CRC mismatch") << crc << false << absent
                                  << "member \"AndroidManifest.xml\": CRC-32 mismatch";

    // Keeping only 10 bytes of the 22-byte end record leaves no complete record to find.
    QTest::newRow("end record cut off") << good.left(end + 10) << false << absent
                                        << "not a zip archive (no end of central directory";

    QByteArray directory = good;
    // Offset 16 of the end record is the central directory's start; 0x7fff0000 lies beyond this
    // file.
    qToLittleEndian<quint32>(0x7fff0000, directory.data() + end + 16);
    QTest::newRow("central directory past the end")
        << directory << false << absent << "the central directory lies outside the file";

    QByteArray localHeader = good;
    // Overwriting the local header's signature leaves the central directory intact, but the entry
    // it points at becomes unreadable.
    qToLittleEndian<quint32>(0x12345678, localHeader.data() + local);
    QTest::newRow("manifest's local header damaged")
        << localHeader << false << absent << "local header is missing or damaged";

    // The densest icon's data damaged: the next densest is taken.
    const QByteArray iconName("res/mipmap-xxxhdpi-v4/ic_launcher.png");
    // The name's copy in a local header (30 bytes after "PK\3\4"), not in the table's strings.
    qsizetype iconAt = -1;
    // The search ends when indexOf returns -1, or when a match lies too near the start to have a
    // header before it.
    for (qsizetype at = good.indexOf(iconName); at >= 30; at = good.indexOf(iconName, at + 1)) {
        if (good.mid(at - 30, 4) == QByteArray("PK\x03\x04", 4)) {
            iconAt = at;
            break;
        }
    }
    QVERIFY(iconAt > 0);
    QByteArray icon = good;
    // Name end plus 20 lands 20 bytes into the icon's data when no extra field follows the name.
    // One flipped bit breaks its CRC-32.
    icon[iconAt + iconName.size() + 20] = char(icon[iconAt + iconName.size() + 20] ^ 0x01);
    QTest::newRow("icon damaged") << icon << true
                                  << QStringLiteral("res/mipmap-hdpi-v4/ic_launcher.png")
                                  << "ic_launcher.png\": CRC-32 mismatch";
}

void TestApk::damagedArchive()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, details);
    QFETCH(QString, iconPath);
    QFETCH(QString, warning);

    const AndroidRead read = ApkReader::readData(bytes);
    QCOMPARE(read.details.has_value(), details);
    QVERIFY2(read.warnings.join(QLatin1Char('\n')).contains(warning),
             qPrintable(read.warnings.join(QLatin1Char('\n'))));
    QVERIFY2(unclean(read).isEmpty(), qPrintable(unclean(read)));
    if (read.details) {
        QCOMPARE(read.details->iconPng.has_value(), iconPath != absent);
        if (read.details->iconPng)
            QCOMPARE(read.details->iconPath, iconPath);
    }
}

void TestApk::mutationsNeverBreakTheReader()
{
    // PLUMEX_APK_FUZZ_ITERATIONS runs a longer campaign by hand; the seed stays fixed.
    const int iterations = qMax(1, qEnvironmentVariableIsSet("PLUMEX_APK_FUZZ_ITERATIONS")
                                       ? qEnvironmentVariableIntValue("PLUMEX_APK_FUZZ_ITERATIONS")
                                       : 300);
    // qMax keeps at least one iteration when the variable is zero, negative or not a number. The
    // seed is read as an int and reinterpreted as quint32.
    const quint32 seed = qEnvironmentVariableIsSet("PLUMEX_APK_FUZZ_SEED")
                             ? quint32(qEnvironmentVariableIntValue("PLUMEX_APK_FUZZ_SEED"))
                             : 20240611u;
    // Each source holds a fixture and the members read from it, so an iteration can damage one
    // member at a time.
    struct Source
    {
        QByteArray apk;
        QByteArray manifest;
        QByteArray table;
        QString xmlPath;
        QByteArray xml;
    };
    QList<Source> sources;
    // The first fixture has no icon XML to damage; the other two each name the XML member that is
    // damaged.
    for (const auto &[name, xmlPath] :
         {std::pair{"label-zh-cn.apk", ""},
          std::pair{"adaptive-png.apk", "res/mipmap-anydpi-v26/ic_launcher.xml"},
          std::pair{"adaptive-vector.apk", "res/drawable/ic_launcher_foreground.xml"}}) {
        Source s;
        s.apk = fixture(QString::fromLatin1(name));
        const ZipMembers zip = ZipMembers::openData(s.apk);
        // A failed member read gives empty bytes, which the QVERIFY below rejects.
        s.manifest = zip.read(QStringLiteral("AndroidManifest.xml"), ApkParts::manifestCap)
                         .bytes.value_or(QByteArray());
        s.table = zip.read(QStringLiteral("resources.arsc"), ApkParts::tableCap)
                      .bytes.value_or(QByteArray());
        s.xmlPath = QString::fromLatin1(xmlPath);
        if (!s.xmlPath.isEmpty())
            s.xml = zip.read(s.xmlPath, ApkParts::iconCap).bytes.value_or(QByteArray());
        QVERIFY(!s.manifest.isEmpty() && !s.table.isEmpty());
        QVERIFY(s.xmlPath.isEmpty() || !s.xml.isEmpty());
        sources.append(s);
    }

    QRandomGenerator random(seed);
    int withDetails = 0;
    int withLabel = 0;
    for (int i = 0; i < iterations; ++i) {
        // Sources are used in turn, i % 3.
        const Source &s = sources.at(i % sources.size());
        // Target 0 damages the whole archive, 1 the manifest, 2 the resource table and 3 the icon
        // XML. Target 3 is drawn only when the source has one.
        const int target = int(random.bounded(s.xmlPath.isEmpty() ? 3 : 4));
        AndroidRead read;
        if (target == 0) {
            QByteArray apk = s.apk;
            mutate(apk, random);
            read = ApkReader::readData(apk);
        } else {
            QByteArray manifest = s.manifest;
            QByteArray table = s.table;
            QByteArray xml = s.xml;
            // Copies are mutated, so each iteration starts from the original bytes.
            mutate(target == 1 ? manifest : target == 2 ? table : xml, random);
            const ZipMembers zip = ZipMembers::openData(s.apk);
            // The callback serves the damaged XML under its own path and every other member from
            // the undamaged archive, so only one member is damaged in each read.
            read = ApkParts::read(manifest, table, [&](const QString &name, qint64 cap) {
                if (name == s.xmlPath)
                    return ZipMembers::Read{xml, {}};
                return zip.read(name, cap);
            });
        }
        const QString problem = unclean(read);
        QVERIFY2(
            problem.isEmpty(),
            qPrintable(QStringLiteral("seed %1 iteration %2: %3").arg(seed).arg(i).arg(problem)));
        // A damaged input may warn, but at most 48 times.
        QVERIFY2(read.warnings.size() <= 48,
                 qPrintable(QStringLiteral("seed %1 iteration %2: %3 warnings")
                                .arg(seed)
                                .arg(i)
                                .arg(read.warnings.size())));
        // An icon reported from damaged data must still decode as an image.
        if (read.details && read.details->iconPng)
            QVERIFY(!imageOf(*read.details->iconPng).isNull());
        withDetails += read.details ? 1 : 0;
        withLabel += read.details && read.details->label ? 1 : 0;
    }
    // The damage is small enough that most reads still get somewhere.
    QVERIFY2(withDetails > iterations / 3, qPrintable(QString::number(withDetails)));
    // With the default 300 iterations, more than 100 reads must give details and more than 60 a
    // label.
    QVERIFY2(withLabel > iterations / 5, qPrintable(QString::number(withLabel)));
}

void TestApk::fixturesAreCurrent()
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    // Without python3 the test is skipped, not failed.
    if (python.isEmpty())
        QSKIP("python3 is not installed");
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    // The fixture generator is run with --check. A nonzero exit or an abnormal end fails the test
    // and prints the merged output.
    script.start(python, {plumexSourceDir() + QStringLiteral("/tests/fixtures/make-apk-fixtures"),
                          QStringLiteral("--check")});
    // The wait is capped at two minutes, so a hang fails here.
    QVERIFY(script.waitForFinished(120000));
    QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0,
             script.readAll().constData());
}

void TestApk::signingAndDebuggable_data()
{
    QTest::addColumn<QByteArray>("apk");
    QTest::addColumn<bool>("signingRead");
    QTest::addColumn<QStringList>("signatureFiles");
    QTest::addColumn<bool>("v2");
    QTest::addColumn<bool>("v3");
    QTest::addColumn<int>("debuggable"); // -1: not given

    const auto preflight = [](const char *name) {
        return fileBytes(PreflightFixtures::path(QString::fromLatin1(name)));
    };
    const QStringList rsa{QStringLiteral("META-INF/CERT.RSA")};
    // debuggable 0 means the attribute is false, 1 true, and -1 not given.
    QTest::newRow("v1 signed, debuggable false")
        << preflight("android-signed-v1.apk") << true << rsa << false << false << 0;
    QTest::newRow("v2 signed") << preflight("android-signed-v2.apk") << true << QStringList()
                               << true << false << -1;
    QTest::newRow("unsigned") << preflight("android-unsigned.apk") << true << QStringList() << false
                              << false << -1;
    QTest::newRow("debuggable, v1, v2 and v3 signed")
        << preflight("android-debuggable.apk") << true << rsa << true << true << 1;
    QTest::newRow("unsigned older fixture") << fixture(QStringLiteral("label-zh-cn.apk")) << true
                                            << QStringList() << false << false << -1;
    QTest::newRow("not a zip") << fixture(QStringLiteral("not-a-zip.apk")) << false << QStringList()
                               << false << false << -1;
    // Signature files are named in any case, directly in META-INF; signature (.SF) files and
    // files elsewhere do not count.
    const QByteArray manifest =
        ZipMembers::openData(preflight("android-unsigned.apk"))
            .read(QStringLiteral("AndroidManifest.xml"), ApkParts::manifestCap)
            .bytes.value_or(QByteArray());
    // The manifest comes from the unsigned fixture. The expected names keep the order in which the
    // members are stored.
    QTest::newRow("signature file names")
        << PackageFixture::storedZip({{QStringLiteral("AndroidManifest.xml"), manifest},
                                      {QStringLiteral("META-INF/cert.rsa"), "x"},
                                      {QStringLiteral("meta-inf/KEY.Ec"), "x"},
                                      {QStringLiteral("META-INF/A.DSA"), "x"},
                                      {QStringLiteral("META-INF/CERT.SF"), "x"},
                                      {QStringLiteral("META-INF/sub/B.RSA"), "x"},
                                      {QStringLiteral("lib/C.RSA"), "x"}})
        << true
        << QStringList{QStringLiteral("META-INF/cert.rsa"), QStringLiteral("meta-inf/KEY.Ec"),
                       QStringLiteral("META-INF/A.DSA")}
        << false << false << -1;
}

void TestApk::signingAndDebuggable()
{
    QFETCH(QByteArray, apk);
    QFETCH(bool, signingRead);
    QFETCH(QStringList, signatureFiles);
    QFETCH(bool, v2);
    QFETCH(bool, v3);
    QFETCH(int, debuggable);

    // An empty folder means the pre-flight fixtures could not be made, and their rows would
    // otherwise compare against empty bytes.
    if (PreflightFixtures::folder().isEmpty())
        QFAIL("the pre-flight fixtures could not be made");
    QVERIFY(!apk.isEmpty());
    const AndroidRead read = ApkReader::readData(apk);
    // Only the not-a-zip row expects no signing result.
    QCOMPARE(read.signing.has_value(), signingRead);
    if (signingRead) {
        QCOMPARE(read.signing->signatureFiles, signatureFiles);
        QCOMPARE(read.signing->v2Block, v2);
        QCOMPARE(read.signing->v3Block, v3);
        // isSigned must be true exactly when any of the three kinds of signature is found.
        QCOMPARE(read.signing->isSigned(), !signatureFiles.isEmpty() || v2 || v3);
    }
    // -1 maps to nullopt, and the comparison also yields nullopt when details are missing.
    const std::optional<bool> expected =
        debuggable < 0 ? std::nullopt : std::optional<bool>(debuggable == 1);
    QCOMPARE(read.details ? read.details->debuggable : std::nullopt, expected);
}

void TestApk::signingBlockBounds_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<bool>("v2");
    QTest::addColumn<bool>("v3");
    QTest::addColumn<QString>("warning"); // empty: none

    constexpr quint32 v2 = 0x7109871a;
    constexpr quint32 v3 = 0xf05368c0;
    constexpr quint32 v31 = 0x1b93ad61;
    constexpr quint32 padding = 0x42726577;
    // Two default entries, 28 bytes each, 56 in all.
    const QByteArray pair = signingEntry(v2) + signingEntry(v3);
    QTest::newRow("v2 and v3") << signingBlock(pair) << true << true << QString();
    QTest::newRow("v3.1 alone") << signingBlock(signingEntry(v31)) << false << true << QString();
    // A 4000-byte padding entry counts as neither signature.
    QTest::newRow("padding only") << signingBlock(signingEntry(padding, 4000)) << false << false
                                  << QString();
    QTest::newRow("no entries") << signingBlock({}) << false << false << QString();
    // The leading size is one more than the trailing size.
    QTest::newRow("sizes disagree")
        << signingBlock(pair, quint64(pair.size() + 8 + 16 + 1)) << false << false
        << "the APK signing block's two sizes disagree";
    // A trailing size of all ones, which the warning gives in decimal.
    QTest::newRow("size past the file's start")
        << signingBlock(pair, {}, ~quint64(0)) << false << false
        << "the APK signing block's size 18446744073709551615 does not fit the file";
    // Both sizes are 10, less than the 24 bytes of trailing size and magic that any block holds.
    QTest::newRow("size below its trailer")
        << signingBlock(pair, quint64(10), quint64(10)) << false << false
        << "the APK signing block's size 10 does not fit the file";
    // The first entry is read before the second entry's huge length stops the walk, so v2 is found
    // and v3 is not.
    QTest::newRow("entry longer than the block")
        << signingBlock(signingEntry(v2) + signingEntry(v3, 16, quint64(0x7fffffffffffffff)))
        << true << false << "the APK signing block is damaged after 1 entries";
    QTest::newRow("entry length of all ones")
        << signingBlock(signingEntry(v3, 16, ~quint64(0))) << false << false
        << "the APK signing block is damaged after 0 entries";
    // A length of 2 cannot even hold the 4-byte id.
    QTest::newRow("entry shorter than its id")
        << signingBlock(signingEntry(v2, 16, 2)) << false << false
        << "the APK signing block is damaged after 0 entries";
    // Five bytes after the first entry are too few for the next 8-byte length field.
    QTest::newRow("entry header cut")
        << signingBlock(signingEntry(v2) + QByteArray(5, '\1')) << true << false
        << "the APK signing block is damaged after 1 entries";
    // 300 v3 entries of 12 bytes each (length 4, an id, no value) come before v2. The walk stops
    // at 256 entries, having seen v3 but never reaching v2.
    QTest::newRow("too many entries")
        << signingBlock(signingEntry(v3, 0).repeated(300) + signingEntry(v2)) << false << true
        << "the APK signing block holds more than 256 entries";
}

void TestApk::signingBlockBounds()
{
    QFETCH(QByteArray, block);
    QFETCH(bool, v2);
    QFETCH(bool, v3);
    QFETCH(QString, warning);

    const QByteArray unsignedApk =
        fileBytes(PreflightFixtures::path(QStringLiteral("android-unsigned.apk")));
    QVERIFY(!unsignedApk.isEmpty());
    // The block is spliced in before the unsigned fixture's central directory.
    const AndroidRead read = ApkReader::readData(withSigningBlock(unsignedApk, block));
    QVERIFY(read.signing);
    QCOMPARE(read.signing->v2Block, v2);
    QCOMPARE(read.signing->v3Block, v3);
    // The unsigned package holds no signature files, so only the block can set v2 or v3.
    QVERIFY(read.signing->signatureFiles.isEmpty());
    // Only warnings that mention the signing block, in any case, are checked. A row expects
    // exactly one containing its text, or none.
    const QStringList about =
        read.warnings.filter(QStringLiteral("signing block"), Qt::CaseInsensitive);
    if (warning.isEmpty())
        QCOMPARE(about, QStringList());
    else
        QVERIFY2(about.size() == 1 && about.at(0).contains(warning), qPrintable(about.join(u'|')));
    // The rest of the package is read as without the block.
    QVERIFY(read.details);
    // Package fields are still read as they would be without the block.
    QCOMPARE(read.details->packageName, QStringLiteral("com.plumex.fixture"));
    QCOMPARE(read.details->minSdk, QStringLiteral("21"));
}

QTEST_MAIN(TestApk)
#include "tst_apk.moc"
