#include "tests/alsaseq/SeqDeviceBridge.h"

#include "common/DeviceModel.h"

#include <cerrno>
#include <cstring>

namespace Larkspur
{
namespace
{
constexpr int midiChannels = 16;
constexpr uint8_t sysexStart = 0xf0;
constexpr uint8_t sysexEnd = 0xf7;

/** What the USB-MIDI driver gives a port with an output (to the device) and
    an input (from it). */
constexpr unsigned int toDeviceCaps = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SYNC_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
constexpr unsigned int fromDeviceCaps = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SYNC_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned int hardwarePortType =
    SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_HARDWARE | SNDRV_SEQ_PORT_TYPE_PORT;

/** A busy rawmidi stream: what the driver's open answers when it cannot
    open the device's side. */
constexpr int portWillNotOpen = -EBUSY;
} // namespace

SeqDeviceBridge::SeqDeviceBridge (SimulatedDevice& simulatedDevice, ReplySink sink)
    : device (simulatedDevice), replySink (std::move (sink))
{
}

void SeqDeviceBridge::appear (SeqClientTable& table, int clientNumber, int cardNumber, uint32_t newSession)
{
    const auto& settings = device.getSettings();
    client = clientNumber;
    card = cardNumber;
    session = newSession;
    coder.reset();
    sysex.clear();
    table.addKernelClient (client, modelName (settings.model).toStdString(), card);

    // snd-usb-audio names the device's one MIDI port after the product and
    // the port's number, "Tempivox MIDI 1", as the real stack shows; names
    // given in the settings stand for other drivers and systems.
    const auto driverPortName = modelName (settings.model) + " MIDI 1";
    const auto inputName = settings.inputPortName.isEmpty() ? driverPortName : settings.effectiveInputPortName();
    const auto outputName = settings.outputPortName.isEmpty() ? driverPortName : settings.effectiveOutputPortName();
    const bool onePort = inputName == outputName;
    readPort = onePort ? 0 : 1;

    auto makePort = [&] (int number, const juce::String& name, unsigned int caps)
    {
        SeqClientTable::Port port;
        port.info.addr.client = static_cast<unsigned char> (client);
        port.info.addr.port = static_cast<unsigned char> (number);
        std::strncpy (port.info.name, name.toRawUTF8(), sizeof (port.info.name) - 1);
        port.info.capability = caps;
        port.info.type = hardwarePortType;
        port.info.midi_channels = midiChannels;
        port.outputOpensOnSubscription = true;
        port.input = [this] (const SeqEvent& event) { return receive (event); };
        port.onSubscribe = [this] (bool reading)
        {
            const auto& faults = device.faults();
            return (reading ? faults.inputWontOpen() : faults.outputWontOpen()) ? portWillNotOpen : 0;
        };
        table.addKernelPort (client, port);
    };

    if (onePort)
    {
        makePort (0, outputName, toDeviceCaps | fromDeviceCaps | SNDRV_SEQ_PORT_CAP_DUPLEX);
    }
    else
    {
        makePort (0, outputName, toDeviceCaps);
        makePort (1, inputName, fromDeviceCaps);
    }
}

void SeqDeviceBridge::disappear (SeqClientTable& table)
{
    if (client >= 0)
        table.removeClient (client);

    client = -1;
}

void SeqDeviceBridge::send (SeqClientTable& table, const juce::MidiMessage& message)
{
    if (client < 0)
        return;

    ++sent;

    for (auto& event : coder.encode (message.getRawData(), static_cast<size_t> (message.getRawDataSize())))
    {
        event.record.source.port = static_cast<unsigned char> (readPort);
        event.record.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
        table.dispatch (client, event);
    }
}

int SeqDeviceBridge::receive (const SeqEvent& event)
{
    const auto bytes = MidiEventCoder::decode (event);

    if (bytes.empty())
        return 0;

    if (event.record.type == SNDRV_SEQ_EVENT_SYSEX)
    {
        assembleSysEx (bytes);
        return 0;
    }

    // Any other event is one whole message, and ends a SysEx cut short.
    sysex.clear();
    pass (juce::MidiMessage (bytes.data(), static_cast<int> (bytes.size())));
    return 0;
}

void SeqDeviceBridge::assembleSysEx (const std::vector<uint8_t>& bytes)
{
    // A SysEx may come in several events, as a writer's coder cuts it.
    for (const auto byte : bytes)
    {
        if (byte == sysexStart)
            sysex.assign (1, byte);
        else if (! sysex.empty())
            sysex.push_back (byte);

        if (byte == sysexEnd && ! sysex.empty())
        {
            const juce::MidiMessage message (sysex.data(), static_cast<int> (sysex.size()));
            sysex.clear();
            pass (message);
        }
    }
}

void SeqDeviceBridge::pass (const juce::MidiMessage& message) { replySink (*this, session, device.receiveMidi (message)); }
} // namespace Larkspur
