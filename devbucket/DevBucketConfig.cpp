/*
 * Builds the development bucket's configuration from its command line. A JSON settings file is
 * read first, then command-line options replace or add to what it set, and both go through the
 * same validators, which report errors through a message string. ConfigOutcome holds either the
 * configuration or a message with an exit code: 0 for help and version, 2 for errors. After
 * merging, at least one account and one bucket must exist. Buckets without an owner get the first
 * account, and an empty data folder falls back to the standard location.
 */
#include "DevBucketConfig.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

ConfigOutcome failure(const QString &message)
{
    // Every error carries the program's name as a prefix and exit code 2.
    return {std::nullopt, QStringLiteral("plumex-devbucket: ") + message, 2};
}

bool parseListen(const QString &text, DevBucketConfig &config, QString *error)
{
    // The last colon separates the port, so an IPv6 host works. For example, "[::1]:9100" gives
    // host "::1" and port 9100.
    const qsizetype colon = text.lastIndexOf(u':');
    bool ok = false;
    // Without a colon, or with one at position 0, ok stays false and the address is refused;
    // ":9100" is one such case. Port 0 is accepted.
    const uint port = colon > 0 ? text.mid(colon + 1).toUInt(&ok) : 0;
    QString host = colon > 0 ? text.left(colon) : QString();
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    if (!ok || port > 65535 || host.isEmpty()) {
        *error = QStringLiteral("listen address \"%1\" is not HOST:PORT").arg(text);
        return false;
    }
    config.listenHost = host;
    config.listenPort = static_cast<quint16>(port);
    return true;
}

bool addAccount(const QString &accessKey, const QString &secretKey, DevBucketConfig &config,
                QString *error)
{
    // The error text below states what the pattern allows. An empty access key fails the pattern
    // because at least one character is required.
    static const QRegularExpression keyPattern(QStringLiteral("^[\\x21-\\x39\\x3b-\\x7e]+$"));
    if (!keyPattern.match(accessKey).hasMatch() || secretKey.isEmpty()) {
        *error = QStringLiteral("an account needs an access key (printable, no \":\") and a "
                                "secret key");
        return false;
    }
    // An access key given again replaces the earlier entry, so the command line overrides the
    // settings file.
    config.accounts.removeIf([&](const DevBucketAccount &a) { return a.accessKey == accessKey; });
    config.accounts.append({accessKey, secretKey.toUtf8()});
    return true;
}

bool addBucket(const QString &name, const QString &owner, DevBucketConfig &config, QString *error)
{
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z0-9_-]{1,63}$"));
    if (!namePattern.match(name).hasMatch()) {
        *error =
            QStringLiteral("bucket name \"%1\" must be 1 to 63 letters, digits, \"-\" or \"_\"")
                .arg(name);
        return false;
    }
    // A bucket named again takes the later owner. The owner may be empty here; configFromArguments
    // fills it in after all sources are read.
    config.buckets.removeIf([&](const DevBucketBucket &b) { return b.name == name; });
    config.buckets.append({name, owner});
    return true;
}

bool readSettingsFile(const QString &path, DevBucketConfig &config, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Both unparsable text and valid JSON that is not an object end up here.
    if (!document.isObject()) {
        *error = QStringLiteral("%1 is not a JSON object: %2").arg(path, parseError.errorString());
        return false;
    }
    const QJsonObject settings = document.object();
    if (settings.contains(QStringLiteral("listen")) &&
        !parseListen(settings.value(QStringLiteral("listen")).toString(), config, error))
        return false;
    // A missing or non-string "data" keeps the current folder.
    config.dataDir = settings.value(QStringLiteral("data")).toString(config.dataDir);
    for (const QJsonValue &account : settings.value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject object = account.toObject();
        // Missing fields read as empty strings, which addAccount refuses.
        if (!addAccount(object.value(QStringLiteral("accessKey")).toString(),
                        object.value(QStringLiteral("secretKey")).toString(), config, error))
            return false;
    }
    for (const QJsonValue &bucket : settings.value(QStringLiteral("buckets")).toArray()) {
        const QJsonObject object = bucket.toObject();
        if (!addBucket(object.value(QStringLiteral("name")).toString(),
                       object.value(QStringLiteral("accessKey")).toString(), config, error))
            return false;
    }
    // Absent or non-boolean flags keep their current values.
    config.adminEnabled = settings.value(QStringLiteral("enableAdmin")).toBool(config.adminEnabled);
    config.checkRequestDate =
        settings.value(QStringLiteral("checkRequestDate")).toBool(config.checkRequestDate);
    config.logRequests = settings.value(QStringLiteral("logRequests")).toBool(config.logRequests);
    // Unlike the flags, these fall to 0 when absent or not a number.
    config.shaping.latencyMs = settings.value(QStringLiteral("latencyMs")).toInt(0);
    config.shaping.bandwidthKbps = settings.value(QStringLiteral("bandwidthKbps")).toInt(0);
    if (settings.contains(QStringLiteral("shapingMode"))) {
        const auto shared =
            Shaping::sharedFromText(settings.value(QStringLiteral("shapingMode")).toString());
        if (!shared) {
            *error = QStringLiteral("shapingMode must be \"shared\" or \"connection\"");
            return false;
        }
        config.shaping.shared = *shared;
    }
    if (settings.contains(QStringLiteral("contextLifetimeSeconds"))) {
        // A missing value or one that is not a whole number reads as -1 and is refused.
        const qint64 lifetime =
            settings.value(QStringLiteral("contextLifetimeSeconds")).toInteger(-1);
        if (lifetime < 0) {
            *error = QStringLiteral("contextLifetimeSeconds must be a whole number of 0 or more");
            return false;
        }
        config.contextLifetimeSeconds = lifetime;
    }
    // The first bad rule stops the read; FaultRule::fromJson writes the error.
    for (const QJsonValue &fault : settings.value(QStringLiteral("faults")).toArray()) {
        const auto rule = FaultRule::fromJson(fault.toObject(), error);
        if (!rule)
            return false;
        config.faults.append(*rule);
    }
    return true;
}

std::optional<int> nonNegative(const QString &text)
{
    bool ok = false;
    // Text with trailing characters, such as "12ms", fails toInt and gives no value.
    const int value = text.toInt(&ok);
    return ok && value >= 0 ? std::optional<int>(value) : std::nullopt;
}

} // namespace

std::optional<QByteArray> DevBucketConfig::secretKeyOf(const QString &accessKey) const
{
    // Returns the first match; addAccount keeps access keys unique, so there is at most one.
    for (const DevBucketAccount &account : accounts) {
        if (account.accessKey == accessKey)
            return account.secretKey;
    }
    return std::nullopt;
}

std::optional<QString> DevBucketConfig::ownerOf(const QString &bucket) const
{
    for (const DevBucketBucket &b : buckets) {
        if (b.name == bucket)
            return b.owner;
    }
    return std::nullopt;
}

QStringList DevBucketConfig::bucketNames() const
{
    QStringList names;
    for (const DevBucketBucket &bucket : buckets)
        names.append(bucket.name);
    return names;
}

ConfigOutcome configFromArguments(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A local storage server that speaks Qiniu's upload, management and "
                       "download protocols."));
    // addHelpOption returns its option so isSet can test it after parse.
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption configOption(QStringLiteral("config"),
                                          QStringLiteral("JSON settings file."),
                                          QStringLiteral("FILE.json"));
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("Address to listen on (default 127.0.0.1:9100; port 0 picks one)."),
        QStringLiteral("HOST:PORT"));
    const QCommandLineOption dataOption(QStringLiteral("data"),
                                        QStringLiteral("Folder that holds the objects."),
                                        QStringLiteral("DIR"));
    const QCommandLineOption accountOption(QStringLiteral("account"),
                                           QStringLiteral("An account (repeatable)."),
                                           QStringLiteral("AK:SK"));
    const QCommandLineOption bucketOption(
        QStringLiteral("bucket"),
        QStringLiteral("A bucket of the account AK, or of the first account (repeatable)."),
        QStringLiteral("NAME[:AK]"));
    const QCommandLineOption adminOption(QStringLiteral("enable-admin"),
                                         QStringLiteral("Serve the /_admin routes."));
    const QCommandLineOption latencyOption(QStringLiteral("latency-ms"),
                                           QStringLiteral("Pause before every answer."),
                                           QStringLiteral("N"));
    const QCommandLineOption bandwidthOption(
        QStringLiteral("bandwidth-kbps"),
        QStringLiteral("Transfer rate per connection in kilobits per second."),
        QStringLiteral("N"));
    const QCommandLineOption shapingOption(
        QStringLiteral("shaping"),
        QStringLiteral("Bandwidth for each connection on its own (connection, the default) or "
                       "one link shared by all (shared)."),
        QStringLiteral("MODE"));
    const QCommandLineOption lifetimeOption(
        QStringLiteral("context-lifetime-s"),
        QStringLiteral("Seconds a block context or v2 upload lives (default 7 days)."),
        QStringLiteral("N"));
    const QCommandLineOption faultOption(
        QStringLiteral("fault"),
        QStringLiteral("Answer the NTH request of ROUTE with STATUS, drop its connection, or "
                       "carry it out and drop its connection without an answer "
                       "(ROUTE:NTH:STATUS, ROUTE:NTH:drop or ROUTE:NTH:drop-reply; repeatable)."),
        QStringLiteral("RULE"));
    const QCommandLineOption noDateCheckOption(
        QStringLiteral("no-date-check"),
        QStringLiteral("Accept management requests whatever their X-Qiniu-Date."));
    const QCommandLineOption logOption(QStringLiteral("log-requests"),
                                       QStringLiteral("Print one line per request to stderr."));
    parser.addOptions({configOption, listenOption, dataOption, accountOption, bucketOption,
                       adminOption, latencyOption, bandwidthOption, shapingOption, lifetimeOption,
                       faultOption, noDateCheckOption, logOption});

    // parse reports an error instead of exiting the process, so the caller decides how to print it
    // and exit.
    if (!parser.parse(arguments))
        return failure(parser.errorText());
    if (parser.isSet(helpOption))
        return {std::nullopt, parser.helpText(), 0};
    if (parser.isSet(versionOption))
        return {std::nullopt, QStringLiteral("plumex-devbucket " PLUMEX_VERSION), 0};
    if (!parser.positionalArguments().isEmpty())
        return failure(QStringLiteral("unexpected argument ") +
                       parser.positionalArguments().first());

    DevBucketConfig config;
    QString error;
    // The file is read before any option is applied, so the command line's listen address and data
    // folder replace the file's values.
    if (parser.isSet(configOption) && !readSettingsFile(parser.value(configOption), config, &error))
        return failure(error);
    if (parser.isSet(listenOption) && !parseListen(parser.value(listenOption), config, &error))
        return failure(error);
    if (parser.isSet(dataOption))
        config.dataDir = parser.value(dataOption);
    for (const QString &account : parser.values(accountOption)) {
        const qsizetype colon = account.indexOf(u':');
        if (!addAccount(account.left(colon), colon < 0 ? QString() : account.mid(colon + 1), config,
                        &error))
            return failure(error);
    }
    for (const QString &bucket : parser.values(bucketOption)) {
        const qsizetype colon = bucket.indexOf(u':');
        if (!addBucket(bucket.left(colon), colon < 0 ? QString() : bucket.mid(colon + 1), config,
                       &error))
            return failure(error);
    }
    // On the command line, admin and logging can only be switched on and the date check can only
    // be switched off, whatever the file set.
    config.adminEnabled = config.adminEnabled || parser.isSet(adminOption);
    config.checkRequestDate = config.checkRequestDate && !parser.isSet(noDateCheckOption);
    config.logRequests = config.logRequests || parser.isSet(logOption);
    // The same check applies to both shaping numbers through pointers to their fields; a bad value
    // names its own option.
    for (const auto &[option, target] :
         {std::pair{&latencyOption, &config.shaping.latencyMs},
          std::pair{&bandwidthOption, &config.shaping.bandwidthKbps}}) {
        if (!parser.isSet(*option))
            continue;
        const auto value = nonNegative(parser.value(*option));
        if (!value)
            return failure(QStringLiteral("--%1 needs a whole number of 0 or more")
                               .arg(option->names().constFirst()));
        *target = *value;
    }
    if (parser.isSet(shapingOption)) {
        const auto shared = Shaping::sharedFromText(parser.value(shapingOption));
        if (!shared)
            return failure(QStringLiteral("--shaping needs shared or connection"));
        config.shaping.shared = *shared;
    }
    if (parser.isSet(lifetimeOption)) {
        bool ok = false;
        // Qt's conversion fails on text that is not a whole number, and a negative number is
        // refused as well.
        const qint64 lifetime = parser.value(lifetimeOption).toLongLong(&ok);
        if (!ok || lifetime < 0)
            return failure(
                QStringLiteral("--context-lifetime-s needs a whole number of 0 or more"));
        config.contextLifetimeSeconds = lifetime;
    }
    for (const QString &text : parser.values(faultOption)) {
        const auto rule = FaultRule::fromText(text, &error);
        if (!rule)
            return failure(error);
        config.faults.append(*rule);
    }

    // These checks run after both sources are merged, so either the file or the command line may
    // supply accounts and buckets.
    if (config.accounts.isEmpty())
        return failure(QStringLiteral("no account: give --account AK:SK or \"accounts\" in the "
                                      "settings file"));
    if (config.buckets.isEmpty())
        return failure(QStringLiteral("no bucket: give --bucket NAME or \"buckets\" in the "
                                      "settings file"));
    for (DevBucketBucket &bucket : config.buckets) {
        // For example, with accounts AK1 and AK2, "--bucket apps" gives the bucket to AK1.
        if (bucket.owner.isEmpty())
            bucket.owner = config.accounts.constFirst().accessKey;
        // A named owner must be one of the accounts, or the whole configuration is refused.
        if (!config.secretKeyOf(bucket.owner))
            return failure(QStringLiteral("bucket %1 belongs to unknown account %2")
                               .arg(bucket.name, bucket.owner));
    }
    if (config.dataDir.isEmpty())
        config.dataDir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return {config, QString(), 0};
}
