#include "app/QuitDeferral.h"

namespace Larkspur
{
QuitDeferral::QuitDeferral (std::function<bool()> isJobRunning, std::function<void()> quit)
    : jobRunning (std::move (isJobRunning)), doQuit (std::move (quit))
{
}

void QuitDeferral::requestQuit()
{
    if (jobRunning && jobRunning())
    {
        quitPending = true;
        return;
    }

    doQuit();
}

void QuitDeferral::jobFinished()
{
    if (! quitPending)
        return;

    quitPending = false;
    doQuit();
}
} // namespace Larkspur
