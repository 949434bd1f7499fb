#pragma once

#include "device/platform/MidiPorts.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>

namespace Larkspur
{
/** The USB-MIDI SysEx link to a device in normal mode: finds and opens the
    device's ports by name, asks it for model and firmware version (falling
    back to the legacy request for a Tempivox) and asks it to restart into its
    bootloader. Every request blocks its caller until the reply came or
    500 ms passed; replies arrive on the MIDI input thread. */
class MIDISysExComm : public juce::MidiInputCallback
{
public:
    explicit MIDISysExComm (MidiPorts& midiPorts);
    ~MIDISysExComm() override;

    /** Re-reads the port lists; called again on every device-list notice,
        and by the update job before each look for a restarted device. */
    void refreshDeviceLists();

    /** Opens the first output whose name starts with a model's name
        (Tempivox before Quillo II) and the first matching input, then closes
        what was open before; counts further matching outputs in
        matchingPortCount. */
    bool open();

    /** From now until stopPassingOver(), open() passes over every port the
        system lists now, as ports of other devices: a device that comes
        back from its bootloader is then found by its own new ports, not by
        those of an instrument plugged in while it was away. */
    void passOverPortsListedNow();
    void stopPassingOver();

    /** Model (1 or 16) and firmware version code; both left untouched on
        false. */
    bool queryDeviceInfo (uint16_t& version, int32_t& model);

    /** Sends the enter-bootloader request; nothing is awaited. */
    void requestBootloader();

    /** The last query succeeded through the legacy request only. */
    bool isLegacyProtocol() const noexcept;

    void sendSysEx (const void* data, int size);
    void sendAndWait (const void* data, int size);

    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    bool isDeviceOpen() const noexcept { return isOpen; }
    int32_t getMatchingPortCount() const noexcept { return matchingPortCount; }
    int32_t getModel() const noexcept { return model; }
    uint16_t getFirmwareVersion() const noexcept { return firmwareVersion; }
    bool isInfoValid() const noexcept { return infoValid; }

private:
    struct Reply
    {
        bool received = false;
        juce::MidiMessage message;
    };

    /** Opens a new request for replies and returns its number; from now until
        closeRequest, the first SysEx message that arrives answers it. */
    uint32_t beginRequest();

    /** Stops taking replies for the request and hands over what it got. */
    Reply closeRequest (uint32_t request);

    /** One request and its wait: what the input thread handed over for it. */
    Reply request (const void* data, int size);

    /** Waits until the request has its reply or the wait is over. */
    void waitForReply (uint32_t request);

    void closePorts();
    bool openPorts();

    MidiPorts& ports;

    // The input runs from open() until the ports close, so replies land on the
    // MIDI input thread at any time; the lock hands each one to the request it
    // answers. The port lists are replaced by the list notice while open() may
    // run on a worker thread.
    juce::CriticalSection replyLock;
    juce::CriticalSection listLock;

    std::unique_ptr<MidiPorts::Output> midiOutput;
    std::unique_ptr<MidiPorts::Input> midiInput;
    /** midiInput is started and not stopped since. */
    bool inputRunning = false;
    juce::WaitableEvent replyEvent;
    bool isOpen = false;
    int32_t matchingPortCount = 0;
    int32_t model = 0;
    uint16_t firmwareVersion = 0xFFFF;
    bool infoValid = false;
    bool replyReceived = false;
    juce::MidiMessage lastReply;
    std::unique_ptr<MidiPorts::ListConnection> deviceListConnection;
    juce::Array<juce::MidiDeviceInfo> inputDevices;
    juce::Array<juce::MidiDeviceInfo> outputDevices;
    // Under listLock: identifiers of ports open() leaves alone.
    juce::StringArray passedOverPorts;
    bool legacyReply = false;

    // Under replyLock: the request that takes replies now (0: none) and the
    // one lastReply answered.
    uint32_t requestCounter = 0;
    uint32_t awaitedRequest = 0;
    uint32_t answeredRequest = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MIDISysExComm)
};
} // namespace Larkspur
