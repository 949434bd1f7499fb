#pragma once

#include "device/platform/MidiPorts.h"
#include "simulator/CallbackList.h"
#include "simulator/SimulatedDevice.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Larkspur
{
/** The computer's MIDI ports with simulated devices behind them. Each device
    in normal mode shows one input and one output port, named as its settings
    say, listed in the order the devices were attached; the identifiers change
    with every appearance, as they do when a real device re-enumerates.

    It behaves as JUCE 7.0.5 does on ALSA, quirks included:
    - One sequencer client per process, shared by every open port. It exists
      while any port is open (and for the length of a port list call); made
      anew, it has an empty queue. Closing it stops its input thread first
      (waiting for it to notice), then drops whatever is still queued.
    - An input port is subscribed to the device from the moment it opens:
      what the device sends from then on waits in the client's queue until
      an input thread reads it, whether or not the input is started.
    - One shared input thread reads the queue for every input port. The first
      start() of any input starts it; the stop() of the last started input
      only asks it to exit, and it notices within its 100 ms poll, or when
      the next message arrives (which it then leaves in the queue). A start()
      while that thread still exists starts nothing: once it has gone, no
      input thread runs until a later start() finds none.
    - The thread hands each message it reads to the port it is addressed to,
      by port number: a port whose input is stopped gets nothing (the message
      is consumed), and a message for a port that was closed is dropped, or
      goes to a newer port that took the same number (the lowest free one).
    - Callbacks run on the input thread with a null source. stop() only
      flips a flag: a callback that already began may still run after it
      returns. Closing an input waits for a running callback.
    - A message sent to a device that has gone is lost without an error; so
      is one the device sends to a port that no longer listens.
    Device-list notices come as JUCE's do: posted to the message thread when
    a device appears or leaves, and run only when that thread dispatches its
    messages (never, while it is held or when there is no message manager).
    The port lists themselves are read from the devices at each call, as
    JUCE's getAvailableDevices asks ALSA each time.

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

    /** Shortens the input thread's 100 ms poll, and so every wait for it to
        notice a stop, for fast runs; at the default 1.0 the waits are real.
        Set it while no port is open. */
    void setTimeScale (double scale);

    int openInputCount() const;
    /** Messages from a device that reached the client's queue. */
    int arrivedCount() const noexcept { return arrived.load(); }
    /** Messages handed to an input callback. */
    int deliveredCount() const noexcept { return delivered.load(); }
    /** Messages lost on the way: sent to a device that left, sent by a device
        to no listening port, read for a stopped or closed port, or still
        queued when the client closed. */
    int droppedCount() const noexcept { return dropped.load(); }
    /** Messages waiting in the client's queue for an input thread. */
    int queuedCount() const;
    /** Whether the shared input thread exists (it may be on its way out). */
    bool isInputThreadRunning() const;
    /** How often closing the client (its last port) had to wait for its
        input thread to end, up to the thread's poll. */
    int inputThreadWaitCount() const noexcept { return inputThreadWaits.load(); }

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

    /** A message on its way from a device to the computer. */
    struct InFlight
    {
        Clock::time_point due;
        SimulatedDevice* device;
        uint32_t session;
        juce::MidiMessage message;
        uint64_t id;
    };

    /** A message in the client's queue, addressed to one of its ports. */
    struct Queued
    {
        int port;
        juce::MidiMessage message;
    };

    std::vector<Attached> attachedDevices() const;
    juce::Array<juce::MidiDeviceInfo> listPorts (bool inputs);
    SimulatedDevice* findPresent (const juce::String& identifier, uint32_t& session);
    static juce::String identifierFor (size_t index, uint32_t session, bool input);

    // The client: every port and every list call holds it.
    void retainClientLocked();
    void releaseClient();
    int createPortLocked();

    void send (SimulatedDevice& device, uint32_t session, const juce::MidiMessage& message);
    void enableCallback (SimulatedInput& input, bool enable);
    void closeInput (SimulatedInput& input);
    void closeOutput (int port);
    void startInputThreadLocked();

    void wireLoop();
    void arriveLocked (const InFlight& message);
    void inputThreadLoop();
    void dispatch (const Queued& message);

    // Lock order: callbackMutex, then mutex.
    std::mutex callbackMutex; // held while a callback runs and while a port closes
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<Attached> devices;
    bool quitting = false;

    std::deque<InFlight> inFlight;
    uint64_t nextMessageId = 1;

    int clientHolders = 0;
    bool clientClosing = false;
    std::deque<Queued> queue;
    std::map<int, SimulatedInput*> inputPorts; // by port number
    std::vector<int> portsInUse;
    int callbackLatencyMs = 0;
    double timeScale = 1.0;

    // The shared input thread, as JUCE's Thread sees it: running until its
    // loop has ended, asked to exit by the last stop().
    std::thread inputThread;
    bool inputThreadRunning = false;
    bool inputThreadShouldExit = false;
    int activeCallbacks = 0;

    /** Posts the device-list notice to the message thread. */
    void announceListChange();

    CallbackList listChanged;
    /** Lets a notice still queued on the message thread know whether this
        object is gone; held while a notice runs, so the destructor waits. */
    struct Liveness
    {
        std::mutex lock;
        bool alive = true;
    };
    std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
    std::atomic<int> arrived{ 0 };
    std::atomic<int> delivered{ 0 };
    std::atomic<int> inputThreadWaits{ 0 };
    std::atomic<int> dropped{ 0 };

    std::thread wireThread;
};
} // namespace Larkspur
