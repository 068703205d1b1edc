#include "workflow/PackageChecker.h"

#include "inspect/PackageReader.h"

#include <QTimer>

#include <utility>

PackageChecker::PackageChecker(QObject *parent)
    : QObject(parent)
    , m_reader(std::make_unique<PackageReader>())
{
    qRegisterMetaType<PackageCheck>();
    connect(m_reader.get(), &PackageReader::finished, this, &PackageChecker::packageRead);
}

PackageChecker::~PackageChecker() = default;

void PackageChecker::setContext(const PreflightContext &context)
{
    m_context = context;
}

void PackageChecker::check(const QueueEntry &entry)
{
    m_waiting.append(entry);
    if (!m_current)
        startNext();
}

void PackageChecker::clear()
{
    ++m_serial;
    m_waiting.clear();
    m_current.reset();
    m_reader->stop();
}

bool PackageChecker::isBusy() const
{
    return m_current.has_value() || !m_waiting.isEmpty();
}

void PackageChecker::startNext()
{
    if (m_current || m_waiting.isEmpty())
        return;
    m_current = m_waiting.takeFirst();
    m_startedAt = QDateTime::currentDateTimeUtc();
    const quint64 serial = ++m_serial;
    const QString kind = m_current->kind();
    if (kind == QLatin1String("ipa") || kind == QLatin1String("apk")) {
        // The reader reports after read() has returned, as checked must.
        m_reader->read(m_current->fileAddress);
        return;
    }
    // Nothing to read: the finding is told from the event loop, unless a clear() comes first.
    QTimer::singleShot(0, this, [this, serial] {
        if (serial != m_serial)
            return;
        PackageReadResult refused;
        refused.failure = PackageReadResult::Failure::NotAnIpa;
        refused.message = QStringLiteral("not an .ipa or .apk file");
        packageRead(refused);
    });
}

void PackageChecker::packageRead(const PackageReadResult &result)
{
    if (!m_current)
        return;
    PackageCheck check;
    check.entry = *std::exchange(m_current, std::nullopt);
    if (const std::optional<PackageIdentity> &identity = result.identity) {
        PreflightContext context = m_context;
        context.now = m_startedAt;
        check.findings = Preflight::check(*identity, context);
        // An Android archive whose directory could not be read has only the unreadable finding
        // and, as any package that could not be read, no identity.
        if (identity->kind != PackageIdentity::Kind::Android || identity->signing)
            check.identity = identity;
    } else {
        check.findings = {Preflight::unreadable(result.message)};
    }
    const quint64 serial = m_serial;
    emit checked(check);
    // A receiver may have asked for more checks (one may be under way now) or cleared them.
    if (serial != m_serial || m_current)
        return;
    if (m_waiting.isEmpty())
        emit idle();
    else
        startNext();
}
