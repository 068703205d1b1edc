#pragma once

#include "service/ChoiceModels.h"

#include <QStringList>
#include <QUrl>

#include <functional>

// One upload address of a zone: the base address ("http://host[:port]") and the known IPv4
// addresses of its servers.
struct QiniuUploadAddress
{
    QUrl baseUrl;
    QStringList ips;

    // An address without a host cannot be reached (no region chosen, or an empty host).
    bool isUsable() const { return baseUrl.isValid() && !baseUrl.host().isEmpty(); }
};

// Where a storage client sends its uploads: the main address, and the backup used on retries.
struct QiniuZone
{
    QiniuUploadAddress up;
    QiniuUploadAddress upBackup;

    // Main "http://" + host, backup "http://" + backupHost, both with ip1 then ip2 (the list
    // ends at the first absent one).
    static QiniuZone fromHostModel(const HostModel &model);
};

// The zone of a chosen region under the deployment's upload-host override: with uploadHost set,
// both addresses go to the deployment's hosts (the backup to uploadBackupHost, or to uploadHost
// when that is empty) with no known IPs, whatever the region's own hosts; without it, the
// region's zone. The caller builds it when a batch is set up and passes it in its QiniuConfig.
QiniuZone zoneFor(const HostModel &model, const QString &uploadHost,
                  const QString &uploadBackupHost);

// Everything one storage client is configured with.
struct QiniuConfig
{
    // The block size is fixed by the storage service; the chunk size is as large as a block,
    // so every block goes up in one make-block request.
    static constexpr qint64 kBlockSize = 4 * 1024 * 1024;
    static constexpr qint64 kChunkSize = kBlockSize;

    QiniuZone zone;
    // Files up to this size go up in one form request, larger ones in blocks.
    qint64 putThreshold = kBlockSize;
    // Further attempts of one request after a retryable failure.
    int retryMax = 3;
    // Blocks of one file travelling at the same time (hides the per-request latency).
    int concurrentBlocks = 4;
    // A request that neither sends nor receives for this long fails as a time-out.
    int transferTimeoutMs = 60'000;
    // How often a running upload consults the cancellation signal between progress reports.
    int cancelPollMs = 100;
    // Where block uploads keep their checkpoints (one private file per package being sent), so
    // that publishing the same file again sends only the blocks the bucket has not yet taken.
    // Empty: no checkpoints.
    QString checkpointFolder;
    // A recorded block is taken as held by the bucket only while its context stays valid for at
    // least this long: the rest of the upload and its make-file must fit in.
    int contextMarginSeconds = 3600;
    // The time recorded contexts are judged by, in seconds since the epoch. Unset: the system
    // clock.
    std::function<qint64()> clock;
    // The bucket's public address ("http://domain" or "http://host:port/dl/bucket"): an object
    // is asked for there (HEAD base + "/" + key) when the reply to its make-file was lost. Empty:
    // never asked.
    QUrl downloadBase;
};
