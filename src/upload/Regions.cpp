/*
 * Builds the fixed list of upload regions as HostModel rows, each holding a name, an upload host,
 * a backup host and two empty IP fields. The second function starts from that list and changes
 * only its host fields.
 */
#include "upload/Regions.h"

QList<HostModel> hostSelectArray()
{
    return {
        {QStringLiteral("华东"),
         QStringLiteral("up.qiniup.com"),
         QStringLiteral("up.qbox.me"),
         {},
         {}},
        {QStringLiteral("华北"),
         QStringLiteral("up-z1.qiniup.com"),
         QStringLiteral("up-z1.qbox.me"),
         {},
         {}},
        {QStringLiteral("华南"),
         QStringLiteral("up-z2.qiniup.com"),
         QStringLiteral("up-z2.qbox.me"),
         {},
         {}},
        {QStringLiteral("北美"),
         QStringLiteral("up-na0.qiniup.com"),
         QStringLiteral("up-na0.qbox.me"),
         {},
         {}},
    };
}

QList<HostModel> hostSelectArrayWithHosts(const QString &host, const QString &backupHost)
{
    QList<HostModel> rows = hostSelectArray();
    // Every row gets the same pair of hosts, so whichever region is picked, uploads go to the
    // given deployment.
    for (HostModel &row : rows) {
        row.host = host;
        row.backupHost = backupHost;
        row.ip1.clear();
        row.ip2.clear();
    }
    return rows;
}
