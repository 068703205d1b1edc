/*
 * Builds and checks Qiniu credentials. QiniuPutPolicy is written as JSON in a fixed field order
 * and read back leniently. makeUploadToken signs the Base64 form of that JSON, and
 * verifyUploadToken reverses each step, checking the signature before decoding the policy.
 * signQBox and signQiniuV2 build a signing text from the request, and both use the same helper:
 * the access key joined to a Base64 HMAC-SHA1.
 */
#include "protocol/QiniuAuth.h"

#include "protocol/Base64Codec.h"
#include "protocol/Digest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

namespace {

const QByteArray kFormContentType = QByteArrayLiteral("application/x-www-form-urlencoded");

QString qiniuBase64(const QByteArray &data)
{
    return Base64Codec::urlSafeStringFromData(data, Base64Codec::Padding::Keep);
}

QByteArray signature(const QString &accessKey, const QByteArray &secretKey,
                     const QByteArray &signingText)
{
    // The Base64 alphabet is ASCII, so the Latin-1 conversion loses nothing.
    return accessKey.toUtf8() + ':' + qiniuBase64(hmacSha1(secretKey, signingText)).toLatin1();
}

// A JSON string literal, quotes included, escaped the way every JSON writer does.
QByteArray jsonString(const QString &text)
{
    // A QJsonDocument holds only an array or an object, so the text is wrapped in a one-element
    // array and the brackets are cut off: a"b becomes ["a\"b"] and then "a\"b" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

std::optional<qint64> wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const qint64 number = value.toInteger();
    // The round trip through qint64 rejects fractions: 1.5 does not compare equal after the
    // conversion, so it reads as none.
    if (static_cast<double>(number) != value.toDouble())
        return std::nullopt;
    return number;
}

// "x-qiniu-date" -> "X-Qiniu-Date": upper case at the start and after each "-".
QByteArray canonicalHeaderName(const QByteArray &name)
{
    // Everything is lower-cased first, so "x-QINIU-date" also gives "X-Qiniu-Date"; only the first
    // letter and a letter after "-" are raised.
    QByteArray canonical = name.toLower();
    bool upperNext = true;
    for (char &c : canonical) {
        if (upperNext && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        upperNext = c == '-';
    }
    return canonical;
}

} // namespace

QByteArray QiniuPutPolicy::toJson() const
{
    // Built by hand rather than through QJsonObject, which would sort the keys and lose this
    // order.
    QByteArray json = "{\"scope\":" + jsonString(scope);
    if (isPrefixalScope)
        json += ",\"isPrefixalScope\":1";
    if (insertOnly)
        json += ",\"insertOnly\":1";
    if (forceInsertOnly)
        json += ",\"forceInsertOnly\":true";
    if (fsizeLimit)
        json += ",\"fsizeLimit\":" + QByteArray::number(*fsizeLimit);
    if (returnBody)
        json += ",\"returnBody\":" + jsonString(*returnBody);
    json += ",\"deadline\":" + QByteArray::number(deadline) + '}';
    return json;
}

std::optional<QiniuPutPolicy> QiniuPutPolicy::fromJson(const QByteArray &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue scope = object.value(QLatin1StringView("scope"));
    const auto deadline = wholeNumber(object.value(QLatin1StringView("deadline")));
    if (!scope.isString() || scope.toString().isEmpty() || !deadline)
        return std::nullopt;

    QiniuPutPolicy policy;
    policy.scope = scope.toString();
    policy.deadline = *deadline;
    // Missing flags read as false, and a missing or fractional fsizeLimit reads as none. The two
    // integer flags are read as numbers and forceInsertOnly as a boolean, the same forms toJson
    // writes.
    policy.isPrefixalScope = object.value(QLatin1StringView("isPrefixalScope")).toInteger() != 0;
    policy.insertOnly = object.value(QLatin1StringView("insertOnly")).toInteger() != 0;
    policy.forceInsertOnly = object.value(QLatin1StringView("forceInsertOnly")).toBool();
    policy.fsizeLimit = wholeNumber(object.value(QLatin1StringView("fsizeLimit")));
    const QJsonValue returnBody = object.value(QLatin1StringView("returnBody"));
    if (returnBody.isString())
        policy.returnBody = returnBody.toString();
    return policy;
}

QString makeUploadToken(const QString &accessKey, const QByteArray &secretKey,
                        const QByteArray &policyJson)
{
    const QString encodedPolicy = qiniuBase64(policyJson);
    return QString::fromLatin1(signature(accessKey, secretKey, encodedPolicy.toLatin1())) + u':' +
           encodedPolicy;
}

bool UploadTokenCheck::allowsKey(QStringView key) const
{
    // A scope without ":" admits every key. With a scope of "bucket:" the key part is empty, so a
    // prefixal scope admits every key and an exact one only the empty key.
    if (!scopeKey)
        return true;
    return policy.isPrefixalScope ? key.startsWith(*scopeKey) : key == *scopeKey;
}

UploadTokenCheck verifyUploadToken(QStringView token, const SecretKeyLookup &secretFor, qint64 now)
{
    UploadTokenCheck check;
    // Each refusal returns the check with ok false and httpStatus still 401, carrying whatever
    // fields were filled in before it.
    const auto refuse = [&check](const QString &error) {
        check.error = error;
        return check;
    };
    if (token.isEmpty())
        return refuse(QStringLiteral("token not specified"));

    const QList<QStringView> parts = token.split(u':');
    if (parts.size() != 3)
        return refuse(QStringLiteral("bad token"));
    check.accessKey = parts[0].toString();
    const std::optional<QByteArray> secretKey = secretFor(check.accessKey);
    const auto givenSign = Base64Codec::dataFromUrlSafeString(parts[1]);
    // The signature is recomputed over the third segment's text exactly as received, before
    // decoding, and compared in constant time. An unknown access key and an undecodable sign give
    // the same "bad token".
    if (!secretKey || !givenSign ||
        !constantTimeEquals(hmacSha1(*secretKey, parts[2].toUtf8()), *givenSign))
        return refuse(QStringLiteral("bad token"));

    const auto policyJson = Base64Codec::dataFromUrlSafeString(parts[2]);
    const auto policy = policyJson ? QiniuPutPolicy::fromJson(*policyJson) : std::nullopt;
    if (!policy)
        return refuse(QStringLiteral("bad token"));
    check.policy = *policy;
    // The deadline is checked only after the signature and the policy pass, so a forged expired
    // token reports "bad token". A deadline equal to now still passes.
    if (policy->deadline < now)
        return refuse(QStringLiteral("token out of date"));

    const qsizetype colon = policy->scope.indexOf(u':');
    // left(-1) returns the whole scope, so a scope with no ":" becomes the bucket with no
    // scopeKey.
    check.bucket = policy->scope.left(colon);
    if (colon >= 0)
        check.scopeKey = policy->scope.mid(colon + 1);
    check.ok = true;
    check.httpStatus = 200;
    return check;
}

QByteArray signQBox(const QString &accessKey, const QByteArray &secretKey,
                    const QByteArray &pathWithQuery, const QByteArray &contentType,
                    const QByteArray &body)
{
    QByteArray signingText = pathWithQuery + '\n';
    // The content type must match exactly, so a value with parameters such as a charset leaves the
    // body unsigned.
    if (contentType == kFormContentType)
        signingText += body;
    return "QBox " + signature(accessKey, secretKey, signingText);
}

QByteArray signQiniuV2(const QString &accessKey, const QByteArray &secretKey,
                       const QByteArray &method, const QByteArray &pathWithQuery,
                       const QByteArray &host, const QByteArray &contentType,
                       const QList<std::pair<QByteArray, QByteArray>> &headers,
                       const QByteArray &body)
{
    const QByteArray type = contentType.isEmpty() ? kFormContentType : contentType;
    QByteArray signingText =
        method + ' ' + pathWithQuery + "\nHost: " + host + "\nContent-Type: " + type;

    static const QByteArray qiniuPrefix = QByteArrayLiteral("X-Qiniu-");
    QMap<QByteArray, QByteArray> qiniuHeaders; // sorted by name; the first value of a name wins
    for (const auto &[name, value] : headers) {
        const QByteArray canonical = canonicalHeaderName(name);
        // The name must be longer than "X-Qiniu-" itself, and a repeated name keeps its first
        // value. QMap's byte order gives the sorted listing.
        if (canonical.size() > qiniuPrefix.size() && canonical.startsWith(qiniuPrefix) &&
            !qiniuHeaders.contains(canonical))
            qiniuHeaders.insert(canonical, value);
    }
    for (auto it = qiniuHeaders.cbegin(); it != qiniuHeaders.cend(); ++it)
        signingText += '\n' + it.key() + ": " + it.value();

    signingText += "\n\n";
    if (!body.isEmpty() && type != "application/octet-stream")
        signingText += body;
    return "Qiniu " + signature(accessKey, secretKey, signingText);
}
