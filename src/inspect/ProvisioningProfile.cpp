/*
 * Reads an embedded.mobileprovision: a CMS signed-data envelope whose content is an XML property
 * list. read checks the size, opens the envelope, and screens the content by its opening bytes and
 * a container count before libplist parses it; profileOf then takes the top-level values through
 * Values, where the first value of the wrong type makes the whole read fail. Signer certificates
 * come from the envelope, and the signature is checked only against certificates the envelope
 * carries. A failure comes back as a ProfileRead whose text starts "no readable profile: ", and
 * once the envelope is opened OpenSSL's error queue is cleared on every return.
 */
#include "inspect/ProvisioningProfile.h"

#include "inspect/ResChunks.h"

#include <QByteArrayView>
#include <QTimeZone>

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <plist/plist.h>

namespace {

// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr qint64 referenceDateSecs = 978307200;
// Real profiles hold a handful of arrays and dictionaries. The property-list library frees its
// trees recursively, so the number of containers (and with it the nesting depth) is bounded
// before the content is parsed.
constexpr qsizetype maxContainers = 4096;

// These deleters let unique_ptr free each OpenSSL and libplist object on every return path.
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct CmsFree
{
    void operator()(CMS_ContentInfo *cms) const { CMS_ContentInfo_free(cms); }
};
struct X509Free
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct PlistFree
{
    void operator()(void *node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// OpenSSL keeps its errors in a per-thread queue; none of this reader's are left there.
struct ErrorQueueGuard
{
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

ProfileRead failed(const QString &why)
{
    ProfileRead read;
    // The caller gets only this text; the profile stays unset.
    read.failure = QStringLiteral("no readable profile: ") + why;
    return read;
}

QString oneLine(const QString &text)
{
    return ResText::clean(text);
}

QDateTime utcOf(const ASN1_TIME *time)
{
    // Zeroed, so any field the conversion leaves unset reads as zero.
    struct tm parts = {};
    // A null time or a failed conversion gives an invalid QDateTime rather than a guessed one.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    // struct tm counts years from 1900 and months from 0, so tm_mon 0 becomes month 1.
    const QDate date(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    const QTime clock(parts.tm_hour, parts.tm_min, parts.tm_sec);
    // A value Qt rejects, such as a seconds field of 60, also gives an invalid QDateTime.
    if (!date.isValid() || !clock.isValid())
        return {};
    return QDateTime(date, clock, QTimeZone::utc());
}

// "UID=…, CN=…, OU=…, O=…, C=…": the name's entries in the order the certificate holds them.
QString subjectOf(const X509_NAME *name)
{
    QStringList parts;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT *object = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(object);
        QString key;
        // Known attributes use their short name, such as "CN"; unknown ones fall back to the
        // dotted numeric form, which OBJ_obj2txt cuts to fit the 128-byte buffer.
        if (nid != NID_undef) {
            key = QString::fromLatin1(OBJ_nid2sn(nid));
        } else {
            char dotted[128] = {};
            OBJ_obj2txt(dotted, int(sizeof dotted), object, 1);
            key = QString::fromLatin1(dotted);
        }
        unsigned char *utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        // A negative length means the value could not be turned into UTF-8, and "?" stands in its
        // place.
        const QString value = length >= 0
                                  ? QString::fromUtf8(reinterpret_cast<const char *>(utf8), length)
                                  : QStringLiteral("?");
        OPENSSL_free(utf8);
        parts.append(key + u'=' + value);
    }
    return oneLine(parts.join(QLatin1String(", ")));
}

ProfileCertificate certificateOf(const X509 *certificate)
{
    ProfileCertificate out;
    out.subject = subjectOf(X509_get_subject_name(certificate));
    out.notBefore = utcOf(X509_get0_notBefore(certificate));
    out.notAfter = utcOf(X509_get0_notAfter(certificate));
    return out;
}

// The content is an XML property list of few containers. Over-counting (a "<dict" in a comment,
// say) only makes this stricter.
std::optional<QString> contentProblem(QByteArrayView content)
{
    // Only the opening is checked: a byte order mark and then spaces, tabs and line breaks are
    // skipped first.
    qsizetype start = content.startsWith("\xef\xbb\xbf") ? 3 : 0; // a byte order mark
    while (start < content.size() && (content[start] == ' ' || content[start] == '\t' ||
                                      content[start] == '\r' || content[start] == '\n'))
        ++start;
    const QByteArrayView text = content.sliced(start);
    // "  <plist version=…" passes; a binary property list, which begins "bplist00", is refused
    // here.
    if (!text.startsWith("<?xml") && !text.startsWith("<plist") && !text.startsWith("<!DOCTYPE"))
        return QStringLiteral("the envelope's content is not an XML property list");
    // The whole content is counted, byte order mark included: 3000 "<dict" plus 1200 "<array"
    // makes 4200, over 4096, and the read fails.
    const qsizetype containers = content.count("<dict") + content.count("<array");
    if (containers > maxContainers)
        return QStringLiteral("the property list holds more than %1 arrays and dictionaries")
            .arg(maxContainers);
    return std::nullopt;
}

// The values of the top-level dictionary, each checked for its type. A key that is absent
// leaves its value empty; a key of the wrong type makes the whole profile unreadable.
class Values
{
public:
    explicit Values(plist_t root)
        : m_root(root)
    {
    }

    QString problem() const { return m_problem; }

    // An absent key gives null with no problem recorded; a wrong type gives null and records one,
    // and callers read either as an empty value.
    plist_t item(plist_t dictionary, const char *key, plist_type type, const QString &where)
    {
        plist_t node = plist_dict_get_item(dictionary, key);
        if (!node)
            return nullptr;
        if (plist_get_node_type(node) != type) {
            wrongType(where);
            return nullptr;
        }
        return node;
    }

    QString string(const char *key) { return stringIn(m_root, key, QString::fromLatin1(key)); }

    QString stringIn(plist_t dictionary, const char *key, const QString &where)
    {
        return textOf(item(dictionary, key, PLIST_STRING, where));
    }

    // Absent or of the wrong type, the value reads as false.
    bool boolean(plist_t dictionary, const char *key, const QString &where)
    {
        plist_t node = item(dictionary, key, PLIST_BOOLEAN, where);
        uint8_t value = 0;
        if (node)
            plist_get_bool_val(node, &value);
        return value != 0;
    }

    QDateTime date(const char *key)
    {
        plist_t node = item(m_root, key, PLIST_DATE, QString::fromLatin1(key));
        if (!node)
            return {};
        int32_t secs = 0;
        int32_t usecs = 0;
        plist_get_date_val(node, &secs, &usecs);
        // Property-list seconds are shifted by referenceDateSecs, so 0 becomes Unix second
        // 978307200; the microseconds are dropped.
        return QDateTime::fromSecsSinceEpoch(referenceDateSecs + secs, QTimeZone::utc());
    }

    // An array of strings.
    QStringList strings(const char *key)
    {
        QStringList out;
        const QString where = QString::fromLatin1(key);
        plist_t array = item(m_root, key, PLIST_ARRAY, where);
        // An absent or mistyped array gives an empty list.
        const uint32_t size = array ? plist_array_get_size(array) : 0;
        for (uint32_t i = 0; i < size; ++i) {
            plist_t node = plist_array_get_item(array, i);
            // One item that is not a string empties the whole list and records the problem.
            if (plist_get_node_type(node) != PLIST_STRING) {
                wrongType(where + QStringLiteral(" item"));
                return {};
            }
            out.append(textOf(node));
        }
        return out;
    }

    // An array of data; certificates that cannot be read are left out.
    QList<ProfileCertificate> certificates(const char *key)
    {
        QList<ProfileCertificate> out;
        const QString where = QString::fromLatin1(key);
        plist_t array = item(m_root, key, PLIST_ARRAY, where);
        const uint32_t size = array ? plist_array_get_size(array) : 0;
        for (uint32_t i = 0; i < size; ++i) {
            plist_t node = plist_array_get_item(array, i);
            if (plist_get_node_type(node) != PLIST_DATA) {
                wrongType(where + QStringLiteral(" item"));
                return {};
            }
            uint64_t length = 0;
            const char *bytes = plist_get_data_ptr(node, &length);
            // Missing data or data over the envelope cap is skipped without a problem; the cap
            // also bounds the length passed on as a long.
            if (!bytes || length > uint64_t(ProvisioningProfileReader::maxEnvelopeBytes))
                continue;
            const auto *der = reinterpret_cast<const unsigned char *>(bytes);
            const std::unique_ptr<X509, X509Free> certificate(
                d2i_X509(nullptr, &der, long(length)));
            // Bytes that are not a DER certificate leave the pointer null and the entry is left
            // out.
            if (certificate)
                out.append(certificateOf(certificate.get()));
        }
        return out;
    }

private:
    static QString textOf(plist_t node)
    {
        if (!node)
            return {};
        uint64_t length = 0;
        const char *text = plist_get_string_ptr(node, &length);
        return text ? oneLine(QString::fromUtf8(text, qsizetype(length))) : QString();
    }

    void wrongType(const QString &where)
    {
        // Only the first problem is kept, so the message names the earliest wrong value read.
        if (m_problem.isEmpty())
            m_problem = QStringLiteral("%1 is of the wrong type").arg(where);
    }

    plist_t m_root;
    QString m_problem;
};

std::optional<ProvisioningProfile> profileOf(plist_t root, QString &problem)
{
    Values values(root);
    ProvisioningProfile p;
    p.name = values.string("Name");
    p.uuid = values.string("UUID");
    const QStringList teams = values.strings("TeamIdentifier");
    // Only the first team identifier is used; an empty list gives an empty string.
    p.teamId = teams.value(0);
    p.teamName = values.string("TeamName");
    // With no Entitlements dictionary, appId stays empty and getTaskAllow false.
    if (plist_t entitlements =
            values.item(root, "Entitlements", PLIST_DICT, QStringLiteral("Entitlements"))) {
        p.appId = values.stringIn(entitlements, "application-identifier",
                                  QStringLiteral("application-identifier of Entitlements"));
        p.getTaskAllow = values.boolean(entitlements, "get-task-allow",
                                        QStringLiteral("get-task-allow of Entitlements"));
    }
    p.provisionsAllDevices =
        values.boolean(root, "ProvisionsAllDevices", QStringLiteral("ProvisionsAllDevices"));
    p.created = values.date("CreationDate");
    p.expires = values.date("ExpirationDate");
    p.devices = values.strings("ProvisionedDevices");
    p.developerCertificates = values.certificates("DeveloperCertificates");
    // Every value has been read, but a single wrong type anywhere voids the whole profile.
    if (!values.problem().isEmpty()) {
        problem = values.problem();
        return std::nullopt;
    }
    using Type = ProvisioningProfile::Type;
    // ProvisionsAllDevices wins over any device list; with devices, get-task-allow picks
    // Development over AdHoc; with neither, AppStore. Three devices and get-task-allow true give
    // Development.
    if (p.provisionsAllDevices)
        p.type = Type::Enterprise;
    else if (!p.devices.isEmpty())
        p.type = p.getTaskAllow ? Type::Development : Type::AdHoc;
    else
        p.type = Type::AppStore;
    return p;
}

// The certificates of the envelope's signers, as the envelope carries them.
QList<ProfileCertificate> signersOf(CMS_ContentInfo *cms)
{
    QList<ProfileCertificate> out;
    // With no extra certificates passed, signer infos are matched against the envelope's own
    // certificates; a signer with no match stays null and is left out below.
    CMS_set1_signers_certs(cms, nullptr, 0);
    STACK_OF(CMS_SignerInfo) *infos = CMS_get0_SignerInfos(cms);
    const int count = infos ? sk_CMS_SignerInfo_num(infos) : 0;
    for (int i = 0; i < count; ++i) {
        X509 *signer = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, &signer, nullptr,
                                 nullptr);
        if (signer)
            out.append(certificateOf(signer));
    }
    return out;
}

} // namespace

QString ProvisioningProfile::bundleIdPattern() const
{
    // "ABCDE12345.com.example.app" gives "com.example.app"; an appId with no dot gives an empty
    // pattern, which covers nothing.
    const qsizetype dot = appId.indexOf(u'.');
    return dot < 0 ? QString() : appId.mid(dot + 1);
}

bool ProvisioningProfile::covers(const QString &bundleId) const
{
    const QString pattern = bundleIdPattern();
    if (pattern.isEmpty() || bundleId.isEmpty())
        return false;
    if (pattern == bundleId)
        return true;
    // "com.example.*" covers "com.example.app" through the prefix "com.example."; a bare "*"
    // covers any non-empty bundle id.
    return pattern.endsWith(u'*') && bundleId.startsWith(pattern.chopped(1));
}

QString ProvisioningProfile::typeName(Type type)
{
    switch (type) {
    case Type::Development:
        return QStringLiteral("development");
    case Type::AdHoc:
        return QStringLiteral("ad-hoc");
    case Type::Enterprise:
        return QStringLiteral("enterprise");
    case Type::AppStore:
        break;
    }
    // AppStore, and any value outside the listed cases, gives "app-store".
    return QStringLiteral("app-store");
}

namespace ProvisioningProfileReader {

ProfileRead read(const QByteArray &envelope)
{
    if (envelope.isEmpty())
        return failed(QStringLiteral("the file is empty"));
    if (envelope.size() > maxEnvelopeBytes)
        return failed(QStringLiteral("larger than %1 bytes").arg(maxEnvelopeBytes));
    // Set up after the size checks, so from here on each return, success included, leaves no
    // OpenSSL errors in this thread's queue.
    const ErrorQueueGuard clearErrors;
    const std::unique_ptr<BIO, BioFree> input(
        BIO_new_mem_buf(envelope.constData(), int(envelope.size())));
    if (!input)
        return failed(QStringLiteral("out of memory"));
    const std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_bio(input.get(), nullptr));
    if (!cms)
        return failed(QStringLiteral("not a CMS envelope"));
    // A CMS envelope of another type, such as enveloped or digested data, is refused.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return failed(QStringLiteral("the envelope is not signed data"));
    ASN1_OCTET_STRING **content = CMS_get0_content(cms.get());
    if (!content || !*content)
        return failed(QStringLiteral("the envelope carries no content"));
    const QByteArrayView bytes(reinterpret_cast<const char *>(ASN1_STRING_get0_data(*content)),
                               ASN1_STRING_length(*content));
    if (bytes.isEmpty())
        return failed(QStringLiteral("the envelope's content is empty"));
    if (const std::optional<QString> problem = contentProblem(bytes))
        return failed(*problem);

    plist_t parsed = nullptr;
    // The return code is not used: a null parsed tree is what counts as a failure.
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &parsed);
    const PlistPtr root(parsed);
    if (!root)
        return failed(QStringLiteral("the envelope's content is not a readable property list"));
    if (plist_get_node_type(root.get()) != PLIST_DICT)
        return failed(QStringLiteral("the property list is not a dictionary"));
    QString problem;
    std::optional<ProvisioningProfile> profile = profileOf(root.get(), problem);
    if (!profile)
        return failed(problem);

    // Filled in only after the profile's values have passed every check.
    profile->signers = signersOf(cms.get());
    // No chain and no trust: only whether the signature checks out against the certificates
    // the envelope carries, and the content against its digest.
    profile->signatureVerifies = CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                                            CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    ProfileRead read;
    read.profile = std::move(profile);
    return read;
}

} // namespace ProvisioningProfileReader
