/*
 * Wraps JUCE's MIDI ports in the MidiPorts interfaces. A port is opened, started, stopped and
 * destroyed while midiBackendLock() is held, so these steps do not overlap between ports; sending
 * takes no lock here. The wrappers own their JUCE port, and a failed opening gives the caller a
 * null pointer instead of an empty wrapper.
 */
#include "device/platform/JuceMidiPorts.h"

#include "common/JuceCompat.h"
#include "common/MidiBackendLock.h"

namespace Larkspur
{
namespace
{
// Closing a port can drop JUCE's shared ALSA client, so the ports are
// destroyed under the backend lock too.
class JuceOutput final : public MidiPorts::Output
{
public:
    explicit JuceOutput (std::unique_ptr<juce::MidiOutput> port) : output (std::move (port)) {}

    ~JuceOutput() override
    {
        const juce::ScopedLock sl (midiBackendLock());
        // Members are destroyed after this body has ended and released the lock, so the port has
        // to be closed here explicitly.
        output.reset();
    }

    void sendMessageNow (const juce::MidiMessage& message) override { output->sendMessageNow (message); }

private:
    std::unique_ptr<juce::MidiOutput> output;
};

class JuceInput final : public MidiPorts::Input
{
public:
    explicit JuceInput (std::unique_ptr<juce::MidiInput> port) : input (std::move (port)) {}

    ~JuceInput() override
    {
        const juce::ScopedLock sl (midiBackendLock());
        // As in JuceOutput, the reset must come before the lock goes out of scope.
        input.reset();
    }

    void start() override
    {
        const juce::ScopedLock sl (midiBackendLock());
        input->start();
    }

    void stop() override
    {
        const juce::ScopedLock sl (midiBackendLock());
        input->stop();
    }

private:
    std::unique_ptr<juce::MidiInput> input;
};

class JuceListConnection final : public MidiPorts::ListConnection
{
public:
    explicit JuceListConnection (compat::MidiDeviceListConnection c) : connection (std::move (c)) {}

private:
    compat::MidiDeviceListConnection connection;
};
} // namespace

juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::getInputDevices() { return lockedMidiInputDevices(); }

juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::getOutputDevices() { return lockedMidiOutputDevices(); }

std::unique_ptr<MidiPorts::Output> JuceMidiPorts::openOutput (const juce::String& identifier)
{
    const juce::ScopedLock sl (midiBackendLock());

    if (auto port = juce::MidiOutput::openDevice (identifier))
        return std::make_unique<JuceOutput> (std::move (port));

    return nullptr;
}

std::unique_ptr<MidiPorts::Input> JuceMidiPorts::openInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    const juce::ScopedLock sl (midiBackendLock());

    // JUCE delivers nothing to the callback before start(). It keeps only the pointer, so the
    // callback must outlive the returned port.
    if (auto port = juce::MidiInput::openDevice (identifier, callback))
        return std::make_unique<JuceInput> (std::move (port));

    return nullptr;
}

std::unique_ptr<MidiPorts::ListConnection> JuceMidiPorts::makeDeviceListConnection (std::function<void()> onChange)
{
    return std::make_unique<JuceListConnection> (compat::MidiDeviceListConnection::make (std::move (onChange)));
}
} // namespace Larkspur
