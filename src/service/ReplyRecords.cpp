/*
 * Turns the JSON objects of the service's replies into records, each fromJson reading its named
 * members through one shared text reader. A record comes back only when every member it reads is
 * missing, null, text or a number. The first member of any other type makes the whole read return
 * none.
 */
#include "service/ReplyRecords.h"

#include <QJsonValue>

namespace {

// Reads one text member into `field`. A missing or null member leaves it empty; a number becomes
// its decimal text; anything else (object, array, boolean) cannot be read into a text.
bool readText(const QJsonObject &object, const QString &member, QString &field)
{
    const QJsonValue value = object.value(member);
    switch (value.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        field.clear();
        return true;
    case QJsonValue::String:
        field = value.toString();
        return true;
    case QJsonValue::Double: {
        const double number = value.toDouble();
        // The cast keeps the integer part. When that equals the number, the number is whole and
        // prints without a fraction, so 42.0 becomes "42". Otherwise 17 significant digits are
        // used, enough to read back the same double, so 0.5 stays "0.5".
        const auto whole = static_cast<qint64>(number);
        field = static_cast<double>(whole) == number ? QString::number(whole)
                                                     : QString::number(number, 'g', 17);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

std::optional<ConfigModel> ConfigModel::fromJson(const QJsonObject &object)
{
    ConfigModel record;
    // The && chain stops at the first member that cannot be read and leaves the rest unset; the
    // record is then discarded anyway.
    const bool ok =
        readText(object, QStringLiteral("machine"), record.machine) &&
        readText(object, QStringLiteral("qiniu_access_key"), record.qiniu_access_key) &&
        readText(object, QStringLiteral("qiniu_secret_key"), record.qiniu_secret_key) &&
        readText(object, QStringLiteral("qiniu_bucket_name"), record.qiniu_bucket_name) &&
        readText(object, QStringLiteral("qiniu_base_url"), record.qiniu_base_url) &&
        readText(object, QStringLiteral("qiniu_https_url"), record.qiniu_https_url) &&
        readText(object, QStringLiteral("is_close_delete"), record.is_close_delete) &&
        readText(object, QStringLiteral("qiniuUpToken"), record.qiniuUpToken);
    if (!ok)
        return std::nullopt;
    return record;
}

std::optional<StatusModel> StatusModel::fromJson(const QJsonObject &object)
{
    StatusModel record;
    if (!readText(object, QStringLiteral("message"), record.message))
        return std::nullopt;
    // A missing or null config leaves every field of record.config empty. An object must read
    // fully, and any other type rejects the whole status.
    const QJsonValue config = object.value(QStringLiteral("config"));
    if (config.isObject()) {
        const auto parsed = ConfigModel::fromJson(config.toObject());
        if (!parsed)
            return std::nullopt;
        record.config = *parsed;
    } else if (!config.isUndefined() && !config.isNull()) {
        return std::nullopt;
    }
    return record;
}

std::optional<SoftModel> SoftModel::fromJson(const QJsonObject &object)
{
    SoftModel record;
    const bool ok = readText(object, QStringLiteral("contactMessage"), record.contactMessage) &&
                    readText(object, QStringLiteral("status"), record.status) &&
                    readText(object, QStringLiteral("newVersion"), record.softNewVersion) &&
                    readText(object, QStringLiteral("newVersionMsg"), record.softNewVersionMsg) &&
                    readText(object, QStringLiteral("newVersionUrl"), record.softNewVersionUrl);
    if (!ok)
        return std::nullopt;
    return record;
}
