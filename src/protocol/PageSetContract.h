#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <optional>

// What the install page builder, the Plumex service (install manifests, bucket clean-up) and
// the tests agree on about a page set: the names of its files, the folder it is written to, the
// object keys it is uploaded under, the install service's address and sign, and how values are
// escaped where they land in a page or a manifest.
namespace PageSetContract {

// The files of a page set, each uploaded as the object "<stamp>/<name>".
inline constexpr QLatin1StringView kPageFileName{"i.html"};
inline constexpr QLatin1StringView kManifestFileName{"manifest.plist"};
inline constexpr QLatin1StringView kIosPackageFileName{
    "app520.ipa"}; // whatever the .ipa was called
inline constexpr QLatin1StringView kLargeIconFileName{"icon512.png"};
inline constexpr QLatin1StringView kSmallIconFileName{"icon57.png"};
inline constexpr QLatin1StringView kQrCodeFileName{"icon275.png"}; // the QR code of the page

// A page set's local folder is named this prefix followed by its stamp.
inline constexpr QLatin1StringView kFolderPrefix{"-plumex-"};
// The digits of a stamp: whole seconds since 1970 from 2001-09-09 to 2286-11-20.
inline constexpr qsizetype kStampDigits = 10;

// The install service's path, below its base address.
inline constexpr QLatin1StringView kInstallServicePath{"/plist/install.php"};

// Exactly ten ASCII digits.
bool isStamp(QStringView text);
// The stamp of a moment: its whole seconds since 1970 in decimal (a stamp for any present-day
// moment; earlier moments give fewer digits, which isStamp refuses).
QString stampOf(qint64 secondsSinceEpoch);
// The stamp of this moment.
QString stampNow();
// The date a page shows for a stamp: its leading decimal integer (none reads as 0) as seconds
// since the epoch, "yyyy-MM-dd HH:mm" in the local time zone.
QString shownDate(QStringView stamp);

// "-plumex-" followed by the stamp.
QString folderName(QStringView stamp);
// Exactly "-plumex-" followed by a stamp: "-plumex-1712345678" is one, "my-plumex-stuff",
// "-plumex-123" and "x-plumex-1234567890" are not.
bool isPageSetFolderName(QStringView name);

// The object key of a page-set file: stamp "/" file name.
QString objectKey(const QString &stamp, const QString &fileName);
// The stamp (in seconds) that starts a page-set key: a key whose first "/"-separated segment
// is a stamp ("1712345678/i.html"); none for any other key.
std::optional<qint64> stampOfKey(QStringView key);
// Whether a bucket object may belong to a page set (its key starts with a stamp segment); only
// such objects are ever removed by the clean-up.
bool isPageSetKey(QStringView key);

// The install service's sign: MD5 of the UTF-8 text bundle identifier + http base + suffix, as
// 32 lower-case hexadecimal digits. The suffix is a deployment setting shared with the service.
QString installSign(const QString &bundleId, const QString &httpBase, const QString &suffix);
// The install service's address for an iOS manifest: base + "/plist/install.php?ipaTitle=…
// &ipaBundleId=…&ipaVersion=…&ipaAddress=…&sign=…", each value percent-encoded as one URL
// component (everything but letters, digits and - . _ ~); the sign is over the raw values.
QString installServiceAddress(const QString &baseUrl, const QString &productName,
                              const QString &bundleId, const QString &version,
                              const QString &httpBase, const QString &signSuffix);

// Text made safe as HTML content and as a quoted attribute value: & < > " ' as &amp; &lt; &gt;
// &quot; &#39;. Characters that no document may carry (the C0 controls other than tab, line feed
// and carriage return, U+FFFE, U+FFFF and unpaired surrogates) are dropped.
QString escapeHtml(QStringView text);
// Text made safe as XML 1.0 character data and as a quoted attribute value: & < > " ' as &amp;
// &lt; &gt; &quot; &apos;; tab, line feed and carriage return as &#9; &#10; &#13; (so that a
// parser gives them back unchanged, in an attribute too); characters that XML 1.0 cannot carry
// (the other C0 controls, U+FFFE, U+FFFF and unpaired surrogates) are dropped.
QString escapeXml(QStringView text);

} // namespace PageSetContract
