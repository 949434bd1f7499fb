/*
 * Brings a device out of bootloader mode by one of two routes: a restart when it holds valid
 * firmware, or an install of the newest listed version when it does not. Inspection comes first,
 * and a stop it reports, or a device in normal mode, ends the command before a job is started.
 */
#include "cli/Commands.h"
#include "cli/Confirmation.h"
#include "cli/DeviceReport.h"

namespace Larkspur::Cli
{
ExitCode runRecover (CommandContext& context)
{
    auto& report = context.report;
    const auto device = DeviceReport::inspect (context.session);

    // Taken after the look: a device that answered with errors makes the
    // session renew its task, as the window's soft restart does.
    auto& upgrader = context.session.upgrader();
    const auto host = upgrader.getEnvironment().getWebsiteHost();

    DeviceReport::describeDevice (report, device);

    if (const auto stop = DeviceReport::reportStop (report, device, host); stop != exitOk)
        return stop;

    const auto& status = device.status;
    const auto deviceName = modelName (status.model);

    if (! status.inBootloader)
    {
        report.set ("action", "none");
        report.line ("Your " + deviceName + " is not in bootloader mode: nothing to recover.");
        return exitNothingToDo;
    }

    if (status.firmwareVersion.isValid())
    {
        // Valid firmware is in place: the way back is a restart, nothing
        // is written.
        report.set ("action", "restart");
        report.line ("Restarting your " + deviceName + " into its firmware FW " + status.firmwareVersion.getText() + ".");
        // This route does not go through confirmWrite, so it needs no --yes.
        upgrader.startRestartFromBootloaderWithoutWindow();
        const auto outcome = waitWithProgress (context);

        // finishJob is not used here because its words speak of an update. The list of subjects is
        // empty as no version was requested, so the error is classed by its own text alone.
        if (! outcome.success)
            return reportJobFailure (context, outcome, "The restart of your " + deviceName + " into its firmware failed", {});

        report.line ("Your " + deviceName + " is back in normal mode with FW " + status.firmwareVersion.getText() + ".");
        return exitOk;
    }

    const auto check = UpdateCheck::compareWithList (upgrader, device);

    // The list comparison can bring up its own reasons to stop; check.latest is used only once
    // this has passed.
    if (const auto stop = DeviceReport::reportStop (report, check, host); stop != exitOk)
        return stop;

    report.set ("action", "install");
    report.set ("target", Report::versionValue (check.latest));
    report.line ("Your " + deviceName + " holds no valid firmware; the newest public firmware is FW " + check.latest.getText() +
                 ".");

    // The action and target are already set, so the report of a declined install still names what
    // was offered.
    if (! confirmWrite (report, context.options.yes, "Install FW " + check.latest.getText() + " into your " + deviceName + "?"))
        return exitNotConfirmed;

    upgrader.startFirmwareUpdateWithoutWindow (check.latest.getText());
    // The version text is passed along as the subject, so that a job error naming it can be
    // matched to its exit code.
    return finishJob (context, deviceName, check.latest, { check.latest.getText() });
}
} // namespace Larkspur::Cli
