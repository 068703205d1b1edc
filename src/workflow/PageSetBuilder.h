#pragma once

#include "inspect/PackageIdentity.h"
#include "workflow/QueueEntry.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

// Everything the install page builder needs for one package, gathered by the publish run.
struct PageSetRequest
{
    bool isAndroid = false;
    QueueEntry entry;
    // The app's identity as the inspection left it (iOS). For Android the builder derives the
    // name and version from the file name; the bundle id only enters the install-service sign.
    std::optional<QString> productName;
    std::optional<QString> shortVersion;
    std::optional<QString> bundleId;
    std::optional<QByteArray> iconBytes; // the app's icon file; none draws the default icon
    // Android only, when the user chose to publish with what the package says about itself: the
    // label and versionName shown on the page and the icon drawn from its PNG. None keeps the
    // name from the file name, "安卓" as version and the default icon.
    std::optional<PackageIdentity> androidIdentity;
    QString httpDomain;     // whole address prefixes ending in "/"
    QString httpsDomain;    // may be empty
    QString templateFolder; // e.g. ":/templates/light-card" or a folder on disk
    QString destinationFolder;
    QString timeStamp; // T: names the folder and starts every object key
    QString dateText;  // shown on the page ("yyyy-MM-dd HH:mm")
    QString installServiceBaseUrl;
    QString installSignSuffix;
    // iOS development and ad hoc builds: the page says only registered devices install (and, for
    // development builds, that iOS 16+ needs Developer Mode), and lets a tester check a UDID
    // against the hashes. None: no such note and no check on the page.
    struct DeviceRestriction
    {
        bool development = false;
        int deviceCount = 0;    // the profile's devices as listed
        QStringList udidHashes; // PageSetBuilder::udidHash of each, without repeats
    };
    std::optional<DeviceRestriction> deviceRestriction;
};

// A page set written to disk and ready for upload.
struct PageSet
{
    QString folder;    // F = destination + "/-plumex-" + T
    QString timeStamp; // T
    QString productName;
    std::optional<QString> shortVersion; // as held ("安卓" for Android; no "1.0" default here)
    QString httpBase;                    // B = http domain + T
    QString pageAddress;                 // A = B + "/i.html": the QR text and the published address
    QString distributionAddress;         // D
    QString installServiceAddress;       // U
    QString manifestAddress;             // M
    QByteArray imageData512;             // icon PNG
    QByteArray imageData57;              // icon PNG
    QByteArray imageData275;             // QR PNG
    // {"filePath", "fileKey"} per file of F, the package first.
    QList<QVariantMap> uploadList;
};

struct PageSetOutcome
{
    enum class Failure
    {
        None,
        MissingBundleId,  // an iOS package without a bundle identifier: nothing is written
        FolderNotCreated, // F could not be made
        StampTaken,       // F already exists (another publisher took this second): try a new one
        PackageNotCopied, // the package could not be linked or copied into F
        FileNotWritten,   // a page, manifest, asset or icon could not be written
    };

    std::optional<PageSet> pageSet;
    Failure failure = Failure::None;
    QString message; // the user-facing warning text of a failure

    explicit operator bool() const { return pageSet.has_value(); }
};

// Writes the install page set of one package: i.html and (iOS) manifest.plist from the template
// with their placeholders replaced by escaped values, the template's index_files (plain files),
// the package (app520.ipa, or the .apk under its own name), icon512.png, icon57.png and
// icon275.png (the QR code of the page address). A page set that cannot be written whole is
// removed again and reported: nothing of it may be uploaded. Safe to run on a worker thread
// (it paints on QImage only), so a large package never stalls the window.
class PageSetBuilder
{
public:
    static PageSetOutcome build(const PageSetRequest &request);

    // The install service's address for an iOS manifest: base + "/plist/install.php?ipaTitle=…
    // &ipaBundleId=…&ipaVersion=…&ipaAddress=…&sign=…", each value percent-encoded as one URL
    // component; sign = md5 of bundleId + httpBase + signSuffix (raw UTF-8 values).
    static QString installServiceAddress(const QString &baseUrl, const QString &productName,
                                         const QString &bundleId, const QString &version,
                                         const QString &httpBase, const QString &signSuffix);

    // The restriction an iOS identity puts on the page: development and ad hoc profiles only.
    static std::optional<PageSetRequest::DeviceRestriction>
    deviceRestrictionOf(const PackageIdentity &identity);
    // The hash a page carries for a UDID: lower-case hex SHA-256 of its UTF-8 bytes after
    // trimming and upper-casing (the page does the same to what a tester pastes).
    static QString udidHash(const QString &udid);

    // Text made safe as HTML content and as a quoted attribute value: & < > " '.
    static QString escapeHtml(const QString &text);
    // Text made safe as XML character data: & < > " '.
    static QString escapeXml(const QString &text);
    // Puts the package at target: a hard link when source and target share a file system, else
    // a copy-on-write clone (reflink), else a byte copy. False when none worked.
    static bool placePackage(const QString &source, const QString &target);

    // An Android package's product name: the file name with every ".apk", then every ".APK",
    // removed.
    static QString androidProductName(const QString &fileName);
};
