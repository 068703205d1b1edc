#pragma once

#include <QString>

// One upload region of the storage service: where the files of a page set are sent.
struct HostModel
{
    QString name; // title in the region pop-up, and the remembered choice
    QString host; // primary upload host name
    QString backupHost;
    QString ip1; // known IPv4 addresses of the region's upload servers
    QString ip2;

    friend bool operator==(const HostModel &, const HostModel &) = default;
};

// One install page template: its title and the resource folder its files come from.
struct HtmlModel
{
    QString displayName;
    QString fileName;

    friend bool operator==(const HtmlModel &, const HtmlModel &) = default;
};
