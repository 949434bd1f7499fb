#include "common/StopSignals.h"

#include <atomic>
#include <csignal>
#include <initializer_list>
#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace Larkspur
{
namespace
{
// Lock-free atomics are what a signal handler may touch.
std::atomic<bool> armed{ false };
std::atomic<int> count{ 0 };
std::atomic<bool> installed{ false };

#if defined(_WIN32)
HANDLE jobEndedEvent = nullptr;

BOOL WINAPI onConsoleEvent (DWORD event)
{
    switch (event)
    {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }

    if (! armed.load())
        return FALSE; // the default: the process ends

    count.fetch_add (1);

    // Returning from CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT or
    // CTRL_SHUTDOWN_EVENT ends the process at once, so the handler waits for
    // the job; but Windows ends the process anyway about 5 seconds after the
    // handler was called (for the close as for logoff and shutdown), and a
    // write takes longer. A process that loads user32 (JUCE does) is not even
    // called for logoff and shutdown: it is ended with the session unless a
    // top-level window of its own refuses WM_QUERYENDSESSION. Hence, while
    // writing, the console's Close is greyed out and a hidden window refuses
    // the session's end (ConsoleCloseGuard); this wait is what is left for a
    // close that comes anyway.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && jobEndedEvent != nullptr)
        WaitForSingleObject (jobEndedEvent, INFINITE);

    return TRUE;
}
#else
void onSignal (int signalNumber)
{
    if (! armed.load())
    {
        // Ended as if never caught, so the shell sees the signal.
        std::signal (signalNumber, SIG_DFL);
        std::raise (signalNumber);
        return;
    }

    count.fetch_add (1);
}

void catchSignal (int signalNumber)
{
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    // Interrupted system calls resume: the job's transfers and waits are
    // bounded, and the request is looked at between them.
    action.sa_flags = SA_RESTART;
    sigaction (signalNumber, &action, nullptr);
}

void ignoreSignal (int signalNumber, struct sigaction* previous)
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset (&action.sa_mask);
    sigaction (signalNumber, &action, previous);
}

/** The job-control signals a running job keeps away, and what each had
    before. */
constexpr int jobControlSignals[] = { SIGTSTP, SIGTTIN, SIGTTOU };
struct sigaction dispositionsBeforeJob[std::size (jobControlSignals)] = {};
struct sigaction quitBeforeJob = {};
bool jobRunning = false;
#endif
} // namespace

void StopSignals::install()
{
    if (installed.exchange (true))
        return;

#if defined(_WIN32)
    jobEndedEvent = CreateEventW (nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler (onConsoleEvent, TRUE);
#else
    std::signal (SIGPIPE, SIG_IGN);

    for (const auto signalNumber : { SIGINT, SIGTERM, SIGHUP })
        catchSignal (signalNumber);
#endif
}

void StopSignals::setArmed (bool shouldBeArmed)
{
#if defined(_WIN32)
    if (jobEndedEvent != nullptr)
    {
        if (shouldBeArmed)
            ResetEvent (jobEndedEvent);
        else
            SetEvent (jobEndedEvent);
    }
#endif
    armed.store (shouldBeArmed);
}

int StopSignals::received() { return count.load(); }

void StopSignals::setJobRunning ([[maybe_unused]] bool running)
{
#if ! defined(_WIN32)
    if (running == jobRunning)
        return;

    jobRunning = running;

    if (running)
    {
        for (size_t i = 0; i < std::size (jobControlSignals); ++i)
            ignoreSignal (jobControlSignals[i], &dispositionsBeforeJob[i]);

        // One started with SIGQUIT ignored (a non-interactive shell's
        // background job) keeps it ignored.
        sigaction (SIGQUIT, nullptr, &quitBeforeJob);

        if (quitBeforeJob.sa_handler != SIG_IGN)
            catchSignal (SIGQUIT);

        return;
    }

    for (size_t i = 0; i < std::size (jobControlSignals); ++i)
        sigaction (jobControlSignals[i], &dispositionsBeforeJob[i], nullptr);

    sigaction (SIGQUIT, &quitBeforeJob, nullptr);
#endif
}

} // namespace Larkspur
