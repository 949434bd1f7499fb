#include "app/UpdateCheckDialogs.h"
#include "cli/Commands.h"
#include "cli/Confirmation.h"
#include "cli/DeviceReport.h"

namespace Larkspur::Cli
{
namespace
{
juce::String actionFrom (const FirmwareVersion& current, const FirmwareVersion& target)
{
    if (! current.isValid())
        return "install";
    if (current == target)
        return "reinstall";
    return current.isNewerThan (target) ? "downgrade" : "upgrade";
}
} // namespace

ExitCode runUpdate (CommandContext& context)
{
    if (context.options.firmwareFile.isNotEmpty())
        return runLocalUpdate (context);

    auto& report = context.report;
    auto& upgrader = context.session.upgrader();
    const auto& requested = context.options.version;

    FirmwareVersion target;

    if (requested.isNotEmpty() && ! target.fromText (requested))
    {
        report.error ("'" + requested + "' is not a firmware version (such as 1.5 or 1.5-beta)");
        return exitUsage;
    }

    const auto result = DeviceReport::runCheck (context.session);
    DeviceReport::describeDevice (report, result);

    if (const auto stop = DeviceReport::reportStop (report, result, upgrader.getEnvironment().getWebsiteHost()); stop != exitOk)
        return stop;

    const auto published = upgrader.getFirmwareList().getVersionStrings();

    if (requested.isEmpty())
    {
        if (result.outcome == UpdateCheck::Outcome::upToDate)
        {
            DeviceReport::printWindowWords (report, UpdateCheckDialogs::upToDate (result.deviceName, result.current));
            return exitNothingToDo;
        }

        target = result.latest;
    }
    else if (! published.contains (target.getText()))
    {
        report.error ("FW " + target.getText() + " is not published for the " + result.deviceName +
                      "; the public firmware is: " + published.joinIntoString (", "));
        return exitDataError;
    }

    const auto action = actionFrom (result.current, target);
    const auto currentText = result.current.isValid() ? "FW " + result.current.getText() : juce::String ("no valid firmware");
    report.set ("target", target.getText());
    report.set ("action", action);
    report.line (result.deviceName + ": " + currentText + " -> FW " + target.getText() + " (" + action + ")");

    if (! confirmWrite (report,
                        context.options.yes,
                        action.substring (0, 1).toUpperCase() + action.substring (1) + " your " + result.deviceName + " to FW " +
                            target.getText() + "?"))
        return exitNotConfirmed;

    upgrader.startFirmwareUpdateWithoutWindow (target.getText());
    return finishJob (context, result.deviceName, target, { target.getText() });
}
} // namespace Larkspur::Cli
