#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace Larkspur
{
/** What a device and the USB stack answer, read from a stream of bytes (a
    fuzzer's input, or a table in a test) instead of decided by the simulated
    device: hand it to SimulatedUsbBus::setAnswerScript and
    SimulatedDevice::setAnswerScript. Every bus call, every bulk transfer and
    every MIDI request that wants a reply takes one byte that picks its
    answer; some answers take more bytes (a reply word, a length). A zero
    byte, and every byte after the stream ran out, means the honest answer, so
    an empty script is a device that does everything right.

    The answers stay within what a real stack can do: each call fails only
    with a code libusb 1.0.26 on Linux answers for it, a failed or short
    request is never carried out, a LIBUSB_ERROR_NO_DEVICE means the device
    really left the bus (it may come straight back, as a device that reset
    does), a time-out leaves the device's reply waiting to be read by the next
    transfer, as a reply that arrives late does; a stall halts the endpoint
    until the halt is cleared or the configuration is set again
    (SimulatedUsbBus).

    Some answers mislead: a reply that says something other than the device's
    own (a changed word, a made-up SysEx message), or a reply left waiting by
    a failed read, which a later read takes as its own (the device promises
    its reply within the read's time-out). No updater can tell a well-formed
    wrong answer from the truth; hasMisled() tells whether the run heard one.

    Thread-safe: the updater's thread and the device's transports call it. */
class AnswerScript
{
public:
    /** The bus calls besides bulk transfers that can be made to fail. */
    enum class Call
    {
        deviceList,
        open,
        claimInterface,
        releaseInterface,
        getConfiguration,
        setConfiguration,
        clearHalt,
    };

    /** The result of a bus call: 0 for the honest one. */
    struct CallAnswer
    {
        int code = 0;
        bool deviceLeaves = false;
        bool comesBack = false;
    };

    struct RequestAnswer
    {
        enum class Kind
        {
            honest,
            failed,    // code, transferred bytes taken; not carried out
            partial,   // success with fewer bytes taken; not carried out
            swallowed, // carried out, but the device's reply never comes
            garbled,   // one byte changes on the way: garbleIndex ^= garbleMask
        };

        Kind kind = Kind::honest;
        int code = 0;
        int transferred = 0;
        bool deviceLeaves = false;
        bool comesBack = false;
        int garbleIndex = 0;
        uint8_t garbleMask = 0;
    };

    struct ResponseAnswer
    {
        enum class Kind
        {
            honest,
            replaced,  // the waiting reply is read as word
            flipped,   // the waiting reply is read xor word
            shortRead, // the reply is taken, only transferred bytes arrive
            failed,    // code; the reply stays waiting (OVERFLOW: read whole, then the error)
            lost,      // the reply is lost on the way: the read times out
        };

        Kind kind = Kind::honest;
        uint32_t word = 0;
        int code = 0;
        int transferred = 0;
        bool deviceLeaves = false;
        bool comesBack = false;
    };

    AnswerScript() = default;

    /** Starts over with these bytes; hasMisled() is false again. */
    void reset (const uint8_t* data, size_t size);

    /** Every answer from now on is honest. */
    void finish();

    bool isFinished() const;
    bool hasMisled() const;

    CallAnswer nextCall (Call call);
    RequestAnswer nextRequest (int length);

    /** honestWord is what the device has waiting to be read. */
    ResponseAnswer nextResponse (uint32_t honestWord, bool replyWaiting);

    /** The replies to a MIDI request that wants one (the device's own, or
        none when it would stay silent). Always answers at least one SysEx
        message, so a requester never waits out its time-out. */
    juce::Array<juce::MidiMessage> nextMidiReplies (const juce::Array<juce::MidiMessage>& honest);

private:
    uint8_t takeLocked();
    uint32_t takeWordLocked();
    juce::MidiMessage takeSysExLocked();

    mutable std::mutex mutex;
    std::vector<uint8_t> bytes;
    size_t position = 0;
    bool misled = false;
};
} // namespace Larkspur
