#pragma once

#include "firmware/FirmwareVersion.h"

#include <juce_core/juce_core.h>

namespace Larkspur
{
/** The words of the update check's outcomes and of a finished update task,
    and the two web pages they lead to, without any GUI type: the window
    puts them in message boxes (app/UpdateCheckDialogs), the command line
    prints them. Written once so both front ends say the same. */
namespace UpdateCheckTexts
{
struct Text
{
    juce::String title;
    juce::String message;
};

Text noDevice();
Text communicationFailed (const juce::String& reason);
Text multipleDevices();
Text oldBootloader();
Text upToDate (const juce::String& deviceName, const FirmwareVersion& current);

/** The upgrade form, or the downgrade form when the device runs a version
    newer than the latest public one. */
Text offerUpdate (const juce::String& deviceName, const FirmwareVersion& current, const FirmwareVersion& latest);

Text listFailed (const juce::String& reason);

/** How an update task ended: the firmware update, or the custom click
    upload. */
Text taskResult (bool success,
                 const juce::String& error,
                 bool isCustomClick,
                 const juce::String& deviceName,
                 const FirmwareVersion& targetVersion);

juce::URL changelogPage (const juce::String& websiteHost);
juce::URL bootloaderPage (const juce::String& websiteHost);
} // namespace UpdateCheckTexts
} // namespace Larkspur
