#pragma once

#include "device/platform/MidiPorts.h"
#include "simulator/CallbackList.h"
#include "simulator/SimulatedDevice.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Larkspur
{
/** The computer's MIDI ports with simulated devices behind them. Each device
    in normal mode shows one input and one output port, named as its settings
    say, listed in the order the devices were attached; the identifiers change
    with every appearance, as they do when a real device re-enumerates.

    Like JUCE's ALSA backend:
    - replies reach the input callbacks on this object's own MIDI input thread
      (with a null source), and only while the input is started; a message
      that arrives while no input of the device is started is dropped;
    - stop() only clears a flag: a callback that already began may still be
      running when it returns (only a reply held by the fault plan until the
      input stops is delivered before stop() returns); destroying an input
      waits for a running callback;
    - a message sent to a device that has gone is lost without an error.
    Device-list notices come on the device's own thread when a device appears
    or leaves (JUCE sends them on the message thread).

    Attached devices must outlive this object, and this object must outlive
    the ports and connections it hands out. */
class SimulatedMidiPorts final : public MidiPorts
{
public:
    SimulatedMidiPorts();
    ~SimulatedMidiPorts() override;

    void attach (SimulatedDevice& device);

    juce::Array<juce::MidiDeviceInfo> getInputDevices() override;
    juce::Array<juce::MidiDeviceInfo> getOutputDevices() override;
    std::unique_ptr<Output> openOutput (const juce::String& identifier) override;
    std::unique_ptr<Input> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;
    std::unique_ptr<ListConnection> makeDeviceListConnection (std::function<void()> onChange) override;

    /** Time between the MIDI thread finding a started input and its callback
        running. stop() cannot hold back a callback in this window, as with
        JUCE's ALSA input, so a reply can land after stop() has returned. */
    void setCallbackLatency (int milliseconds);

    int openInputCount() const;
    int deliveredCount() const noexcept { return delivered.load(); }
    int droppedCount() const noexcept { return dropped.load(); }

private:
    class SimulatedOutput;
    class SimulatedInput;
    class SimulatedConnection;
    using Clock = std::chrono::steady_clock;

    struct Attached
    {
        SimulatedDevice* device;
        int listenerId;
    };

    struct PendingReply
    {
        Clock::time_point due;
        SimulatedDevice* device;
        uint32_t session;
        juce::MidiMessage message;
        bool heldUntilStop;
        uint64_t id;
    };

    std::vector<Attached> attachedDevices() const;
    juce::Array<juce::MidiDeviceInfo> listPorts (bool inputs);
    SimulatedDevice* findPresent (const juce::String& identifier, uint32_t& session);
    static juce::String identifierFor (size_t index, uint32_t session, bool input);

    void send (SimulatedDevice& device, uint32_t session, const juce::MidiMessage& message);
    void releaseHeldReplies (SimulatedDevice& device, uint32_t session);
    void removeInput (SimulatedInput& input);
    void deliveryLoop();
    void deliver (const PendingReply& reply);

    // Lock order: deliveryMutex, then mutex.
    std::mutex deliveryMutex; // held while callbacks run
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<PendingReply> pending;
    std::vector<Attached> devices;
    std::vector<SimulatedInput*> inputs;
    uint64_t nextReplyId = 1;
    int callbackLatencyMs = 0;
    bool quitting = false;

    CallbackList listChanged;
    std::atomic<int> delivered{ 0 };
    std::atomic<int> dropped{ 0 };

    std::thread deliveryThread;
};
} // namespace Larkspur
