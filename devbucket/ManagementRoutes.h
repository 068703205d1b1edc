#pragma once

#include "ObjectStore.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

class Exchange;
struct ServiceContext;

// The management hosts (rs, rsf): list, stat, delete and batch, signed with the account's
// keys; plus the region query (uc) that points every service at this server.
class ManagementRoutes
{
public:
    explicit ManagementRoutes(ServiceContext &context);

    void list(Exchange &exchange);
    void stat(Exchange &exchange, const QStringList &args);   // encoded entry
    void remove(Exchange &exchange, const QStringList &args); // encoded entry
    void batch(Exchange &exchange);
    void query(Exchange &exchange);

private:
    // Reads the (small) body and checks the signature: the caller's access key, or none after
    // answering 401/403.
    std::optional<QString> authorize(Exchange &exchange, QByteArray *body);
    // A bucket of that account; answers and gives false when not.
    bool ownsBucket(const QString &accessKey, const QString &bucket) const;
    // One "/stat/<entry>" or "/delete/<entry>": the status and the reply's data.
    std::pair<int, QJsonObject> apply(const QString &accessKey, const QString &operation,
                                      const QString &encodedEntry);

    ServiceContext &m_context;
};

// Public download: GET/HEAD /dl/<bucket>/<key>, streamed from the object's file.
class DownloadRoute
{
public:
    explicit DownloadRoute(ServiceContext &context);

    void download(Exchange &exchange, const QStringList &args); // bucket, key

private:
    ServiceContext &m_context;
};
