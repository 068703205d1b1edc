#pragma once

#include "service/ChoiceModels.h"

#include <QList>
#include <QString>

// The upload regions offered in the main window, in pop-up order: East China, North China,
// South China, North America. Hosts are the storage service's published upload endpoints
// (source host, qbox.me backup). No known IPv4 addresses: the service publishes none, so the
// client always goes by host name.
QList<HostModel> hostSelectArray();

// The same rows with every region's hosts replaced by the deployment's own upload hosts
// (e.g. "127.0.0.1:9100" and "localhost:9100" for the local bucket); the names stay, so a
// remembered choice still matches.
QList<HostModel> hostSelectArrayWithHosts(const QString &host, const QString &backupHost);
