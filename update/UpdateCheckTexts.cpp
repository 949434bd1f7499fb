/*
 * Builds the titles and messages for the outcomes of a check or a job, and the web addresses that
 * go with them. The functions work from their arguments alone, share no changing state and may be
 * called in any order. Picking the one that fits the outcome is left to the caller; only
 * offerUpdate() and taskResult() choose between wordings themselves.
 */
#include "update/UpdateCheckTexts.h"

namespace Larkspur::UpdateCheckTexts
{
namespace
{
const char* const changelogPath = "/pages/quillo-firmware-changelog";
const char* const bootloaderPath = "/pages/upgrade-the-tempivox-bootloader";

// The parts are joined as they stand, so websiteHost must be a bare host name without scheme or
// trailing slash, and each path brings its own leading slash.
juce::URL pageOn (const juce::String& websiteHost, const char* path) { return juce::URL ("https://" + websiteHost + path); }
} // namespace

// The braces fill Text in member order, title then message. Both are juce::String, so the two
// swapped would still compile; the same holds for the functions below.
Text noDevice()
{
    return { "No device connected",
             "No Larkspur device detected over USB. Please make sure your device is connected.\n\n"
             "See the Quillo manual for more troubleshooting information." };
}

Text communicationFailed (const juce::String& reason)
{
    return { "Failed to communicate with device",
             "A Larkspur device was detected with errors:\n" + reason +
                 "\n\nPlease try restarting this application.\n\n"
                 "See also the Quillo manual for more troubleshooting information." };
}

Text multipleDevices()
{
    return { "Multiple devices connected", "Multiple Larkspur devices are connected, please connect one device only." };
}

Text oldBootloader()
{
    // Only the Tempivox ever shipped the bootloader that answers the legacy
    // request alone, so the text names it whatever model was found.
    return { "Upgrade bootloader first",
             "Your Tempivox has an old bootloader, please upgrade it first, then go back here to update the firmware." };
}

Text upToDate (const juce::String& deviceName, const FirmwareVersion& current)
{
    return { "Up to date",
             "Your " + deviceName + " already has the latest firmware.\n\nCurrent firmware version: FW " + current.getText() };
}

// Only a strictly newer current version gets the downgrade form. Equal versions would be announced
// as new firmware, so that case has to go to upToDate() instead.
Text offerUpdate (const juce::String& deviceName, const FirmwareVersion& current, const FirmwareVersion& latest)
{
    if (current.isNewerThan (latest))
        return { "Different firmware available",
                 "The current firmware of your " + deviceName + " is FW " + current.getText() +
                     ". The latest public firmware available is version " + latest.getText() +
                     ".\n\nDo you want to DOWNGRADE your device to FW " + latest.getText() + "?" };

    // No full stop after the current version here, unlike the downgrade form.
    return { "New firmware available",
             "The current firmware of your " + deviceName + " is FW " + current.getText() + "\n\nNew firmware available: FW " +
                 latest.getText() };
}

Text listFailed (const juce::String& reason)
{
    return { "Failed to download firmware list",
             "The list of available firmwares for your device could not be retrieved: " + reason };
}

// isCustomClick picks the pair of texts and success the one within it. error is used only on
// failure, targetVersion only for a firmware update.
Text taskResult (bool success,
                 const juce::String& error,
                 bool isCustomClick,
                 const juce::String& deviceName,
                 const FirmwareVersion& targetVersion)
{
    // Text is spelled out in both arms because a bare braced list is not an expression and cannot
    // be an operand of the conditional operator.
    if (isCustomClick)
        return success ? Text{ "Custom click upload successful",
                               "The custom click has been successfully uploaded to your " + deviceName + "." }
                       : Text{ "Custom click upload failed",
                               "The upload of the custom click to your " + deviceName +
                                   " failed, please try again or contact support.\n\nError: " + error };

    return success ? Text{ "Firmware update successful",
                           "Your " + deviceName + " has been successfully updated to FW " + targetVersion.getText() + "." }
                   : Text{ "Firmware update failed",
                           "The update of your " + deviceName + " to FW " + targetVersion.getText() +
                               " failed, please try again or contact support.\n\nError: " + error };
}

juce::URL changelogPage (const juce::String& websiteHost) { return pageOn (websiteHost, changelogPath); }

juce::URL bootloaderPage (const juce::String& websiteHost) { return pageOn (websiteHost, bootloaderPath); }
} // namespace Larkspur::UpdateCheckTexts
