#include "device/platform/JuceMidiPorts.h"

#include "common/JuceCompat.h"

namespace Larkspur
{
namespace
{
class JuceOutput final : public MidiPorts::Output
{
public:
    explicit JuceOutput (std::unique_ptr<juce::MidiOutput> port) : output (std::move (port)) {}

    void sendMessageNow (const juce::MidiMessage& message) override { output->sendMessageNow (message); }

private:
    std::unique_ptr<juce::MidiOutput> output;
};

class JuceInput final : public MidiPorts::Input
{
public:
    explicit JuceInput (std::unique_ptr<juce::MidiInput> port) : input (std::move (port)) {}

    void start() override { input->start(); }
    void stop() override { input->stop(); }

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

juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::getInputDevices() { return juce::MidiInput::getAvailableDevices(); }

juce::Array<juce::MidiDeviceInfo> JuceMidiPorts::getOutputDevices() { return juce::MidiOutput::getAvailableDevices(); }

std::unique_ptr<MidiPorts::Output> JuceMidiPorts::openOutput (const juce::String& identifier)
{
    if (auto port = juce::MidiOutput::openDevice (identifier))
        return std::make_unique<JuceOutput> (std::move (port));

    return nullptr;
}

std::unique_ptr<MidiPorts::Input> JuceMidiPorts::openInput (const juce::String& identifier, juce::MidiInputCallback* callback)
{
    if (auto port = juce::MidiInput::openDevice (identifier, callback))
        return std::make_unique<JuceInput> (std::move (port));

    return nullptr;
}

std::unique_ptr<MidiPorts::ListConnection> JuceMidiPorts::makeDeviceListConnection (std::function<void()> onChange)
{
    return std::make_unique<JuceListConnection> (compat::MidiDeviceListConnection::make (std::move (onChange)));
}
} // namespace Larkspur
