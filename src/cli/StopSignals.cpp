/*
 * Carries SIGINT and SIGTERM to the Qt event loop: the handler writes the signal number as one
 * byte into a non-blocking pipe, and a notifier on the main thread watches the pipe's read end.
 */
#include "cli/StopSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_received{0};

void onStopSignal(int signalNumber)
{
    // fetch_add returns the earlier count, so only the first signal reaches the pipe; any later
    // one exits at once with 128 plus its number, skipping all clean-up.
    if (g_received.fetch_add(1) > 0)
        _exit(128 + signalNumber);
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = write(g_pipe[1], &byte, 1);
}

void install(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        if (read(g_pipe[0], &byte, 1) == 1)
            emit stopRequested(byte);
    });
    install(onStopSignal);
}

StopSignals::~StopSignals()
{
    // Default actions are restored before the pipe closes, so a signal that arrives later never
    // writes to a closed descriptor.
    install(SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    for (int &end : g_pipe) {
        if (end >= 0)
            close(end);
        end = -1;
    }
}
