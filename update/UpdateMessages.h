#pragma once

#include <juce_core/juce_core.h>

/** Every text the update task shows: its window title, status lines and the
    messages it leaves in lastError. Kept together so each is written once and
    the tests compare against the same words the user reads. */
namespace Larkspur::UpdateMessages
{
inline constexpr const char* windowTitle = "Firmware update in progress";

// Firmware list and file
inline constexpr const char* listDownloadFailed = "Failed to download the firmware list, please check your internet connection";
inline constexpr const char* listInvalid = "The firmware list is invalid, please contact support";

inline juce::String firmwareDownloadFailed (const juce::String& version)
{
    return "Failed to download firmware '" + version + "', please check your internet connection";
}

/** Also what a device's CRC mismatch during verification says. */
inline juce::String firmwareInvalid (const juce::String& version)
{
    return "The firmware '" + version + "' seems to be invalid, please try again and contact support";
}

/** The list's signature is missing, or not the maker's for this list:
    whoever answered for the firmware server is not to be trusted now. */
inline constexpr const char* listNotSigned =
    "The firmware list from the server is not signed by Larkspur, so it was not used. Please try again later, and "
    "contact support if this keeps happening";

/** A firmware file (named by its version, or by its file name when it comes
    from the user's disk) without the maker's valid signature: nothing of it
    reaches the device. */
inline juce::String firmwareNotSigned (const juce::String& version)
{
    return "The firmware '" + version +
           "' is not signed by Larkspur, so it was not installed. Please try again "
           "later, and contact support if this keeps happening";
}

inline juce::String firmwareNewerFormat (const juce::String& version)
{
    return "The firmware '" + version + "' is using a newer file format - please update this software first";
}

// Discovery
inline constexpr const char* noDevice = "No device found";
inline constexpr const char* unknownDevice = "Unknown device connected, please contact support";
inline constexpr const char* midiCommunicationFailed = "Failed to communicate with the device via USB-MIDI";
inline constexpr const char* deviceDisconnected = "The device was disconnected";
inline constexpr const char* deviceChanged = "The device has changed - please start over";
inline constexpr const char* versionChanged = "The device firmware version has changed - please start over";
inline constexpr const char* deviceRestarted = "The device was restarted unepxectedly - please start over";

// Bootloader
inline constexpr const char* bootloaderNotFound =
    "Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?";
inline constexpr const char* bootloaderCorrupt = "It seems the bootloader of your device is corrupt, please contact support";

/** Linux: the program may not open the device in bootloader mode (not root,
    and no udev rule gives the access), found before the device is asked to
    restart into it, or when the open is refused. Names the package's rule
    (packaging/linux, 70-larkspur-bootloader.rules) and where it goes. */
inline constexpr const char* bootloaderAccessDenied =
    "This computer does not allow the program to open your device in bootloader mode. To allow it, copy the rule file "
    "70-larkspur-bootloader.rules that comes with the program (the package installs it in /usr/lib/udev/rules.d/) into "
    "/etc/udev/rules.d/, run \"sudo udevadm control --reload-rules\", then unplug your device and connect it again; or run "
    "the program as root.";

/** What Windows users see while no driver (WinUSB) is bound to the device
    in bootloader mode: libusb can list it but never open it. */
inline constexpr const char* bootloaderDriverMissing =
    "Windows has no driver for your device in bootloader mode, so the program cannot reach it there; the device now "
    "waits in its bootloader (it shows 'rdy'). Please contact support for the bootloader driver (WinUSB for "
    "USB\\VID_28E9&PID_A1E4), install it, then unplug your device, connect it again and check for updates again.";

/** Another program has the device open in bootloader mode (another window
    or command line of this program among them): the system lets one program
    reach it at a time. */
inline constexpr const char* bootloaderInUse =
    "Another program is using your device in bootloader mode, so this program cannot reach it. Please close the other "
    "program that uses the device (another window or command line of this updater, for instance), then check for "
    "updates again.";

/** Windows lists the device in bootloader mode but is still setting up its
    driver, as on the first time it is plugged into that port. */
inline constexpr const char* bootloaderBeingSetUp =
    "Windows is still setting up your device in bootloader mode. Please wait a few seconds, then check for updates "
    "again.";

// Programming
inline juce::String writeCrcFailed (const juce::String& supportInfo)
{
    return "An error occured while writing the firmware (invalid CRC), please try again (support info: " + supportInfo + ")";
}

// The job
inline constexpr const char* invalidVersion = "This firmware version is invalid, please select a valid version";
inline constexpr const char* restartFailedPrefix = "Upgrade was successful, but failed to restart the device: ";
inline constexpr const char* reconnectFailed = "Update was successful, but failed to reconnect to the device after restarting";
inline constexpr const char* wrongVersionAfterRestart =
    "Update was successful, but the device did not restart with the correct firmware version";

inline constexpr const char* stoppedBeforeWriting =
    "The update was stopped before anything was written to the device; it keeps the firmware it had";

inline juce::String downloading (const juce::String& version) { return "Downloading firmware " + version + "..."; }
inline juce::String verifying (const juce::String& version) { return "Verifying firmware " + version + "..."; }
inline juce::String updating (const juce::String& version) { return "Updating device firmware to " + version + "..."; }
inline constexpr const char* waitingForRestart = "Waiting for device to restart...";
/** While the job waits for the device to show up in bootloader mode, or for
    its driver. */
inline constexpr const char* waitingForBootloader = "Waiting for the device in bootloader mode...";

// A firmware file from no list, and the restart of a device left in its
// bootloader
inline juce::String checkingFile (const juce::String& label) { return "Checking firmware file " + label + "..."; }
inline constexpr const char* notInBootloader = "The device is not in bootloader mode";
inline constexpr const char* bootloaderRestartFailedPrefix = "Failed to restart the device: ";
inline constexpr const char* bootloaderReconnectFailed =
    "The device was asked to restart, but did not come back with its firmware; it may hold no valid firmware";

// The custom click upload
inline constexpr const char* uploadingCustomClick = "Uploading custom click to device...";
inline constexpr const char* customClickRestarting = "All done - restarting device...";

inline juce::String sendCrcFailed (const juce::String& supportInfo)
{
    return "An error occured while sending the data to the device (invalid CRC), please try again (support info: " + supportInfo +
           ")";
}

inline constexpr const char* customClickRestartFailedPrefix =
    "Custom click upload was successful, but failed to restart the device: ";
inline constexpr const char* customClickReconnectFailed =
    "Custom click upload was successful, but failed to reconnect to the device after restarting";
} // namespace Larkspur::UpdateMessages
