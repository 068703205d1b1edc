/*
 * Parses and checks fault rules and keeps the server's test controls. Faults and the request log
 * sit behind one mutex, and shaping is held in atomics. Faults are counted per route and each
 * fires once. The log is capped, and its entries are addressed by a running sequence number that
 * logArrival hands out and logStatus uses to attach the status; numbers of evicted or cleared
 * entries are ignored. reset empties everything but keeps sequence numbers rising, so an old
 * number never lands on a new entry.
 */
#include "TrafficControl.h"

namespace {

// The oldest entries go first once a long-running server has logged this many requests.
constexpr std::size_t kLogLimit = 100000;

// On failure error lists every known route name.
bool knownRoute(const QString &route, QString *error)
{
    if (TrafficControl::routeNames().contains(route))
        return true;
    *error = QStringLiteral("unknown route \"%1\" (known: %2)")
                 .arg(route, TrafficControl::routeNames().join(QStringLiteral(", ")));
    return false;
}

bool validRule(const FaultRule &rule, QString *error)
{
    if (!knownRoute(rule.route, error))
        return false;
    if (rule.nth < 1) {
        *error = QStringLiteral("nth must be 1 or more");
        return false;
    }
    if (rule.drop && rule.dropReply) {
        *error = QStringLiteral("a fault drops the request or its reply, not both");
        return false;
    }
    // The status is checked only when the fault answers rather than drops.
    if (!rule.drop && !rule.dropReply && (rule.status < 200 || rule.status > 999)) {
        *error = QStringLiteral("status must be between 200 and 999");
        return false;
    }
    return true;
}

} // namespace

std::optional<bool> Shaping::sharedFromText(const QString &text)
{
    if (text == QLatin1StringView("shared"))
        return true;
    if (text == QLatin1StringView("connection"))
        return false;
    return std::nullopt;
}

// Anything but three ':'-separated parts leaves nthOk false and fails as a format error.
// "bput:2:drop" drops, "mkblk:1:503" answers 503, and "mkblk:x:503" fails.
std::optional<FaultRule> FaultRule::fromText(const QString &text, QString *error)
{
    const QStringList parts = text.split(u':');
    bool nthOk = false;
    bool statusOk = false;
    FaultRule rule;
    if (parts.size() == 3) {
        rule.route = parts[0];
        rule.nth = parts[1].toInt(&nthOk);
        rule.drop = parts[2] == QLatin1StringView("drop");
        rule.dropReply = parts[2] == QLatin1StringView("drop-reply");
        // The drop modes leave status 0, which validRule then skips.
        rule.status = rule.drop || rule.dropReply ? 0 : parts[2].toInt(&statusOk);
    }
    if (!nthOk || (!rule.drop && !rule.dropReply && !statusOk)) {
        *error = QStringLiteral("fault \"%1\" is not ROUTE:NTH:STATUS, ROUTE:NTH:drop or "
                                "ROUTE:NTH:drop-reply")
                     .arg(text);
        return std::nullopt;
    }
    if (!validRule(rule, error))
        return std::nullopt;
    return rule;
}

std::optional<FaultRule> FaultRule::fromJson(const QJsonObject &object, QString *error)
{
    FaultRule rule;
    rule.route = object.value(QStringLiteral("route")).toString();
    // A missing nth defaults to 1. A missing status gives 0, which validRule refuses unless the
    // rule drops.
    rule.nth = object.value(QStringLiteral("nth")).toInt(1);
    rule.drop = object.value(QStringLiteral("drop")).toBool();
    rule.dropReply = object.value(QStringLiteral("dropReply")).toBool();
    rule.status = object.value(QStringLiteral("status")).toInt();
    if (!validRule(rule, error))
        return std::nullopt;
    return rule;
}

const QStringList &TrafficControl::routeNames()
{
    static const QStringList names{
        QStringLiteral("form"),        QStringLiteral("mkblk"),    QStringLiteral("bput"),
        QStringLiteral("mkfile"),      QStringLiteral("v2-init"),  QStringLiteral("v2-part"),
        QStringLiteral("v2-complete"), QStringLiteral("v2-abort"), QStringLiteral("list"),
        QStringLiteral("stat"),        QStringLiteral("delete"),   QStringLiteral("batch"),
        QStringLiteral("query"),       QStringLiteral("download")};
    return names;
}

void TrafficControl::addFault(const FaultRule &rule)
{
    const std::lock_guard lock(m_mutex);
    // seen starts at zero, so only requests after this call count.
    m_faults.push_back({rule, 0});
}

std::optional<FaultRule> TrafficControl::takeFault(const QString &route)
{
    const std::lock_guard lock(m_mutex);
    std::optional<FaultRule> fired;
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        // Every matching rule counts the request, but only the first to reach nth fires and is
        // removed. With two "bput" rules of nth 1, the first fires; the second reaches 1 without
        // firing and, since the test is >=, fires on the next request.
        if (it->rule.route == route && ++it->seen >= it->rule.nth && !fired) {
            fired = it->rule;
            it = m_faults.erase(it);
        } else {
            ++it;
        }
    }
    return fired;
}

void TrafficControl::setShaping(const Shaping &shaping)
{
    // Negative values clamp to 0, which switches that effect off.
    m_latencyMs = std::max(0, shaping.latencyMs);
    m_bandwidthKbps = std::max(0, shaping.bandwidthKbps);
    m_shared = shaping.shared;
}

Shaping TrafficControl::shaping() const
{
    return {m_latencyMs.load(), m_bandwidthKbps.load(), m_shared.load()};
}

void TrafficControl::setDefaultShared(bool shared)
{
    m_defaultShared = shared;
}

qint64 TrafficControl::logArrival(const QString &route, const QString &method, const QString &path,
                                  const QString &host)
{
    const std::lock_guard lock(m_mutex);
    // At the cap the oldest entry goes and the first sequence moves up. After 100001 arrivals the
    // first is 1, and the newest gets 1 + 100000 - 1 = 100000.
    if (m_log.size() >= kLogLimit) {
        m_log.pop_front();
        ++m_firstSequence;
    }
    m_log.push_back(QJsonObject{{QStringLiteral("route"), route},
                                {QStringLiteral("method"), method},
                                {QStringLiteral("path"), path},
                                {QStringLiteral("host"), host}});
    // Sequence numbers start at 0 and rise by one per arrival.
    return m_firstSequence + static_cast<qint64>(m_log.size()) - 1;
}

void TrafficControl::logStatus(qint64 sequence, int status)
{
    const std::lock_guard lock(m_mutex);
    const qint64 index = sequence - m_firstSequence;
    // A number whose entry was evicted or cleared falls outside the range and is ignored.
    if (index >= 0 && index < static_cast<qint64>(m_log.size()))
        m_log[static_cast<std::size_t>(index)].insert(QStringLiteral("status"), status);
}

QJsonArray TrafficControl::requestLog() const
{
    const std::lock_guard lock(m_mutex);
    QJsonArray log;
    for (const QJsonObject &entry : m_log)
        log.append(entry);
    return log;
}

void TrafficControl::reset()
{
    const std::lock_guard lock(m_mutex);
    m_faults.clear();
    // Advanced past the cleared entries so a late logStatus with an old number finds nothing.
    m_firstSequence += static_cast<qint64>(m_log.size());
    m_log.clear();
    m_latencyMs = 0;
    m_bandwidthKbps = 0;
    // Shaping mode returns to the server's default, not to false.
    m_shared = m_defaultShared.load();
}
