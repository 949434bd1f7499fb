#pragma once

#include "cli/ExitCode.h"
#include "cli/Report.h"
#include "cli/Session.h"
#include "update/UpdateCheck.h"

namespace Larkspur::Cli
{
/** How the commands tell what the update check found: in the window's own
    words where they suit a terminal, in a terminal's words where the
    window's speak of buttons or of restarting it, and as JSON facts. */
namespace DeviceReport
{
/** "noDevice", "upgradeAvailable", ... as scripts read it in "outcome". */
juce::String outcomeName (UpdateCheck::Outcome outcome);

/** "outcome" when the firmware list or file lacks the maker's valid
    signature: no outcome of the check itself, as it may come from the job. */
inline constexpr const char* notSignedOutcome = "notSigned";

/** Adds "outcome" and, when a device was identified, "device" with its model,
    firmware, mode and flags; prints the device's lines in text mode. */
void describeDevice (Report& report, const UpdateCheck::Result& result);

/** For every outcome that stops a command before the list or before the
    device is used (no device, several, communication failure, old
    bootloader, list failure, "notSigned" for a list without the maker's
    signature): reports the failure and answers the exit code. exitOk for every other outcome, which it leaves alone. */
ExitCode reportStop (Report& report, const UpdateCheck::Result& result, const juce::String& websiteHost);

/** The update check as the commands run it: once more with a new task when
    a device answered but was not identified, as the window does. */
UpdateCheck::Result inspect (Session& session);
UpdateCheck::Result runCheck (Session& session, UpdateCheck::Releases releases);

/** The releases a command's --beta asks for. */
UpdateCheck::Releases releasesFor (bool beta);

/** A title and a message, as the window shows them in a box. */
void printWindowWords (Report& report, const juce::String& title, const juce::String& message);

/** A version as people read it: "FW 1.5", or "no valid firmware". */
juce::String describeVersion (const FirmwareVersion& version);
} // namespace DeviceReport
} // namespace Larkspur::Cli
