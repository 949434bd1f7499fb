#pragma once

#include "common/DeviceModel.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Larkspur
{
enum class DeviceMode
{
    normal,     // USB-MIDI ports, SysEx requests
    bootloader, // raw USB device 28E9:A1E4
    absent,     // unplugged, or between the two while it restarts
};

/** "normal", "bootloader" or "absent", for logs and reports. */
const char* deviceModeName (DeviceMode mode) noexcept;

/** How a simulated device is built. The factories give a device that behaves
    well; the fields can be changed before the device is made. */
struct SimulatedDeviceSettings
{
    int32_t model = Tempivox;
    uint16_t firmwareVersion = 0x0084; // 1.4
    DeviceMode initialMode = DeviceMode::normal;

    /** Port names; empty means the model's name ("Tempivox", "Quillo II"). */
    juce::String inputPortName;
    juce::String outputPortName;

    /** Whether the firmware answers the legacy info request (a Tempivox does,
        a Quillo II never did), how many data bytes that reply has, and how
        many data bytes the info reply carries beyond its eight. */
    bool answersLegacyRequest = true;
    int legacyReplyDataSize = 164;
    int infoReplyExtraBytes = 0;

    /** Time from a request to the reply leaving the device. */
    int midiReplyDelayMs = 2;

    /** Time the device is away while it restarts: from the enter-bootloader
        request until it shows up on the USB bus, and from the restart command
        until it shows up on the MIDI side. */
    int enterBootloaderDelayMs = 300;
    int restartDelayMs = 300;

    /** The stored firmware version doubles as the bootloader's "a firmware is
        installed" mark: with the version erased (0xFFFF) a restart ends in the
        bootloader again, as after a programming run that stopped part-way. */
    bool staysInBootloaderWithoutFirmware = true;

    /** The bootloader shows up on the bus without an active configuration
        (bConfigurationValue 0), as when the kernel chose none for it: no
        interface can be claimed until configuration 1 is set. */
    bool bootloaderEnumeratesUnconfigured = false;

    static SimulatedDeviceSettings tempivox (uint16_t versionCode = 0x0084);
    static SimulatedDeviceSettings quilloII (uint16_t versionCode = 0x0084);

    SimulatedDeviceSettings& inMode (DeviceMode mode);
    SimulatedDeviceSettings& withPortNames (const juce::String& input, const juce::String& output);
    SimulatedDeviceSettings& withModeChangeDelays (int enterBootloaderMs, int restartMs);
    SimulatedDeviceSettings& withUnconfiguredBootloader();

    juce::String effectiveInputPortName() const;
    juce::String effectiveOutputPortName() const;
};
} // namespace Larkspur
