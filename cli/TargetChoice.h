#pragma once

#include "cli/CliOptions.h"
#include "cli/ExitCode.h"
#include "cli/Report.h"
#include "update/UpdateCheck.h"

namespace Larkspur::Cli
{
/** Which firmware an update or a downgrade installs, decided from the
    device, the published list and the command line. The rule a script can
    rely on: nothing older than the device's firmware is installed unless
    the version is named and the downgrade asked for. */
struct TargetChoice
{
    /** exitOk when target is chosen; otherwise the command ends with this
        code, its words already reported. */
    ExitCode stop = exitOk;
    FirmwareVersion target;
    juce::String action; ///< install, upgrade, downgrade or reinstall

    /** For update and downgrade against the published list (newest first). */
    static TargetChoice
    fromList (Report& report, const CliOptions& options, const UpdateCheck::Result& check, const juce::StringArray& published);

    /** For a firmware file's version: refused only as an unasked downgrade. */
    static TargetChoice forFile (Report& report,
                                 const CliOptions& options,
                                 const juce::String& deviceName,
                                 const FirmwareVersion& current,
                                 const FirmwareVersion& fileVersion);
};

/** What installing target over current is: install, reinstall, upgrade or
    downgrade. */
juce::String actionFrom (const FirmwareVersion& current, const FirmwareVersion& target);

/** The lines for a device that runs something newer than the newest
    firmware listed, which an update leaves alone: how to go back. */
void reportNewerThanListed (Report& report, const UpdateCheck::Result& check, bool beta);
} // namespace Larkspur::Cli
