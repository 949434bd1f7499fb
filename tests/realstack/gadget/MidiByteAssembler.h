#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace Larkspur::RealStack
{
/** Cuts the byte stream a rawmidi device delivers back into messages. A
    rawmidi read ends wherever the driver's buffer did, so one SysEx message
    can come in several reads, and one read can hold several messages.

    - SysEx runs from F0 to F7; real-time bytes (F8..FF) inside it are
      messages of their own, as the MIDI standard allows.
    - Channel and system common messages have their length from the status
      byte; running status repeats the last channel status.
    - Data bytes with no status to belong to, a SysEx cut short by a new
      status byte and an F7 without an F0 are dropped, as a device's MIDI
      parser drops them. */
class MidiByteAssembler
{
public:
    using Sink = std::function<void (const uint8_t* data, int size)>;

    explicit MidiByteAssembler (Sink messageSink);

    void feed (const uint8_t* data, int size);

    /** Forgets a message begun: the stream starts anew (a new port). */
    void reset();

private:
    void take (uint8_t byte);
    void startMessage (uint8_t status);
    void finish();

    Sink sink;
    std::vector<uint8_t> message;
    bool inSysEx = false;
    int expected = 0; // bytes a channel or common message has in all
    uint8_t runningStatus = 0;
};
} // namespace Larkspur::RealStack
