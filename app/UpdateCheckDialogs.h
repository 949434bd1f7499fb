#pragma once

#include "firmware/FirmwareVersion.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Larkspur
{
/** The message boxes of the update check and of a finished update task:
    the words of UpdateCheckTexts with the window's icons and buttons, and
    the two web pages they lead to. Kept apart from MainComponent so the
    component holds only the decisions. */
namespace UpdateCheckDialogs
{
/** Index of the button that acts in each box with a choice; the last
    button of every box is "Close" and does nothing. */
inline constexpr int openBootloaderPageButton = 0; // old bootloader
inline constexpr int openChangelogButton = 0;      // up to date
inline constexpr int startUpdateButton = 0;        // new or different firmware
inline constexpr int offerChangelogButton = 1;     // new or different firmware

juce::MessageBoxOptions noDevice();
juce::MessageBoxOptions communicationFailed (const juce::String& reason);
juce::MessageBoxOptions multipleDevices();
juce::MessageBoxOptions oldBootloader();
juce::MessageBoxOptions upToDate (const juce::String& deviceName, const FirmwareVersion& current);

/** The upgrade form, or the downgrade form when the device runs a version
    newer than the latest public one. */
juce::MessageBoxOptions
offerUpdate (const juce::String& deviceName, const FirmwareVersion& current, const FirmwareVersion& latest);

juce::MessageBoxOptions listFailed (const juce::String& reason);

/** How an update task ended: the firmware update, or the custom click
    upload. */
juce::MessageBoxOptions taskResult (bool success,
                                    const juce::String& error,
                                    bool isCustomClick,
                                    const juce::String& deviceName,
                                    const FirmwareVersion& targetVersion);

juce::URL changelogPage (const juce::String& websiteHost);
juce::URL bootloaderPage (const juce::String& websiteHost);
} // namespace UpdateCheckDialogs
} // namespace Larkspur
