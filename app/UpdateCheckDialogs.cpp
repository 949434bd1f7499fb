/*
 * Builds the options for the update check's message boxes by joining wording from UpdateCheckTexts
 * with an icon and button labels; nothing here shows a box or acts on an answer. Boxes that only
 * inform share one helper and get a single button, while those with a choice place their labels in
 * the order the header's button indices count on. The two page functions forward to
 * UpdateCheckTexts.
 */
#include "app/UpdateCheckDialogs.h"

#include "common/JuceCompat.h"
#include "update/UpdateCheckTexts.h"

namespace Larkspur::UpdateCheckDialogs
{
namespace
{
using Options = compat::MessageBoxOptions;
using Icon = juce::MessageBoxIconType;
using UpdateCheckTexts::Text;

const char* const closeText = "Close";
const char* const changelogText = "See Changelog";

juce::MessageBoxOptions ok (Icon icon, const Text& text)
{
    return Options::makeOptionsOk (icon, text.title, text.message, closeText);
}
} // namespace

juce::MessageBoxOptions noDevice() { return ok (Icon::WarningIcon, UpdateCheckTexts::noDevice()); }

juce::MessageBoxOptions communicationFailed (const juce::String& reason)
{
    return ok (Icon::WarningIcon, UpdateCheckTexts::communicationFailed (reason));
}

juce::MessageBoxOptions multipleDevices() { return ok (Icon::WarningIcon, UpdateCheckTexts::multipleDevices()); }

juce::MessageBoxOptions oldBootloader()
{
    const auto text = UpdateCheckTexts::oldBootloader();
    // The first label is the one openBootloaderPageButton (0) stands for; swapping the two would
    // make closing the box count as a request for the page.
    return Options::makeOptionsOkCancel (Icon::InfoIcon, text.title, text.message, "Bootloader Upgrade Instructions", closeText);
}

juce::MessageBoxOptions upToDate (const juce::String& deviceName, const FirmwareVersion& current)
{
    const auto text = UpdateCheckTexts::upToDate (deviceName, current);
    return Options::makeOptionsOkCancel (Icon::InfoIcon, text.title, text.message, changelogText, closeText);
}

juce::MessageBoxOptions
offerUpdate (const juce::String& deviceName, const FirmwareVersion& current, const FirmwareVersion& latest)
{
    const auto text = UpdateCheckTexts::offerUpdate (deviceName, current, latest);
    // The labels follow startUpdateButton (0), offerChangelogButton (1), then close. The first one
    // comes from the same two versions the text was given: "Downgrade" only if the device's is the
    // newer, "Upgrade" in every other case.
    return Options::makeOptionsYesNoCancel (Icon::InfoIcon,
                                            text.title,
                                            text.message,
                                            current.isNewerThan (latest) ? "Downgrade" : "Upgrade",
                                            changelogText,
                                            closeText);
}

juce::MessageBoxOptions listFailed (const juce::String& reason)
{
    return ok (Icon::WarningIcon, UpdateCheckTexts::listFailed (reason));
}

juce::MessageBoxOptions taskResult (bool success,
                                    const juce::String& error,
                                    bool isCustomClick,
                                    const juce::String& deviceName,
                                    const FirmwareVersion& targetVersion)
{
    // Success decides only the icon here; the wording for either outcome comes from the text
    // function.
    return ok (success ? Icon::InfoIcon : Icon::WarningIcon,
               UpdateCheckTexts::taskResult (success, error, isCustomClick, deviceName, targetVersion));
}

juce::URL changelogPage (const juce::String& websiteHost) { return UpdateCheckTexts::changelogPage (websiteHost); }

juce::URL bootloaderPage (const juce::String& websiteHost) { return UpdateCheckTexts::bootloaderPage (websiteHost); }
} // namespace Larkspur::UpdateCheckDialogs
