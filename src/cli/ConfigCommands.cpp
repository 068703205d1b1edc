/*
 * Carries out config show, config set and machine-id, each reporting its exit status once through
 * done. show asks the service for the config stored under machineIdentifier() and prints it as
 * labelled lines or as one JSON event, with the secret masked. set first gets the secret from the
 * argument, standard input or a file, and warns about malformed addresses. It then sends the six
 * fields to the service. A service failure prints ServiceAccess's failure text and gives status 1;
 * a secret that cannot be had gives status 2 before the service is contacted.
 */
#include "cli/ConfigCommands.h"

#include "cli/Console.h"
#include "cli/ServiceAccess.h"
#include "service/MachineId.h"
#include "service/ServiceClient.h"

#include <QFile>
#include <QJsonObject>

namespace ConfigCommands {

namespace {

// Exit statuses as the help text gives them: 1 when the service fails, 2 for a usage problem such
// as a missing secret.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// An address the page set is put behind: a whole prefix with scheme and closing "/".
void warnAboutAddress(const char *option, const QString &address)
{
    // An empty address, such as an https-url that was not given, draws no warning. A malformed
    // address only draws a warning and is still sent as given.
    if (address.isEmpty())
        return;
    const bool scheme = address.startsWith(QLatin1String("http://")) ||
                        address.startsWith(QLatin1String("https://"));
    if (!scheme || !address.endsWith(u'/')) {
        Console::error(QStringLiteral("warning: --%1 %2 is stored as given, but addresses are "
                                      "built by putting keys directly behind it: it should start "
                                      "with http:// or https:// and end with \"/\"")
                           .arg(QString::fromLatin1(option), address));
    }
}

// The secret from where the command line said; none (and a message) when it cannot be had.
std::optional<QString> secretKey(const Invocation &invocation)
{
    switch (invocation.secretSource) {
    case Invocation::SecretSource::Argument:
        return invocation.secretKey;
    case Invocation::SecretSource::StandardIn: {
        const std::optional<QString> line = Console::readSecretLine(QStringLiteral("Secret key: "));
        // A missing line and a whitespace-only line are both treated as no secret; the secret is
        // trimmed before use.
        if (!line || line->trimmed().isEmpty()) {
            Console::error(QStringLiteral("config set: no secret key on standard input"));
            return std::nullopt;
        }
        return line->trimmed();
    }
    case Invocation::SecretSource::File: {
        QFile file(invocation.secretKeyFile);
        if (!file.open(QIODevice::ReadOnly)) {
            Console::error(QStringLiteral("config set: cannot read the secret key file %1: %2")
                               .arg(invocation.secretKeyFile, file.errorString()));
            return std::nullopt;
        }
        // At most 64 KiB is read. Trimming drops a trailing newline, so a file written with one
        // gives the bare key.
        const QString secret = QString::fromUtf8(file.read(64 * 1024)).trimmed();
        if (secret.isEmpty()) {
            Console::error(QStringLiteral("config set: the secret key file %1 is empty")
                               .arg(invocation.secretKeyFile));
            return std::nullopt;
        }
        return secret;
    }
    }
    // Reached only for a SecretSource value outside the three enumerators.
    return std::nullopt;
}

QString orNone(const QString &value)
{
    // Empty fields print as "(none)" in the text form; the JSON form keeps them empty.
    return value.isEmpty() ? QStringLiteral("(none)") : value;
}

} // namespace

// Secrets of 8 characters or more show eight stars plus their last 4 characters; for example, a
// 40-character secret shows "********" followed by its tail. Shorter secrets show only the stars,
// so half or more of them is never revealed. An empty secret stays empty, so orNone prints
// "(none)".
QString maskedSecret(const QString &secret)
{
    if (secret.isEmpty())
        return {};
    return QStringLiteral("********") + (secret.size() >= 8 ? secret.right(4) : QString());
}

void show(ServiceClient &service, const Invocation &invocation, const Done &done)
{
    const QString machine = machineIdentifier();
    const bool json = invocation.json;
    // service is captured by reference, so the ServiceClient must outlive the request. machine,
    // json and done are captured by value.
    service.getConfig(machine, [&service, machine, json,
                                done](const ServiceOutcome<StatusModel> &outcome) {
        if (!outcome.success) {
            Console::error(
                ServiceAccess::failureText(service, outcome, QStringLiteral("/getConfig.php")));
            done(kFailed);
            return;
        }
        // A success without a record is read as an empty config, which then reports as not
        // configured.
        const ConfigModel config = outcome.record ? outcome.record->config : ConfigModel{};
        const StorageSettings settings = StorageSettings::fromConfig(config);
        const QString serviceAddress = service.deployment().serviceBaseUrl;
        const bool cleanUpOff = settings.cleanUpSwitchedOff();
        if (json) {
            Console::event({{QStringLiteral("machine"), machine},
                            {QStringLiteral("service"), serviceAddress},
                            {QStringLiteral("configured"), settings.isConfigured()},
                            {QStringLiteral("accessKey"), config.qiniu_access_key},
                            {QStringLiteral("secretKey"), maskedSecret(config.qiniu_secret_key)},
                            {QStringLiteral("bucket"), config.qiniu_bucket_name},
                            {QStringLiteral("baseUrl"), config.qiniu_base_url},
                            {QStringLiteral("httpsUrl"), config.qiniu_https_url},
                            {QStringLiteral("cleanUpSwitchedOff"), cleanUpOff}});
        } else {
            Console::out(QStringLiteral("machine:     ") + machine);
            Console::out(QStringLiteral("service:     ") + serviceAddress);
            Console::out(QStringLiteral("access key:  ") + orNone(config.qiniu_access_key));
            Console::out(QStringLiteral("secret key:  ") +
                         orNone(maskedSecret(config.qiniu_secret_key)));
            Console::out(QStringLiteral("bucket:      ") + orNone(config.qiniu_bucket_name));
            Console::out(QStringLiteral("base URL:    ") + orNone(config.qiniu_base_url));
            Console::out(QStringLiteral("https URL:   ") + orNone(config.qiniu_https_url));
            Console::out(QStringLiteral("clean-up:    ") +
                         (cleanUpOff ? QStringLiteral("switched off by the service")
                                     : QStringLiteral("available")));
        }
        // An unconfigured machine still exits 0; the notice goes to standard error after the
        // settings are printed.
        if (!settings.isConfigured())
            Console::error(ServiceAccess::notConfiguredText(machine));
        done(0);
    });
}

void set(ServiceClient &service, const Invocation &invocation, const Done &done)
{
    // The secret is resolved before anything is sent, so an unreadable secret file fails without a
    // service call.
    const std::optional<QString> secret = secretKey(invocation);
    if (!secret) {
        done(kUsage);
        return;
    }
    warnAboutAddress("base-url", invocation.baseUrl);
    warnAboutAddress("https-url", invocation.httpsUrl);

    // The same six members the desktop app's configuration window sends.
    const QString machine = machineIdentifier();
    const QVariantMap parameters{{QStringLiteral("machineText"), machine},
                                 {QStringLiteral("qiniu_access_key"), invocation.accessKey},
                                 {QStringLiteral("qiniu_secret_key"), *secret},
                                 {QStringLiteral("qiniu_bucket_name"), invocation.bucket},
                                 {QStringLiteral("qiniu_base_url"), invocation.baseUrl},
                                 {QStringLiteral("qiniu_https_url"), invocation.httpsUrl}};
    service.saveConfig(
        parameters, [&service, machine, done](const ServiceOutcome<StatusModel> &outcome) {
            if (!outcome.success) {
                Console::error(
                    ServiceAccess::failureText(service, outcome, QStringLiteral("/setConfig.php")));
                done(kFailed);
                return;
            }
            // The service's message, when non-empty, is appended after a colon.
            const QString &message = outcome.message;
            Console::out(
                QStringLiteral("stored the storage settings of machine %1%2")
                    .arg(machine, message.isEmpty() ? QString() : QStringLiteral(": ") + message));
            done(0);
        });
}

void machineId(const Done &done)
{
    Console::out(machineIdentifier());
    done(0);
}

} // namespace ConfigCommands
