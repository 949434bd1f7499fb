/*
 * Decides which firmware version a command installs, or why it installs none. fromList weighs the
 * command line, the check's result and the published list against each other, while forFile only
 * compares a file's version with the device's. Either way the answer is a chosen target with its
 * action, or a stop code whose words have gone to the report first, so the caller only has to
 * return the code. No state is kept between calls.
 */
#include "cli/TargetChoice.h"

#include "update/UpdateCheckTexts.h"

namespace Larkspur::Cli
{
namespace
{
juce::String listName (bool beta) { return beta ? "the firmware published" : "the public firmware"; }

// Target and action stay empty here, so a caller must look at stop before it reads either.
TargetChoice stopWith (ExitCode code) { return { code, {}, {} }; }

/** A version older than the device's, named on an update without
    --allow-older: said with both ways to ask for it. */
TargetChoice refuseDowngrade (Report& report,
                              const juce::String& deviceName,
                              const FirmwareVersion& current,
                              const FirmwareVersion& target,
                              const juce::String& howToAsk)
{
    // howToAsk is appended directly after the sentence, so it has to bring its own leading space.
    report.error ("FW " + target.getText() + " is older than the FW " + current.getText() + " on your " + deviceName +
                  ": add --allow-older to downgrade" + howToAsk);
    return stopWith (exitUsage);
}

TargetChoice chosen (const FirmwareVersion& current, const FirmwareVersion& target)
{
    return { exitOk, target, actionFrom (current, target) };
}

TargetChoice nothingToDowngrade (Report& report, const UpdateCheck::Result& check)
{
    report.line ("Your " + check.deviceName + " has no valid firmware, so there is nothing to downgrade: nothing to do.");
    report.line ("Install the newest firmware with: larkspur-update update");
    return stopWith (exitNothingToDo);
}

/** downgrade without a version: the newest listed below the device's. */
TargetChoice newestOlder (Report& report, const UpdateCheck::Result& check, const juce::StringArray& published, bool beta)
{
    // The first match is the newest older version only because the list runs from newest to
    // oldest. With FW 1.4 on the device and 1.5, 1.4 and 1.3 listed, the first two fail the strict
    // comparison and 1.3 is taken. Entries that do not parse are passed over.
    for (const auto& text : published)
    {
        FirmwareVersion candidate;

        if (candidate.fromText (text) && check.current.isNewerThan (candidate))
            return chosen (check.current, candidate);
    }

    report.line ("No version of " + listName (beta) + " for the " + check.deviceName + " is older than its FW " +
                 check.current.getText() + ": nothing to do.");
    return stopWith (exitNothingToDo);
}
} // namespace

juce::String actionFrom (const FirmwareVersion& current, const FirmwareVersion& target)
{
    // Settled before the comparisons, so that a device without valid firmware gets an install
    // whatever the target is.
    if (! current.isValid())
        return "install";
    if (current == target)
        return "reinstall";
    return current.isNewerThan (target) ? "downgrade" : "upgrade";
}

void reportNewerThanListed (Report& report, const UpdateCheck::Result& check, bool beta)
{
    report.line ("Your " + check.deviceName + " runs FW " + check.current.getText() + ", newer than the newest " +
                 (beta ? "firmware" : "public firmware") + ", FW " + check.latest.getText() + ": nothing to do.");
    report.line ("To go back to FW " + check.latest.getText() + ": larkspur-update downgrade " + check.latest.getText());
}

TargetChoice TargetChoice::fromList (Report& report,
                                     const CliOptions& options,
                                     const UpdateCheck::Result& check,
                                     const juce::StringArray& published)
{
    const auto downgrading = options.command == Command::downgrade;

    // Comes before the version is looked at, so it also answers a downgrade to a named version.
    // newestOlder and the comparison further down can then count on a valid current version.
    if (downgrading && ! check.current.isValid())
        return nothingToDowngrade (report, check);

    if (options.version.isEmpty())
    {
        if (downgrading)
            return newestOlder (report, check, published, options.beta);

        switch (check.outcome)
        {
            case UpdateCheck::Outcome::noValidFirmware:
            case UpdateCheck::Outcome::upgradeAvailable:
                return chosen (check.current, check.latest);

            // The device is ahead of the newest listed version, and without a named version an
            // update does not go back.
            case UpdateCheck::Outcome::downgradeAvailable:
                reportNewerThanListed (report, check, options.beta);
                return stopWith (exitNothingToDo);

            // Every outcome not named above ends as up to date, so a check that failed has to be
            // stopped by the caller beforehand; runUpdate calls reportStop for this.
            default:
            {
                const auto words = UpdateCheckTexts::upToDate (check.deviceName, check.current);
                report.line (words.title);
                report.line (words.message);
                return stopWith (exitNothingToDo);
            }
        }
    }

    FirmwareVersion target;
    target.fromText (options.version);

    // The search uses the parsed version's own text and not what was typed, so the list has to
    // spell versions as getText does.
    if (! published.contains (target.getText()))
    {
        report.error ("FW " + target.getText() + " is not published for the " + check.deviceName + "; " +
                      listName (options.beta || target.isBeta()) + " is: " + published.joinIntoString (", "));
        return stopWith (exitDataError);
    }

    // The same version is refused too: downgrade 1.4 on a device with FW 1.4 ends here and points
    // to update, which would reinstall it.
    if (downgrading && ! check.current.isNewerThan (target))
    {
        report.error ("FW " + target.getText() + " is not older than the FW " + check.current.getText() + " on your " +
                      check.deviceName + ": to install it, run: larkspur-update update " + target.getText());
        return stopWith (exitUsage);
    }

    // With FW 1.5 on the device, update 1.4 stops here, while update 1.4 --allow-older goes on and
    // is reported as a downgrade. A device without valid firmware passes, as it has no version to
    // fall behind.
    if (! downgrading && ! options.allowOlder && check.current.isValid() && check.current.isNewerThan (target))
        return refuseDowngrade (
            report, check.deviceName, check.current, target, " (or run: larkspur-update downgrade " + target.getText() + ")");

    return chosen (check.current, target);
}

TargetChoice TargetChoice::forFile (Report& report,
                                    const CliOptions& options,
                                    const juce::String& deviceName,
                                    const FirmwareVersion& current,
                                    const FirmwareVersion& fileVersion)
{
    // An equal version passes and becomes a reinstall. No published list is consulted, so the
    // file's version may be one the server does not offer.
    if (! options.allowOlder && current.isValid() && current.isNewerThan (fileVersion))
        return refuseDowngrade (report, deviceName, current, fileVersion, {});

    return chosen (current, fileVersion);
}
} // namespace Larkspur::Cli
