#pragma once

#include "demo/DemoWorld.h"
#include "tests/realstack/GuestProgram.h"
#include "tests/realstack/gadget/GadgetDevice.h"
#include "tests/realstack/gadget/GadgetEvents.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <vector>

namespace Larkspur::RealStack
{
/** Where the programs under test and the guest's tools are. */
struct GuestPaths
{
    static juce::String updateProgram();         // larkspur-update as shipped
    static juce::String loopbackUpdateProgram(); // the same, its server on 127.0.0.1
    static juce::String loopbackWindowProgram(); // the window program, likewise
    static juce::String udevRule();              // the package's rule
    static juce::String windowCaseScript();
    static juce::File artifacts(); // kept with the run's results
    static juce::String udevadm();
};

/** How long one run of a program may take in the guest. Everything is
    emulated instruction by instruction here: a start of the program alone
    takes seconds. */
inline constexpr int programTimeoutMs = 300'000;

/** How long a gadget may take to show up on the host side after a bind:
    enumeration, snd-usb-audio's probe, the sequencer client. */
inline constexpr int appearanceTimeoutMs = 30'000;

/** The demo's firmware server, its catalogue only: the same files the demo
    and --simulate publish, served on 127.0.0.1 inside the guest. */
class GuestServer
{
public:
    GuestServer() : world (std::vector<SimulatedDeviceSettings>{}) {}

    bool isReady() const { return world.isReady(); }
    juce::String problem() const { return world.getProblem(); }
    juce::String url() const { return world.getServerUrl(); }

    /** The environment the loopback programs read their server from. */
    std::map<juce::String, juce::String> environment() const;

private:
    DemoWorld world;
};

/** Stops the gadget and keeps what it saw (binds, halts, requests and
    replies, timed) in the artifacts, as <case>-<tag>-events.txt: the
    device's side of a case that fails. A gadget that could not act out the
    link as planned (a parking or a halt that failed) fails the case it ran
    in, whatever the case checked. */
struct KeepGadgetEvents
{
    void operator() (GadgetDevice* gadget) const;
};

using StartedGadget = std::unique_ptr<GadgetDevice, KeepGadgetEvents>;

/** A gadget device started and visible in its first mode, or the reason it
    is not. */
StartedGadget startGadget (const SimulatedDeviceSettings& settings,
                           juce::String& problem,
                           const juce::String& udc = "dummy_udc.0",
                           const juce::String& tag = "a");

/** The gadget's events that start with this word (a GadgetEvent), in the
    order they happened. */
std::vector<EventLog::Entry> eventsWith (const GadgetDevice& gadget, const char* word);

/** The number an event gives for key ("request=12", "command=2a" in hex),
    if it gives one. */
std::optional<double> eventValue (const EventLog::Entry& event, const char* key);

/** The first of these events whose key is value. */
std::optional<EventLog::Entry> firstWith (const std::vector<EventLog::Entry>& events, const char* key, double value);

/** The update's end as a musician finds it: the device back in normal mode
    with the offered firmware, written byte for byte. A restart the program
    stopped waiting for still ends, on the device's own time, so it is
    waited for. */
void expectRunsOfferedFirmware (SimulatedDevice& device);

/** Whether the device's flash holds the file's pages byte for byte; the
    differences otherwise. */
juce::String flashDifferences (const SimulatedDevice& device, const DemoFirmware& firmware);

uint16_t versionCode (const char* text);

/** The guest's udevadm run with these arguments. */
GuestProgram udevadm (const juce::StringArray& arguments);

/** Waits until udevd has handled every event so far. */
bool udevSettle();

/** Makes udevd read its rules again (after a file changed in /run/udev/rules.d). */
bool udevReload();
} // namespace Larkspur::RealStack
