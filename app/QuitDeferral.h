#pragma once

#include <functional>

namespace Larkspur
{
/** Holds a quit request back while an update job runs. Quitting destroys the
    update task, which would have to stop the job part-way: the device could be
    left in its bootloader with half a firmware. So the job runs to its end
    (every step of it is bounded) and the program quits as soon as it has
    finished. Message thread only. */
class QuitDeferral
{
public:
    QuitDeferral (std::function<bool()> isJobRunning, std::function<void()> quit);

    /** Quits now when no job runs; otherwise once jobFinished() is called. */
    void requestQuit();

    /** The job's completion: quits when a request was held back. */
    void jobFinished();

    bool isQuitPending() const noexcept { return quitPending; }

private:
    std::function<bool()> jobRunning;
    std::function<void()> doQuit;
    bool quitPending = false;
};
} // namespace Larkspur
