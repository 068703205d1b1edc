// Uploads one file through the storage client and prints what it took, as one JSON line:
// {"ok":..,"seconds":..,"bytes":..,"megabytesPerSecond":..,"peakRssKiB":..,"info":".."}.
// The benchmark scripts run it against the local bucket; it is never part of the tests.
#include "protocol/QiniuAuth.h"
#include "upload/QiniuStorageClient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>

namespace {

// The process's peak resident set (VmHWM), in KiB; 0 when /proc does not tell.
qint64 peakRssKiB()
{
    // When /proc/self/status cannot be opened, the figure is 0 and the JSON line is still printed.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // MultilineOption lets ^ match at each line start, because VmHWM is not the first line of the
    // status text.
    const QRegularExpression line(QStringLiteral("^VmHWM:\\s+(\\d+) kB"),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Upload one file to a Qiniu-compatible host."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Upload host."),
                                  QStringLiteral("HOST:PORT"));
    const QCommandLineOption backup(QStringLiteral("backup"), QStringLiteral("Backup host."),
                                    QStringLiteral("HOST:PORT"));
    const QCommandLineOption accessKey(QStringLiteral("access-key"), QStringLiteral("AK."),
                                       QStringLiteral("AK"));
    const QCommandLineOption secretKey(QStringLiteral("secret-key"), QStringLiteral("SK."),
                                       QStringLiteral("SK"));
    const QCommandLineOption bucket(QStringLiteral("bucket"), QStringLiteral("Bucket."),
                                    QStringLiteral("NAME"));
    const QCommandLineOption file(QStringLiteral("file"), QStringLiteral("File to upload."),
                                  QStringLiteral("PATH"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Object key."),
                                 QStringLiteral("KEY"));
    const QCommandLineOption blocks(QStringLiteral("blocks"),
                                    QStringLiteral("Blocks in flight (default 4)."),
                                    QStringLiteral("N"), QStringLiteral("4"));
    parser.addOptions({host, backup, accessKey, secretKey, bucket, file, key, blocks});
    parser.process(app);
    // Only --backup and --blocks may be left out. A missing option exits with 2, apart from the 1
    // of a failed upload.
    for (const QCommandLineOption &required : {host, accessKey, secretKey, bucket, file, key}) {
        if (!parser.isSet(required)) {
            std::fprintf(stderr, "missing --%s\n", qPrintable(required.names().first()));
            return 2;
        }
    }

    QiniuConfig config;
    config.zone = QiniuZone::fromHostModel(
        {QStringLiteral("bench"), parser.value(host), parser.value(backup), {}, {}});
    // A value of 0, a negative one or text that is not a number (toInt gives 0) is raised to 1
    // block in flight.
    config.concurrentBlocks = qMax(1, parser.value(blocks).toInt());
    QiniuPutPolicy policy;
    policy.scope = parser.value(bucket);
    // The token's policy expires one hour after the current time, counted in seconds since the
    // epoch.
    policy.deadline = QDateTime::currentSecsSinceEpoch() + 3600;
    const QString token =
        makeUploadToken(parser.value(accessKey), parser.value(secretKey).toUtf8(), policy.toJson());

    QiniuStorageClient client(config);
    QElapsedTimer timer;
    // The clock starts just before putFile, so seconds covers everything from that call until the
    // callback runs.
    timer.start();
    int exitCode = 1;
    client.putFile(
        parser.value(file), parser.value(key), token, {},
        [&](const QiniuResponseInfo &info, const QString &, const QJsonObject &) {
            // The callback prints the result and stops the event loop; exitCode stays 1 unless the
            // response reports success.
            const double seconds = double(timer.nsecsElapsed()) / 1e9;
            // The size is taken from the file on disk when the upload ends, not from what was
            // sent.
            const qint64 bytes = QFileInfo(parser.value(file)).size();
            const QJsonObject result{
                {QStringLiteral("ok"), info.isOk()},
                {QStringLiteral("seconds"), seconds},
                {QStringLiteral("bytes"), bytes},
                {QStringLiteral("megabytesPerSecond"), double(bytes) / 1e6 / seconds},
                {QStringLiteral("peakRssKiB"), peakRssKiB()},
                {QStringLiteral("info"), info.toString()}};
            std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
            exitCode = info.isOk() ? 0 : 1;
            app.quit();
        });
    app.exec();
    return exitCode;
}
