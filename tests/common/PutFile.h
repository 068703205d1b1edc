#pragma once

#include "upload/QiniuStorageClient.h"

#include <QJsonObject>
#include <QList>
#include <QString>

// What one putFile of the storage client reported.
struct PutRecord
{
    bool done = false;
    QiniuResponseInfo info;
    QJsonObject resp;
    QList<float> progress;
    qint64 resumed = -1; // none reported
};

// One putFile through a storage client of its own, which is gone (with its checkpoint lock) when
// this returns after the completion (or a generous ceiling). The upload cancels itself once its
// progress reaches cancelAt.
PutRecord putFile(const QiniuConfig &config, const QString &path, const QString &key,
                  const QString &token, float cancelAt = 2.0f);
