#include "tests/fuzz/device_answers/ScriptedDevices.h"

#include "tests/support/NoForeignDisplay.h"

#include <juce_events/juce_events.h>

namespace Larkspur::Fuzz
{
namespace
{
constexpr int noDelay = 0;
constexpr int shortestPollMs = 1;
constexpr double midiTimeScale = 0.002;

SimulatedDeviceSettings immediate (SimulatedDeviceSettings settings)
{
    settings.midiReplyDelayMs = noDelay;
    return settings.withModeChangeDelays (noDelay, noDelay);
}
} // namespace

ScriptedDevices& ScriptedDevices::get()
{
    // Never destroyed: the fuzzer ends the process from anywhere, and the
    // simulation's threads must not be torn down under a running input.
    static ScriptedDevices* devices = []
    {
        Testing::avoidForeignDisplay();
        juce::initialiseJuce_GUI();
        return new ScriptedDevices();
    }();

    return *devices;
}

ScriptedDevices::ScriptedDevices()
    : tempivox (sim.addDevice (immediate (SimulatedDeviceSettings::tempivox (tempivoxVersion)))),
      quillo (sim.addDevice (immediate (SimulatedDeviceSettings::quilloII (quilloVersion))))
{
    sim.usb().setTimeScale (0.0);
    // A 0.2 ms poll: closing the ports waits for it, and a run closes them often.
    sim.midi().setTimeScale (midiTimeScale);
    sim.usb().setAnswerScript (&script);
    tempivox.setAnswerScript (&script);
    quillo.setAnswerScript (&script);
}

void ScriptedDevices::start (DeviceMode tempivoxMode, DeviceMode quilloMode, const uint8_t* data, size_t size)
{
    script.reset (nullptr, 0);
    tempivox.reset (tempivoxMode);
    quillo.reset (quilloMode);

    // Presence notices of the reset reach the ports and the bus on the
    // devices' threads; the run starts once they have.
    tempivox.waitUntilSettled (1000);
    quillo.waitUntilSettled (1000);
    sim.usb().forgetPast();
    script.reset (data, size);
}

UpdaterEnvironment ScriptedDevices::environment()
{
    return UpdaterEnvironment (sim.midi(), sim.usb()).withPollIntervalMs (shortestPollMs);
}

bool ScriptedDevices::busLeftClean() { return sim.usb().openHandleCount() == 0 && sim.usb().problems().isEmpty(); }
} // namespace Larkspur::Fuzz
