#pragma once

#include "inspect/PackageIdentity.h"
#include "service/ServiceClient.h"
#include "workflow/Preflight.h"
#include "workflow/QueueEntry.h"

#include <QMetaType>
#include <QString>

#include <optional>

// What a publish run tells its front ends, as values. The desktop app turns these into widgets
// and texts, the CLI into lines and JSON; neither reads the other's texts. Every event names the
// queue entry it is about.
namespace PublishEvent {

// Why a package was not published.
enum class FailureReason
{
    WrongKind,       // neither .ipa nor .apk
    NotAnIpa,        // the iOS road refused the file name
    Unzip,           // the archive could not be listed or has no Payload
    NoInfoPlist,     // the app's Info.plist is missing
    MissingBundleId, // an iOS package without a bundle identifier
    Folder,          // the page-set folder could not be made
    PageSet,         // the package could not be placed or a page file not written
    Upload,          // a file of the page set did not reach the bucket
    Collision,       // the page set's address stayed taken by another publisher
    Preflight,       // the pre-flight check found an error and the run is strict
};

struct PackageStarted
{
    QueueEntry entry;
    qint64 bytes = 0; // the package file's size
};

struct IdentityRead
{
    QueueEntry entry;
    PackageIdentity identity;
};

struct UploadStarted
{
    QueueEntry entry;
    QString productName; // as the page shows it
    QString pageAddress;
    qint64 packageBytes = 0;
};

struct Progress
{
    QueueEntry entry;
    qint64 bytesSent = 0;
    qint64 totalBytes = 0; // rate and time left are the front end's: it smooths them its way
    // Of bytesSent, those the bucket already held when the upload began (a resumed upload):
    // counted as done, never as rate.
    qint64 resumedBytes = 0;
    // Every byte of the package is in the bucket (an empty package's only progress says so).
    bool complete = false;
    double fraction() const
    {
        if (totalBytes > 0)
            return double(bytesSent) / double(totalBytes);
        return complete ? 1 : 0;
    }
};

// A file of the package's page set did not reach the bucket: it failed, or a stop stopped it.
struct UploadStopped
{
    QueueEntry entry;
};

struct Published
{
    QueueEntry entry;
    PublishedRecord record;
};

struct Failed
{
    QueueEntry entry;
    FailureReason reason = FailureReason::Upload;
    QString text; // the user-facing text the app shows for it
    // The upload failed for transport reasons (no answer, a time-out, a server error): the
    // same package published again may get through, resuming where this one stopped.
    bool transient = false;
};

// The settings fetch that arms a run failed; nothing was published by it.
struct SettingsFailed
{
    ServiceReason reason = ServiceReason::Transport;
    QString text;
};

enum class RunEnd
{
    Finished, // the queue is empty
    Stopped,  // the user (or a signal) stopped it
    Released, // a package failed before its upload; the run let go so it can be retried
};

struct Warning
{
    enum class Kind
    {
        CleanUpFailed,  // the service could not remove old uploads
        PackageDetails, // something of an Android package could not be read
        AddressRetaken, // the page set's address was taken; a fresh time stamp was used
        Preflight,      // a finding of the pre-flight check; finding holds it
    };
    Kind kind = Kind::CleanUpFailed;
    QString text;
    QueueEntry entry;                        // the package it is about; empty for clean-up
    std::optional<PreflightFinding> finding; // Kind::Preflight only

    static Warning of(Kind kind, const QString &text, const QueueEntry &entry = {})
    {
        Warning warning;
        warning.kind = kind;
        warning.text = text;
        warning.entry = entry;
        return warning;
    }
};

} // namespace PublishEvent

Q_DECLARE_METATYPE(PublishEvent::PackageStarted)
Q_DECLARE_METATYPE(PublishEvent::IdentityRead)
Q_DECLARE_METATYPE(PublishEvent::UploadStarted)
Q_DECLARE_METATYPE(PublishEvent::Progress)
Q_DECLARE_METATYPE(PublishEvent::UploadStopped)
Q_DECLARE_METATYPE(PublishEvent::Published)
Q_DECLARE_METATYPE(PublishEvent::Failed)
Q_DECLARE_METATYPE(PublishEvent::SettingsFailed)
Q_DECLARE_METATYPE(PublishEvent::Warning)
