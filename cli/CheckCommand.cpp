/*
 * Looks up the newest release for the connected device, compares it with what the device runs, and
 * reports the outcome without installing anything. DeviceReport does the lookup and may end the
 * command early; after that, the same result feeds both the report's values and the lines for a
 * person. The exit code tells a script whether there is something to install.
 */
#include "cli/Commands.h"
#include "cli/DeviceReport.h"
#include "update/UpdateCheckTexts.h"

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
        default:
            // A downgrade is never the default: it is only reported.
            return "none";
    }
}
} // namespace

ExitCode runCheck (CommandContext& context)
{
    auto& report = context.report;
    const auto host = context.session.upgrader().getEnvironment().getWebsiteHost();
    const auto result = DeviceReport::runCheck (context.session, DeviceReport::releasesFor (context.options.beta));

    DeviceReport::describeDevice (report, result);

    // A stop leaves here with the device already described, but before the version values below
    // are set.
    if (const auto stop = DeviceReport::reportStop (report, result, host); stop != exitOk)
        return stop;

    const auto changelog = UpdateCheckTexts::changelogPage (host).toString (false);
    const auto newest = context.options.beta ? juce::String ("newest firmware") : juce::String ("newest public firmware");
    // Set ahead of the switch, so each outcome that gets this far carries the same four values.
    report.set ("current", Report::versionValue (result.current));
    report.set ("latest", Report::versionValue (result.latest));
    report.set ("action", actionFor (result.outcome));
    report.set ("changelog", changelog);

    switch (result.outcome)
    {
        case UpdateCheck::Outcome::noValidFirmware:
            // The window installs at once here; a check only tells.
            report.line ("Your " + result.deviceName + " has no valid firmware.");
            report.line ("Newest " + juce::String (context.options.beta ? "" : "public ") + "firmware: FW " +
                         result.latest.getText() + " (install it with: larkspur-update update)");
            return exitOk;

        case UpdateCheck::Outcome::upToDate:
        {
            const auto words = UpdateCheckTexts::upToDate (result.deviceName, result.current);
            DeviceReport::printWindowWords (report, words.title, words.message);
            report.line ("Changelog: " + changelog);
            return exitNothingToDo;
        }

        // The action reported is "none", and the exit code matches an up-to-date device; going
        // back is only mentioned, with the exact version to name.
        case UpdateCheck::Outcome::downgradeAvailable:
            report.line ("Your " + result.deviceName + " runs FW " + result.current.getText() + ", newer than the " + newest +
                         ", FW " + result.latest.getText() + ": nothing to do.");
            report.line ("To go back to FW " + result.latest.getText() + ": larkspur-update downgrade " +
                         result.latest.getText());
            report.line ("Changelog: " + changelog);
            return exitNothingToDo;

        // An upgrade lands here, as would an outcome without its own case, although actionFor
        // answers "none" for that one. A new outcome therefore needs a look at both switches.
        default:
        {
            const auto words = UpdateCheckTexts::offerUpdate (result.deviceName, result.current, result.latest);
            DeviceReport::printWindowWords (report, words.title, words.message);
            // The flag is repeated in the hint so that the update chooses from the same releases
            // as this check.
            report.line (juce::String ("Install it with: larkspur-update update") + (context.options.beta ? " --beta" : ""));
            report.line ("Changelog: " + changelog);
            return exitOk;
        }
    }
}
} // namespace Larkspur::Cli
