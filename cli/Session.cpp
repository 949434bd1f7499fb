/*
 * Owns the upgrader task and sees a started job through to its end. renew connects the task's
 * callbacks to the outcome and to a locked queue of steps; waitForJob then polls the task, draws
 * the queued steps and passes on stop signals, all on the calling thread.
 */
#include "cli/Session.h"

#include "common/StopSignals.h"
#include "update/SystemEnvironment.h"

#if JUCE_WINDOWS
#include "cli/ConsoleCloseGuard.h"
#endif

namespace Larkspur::Cli
{
namespace
{
class SystemSource final : public EnvironmentSource
{
public:
    UpdaterEnvironment environment() override { return system.environment(); }

private:
    SystemEnvironment system;
};
} // namespace

std::unique_ptr<EnvironmentSource> makeSystemEnvironmentSource() { return std::make_unique<SystemSource>(); }

Session::Session (EnvironmentSource& s) : source (s) { renew(); }

// The task goes first, while the outcome, queue and lock that its callbacks use still exist.
Session::~Session() { task.reset(); }

void Session::renew()
{
    // Dropped before its successor is built, as plain assignment would have both alive for a
    // moment. References to the old task end here.
    task.reset();
    task = std::make_unique<FirmwareUpgrader> (
        source.environment(),
        [this] (bool success, juce::String error) {
            outcome = { success, error, false };
        },
        [this] (bool success, juce::String error) {
            outcome = { success, error, true };
        });

    // The status is stored with its progress, since it may have moved on by the time the step is
    // drawn. The lock allows the observer to run on another thread than the drawing.
    task->setProgressObserver (
        [this] (double progress)
        {
            const std::lock_guard lock (stepLock);
            steps.emplace_back (task->getStatusMessage(), progress);
        });
}

void Session::showSteps (ProgressDisplay& display)
{
    std::vector<Step> taken;

    {
        const std::lock_guard lock (stepLock);
        // Swapping keeps the lock short: a slow terminal does not hold up the observer.
        taken.swap (steps);
    }

    for (const auto& [status, progress] : taken)
        display.show (status, progress);
}

void Session::askToStop (ProgressDisplay& display)
{
    switch (task->requestStop())
    {
        case FirmwareUpgrader::StopResponse::stopping:
            display.note (stoppingNote);
            break;
        case FirmwareUpgrader::StopResponse::whenWritten:
            display.note (stoppingAfterWritingNote);
            break;
        case FirmwareUpgrader::StopResponse::noJob:
            break;
    }
}

Session::JobOutcome Session::waitForJob (ProgressDisplay& display)
{
    outcome = {};
    StopSignals::install();
    StopSignals::setArmed (true);
    StopSignals::setJobRunning (true);
    // Only a change from this value counts as a new signal for this job.
    auto signalsSeen = StopSignals::received();

#if JUCE_WINDOWS
    const auto consoleApi = makeConsoleSessionApi();
    ConsoleCloseGuard closeGuard (*consoleApi, SystemEnvironment::keepAwakeWhy);
#endif

    while (task->pollJobWithoutWindow())
    {
        showSteps (display);

#if JUCE_WINDOWS
        if (closeGuard.setWriting (! task->isSafeToStop()))
            display.note (doNotCloseNote);
#endif

        // Each change seen asks once, so a later signal asks again.
        if (const auto received = StopSignals::received(); received != signalsSeen)
        {
            signalsSeen = received;
            askToStop (display);
        }
    }

    StopSignals::setJobRunning (false);
    StopSignals::setArmed (false);
    // Draws the steps queued since the last pass, before finish ends the line.
    showSteps (display);
    display.finish();
    // Filled in after the loop because the callbacks replace the whole outcome. A job that
    // succeeded in spite of a stop request does not count as stopped.
    outcome.stoppedBeforeWriting = ! outcome.success && task->wasStoppedBeforeWriting();
    outcome.beganWriting = task->hasBegunWriting();
    return outcome;
}
} // namespace Larkspur::Cli
