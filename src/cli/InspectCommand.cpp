#include "cli/InspectCommand.h"

#include "cli/Console.h"
#include "imaging/IconDecoder.h"
#include "inspect/FileHandler.h"
#include "inspect/InfoPlist.h"
#include "inspect/SafeFiles.h"
#include "workflow/QueueEntry.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>

#include <memory>

namespace {

// The identity of an iOS package as the inspection object reads it.
struct IosReport
{
    std::optional<QString> displayName;
    std::optional<QString> bundleId;
    std::optional<QString> shortVersion;
    std::optional<QString> build;
    std::optional<QString> minimumOS;
    std::optional<QSize> iconSize; // none: no icon found; an empty size: found but unreadable
};

std::optional<QString> textOf(const QVariant &value)
{
    if (!value.isValid())
        return std::nullopt;
    return InfoPlist::describe(value);
}

QJsonValue jsonOf(const std::optional<QString> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// Runs the reads of an extracted package one after another; the first failure ends them.
std::optional<QString> readIdentity(IosReport &report)
{
    FileHandler *handler = FileHandler::sharedInstance();
    std::optional<QString> failure;
    const auto onError = [&failure](const QString &message) { failure = message; };
    handler->getDefaultBundleIDWithSuccess(
        [&report](const QVariant &value) { report.bundleId = textOf(value); }, onError);
    if (!failure) {
        handler->getDefaultProductNameWithSuccess(
            [&report](const QVariant &value) { report.displayName = textOf(value); }, onError);
    }
    if (!failure) {
        handler->getDefaultShortVersionWithSuccess(
            [&report](const QVariant &value) { report.shortVersion = textOf(value); }, onError);
    }
    if (failure)
        return failure;
    handler->getDefaultIconWithSuccess(
        [&report](const QVariant &value) {
            if (value.isValid())
                report.iconSize = decodeIconImage(value.toByteArray()).size();
        },
        onError);
    // Build and minimum OS are not among the publish run's reads: taken from the same file.
    if (const auto info = SafeFiles::fileInside(handler->appPath(), QStringLiteral("Info.plist"))) {
        const QVariantMap dictionary = InfoPlist::readDictionary(*info);
        report.build = textOf(dictionary.value(QStringLiteral("CFBundleVersion")));
        report.minimumOS = textOf(dictionary.value(QStringLiteral("MinimumOSVersion")));
    }
    return std::nullopt;
}

void print(const QString &fileName, const IosReport &report, bool json)
{
    const bool iconFound = report.iconSize.has_value();
    const bool iconReadable = iconFound && report.iconSize->isValid();
    if (json) {
        QJsonObject object{{QStringLiteral("kind"), QStringLiteral("ios")},
                           {QStringLiteral("file"), fileName},
                           {QStringLiteral("displayName"), jsonOf(report.displayName)},
                           {QStringLiteral("bundleId"), jsonOf(report.bundleId)},
                           {QStringLiteral("shortVersion"), jsonOf(report.shortVersion)},
                           {QStringLiteral("build"), jsonOf(report.build)},
                           {QStringLiteral("minimumOS"), jsonOf(report.minimumOS)},
                           {QStringLiteral("iconFound"), iconFound}};
        if (iconReadable) {
            object.insert(QStringLiteral("iconSize"), QStringLiteral("%1x%2")
                                                          .arg(report.iconSize->width())
                                                          .arg(report.iconSize->height()));
        }
        Console::event(object);
        return;
    }
    const auto line = [](const char *label, const std::optional<QString> &value) {
        Console::out(QString::fromLatin1(label) + value.value_or(QStringLiteral("(none)")));
    };
    line("kind:          ", QStringLiteral("ios"));
    line("file:          ", fileName);
    line("display name:  ", report.displayName);
    line("bundle id:     ", report.bundleId);
    line("short version: ", report.shortVersion);
    line("build:         ", report.build);
    line("minimum OS:    ", report.minimumOS);
    line("icon:          ",
         !iconFound     ? QStringLiteral("not found (the default icon will be drawn)")
         : iconReadable ? QStringLiteral("found, %1x%2 pixels")
                              .arg(report.iconSize->width())
                              .arg(report.iconSize->height())
                        : QStringLiteral("found, but not a readable image (the default icon "
                                         "will be drawn)"));
}

} // namespace

namespace InspectCommand {

void stopExtraction()
{
    FileHandler *handler = FileHandler::sharedInstance();
    // The extraction tool would go on writing after the folder is removed.
    const QList<QProcess *> extractions = handler->findChildren<QProcess *>();
    for (QProcess *process : extractions) {
        process->kill();
        process->waitForFinished(5000);
    }
    handler->removeWorkingDirectory();
}

void run(const Invocation &invocation, const std::function<void(int status)> &done)
{
    const QString path = invocation.files.constFirst();
    const QFileInfo file(path);
    if (!file.isFile() || !file.isReadable()) {
        Console::error(QStringLiteral("cannot read the package file %1").arg(path));
        done(2);
        return;
    }
    const QueueEntry entry{file.fileName(), path};
    if (entry.kind() == QLatin1String("apk")) {
        if (invocation.json) {
            Console::event({{QStringLiteral("kind"), QStringLiteral("android")},
                            {QStringLiteral("file"), entry.fileName},
                            {QStringLiteral("size"), file.size()}});
        } else {
            Console::out(QStringLiteral("kind:          android"));
            Console::out(QStringLiteral("file:          ") + entry.fileName);
        }
        done(0);
        return;
    }

    FileHandler *handler = FileHandler::sharedInstance();
    const bool json = invocation.json;
    const auto finish = [handler, done](int status) {
        handler->removeWorkingDirectory();
        done(status);
    };
    handler->unzipIpaFromSource(
        file.absoluteFilePath(), [](const QString &) {},
        [finish](const QString &message) {
            Console::error(message);
            finish(1);
        },
        [finish, json, name = entry.fileName](const QVariant &) {
            IosReport report;
            if (const std::optional<QString> failure = readIdentity(report)) {
                Console::error(*failure);
                finish(1);
                return;
            }
            print(name, report, json);
            finish(0);
        });
}

} // namespace InspectCommand
