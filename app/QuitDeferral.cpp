/*
 * Quits at once when idle, or remembers the request, asks the job to stop and quits when its
 * result is closed.
 */
#include "app/QuitDeferral.h"

namespace Larkspur
{
QuitDeferral::QuitDeferral (std::function<bool()> isJobRunning, std::function<void()> stop, std::function<void()> quit)
    : jobRunning (std::move (isJobRunning)), stopJob (std::move (stop)), doQuit (std::move (quit))
{
}

void QuitDeferral::requestQuit()
{
    if (jobRunning && jobRunning())
    {
        quitPending = true;

        if (stopJob)
            stopJob();

        return;
    }

    doQuit();
}

void QuitDeferral::resultClosed()
{
    if (! quitPending)
        return;

    // Cleared first, so one held request quits once.
    quitPending = false;
    doQuit();
}
} // namespace Larkspur
