#pragma once

#include "inspect/PackageIdentity.h"
#include "workflow/Preflight.h"
#include "workflow/QueueEntry.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class PackageReader;
struct PackageReadResult;

// One package checked before its upload.
struct PackageCheck
{
    QueueEntry entry;
    std::optional<PackageIdentity> identity; // none when the package could not be read
    QList<PreflightFinding> findings;        // a package that could not be read: one error
};

Q_DECLARE_METATYPE(PackageCheck)

// Reads packages and runs the pre-flight check on each, one package at a time, in the order they
// were asked for. Every package is read (Android ones too, for their signing and manifest). The
// desktop app checks what enters its queue; plumex-cli check checks its files. Main thread only.
class PackageChecker : public QObject
{
    Q_OBJECT

public:
    explicit PackageChecker(QObject *parent = nullptr);
    ~PackageChecker() override;

    // The context of the checks asked for from now on (its `now` is taken afresh per package).
    void setContext(const PreflightContext &context);
    const PreflightContext &context() const { return m_context; }

    // Queues a check; checked follows once for it, after this call has returned.
    void check(const QueueEntry &entry);
    // Drops the checks still queued and the one in progress; nothing more is emitted for them.
    void clear();
    bool isBusy() const;

signals:
    void checked(const PackageCheck &result);
    // Every queued check has reported.
    void idle();

private:
    void startNext();
    void packageRead(const PackageReadResult &result);

    PreflightContext m_context;
    std::unique_ptr<PackageReader> m_reader;
    QList<QueueEntry> m_waiting;
    std::optional<QueueEntry> m_current;
    QDateTime m_startedAt; // of the check in progress: the `now` of its context
    quint64 m_serial = 0;  // counts started checks and clears: late reports are dropped
};
