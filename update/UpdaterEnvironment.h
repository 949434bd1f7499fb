#pragma once

#include "device/platform/MidiPorts.h"
#include "device/platform/UsbBus.h"
#include "system/KeepAwake.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace Larkspur
{
/** Everything a front end chooses for the update task: the MIDI ports and the
    USB bus the device is reached through, the firmware server and the maker's
    web site. The program hands over the system's own (SystemEnvironment);
    tests and the demo hand over simulated devices and a loopback server. The
    ports and the bus are borrowed: they must outlive every task made from
    this environment. Immutable; the with...() calls answer a changed copy. */
class UpdaterEnvironment
{
public:
    /** How long each step of the waiting loops (device coming back, bootloader
        showing up) waits before looking again. */
    static constexpr int defaultPollIntervalMs = 200;

    UpdaterEnvironment (MidiPorts& midiPorts, UsbBus& usbBus);

    /** The server and web site of the build settings, the default poll
        interval. */
    UpdaterEnvironment withFirmwareServerUrl (const juce::String& baseUrl) const;
    UpdaterEnvironment withWebsiteHost (const juce::String& host) const;

    /** The maker's minisign public key the firmware list and files must be
        signed with (its base64 line or .pub text); empty: none is checked.
        The build's key (LARKSPUR_FIRMWARE_PUBLIC_KEY) by default. */
    UpdaterEnvironment withFirmwarePublicKey (const juce::String& makerPublicKey) const;

    /** Shorter poll steps let tests and benchmarks run many updates against
        fast simulated devices; the number of attempts stays the same. */
    UpdaterEnvironment withPollIntervalMs (int milliseconds) const;

    /** Asked before the device is told to restart into its bootloader:
        false when this computer will not let the program open the device
        there (on Linux: not root, and no udev rule gives the access), and
        the job then stops before it sends anything. Default: always
        allowed, as for simulated devices. */
    UpdaterEnvironment withBootloaderAccessCheck (std::function<bool()> check) const;

    /** What keeps the computer awake while a job runs: called on the job's
        worker thread as the job starts, and the hold it answers is released
        on that thread as the job ends, recovery included. It may answer
        nullptr; the job then runs without. None by default. */
    using KeepAwakeFactory = std::function<std::unique_ptr<KeepAwake>()>;
    UpdaterEnvironment withKeepAwake (KeepAwakeFactory factory) const;

    MidiPorts& getMidiPorts() const noexcept { return *midi; }
    UsbBus& getUsbBus() const noexcept { return *usb; }
    const juce::String& getFirmwareServerUrl() const noexcept { return firmwareServerUrl; }
    const juce::String& getWebsiteHost() const noexcept { return websiteHost; }
    const juce::String& getFirmwarePublicKey() const noexcept { return firmwarePublicKey; }
    int getPollIntervalMs() const noexcept { return pollIntervalMs; }
    bool mayOpenBootloader() const { return bootloaderAccessCheck == nullptr || bootloaderAccessCheck(); }
    const KeepAwakeFactory& getKeepAwake() const noexcept { return keepAwake; }

    /** The hold of withKeepAwake(), or nullptr when there is none. */
    std::unique_ptr<KeepAwake> takeKeepAwake() const { return keepAwake ? keepAwake() : nullptr; }

private:
    MidiPorts* midi;
    UsbBus* usb;
    juce::String firmwareServerUrl;
    juce::String websiteHost;
    juce::String firmwarePublicKey;
    int pollIntervalMs = defaultPollIntervalMs;
    std::function<bool()> bootloaderAccessCheck;
    KeepAwakeFactory keepAwake;
};
} // namespace Larkspur
