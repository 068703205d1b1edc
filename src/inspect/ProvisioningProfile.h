#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// A certificate as a profile names it: the subject in one line ("CN=…, OU=…, O=…, C=…") and its
// validity.
struct ProfileCertificate
{
    QString subject;
    QDateTime notBefore; // UTC
    QDateTime notAfter;  // UTC
};

// What an iOS provisioning profile (embedded.mobileprovision) says: a CMS signed-data envelope
// around an XML property list. Values are as the profile holds them; a missing key is an empty
// value. Nothing here trusts the envelope's chain: there is no Apple root to check it against.
struct ProvisioningProfile
{
    enum class Type
    {
        Development, // get-task-allow true, with a device list
        AdHoc,       // a device list, get-task-allow not true
        Enterprise,  // ProvisionsAllDevices true
        AppStore,    // none of these
    };

    QString name;     // Name
    QString uuid;     // UUID
    QString teamId;   // the first of TeamIdentifier
    QString teamName; // TeamName
    // Entitlements › application-identifier, team prefix included ("ABCDE12345.com.example.*").
    QString appId;
    Type type = Type::AppStore;
    bool getTaskAllow = false;         // Entitlements › get-task-allow
    bool provisionsAllDevices = false; // ProvisionsAllDevices
    QDateTime created;                 // CreationDate, UTC; invalid when absent
    QDateTime expires;                 // ExpirationDate, UTC; invalid when absent
    QStringList devices;               // ProvisionedDevices, as held
    // DeveloperCertificates: the certificates an app signed under this profile may carry.
    // Entries that are not readable DER certificates are left out.
    QList<ProfileCertificate> developerCertificates;
    // The envelope's signer certificates, as carried in the envelope.
    QList<ProfileCertificate> signers;
    // The envelope's signature verifies against the certificates it carries (no chain, no trust).
    bool signatureVerifies = false;

    // The app id without its team prefix ("com.example.*"): the text after the first ".".
    QString bundleIdPattern() const;
    // The app id covers bundleId: equal, or a pattern ending in "*" whose text before the "*" is
    // a prefix of bundleId. Case-sensitive, as iOS compares them.
    bool covers(const QString &bundleId) const;
    // "development", "ad-hoc", "enterprise", "app-store": stable names for JSON and logs.
    static QString typeName(Type type);
};

// One read of a profile's envelope.
struct ProfileRead
{
    std::optional<ProvisioningProfile> profile; // set when the envelope and its plist were read
    // Why there is none, one English line ("no readable profile: …"); empty when read.
    QString failure;

    explicit operator bool() const { return profile.has_value(); }
};

namespace ProvisioningProfileReader {

// Envelopes larger than this are refused unread (real ones are a few tens of KiB).
constexpr qint64 maxEnvelopeBytes = 4 * 1024 * 1024;

// Reads the envelope's bytes. Hostile or broken input gives a failure, never a crash; time and
// memory are bounded by maxEnvelopeBytes.
ProfileRead read(const QByteArray &envelope);

} // namespace ProvisioningProfileReader
