#include "cli/Commands.h"
#include "cli/Confirmation.h"
#include "cli/DeviceReport.h"
#include "cli/TargetChoice.h"

namespace Larkspur::Cli
{
namespace
{
/** A beta named on the command line is asked for as plainly as --beta. */
UpdateCheck::Releases releasesAskedFor (const CliOptions& options)
{
    FirmwareVersion named;
    const auto prerelease = named.fromText (options.version) && (named.isBeta() || named.isAlpha());
    return DeviceReport::releasesFor (options.beta || prerelease);
}
} // namespace

ExitCode runUpdate (CommandContext& context)
{
    if (context.options.firmwareFile.isNotEmpty())
        return runLocalUpdate (context);

    auto& report = context.report;
    const auto check = DeviceReport::runCheck (context.session, releasesAskedFor (context.options));
    DeviceReport::describeDevice (report, check);

    // Taken after the check: a device that answered with errors makes the
    // session renew its task, as the window's soft restart does.
    auto& upgrader = context.session.upgrader();

    if (const auto stop = DeviceReport::reportStop (report, check, upgrader.getEnvironment().getWebsiteHost()); stop != exitOk)
        return stop;

    const auto choice = TargetChoice::fromList (report, context.options, check, upgrader.getFirmwareList().getVersionStrings());

    if (choice.stop != exitOk)
        return choice.stop;

    const auto& target = choice.target;
    report.set ("target", Report::versionValue (target));
    report.set ("action", choice.action);
    report.line (check.deviceName + ": " + DeviceReport::describeVersion (check.current) + " -> FW " + target.getText() + " (" +
                 choice.action + ")");

    if (! confirmWrite (report,
                        context.options.yes,
                        choice.action.substring (0, 1).toUpperCase() + choice.action.substring (1) + " your " + check.deviceName +
                            " to FW " + target.getText() + "?"))
        return exitNotConfirmed;

    // The job fetches the list again, with the same releases the check asked
    // for, and installs exactly this version.
    upgrader.startFirmwareUpdateWithoutWindow (target.getText());
    return finishJob (context, check.deviceName, target, { target.getText() });
}
} // namespace Larkspur::Cli
