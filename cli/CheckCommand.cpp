#include "app/UpdateCheckDialogs.h"
#include "cli/Commands.h"
#include "cli/DeviceReport.h"

namespace Larkspur::Cli
{
namespace
{
const char* actionFor (UpdateCheck::Outcome outcome)
{
    switch (outcome)
    {
        case UpdateCheck::Outcome::noValidFirmware:
            return "install";
        case UpdateCheck::Outcome::upgradeAvailable:
            return "upgrade";
        case UpdateCheck::Outcome::downgradeAvailable:
            return "downgrade";
        default:
            return "none";
    }
}
} // namespace

ExitCode runCheck (CommandContext& context)
{
    auto& report = context.report;
    const auto host = context.session.upgrader().getEnvironment().getWebsiteHost();
    const auto result = DeviceReport::runCheck (context.session);

    DeviceReport::describeDevice (report, result);

    if (const auto stop = DeviceReport::reportStop (report, result, host); stop != exitOk)
        return stop;

    const auto changelog = UpdateCheckDialogs::changelogPage (host).toString (false);
    report.set ("current", result.current.isValid() ? juce::var (result.current.getText()) : juce::var());
    report.set ("latest", result.latest.getText());
    report.set ("action", actionFor (result.outcome));
    report.set ("changelog", changelog);

    switch (result.outcome)
    {
        case UpdateCheck::Outcome::noValidFirmware:
            // The window installs at once here; a check only tells.
            report.line ("Your " + result.deviceName + " has no valid firmware.");
            report.line ("Newest public firmware: FW " + result.latest.getText() + " (install it with: larkspur-update update)");
            return exitOk;

        case UpdateCheck::Outcome::upToDate:
            DeviceReport::printWindowWords (report, UpdateCheckDialogs::upToDate (result.deviceName, result.current));
            report.line ("Changelog: " + changelog);
            return exitNothingToDo;

        default:
            DeviceReport::printWindowWords (report,
                                            UpdateCheckDialogs::offerUpdate (result.deviceName, result.current, result.latest));
            report.line ("Changelog: " + changelog);
            return exitOk;
    }
}
} // namespace Larkspur::Cli
