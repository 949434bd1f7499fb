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

    const auto inputName = settings.effectiveInputPortName();
    const auto outputName = settings.effectiveOutputPortName();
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
    deliver (bytes.data(), bytes.size());
    return 0;
}

void SeqDeviceBridge::deliver (const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
    {
        const auto byte = bytes[i];

        // A SysEx may come in several events; a status byte ends it.
        if (byte == sysexStart)
            sysex.assign (1, byte);
        else if (! sysex.empty() && byte != sysexEnd && (byte & 0x80) != 0)
            sysex.clear();
        else if (! sysex.empty())
            sysex.push_back (byte);

        if (! sysex.empty())
        {
            if (byte == sysexEnd)
            {
                const juce::MidiMessage message (sysex.data(), static_cast<int> (sysex.size()));
                sysex.clear();
                replySink (*this, session, device.receiveMidi (message));
            }

            continue;
        }

        // Anything else is one whole message from the coder.
        if (i == 0 && byte != sysexEnd)
        {
            const juce::MidiMessage message (bytes, static_cast<int> (size));
            replySink (*this, session, device.receiveMidi (message));
            return;
        }
    }
}
} // namespace Larkspur
