/*
 * Runs one upload through a new QiniuStorageClient and records everything its callbacks report,
 * turning the event loop with QTest::qWaitFor until the completion callback runs or three minutes
 * pass.
 */
#include "PutFile.h"

#include <QTest>

namespace {

constexpr int kWaitMs = 180'000; // generous: sanitizer builds on a busy machine

} // namespace

PutRecord putFile(const QiniuConfig &config, const QString &path, const QString &key,
                  const QString &token, float cancelAt)
{
    PutRecord record;
    bool cancel = false;
    QiniuStorageClient client(config);
    QiniuUploadOptions options;
    options.progressHandler = [&](const QString &, float percent) {
        record.progress.append(percent);
        // Cancellation latches: once one progress report reaches cancelAt, every later poll of the
        // cancellation signal answers true.
        cancel = cancel || percent >= cancelAt;
    };
    options.resumedHandler = [&](const QString &, qint64 bytes) { record.resumed = bytes; };
    options.cancellationSignal = [&] { return cancel; };
    client.putFile(
        path, key, token, options,
        [&record](const QiniuResponseInfo &info, const QString &, const QJsonObject &resp) {
            record.done = true;
            record.info = info;
            record.resp = resp;
        });
    (void)QTest::qWaitFor([&record] { return record.done; }, kWaitMs);
    return record;
}
