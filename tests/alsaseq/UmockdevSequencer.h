#pragma once

#include "simulator/SimulatedDevice.h"
#include "tests/alsaseq/SeqDeviceBridge.h"
#include "tests/alsaseq/SeqNode.h"
#include "tests/umockdev/MockTestbed.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Larkspur
{
/** Simulated devices behind the real libasound and JUCE: an emulated ALSA
    sequencer (/dev/snd/seq) in a umockdev testbed, on which every attached
    device in normal mode shows up as the kernel shows a USB-MIDI device, a
    client named after its model with its port named as its settings say.
    The process must run under umockdev-wrapper; then JuceMidiPorts lists,
    opens and talks to these devices through JUCE's own ALSA code.

    The sequencer follows each device's mode as the kernel would: a device
    that comes up in normal mode gets a new sound card, so a new client
    number and new port identifiers ("24-0" after "20-0"); one that leaves
    (unplugged, restarting into its bootloader) loses its client, and every
    subscription to it, at once. JUCE notices only when it lists the ports
    again.

    What the kernel does and the link depends on, done here too: SysEx both
    ways, replies over 256 bytes in several events, input queued while no
    thread reads it (and delivered at the next read), the 200-cell input
    FIFO with its overrun, and Midi Through beside the devices.

    Alone:

        Simulation sim;   // for its devices only; its own ports stay unused
        auto& device = sim.addDevice (SimulatedDeviceSettings::tempivox());
        UmockdevSequencer sequencer;
        sequencer.attach (device);
        JuceMidiPorts midi;
        MIDISysExComm link (midi);   // after the sequencer, so it goes first

    With the USB bus in the same testbed, for a device that moves from the
    MIDI side to its bootloader and back:

        MockTestbed testbed;
        UmockdevSequencer sequencer (testbed);
        UmockdevUsbBus bus (testbed);
        sequencer.attach (device);
        bus.attach (device);

    Attached devices must outlive the sequencer; the testbed too. */
class UmockdevSequencer
{
public:
    /** The first card a device gets; card 0 is the machine's own sound. */
    static constexpr int firstCard = 1;

    UmockdevSequencer();
    explicit UmockdevSequencer (MockTestbed& sharedTestbed);
    ~UmockdevSequencer();

    /** Empty when usable; otherwise what went wrong (typically: not run under
        umockdev-wrapper). */
    juce::String getProblem() const;

    /** Plugs the device in; it shows up whenever it is in normal mode. */
    void attach (SimulatedDevice& device);

    /** Pulls the cable; the device's client is gone when this returns. */
    void unplug (SimulatedDevice& device);

    /** Plugs the device back in, in normal mode, as a new card. */
    void plugIn (SimulatedDevice& device);

    /** The device's client number, -1 while it is not on the MIDI side. */
    int clientNumber (const SimulatedDevice& device);

    /** "client-port" of the device's port that takes messages to it, as JUCE
        names it; empty while it is away. */
    juce::String outputIdentifier (const SimulatedDevice& device);

    /** Messages the device has sent out through its port so far (whether or
        not anyone read them). */
    int messagesFromDevice (const SimulatedDevice& device);

    /** Some client has events waiting to be read. */
    bool hasQueuedInput();

    /** Open sequencer files (JUCE's clients). */
    int userClientCount();

    /** ioctl, read and write calls served so far. */
    int requestCount() const;

    /** Runs an inspection or change of the sequencer's clients under its lock. */
    template <typename Change>
    auto withTable (Change&& change)
    {
        return node.change (std::forward<Change> (change));
    }

private:
    using Clock = std::chrono::steady_clock;

    struct PendingReply
    {
        Clock::time_point due;
        SeqDeviceBridge* bridge;
        uint32_t session;
        juce::MidiMessage message;
    };

    struct Slot
    {
        std::unique_ptr<SeqDeviceBridge> bridge;
        int listenerId;
    };

    void start();
    void follow (SimulatedDevice& device);
    SeqDeviceBridge* bridgeFor (const SimulatedDevice& device) const;
    int nextFreeCard (SeqClientTable& table);
    void queueReplies (SeqDeviceBridge& bridge, uint32_t session, const SimulatedDevice::MidiReaction& reaction);
    void replyLoop();

    std::unique_ptr<MockTestbed> ownTestbed;
    MockTestbed& testbed;
    SeqNode node;
    juce::String problem;

    std::mutex slotsMutex;
    std::vector<Slot> slots;
    int lastCard = firstCard - 1;

    std::mutex replyMutex;
    std::condition_variable replyWake;
    std::deque<PendingReply> replies;
    bool quitting = false;
    std::thread replyThread;

    JUCE_DECLARE_NON_COPYABLE (UmockdevSequencer)
};
} // namespace Larkspur
