#include "cli/Session.h"

#include "update/SystemEnvironment.h"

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

Session::~Session() { task.reset(); }

void Session::renew()
{
    task.reset();
    task = std::make_unique<FirmwareUpgrader> (
        source.environment(),
        [this] (bool success, juce::String error) {
            outcome = { success, error, false };
        },
        [this] (bool success, juce::String error) {
            outcome = { success, error, true };
        });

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
        taken.swap (steps);
    }

    for (const auto& [status, progress] : taken)
        display.show (status, progress);
}

Session::JobOutcome Session::waitForJob (ProgressDisplay& display)
{
    outcome = {};

    while (task->pollJobWithoutWindow())
        showSteps (display);

    showSteps (display);
    display.finish();
    return outcome;
}
} // namespace Larkspur::Cli
