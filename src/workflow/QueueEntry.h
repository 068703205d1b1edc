#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One package waiting to be published: the dropped file's name and its full path.
struct QueueEntry
{
    QString fileName;    // the text after the last "/" of the dropped path
    QString fileAddress; // the dropped path as given

    // The text after the last "." of fileName ("ipa", "apk"; compared case-sensitively).
    QString kind() const;

    friend bool operator==(const QueueEntry &, const QueueEntry &) = default;
};

// One package published by the latest publish run.
struct PublishedRecord
{
    QString appName;
    QString appAddress; // the install page's address, always on the http domain

    friend bool operator==(const PublishedRecord &, const PublishedRecord &) = default;
};

// What the drop target makes of one drop: the accepted entries in drop order, and the paths it
// refused (one refusal alert each).
struct IntakeResult
{
    QList<QueueEntry> entries;
    QStringList refused;
};

// The intake filter: a path is taken when the text after its last "." is exactly "ipa" or
// "apk". Nothing else is checked (existence, folders, duplicates).
IntakeResult intakeDroppedPaths(const QStringList &paths);
