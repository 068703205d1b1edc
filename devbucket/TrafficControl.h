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

// Artificial slowness for the whole server: a pause before every answer and a transfer rate,
// either for each connection on its own or for all of them together (one shared link). 0
// switches either off.
struct Shaping
{
    int latencyMs = 0;
    int bandwidthKbps = 0; // kilobits per second
    bool shared = false;   // one link of bandwidthKbps for every connection together

    // "shared" or "connection".
    static std::optional<bool> sharedFromText(const QString &text);
};

// "The nth request of this route gets this status", "... loses its connection", or "... is
// carried out in full and then loses its connection without an answer".
struct FaultRule
{
    QString route;
    int nth = 1;
    int status = 0;
    bool drop = false;
    bool dropReply = false;

    // "ROUTE:NTH:STATUS", "ROUTE:NTH:drop" or "ROUTE:NTH:drop-reply".
    static std::optional<FaultRule> fromText(const QString &text, QString *error);
    // {"route","nth","status"}, {"route","nth","drop":true} or {"route","nth","dropReply":true}.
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
    // The mode shaping has when it is set without one, and after reset (the server's setting).
    void setDefaultShared(bool shared);
    bool defaultShared() const { return m_defaultShared.load(); }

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
    std::atomic<bool> m_shared{false};
    std::atomic<bool> m_defaultShared{false};
};
