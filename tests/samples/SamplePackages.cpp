#include "SamplePackages.h"

#include "CrushedPng.h"
#include "PackageFixture.h"
#include "PreflightFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace {

// Deterministic filler: the same sample every time it is made.
QByteArray fillerBytes(qint64 size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    const qint64 half = size / 2;
    // Machine code and compressed assets do not shrink in a zip...
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), half / 4);
    // ...while tables, strings and metadata do.
    static const char words[] = "plumex sample asset table string metadata localised resource ";
    for (qint64 i = half - half % 4; i < size; ++i) {
        bytes[i] = (i % 97 == 0) ? char(random.bounded(256))
                                 : words[(i * 7 + i / 61) % (sizeof words - 1)];
    }
    return bytes;
}

// Runs tests/samples/sign-samples; empty when it succeeded, else what went wrong.
QString runSigning(const QStringList &arguments)
{
    return PreflightFixtures::runScript(QStringLiteral(PLUMEX_SAMPLES_SOURCE_DIR "/sign-samples"),
                                        arguments);
}

// An ad hoc provisioning profile for bundleId, made in folder; empty with error set on failure.
QByteArray adHocProfile(const QString &folder, const QString &bundleId, QString &error)
{
    const QString path = QDir(folder).absoluteFilePath(QStringLiteral("embedded.mobileprovision"));
    error = runSigning({QStringLiteral("profile"), bundleId, path});
    if (!error.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return {};
    }
    return file.readAll();
}

// Moves the archive made in the staging folder to its place.
SamplePackages::Written place(const QString &made, const QString &folder, const QString &fileName)
{
    if (made.isEmpty())
        return {{}, QStringLiteral("the zip tool could not make %1").arg(fileName)};
    const QString target = QDir(folder).absoluteFilePath(fileName);
    QFile::remove(target);
    if (!QFile::rename(made, target) && !QFile::copy(made, target))
        return {{}, QStringLiteral("cannot write %1").arg(target)};
    return {target, {}};
}

} // namespace

namespace SamplePackages {

QImage iconImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, size, size);
    gradient.setColorAt(0, QColor(0x2b, 0x6c, 0xf6));
    gradient.setColorAt(1, QColor(0x6a, 0x3d, 0xe8));
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    painter.fillPath(tile, gradient);
    QFont font;
    font.setBold(true);
    font.setPixelSize(size * 6 / 10);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("P"));
    painter.end();
    return image;
}

Written writeIpa(const QString &folder, const QString &fileName, const Identity &identity,
                 qint64 payloadBytes, Signing signing)
{
    if (!QDir().mkpath(folder))
        return {{}, QStringLiteral("cannot create the folder %1").arg(folder)};
    QTemporaryDir staging(QDir(folder).absoluteFilePath(QStringLiteral(".plumex-samples-XXXXXX")));
    if (!staging.isValid())
        return {{}, QStringLiteral("cannot create a staging folder under %1").arg(folder)};
    PackageFixture fixture(staging.path());

    PackageFixture::App app;
    app.name = identity.bundleName;
    app.info =
        QVariantMap{{QStringLiteral("CFBundleDisplayName"), identity.displayName},
                    {QStringLiteral("CFBundleName"), identity.bundleName},
                    {QStringLiteral("CFBundleIdentifier"), identity.bundleId},
                    {QStringLiteral("CFBundleShortVersionString"), identity.shortVersion},
                    {QStringLiteral("CFBundleVersion"), identity.build},
                    {QStringLiteral("MinimumOSVersion"), identity.minimumOS},
                    {QStringLiteral("CFBundleExecutable"), identity.bundleName},
                    {QStringLiteral("CFBundlePackageType"), QStringLiteral("APPL")},
                    {QStringLiteral("CFBundleIcons"),
                     QVariantMap{{QStringLiteral("CFBundlePrimaryIcon"),
                                  QVariantMap{{QStringLiteral("CFBundleIconFiles"),
                                               QVariantList{QStringLiteral("AppIcon60x60")}}}}}}};
    app.files.insert(QStringLiteral("AppIcon60x60@2x.png"), CrushedPng::make(iconImage(120)));
    app.files.insert(identity.bundleName, QByteArray("\xcf\xfa\xed\xfe placeholder executable"));
    if (payloadBytes > 0) {
        app.files.insert(QStringLiteral("Frameworks/Assets.bundle/assets.car"),
                         fillerBytes(payloadBytes, 20240601));
    }
    if (signing == Signing::ThrowAwayKey) {
        QString error;
        const QByteArray profile = adHocProfile(staging.path(), identity.bundleId, error);
        if (!error.isEmpty())
            return {{}, error};
        app.files.insert(QStringLiteral("embedded.mobileprovision"), profile);
    }
    return place(fixture.makeIpa(fileName, app), folder, fileName);
}

Written writeApk(const QString &folder, const QString &fileName, Signing signing)
{
    if (!QDir().mkpath(folder))
        return {{}, QStringLiteral("cannot create the folder %1").arg(folder)};
    QTemporaryDir staging(QDir(folder).absoluteFilePath(QStringLiteral(".plumex-samples-XXXXXX")));
    if (!staging.isValid())
        return {{}, QStringLiteral("cannot create a staging folder under %1").arg(folder)};
    PackageFixture fixture(staging.path());
    const QMap<QString, QByteArray> files{
        {QStringLiteral("AndroidManifest.xml"),
         QByteArray("<manifest package=\"com.plumex.sample\" android:versionName=\"1.0.0\"/>\n")},
        {QStringLiteral("classes.dex"), QByteArray("dex\n035\0 placeholder", 20)},
        {QStringLiteral("resources.arsc"), fillerBytes(64 * 1024, 7)},
        {QStringLiteral("META-INF/MANIFEST.MF"), QByteArray("Manifest-Version: 1.0\n")}};
    const QString made = fixture.zipFiles(fileName, files);
    if (!made.isEmpty() && signing == Signing::ThrowAwayKey) {
        if (const QString error = runSigning({QStringLiteral("apk"), made}); !error.isEmpty())
            return {{}, error};
    }
    return place(made, folder, fileName);
}

} // namespace SamplePackages
