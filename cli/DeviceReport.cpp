/*
 * Runs the update check on a session and turns its result into JSON facts, terminal lines and an
 * exit code. inspect() or runCheck() gives the result, describeDevice() records what was found,
 * and reportStop() either reports a failure or answers exitOk so that the command can go on. Both
 * of these set "outcome": for a list without the maker's signature describeDevice() gives
 * "listFailed" and reportStop() then "notSigned", so reportStop() belongs after it.
 */
#include "cli/DeviceReport.h"

#include "cli/FailureClass.h"
#include "cli/Session.h"
#include "update/UpdateCheckTexts.h"

namespace Larkspur::Cli::DeviceReport
{
using UpdateCheck::Outcome;

namespace
{
/** The window's message up to its first blank line: what follows speaks of
    the manual or of restarting the window. */
juce::String firstParagraph (const juce::String& message) { return message.upToFirstOccurrenceOf ("\n\n", false, false); }
} // namespace

juce::String outcomeName (Outcome outcome)
{
    // Scripts compare these strings, so they must stay as they are even if an enumerator is
    // renamed. There is no default case, which lets a compiler warn when a new outcome is not
    // handled here.
    switch (outcome)
    {
        case Outcome::noDevice:
            return "noDevice";
        case Outcome::communicationFailed:
            return "communicationFailed";
        case Outcome::multipleDevices:
            return "multipleDevices";
        case Outcome::oldBootloader:
            return "oldBootloader";
        case Outcome::deviceReady:
            return "deviceReady";
        case Outcome::listFailed:
            return "listFailed";
        case Outcome::noValidFirmware:
            return "noValidFirmware";
        case Outcome::upToDate:
            return "upToDate";
        case Outcome::upgradeAvailable:
            return "upgradeAvailable";
        case Outcome::downgradeAvailable:
            return "downgradeAvailable";
    }

    return "unknown";
}

void printWindowWords (Report& report, const juce::String& title, const juce::String& message)
{
    report.line (title);
    report.line (message);
}

juce::String describeVersion (const FirmwareVersion& version)
{
    return version.isValid() ? "FW " + version.getText() : juce::String ("no valid firmware");
}

void describeDevice (Report& report, const UpdateCheck::Result& result)
{
    report.set ("outcome", outcomeName (result.outcome));

    const auto& status = result.status;

    // Without an identified model "outcome" is the only fact set: the JSON gets no "device", and
    // no line is printed.
    if (status.model == Invalid)
        return;

    const auto mode = status.inBootloader ? "bootloader" : "normal";

    // The object is reference-counted and the juce::var below takes hold of it, so nothing here
    // deletes it.
    auto* device = new juce::DynamicObject();
    device->setProperty ("model", modelName (status.model));
    device->setProperty ("modelCode", static_cast<int> (status.model));
    device->setProperty ("firmware", Report::versionValue (status.firmwareVersion));
    device->setProperty ("mode", mode);
    device->setProperty ("oldBootloader", status.hasOldBootloader);
    device->setProperty ("multipleDevices", status.multipleDevices);
    report.set ("device", juce::var (device));

    report.line ("Device: " + modelName (status.model));
    report.line ("Firmware: " + (status.firmwareVersion.isValid() ? describeVersion (status.firmwareVersion)
                                                                  : juce::String ("none (no valid firmware)")));
    report.line ("Mode: " + juce::String (mode));

    // The JSON carries both flags whether set or not; the text mentions one only when it is true.
    if (status.hasOldBootloader)
        report.line ("Bootloader: old, must be upgraded before the firmware");

    if (status.multipleDevices)
        report.line ("Several devices are connected");
}

ExitCode reportStop (Report& report, const UpdateCheck::Result& result, const juce::String& websiteHost)
{
    switch (result.outcome)
    {
        case Outcome::noDevice:
            report.error (firstParagraph (UpdateCheckTexts::noDevice().message));
            return exitNoDevice;

        case Outcome::communicationFailed:
            // The window asks to be restarted here; the command line has
            // already tried again with every connection reopened.
            report.error ("A Larkspur device was detected with errors: " + result.reason);

            // A bootloader the system will not let the program open is a
            // permission to grant, and one another program holds or Windows
            // still sets up is to be tried again: not device faults.
            if (const auto code = exitCodeForTaskError (result.reason, {}); code == exitNoPermission || code == exitTryAgain)
                return code;

            // Any other class exitCodeForTaskError() finds is folded into this one, since a device
            // did answer: even its exitNoDevice would end up here as 74.
            return exitDeviceIo;

        case Outcome::multipleDevices:
            report.error (UpdateCheckTexts::multipleDevices().message);
            return exitSeveralDevices;

        case Outcome::oldBootloader:
            report.error (
                "Your Tempivox has an old bootloader, please upgrade it first, then update the firmware. Instructions: " +
                UpdateCheckTexts::bootloaderPage (websiteHost).toString (false));
            return exitOldBootloader;

        case Outcome::listFailed:
        {
            report.error (UpdateCheckTexts::listFailed (result.reason).message);
            // The texts about the list name no version, so the subject stays empty. A failed
            // download or an invalid list gives exitUnavailable (69), a list that is not signed
            // exitNotSigned (6), and a reason that matches no known text exitDeviceIo (74).
            const auto code = exitCodeForTaskError (result.reason, {});

            // A list that is not the maker's is no network trouble: scripts
            // get it apart from one that could not be fetched.
            if (code == exitNotSigned)
                report.set ("outcome", notSignedOutcome);

            return code;
        }

        case Outcome::deviceReady:
        case Outcome::noValidFirmware:
        case Outcome::upToDate:
        case Outcome::upgradeAvailable:
        case Outcome::downgradeAvailable:
            break;
    }

    // Here exitOk means "not stopped" and is not yet the command's own answer: upToDate gets it as
    // well, although exitNothingToDo exists for that case.
    return exitOk;
}

UpdateCheck::Result inspect (Session& session)
{
    auto result = UpdateCheck::inspectDevice (session.upgrader());

    // Tried again once only; a second failure is returned as it is. upgrader() is asked for anew
    // after renew(), because a reference taken before it could belong to the task that was
    // replaced.
    if (result.outcome == Outcome::communicationFailed)
    {
        session.renew();
        result = UpdateCheck::inspectDevice (session.upgrader());
    }

    return result;
}

UpdateCheck::Releases releasesFor (bool beta)
{
    return beta ? UpdateCheck::Releases::withBeta : UpdateCheck::Releases::publicOnly;
}

UpdateCheck::Result runCheck (Session& session, UpdateCheck::Releases releases)
{
    // The result of inspect() is handed on whatever its outcome, so compareWithList() also
    // receives those without a usable device.
    return UpdateCheck::compareWithList (session.upgrader(), inspect (session), releases);
}
} // namespace Larkspur::Cli::DeviceReport
