#pragma once

#include <QImage>
#include <QString>
#include <QtGlobal>

// The project's own sample packages, made in code: an .ipa with a real Info.plist and an app icon
// in Apple's crushed PNG form (as Xcode writes it), and an .apk (a zip with manifest and dex
// placeholders; Plumex publishes an .apk unchanged). Signed, they pass the pre-flight check as
// real builds do: the signing is made by tests/samples/sign-samples with keys thrown away
// afterwards. ./run publishes them on the local stack, the CLI tests and the end-to-end benchmark
// use them as fixtures.
namespace SamplePackages {

// The identity written into the sample's Info.plist.
struct Identity
{
    QString displayName = QStringLiteral("Plumex 示例");
    QString bundleName = QStringLiteral("PlumexSample");
    QString bundleId = QStringLiteral("com.plumex.sample");
    QString shortVersion = QStringLiteral("1.0.0");
    QString build = QStringLiteral("7");
    QString minimumOS = QStringLiteral("13.0");
};

// The icon, drawn at size × size pixels (needs a QGuiApplication: it draws text).
QImage iconImage(int size);

// How a sample is signed.
enum class Signing
{
    None,
    // The .ipa carries an ad hoc provisioning profile for its bundle id (two devices, valid for
    // ten years from now, a CMS envelope like Apple's); the .apk has v1 signature files and a v2
    // signing block.
    ThrowAwayKey,
};

struct Written
{
    QString path; // empty on failure
    QString error;

    explicit operator bool() const { return !path.isEmpty(); }
};

// Writes folder/fileName: Payload/PlumexSample.app with Info.plist (binary), the icon as
// AppIcon60x60@2x.png, an executable placeholder and, when payloadBytes > 0, that many bytes of
// filler in Frameworks/ (half incompressible, half text-like, like real app binaries and assets),
// so the archive's extraction and upload cost about what a real build of that size costs. Signed,
// the app also holds embedded.mobileprovision.
Written writeIpa(const QString &folder, const QString &fileName, const Identity &identity = {},
                 qint64 payloadBytes = 0, Signing signing = Signing::None);

// Writes folder/fileName: an .apk-shaped zip.
Written writeApk(const QString &folder, const QString &fileName, Signing signing = Signing::None);

} // namespace SamplePackages
