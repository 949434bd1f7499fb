#pragma once

#include <functional>

namespace Larkspur
{
/** Holds a quit request back while an update job runs. Quitting destroys the
    update task, which would have to stop the job part-way: the device could be
    left in its bootloader with half a firmware. So the job is asked to stop,
    which it does at once only while nothing has been written (otherwise it
    runs to its end; every step of it is bounded), the user reads how it
    ended, and the program quits when that result has been closed. Message
    thread only. */
class QuitDeferral
{
public:
    QuitDeferral (std::function<bool()> isJobRunning, std::function<void()> stopJob, std::function<void()> quit);

    /** Quits now when no job runs; otherwise asks the job to stop and quits
        once resultClosed() is called. */
    void requestQuit();

    /** The job's result has been shown and closed: quits when a request was
        held back. */
    void resultClosed();

    bool isQuitPending() const noexcept { return quitPending; }

private:
    std::function<bool()> jobRunning;
    std::function<void()> stopJob;
    std::function<void()> doQuit;
    bool quitPending = false;
};
} // namespace Larkspur
