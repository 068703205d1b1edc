#pragma once

#include <QtGlobal>

// A port on 127.0.0.1 that is bound, but never listened on, for as long as this object lives:
// connections to it are refused, and no other program can take it meanwhile (unlike a port that
// was free a moment ago).
class ClosedPort
{
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;

    quint16 port() const { return m_port; } // 0 when none could be bound

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// Whether a connection to 127.0.0.1:port is refused: nothing listens there (any more).
bool connectionRefused(quint16 port);
