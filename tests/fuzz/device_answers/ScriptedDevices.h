#pragma once

#include "simulator/AnswerScript.h"
#include "simulator/Simulation.h"
#include "update/UpdaterEnvironment.h"

#include <cstddef>
#include <cstdint>

namespace Larkspur::Fuzz
{
/** A Tempivox and a Quillo II behind the simulated MIDI ports and USB bus,
    every answer of theirs and of the bus coming from one AnswerScript. Built
    once per process (with JUCE) and set back before each input, so an input
    starts no thread of the simulation's. Device moves take no time and USB
    time-outs none either: no input waits for anything but the updater's own
    1 ms poll steps. */
class ScriptedDevices
{
public:
    static ScriptedDevices& get();

    /** The firmware each device holds as made: 1.4 and 1.5. */
    static constexpr uint16_t tempivoxVersion = 0x0084;
    static constexpr uint16_t quilloVersion = 0x0085;

    /** Both devices as made, in these modes (absent for one not plugged in),
        the bus without a past, and the script reading these bytes. */
    void start (DeviceMode tempivoxMode, DeviceMode quilloMode, const uint8_t* data, size_t size);

    /** The shortest poll step the updater takes. */
    UpdaterEnvironment environment();

    /** The bus is used by no one: no handle open, no list kept, no call
        made before init or on a handle that was not open. */
    bool busLeftClean();

    Simulation sim;
    SimulatedDevice& tempivox;
    SimulatedDevice& quillo;
    AnswerScript script;

private:
    ScriptedDevices();
};
} // namespace Larkspur::Fuzz
