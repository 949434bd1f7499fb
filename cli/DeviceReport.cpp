#include "cli/DeviceReport.h"

#include "app/UpdateCheckDialogs.h"
#include "cli/FailureClass.h"
#include "cli/Session.h"

namespace Larkspur::Cli::DeviceReport
{
using UpdateCheck::Outcome;

juce::String outcomeName (Outcome outcome)
{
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

void printWindowWords (Report& report, const juce::MessageBoxOptions& box)
{
    report.line (box.getTitle());
    report.line (box.getMessage());
}

void describeDevice (Report& report, const UpdateCheck::Result& result)
{
    report.set ("outcome", outcomeName (result.outcome));

    const auto& status = result.status;

    if (status.model == Invalid)
        return;

    const auto firmware = status.firmwareVersion.isValid() ? status.firmwareVersion.getText() : juce::String();
    const auto mode = status.inBootloader ? "bootloader" : "normal";

    auto* device = new juce::DynamicObject();
    device->setProperty ("model", modelName (status.model));
    device->setProperty ("modelCode", static_cast<int> (status.model));
    device->setProperty ("firmware", firmware.isNotEmpty() ? juce::var (firmware) : juce::var());
    device->setProperty ("firmwareCode", static_cast<int> (status.firmwareVersion.getCode()));
    device->setProperty ("mode", mode);
    device->setProperty ("oldBootloader", status.hasOldBootloader);
    device->setProperty ("multipleDevices", status.multipleDevices);
    report.set ("device", juce::var (device));

    report.line ("Device: " + modelName (status.model));
    report.line ("Firmware: " + (firmware.isNotEmpty() ? "FW " + firmware : juce::String ("none (no valid firmware)")));
    report.line ("Mode: " + juce::String (mode));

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
            printWindowWords (report, UpdateCheckDialogs::noDevice());
            return exitNoDevice;

        case Outcome::communicationFailed:
            printWindowWords (report, UpdateCheckDialogs::communicationFailed (result.reason));
            report.error (result.reason);
            // A bootloader the system will not let the program open is a
            // permission to grant, not a device fault.
            return exitCodeForTaskError (result.reason, {}) == exitNoPermission ? exitNoPermission : exitDeviceIo;

        case Outcome::multipleDevices:
            printWindowWords (report, UpdateCheckDialogs::multipleDevices());
            return exitSeveralDevices;

        case Outcome::oldBootloader:
            printWindowWords (report, UpdateCheckDialogs::oldBootloader());
            report.line ("Instructions: " + UpdateCheckDialogs::bootloaderPage (websiteHost).toString (false));
            return exitOldBootloader;

        case Outcome::listFailed:
            printWindowWords (report, UpdateCheckDialogs::listFailed (result.reason));
            report.error (result.reason);
            return exitCodeForTaskError (result.reason, {});

        case Outcome::deviceReady:
        case Outcome::noValidFirmware:
        case Outcome::upToDate:
        case Outcome::upgradeAvailable:
        case Outcome::downgradeAvailable:
            break;
    }

    return exitOk;
}

UpdateCheck::Result inspect (Session& session)
{
    auto result = UpdateCheck::inspectDevice (session.upgrader());

    if (result.outcome == Outcome::communicationFailed)
    {
        session.renew();
        result = UpdateCheck::inspectDevice (session.upgrader());
    }

    return result;
}

UpdateCheck::Result runCheck (Session& session) { return UpdateCheck::compareWithList (session.upgrader(), inspect (session)); }
} // namespace Larkspur::Cli::DeviceReport
