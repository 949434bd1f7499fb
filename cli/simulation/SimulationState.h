#pragma once

#include "simulator/SimulatedDeviceSettings.h"

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <vector>

namespace Larkspur::Cli
{
/** What the command line's simulated world keeps between runs: for each
    device its model, port name, mode, stored firmware version and every
    flash page that is not blank. Saved as JSON, pages in Base64, so a test
    (or a curious person) can read the flash after a command:

        { "devices": [ { "model": 1, "portName": "Tempivox", "mode": "normal",
                         "versionCode": 132, "version": "1.4",
                         "pages": { "96": "<1024 bytes in Base64>", ... } } ],
          "firmwarePublicKey": "RW..." } */
struct SimulationState
{
    struct Device
    {
        SimulatedDeviceSettings settings;
        std::map<int, juce::MemoryBlock> pages;

        /** How much later than usual the device answers "check CRC" and
            "program page" ("slowFlashMs", absent when 0): a slow flash, so
            that a test can act in the middle of a pass. */
        int slowFlashMs = 0;

        /** Another program holds the device whenever it is in bootloader
            mode ("heldByAnotherProgram", absent when false), as a second
            updater that has it open would. */
        bool heldByAnotherProgram = false;

        /** The cable is pulled as the device takes its first bootloader
            request with this command byte ("unplugAtCommand", absent when
            none), so that a test can see what a command line run answers to
            a device lost before or during writing. */
        std::optional<int> unplugAtCommand = std::nullopt;
    };

    std::vector<Device> devices;

    /** The maker's key the world trusts ("firmwarePublicKey", minisign's
        base64 line): absent, the demo world's own; empty, none, so that no
        signature is checked. A test sets it to see the program refuse a
        catalogue or a file that another key signed. */
    std::optional<juce::String> firmwarePublicKey;

    /** The named starting point: normal, none, two, bootloader,
        bootloader-empty. False for another name. */
    static bool fromScenario (const juce::String& name, SimulationState& state);

    /** False, with the reason, for a file that is not such a state. */
    static bool load (const juce::File& file, SimulationState& state, juce::String& problem);
    bool save (const juce::File& file, juce::String& problem) const;

    static constexpr const char* defaultScenario = "normal";
};
} // namespace Larkspur::Cli
