#pragma once

#include "simulator/SimulatedDevice.h"
#include "tests/alsaseq/MidiEventCoder.h"
#include "tests/alsaseq/SeqClientTable.h"

#include <functional>

namespace Larkspur
{
/** One simulated device as the USB-MIDI driver shows it to the sequencer
    while it is in normal mode: a kernel client named after the model
    (card N gets client 16 + 4N), with one port named as the device's
    settings say, readable and writable. A device whose input and output
    ports are named differently gets two ports instead: port 0, which takes
    what is sent to the device, under the output name, and port 1, which
    gives what the device sends, under the input name.

    Events written to the device's port reach SimulatedDevice::receiveMidi as
    whole messages; what it sends back goes out through the kernel's MIDI
    coder, so long SysEx messages arrive in 256-byte pieces. Only subscribers
    get them, as the driver reads from the device only while someone reads
    from its port. The fault plan's ports that "will not open" refuse the
    subscription (JUCE does not notice: its port opens, and stays deaf or
    mute).

    Not thread-safe: the sequencer calls it under the node's lock. */
class SeqDeviceBridge
{
public:
    /** Where replies go: sent back through the table after their delay, if
        the device has not left since. */
    using ReplySink = std::function<void (SeqDeviceBridge&, uint32_t session, const SimulatedDevice::MidiReaction&)>;

    SeqDeviceBridge (SimulatedDevice& device, ReplySink replySink);

    SimulatedDevice& getDevice() const noexcept { return device; }

    /** Shows the device as this client of the table. */
    void appear (SeqClientTable& table, int clientNumber, int cardNumber, uint32_t session);
    void disappear (SeqClientTable& table);

    bool isPresent() const noexcept { return client >= 0; }
    int clientNumber() const noexcept { return client; }
    int cardNumber() const noexcept { return card; }
    uint32_t getSession() const noexcept { return session; }

    /** Sends a message from the device to whoever reads its port. */
    void send (SeqClientTable& table, const juce::MidiMessage& message);

    /** Messages the device has sent so far, over all its appearances. */
    int sentCount() const noexcept { return sent; }

private:
    int receive (const SeqEvent& event);
    void assembleSysEx (const std::vector<uint8_t>& bytes);
    void pass (const juce::MidiMessage& message);

    SimulatedDevice& device;
    ReplySink replySink;
    MidiEventCoder coder;
    std::vector<uint8_t> sysex;
    int client = -1;
    int card = -1;
    int readPort = 0;
    uint32_t session = 0;
    int sent = 0;
};
} // namespace Larkspur
