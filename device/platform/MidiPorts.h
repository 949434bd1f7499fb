#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

namespace Larkspur
{
/** The MIDI calls the SysEx link makes, and no others: the port lists, opening
    a port by identifier, sending, starting and stopping an input, and a notice
    when the set of ports changes. The program uses JuceMidiPorts; tests reach
    a simulated device through the same calls. */
class MidiPorts
{
public:
    /** An open output port: juce::MidiOutput::sendMessageNow. */
    class Output
    {
    public:
        virtual ~Output();
        virtual void sendMessageNow (const juce::MidiMessage& message) = 0;
    };

    /** An open input port. Its callback runs on the MIDI input thread, only
        between start() and stop(). Implementations may pass a null source to
        the callback when there is no juce::MidiInput behind the port. */
    class Input
    {
    public:
        virtual ~Input();
        virtual void start() = 0;
        virtual void stop() = 0;
    };

    /** Keeps a device-list callback registered; destroying it ends the
        callbacks (none runs after the destructor has returned). */
    class ListConnection
    {
    public:
        virtual ~ListConnection();
    };

    virtual ~MidiPorts();

    virtual juce::Array<juce::MidiDeviceInfo> getInputDevices() = 0;
    virtual juce::Array<juce::MidiDeviceInfo> getOutputDevices() = 0;

    /** Null when the port does not exist any more or cannot be opened. */
    virtual std::unique_ptr<Output> openOutput (const juce::String& identifier) = 0;
    virtual std::unique_ptr<Input> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) = 0;

    /** Calls back whenever the set of input or output ports changes, on the
        message thread (as a message, so not while that thread is held):
        whoever needs the lists current off that thread reads them itself. */
    virtual std::unique_ptr<ListConnection> makeDeviceListConnection (std::function<void()> onChange) = 0;
};
} // namespace Larkspur
