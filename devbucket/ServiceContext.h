#pragma once

#include "DevBucketConfig.h"
#include "ObjectStore.h"
#include "UploadSessions.h"

#include <QDateTime>
#include <QString>

class Exchange;

// What the route handlers share: the configuration, the objects, the upload sessions and the
// address the server answers on.
struct ServiceContext
{
    const DevBucketConfig &config;
    ObjectStore &store;
    UploadSessions &sessions;
    QString baseUrl; // "http://HOST:PORT" once listening

    // The address a client should use for follow-up requests: the listening address, or the
    // Host it came in by when the server listens on every interface.
    QString publicBaseUrl(const Exchange &exchange) const;

    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }
};
