#pragma once

#include "simulator/SimulatedDevice.h"
#include "tests/realstack/gadget/EventLog.h"
#include "tests/realstack/gadget/InterruptibleThread.h"

#include <alsa/asoundlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Larkspur::RealStack
{
/** The device side of the USB-MIDI link: the f_midi gadget's own rawmidi
    device, which carries the bytes the host sends to the device's port and
    those the device sends back. A reader thread cuts the incoming stream
    into messages for the simulated device; a sender thread sends its replies
    when they are due, so a slow send never holds up the reader.

    The rawmidi device exists while the gadget is bound: it is opened anew
    for every appearance, and closed before the gadget is unbound so the
    next bind's card gets the same id. */
class MidiFunction
{
public:
    /** The gadget's card is looked for under the UDC it is bound to. */
    MidiFunction (SimulatedDevice& device, std::string udcName, EventLog& log);
    ~MidiFunction();

    void start();
    void stop();

    /** The gadget was bound for this appearance: open the rawmidi device as
        soon as its card is there. */
    void beginSession (uint32_t session);

    /** The gadget is about to be unbound: closes the rawmidi device and
        drops what was still to be sent; returns once it is closed. */
    void endSession();

    /** The rawmidi device is open for this appearance. */
    bool isOpenFor (uint32_t session) const;

    /** The gadget's rawmidi device as ALSA names it ("hw:3,0"); empty while
        none is open. */
    std::string openDeviceName() const;

private:
    using Clock = std::chrono::steady_clock;
    using Port = std::shared_ptr<snd_rawmidi_t>;

    struct Outgoing
    {
        Clock::time_point due;
        int rank; // at equal times: others marked before, replies, other others
        uint64_t order;
        uint32_t session;
        std::vector<uint8_t> bytes;
    };

    void readLoop (const std::atomic<bool>& stopping);
    void sendLoop (const std::atomic<bool>& stopping);
    bool openPorts (uint32_t forSession);
    void closePorts();
    void schedule (const SimulatedDevice::MidiReaction& reaction, uint32_t forSession, Clock::time_point requestTime);
    void addOutgoingLocked (Clock::time_point due, int rank, uint32_t forSession, const juce::MidiMessage& message);

    /** The number of the gadget's card, found under its UDC; -1 while there
        is none. */
    int findCard() const;

    SimulatedDevice& device;
    const std::string udc;
    EventLog& log;

    // The reader's own.
    snd_rawmidi_t* input = nullptr;

    mutable std::mutex mutex;
    std::condition_variable changed;
    uint32_t wantedSession = 0; // 0: none; closed and not to be opened
    uint32_t openSession = 0;
    std::string openName;
    Port output;
    std::weak_ptr<snd_rawmidi_t> lastOutput; // expired once nobody holds it
    std::vector<Outgoing> outgoing;          // sorted by due, rank, order
    uint64_t nextOrder = 0;

    InterruptibleThread reader;
    InterruptibleThread sender;
};
} // namespace Larkspur::RealStack
