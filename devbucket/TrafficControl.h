#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

// Artificial slowness for the whole server: a pause before every answer and a per-connection
// transfer rate. 0 switches either off.
struct Shaping
{
    int latencyMs = 0;
    int bandwidthKbps = 0; // kilobits per second
};

// "The nth request of this route gets this status" or "... loses its connection".
struct FaultRule
{
    QString route;
    int nth = 1;
    int status = 0;
    bool drop = false;

    // "ROUTE:NTH:STATUS" or "ROUTE:NTH:drop".
    static std::optional<FaultRule> fromText(const QString &text, QString *error);
    // {"route","nth","status"} or {"route","nth","drop":true}.
    static std::optional<FaultRule> fromJson(const QJsonObject &object, QString *error);
};

// The test and benchmark controls of the server: injected faults, shaping and the log of the
// requests served. Safe to use from every connection thread.
class TrafficControl
{
public:
    // The route names faults and the request log use.
    static const QStringList &routeNames();

    // The rule counts requests of its route from now on and fires once.
    void addFault(const FaultRule &rule);
    // Counts one request of the route; the rule that fires on it, if any.
    std::optional<FaultRule> takeFault(const QString &route);

    void setShaping(const Shaping &shaping);
    Shaping shaping() const;

    // Records a request as it arrives; the number identifies it for logStatus.
    qint64 logArrival(const QString &route, const QString &method, const QString &path,
                      const QString &host);
    void logStatus(qint64 sequence, int status);
    // {"route","method","path","host","status"} in arrival order ("status" once answered).
    QJsonArray requestLog() const;

    // Forgets the log, the faults and the shaping.
    void reset();

private:
    struct PendingFault
    {
        FaultRule rule;
        int seen = 0;
    };

    mutable std::mutex m_mutex;
    std::vector<PendingFault> m_faults;
    std::deque<QJsonObject> m_log;
    qint64 m_firstSequence = 0;
    std::atomic<int> m_latencyMs{0};
    std::atomic<int> m_bandwidthKbps{0};
};
