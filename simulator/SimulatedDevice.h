#pragma once

#include "simulator/AnswerScript.h"
#include "simulator/CallbackList.h"
#include "simulator/FaultPlan.h"
#include "simulator/SimulatedBootloader.h"
#include "simulator/SimulatedDeviceSettings.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Larkspur
{
/** A Tempivox or Quillo II as the updater sees it, apart from how it is
    reached: what it answers to each SysEx message in normal mode and to each
    raw USB request in bootloader mode, how it moves between the two with
    delays, and what it does wrong according to its fault plan. Transports
    (SimulatedMidiPorts, SimulatedUsbBus, or a umockdev harness) hand it the
    bytes they carry and act out its reactions.

    Mode changes happen on the device's own thread when their delay has passed;
    presence listeners are told on that thread. Every appearance on either
    side gets a new session number, as a real device gets new port
    identifiers and a new USB address each time it re-enumerates.

    Thread-safe: tests, transports and the device's thread call it at once. */
class SimulatedDevice
{
public:
    struct Presence
    {
        DeviceMode mode = DeviceMode::absent;
        uint32_t session = 0;
    };

    struct MidiReaction
    {
        juce::Array<juce::MidiMessage> replies;
        int delayMs = 0;

        /** Other messages that leave with the replies, each after its own
            delay from the request; at equal delays, those marked
            beforeReplies leave ahead of the replies and the rest behind. */
        struct Other
        {
            juce::MidiMessage message;
            int delayMs;
            bool beforeReplies;
        };

        std::vector<Other> others;
    };

    struct UsbReaction
    {
        enum class Request
        {
            accepted,   // the request transfer succeeds
            lost,       // the request transfer times out
            partial,    // only half of the bytes are taken
            failed,     // the request transfer fails with usbError
            deviceGone, // LIBUSB_ERROR_NO_DEVICE
        };

        Request request = Request::accepted;
        int usbError = 0;
        bool hasReply = false; // no reply: the response read times out
        uint32_t replyWord = 0;
        int replyBytes = 4;
        /** The reply leaves the device this long after the request. */
        int replyDelayMs = 0;
        /** The response endpoint halts instead of answering (no reply). */
        bool stallsReply = false;
        /** The reply arrives as the read's time-out fires: the read answers
            LIBUSB_ERROR_TIMEOUT with the whole reply transferred. */
        bool replyAtReadTimeOut = false;
        /** The reply leaves only when the next request arrives. */
        bool replyWithNextRequest = false;
    };

    explicit SimulatedDevice (SimulatedDeviceSettings settings);
    ~SimulatedDevice();

    FaultPlan& faults() noexcept { return plan; }
    const SimulatedDeviceSettings& getSettings() const noexcept { return settings; }

    //==========================================================================
    Presence presence() const;
    DeviceMode mode() const;

    /** True once the device is in this mode; false after the time-out. */
    bool waitForMode (DeviceMode wanted, int timeoutMs) const;

    /** True once no mode change is pending (the device has arrived where a
        restart or an enter-bootloader request sends it, or was pulled) and
        every presence listener has been told of the last change; false after
        the time-out. A device that is absent and settled stays away until it
        is plugged in again. */
    bool waitUntilSettled (int timeoutMs) const;

    /** Pulls the cable: the device leaves at once and any pending mode change
        is cancelled. */
    void unplug();

    /** Plugs the device in, in normal or bootloader mode. */
    void plugIn (DeviceMode newMode);

    void setModeChangeDelays (int enterBootloaderMs, int restartMs);

    /** Back to the device as it was made (flash, stored version, bootloader
        state, logs and counts), appearing anew in startMode (or staying away
        for absent). The fault plan, the exchange numbering and the mode
        change delays stay as they are. */
    void reset (DeviceMode startMode);

    /** Replies to the MIDI requests that want one (info, legacy info) come
        from the script (see AnswerScript), which always answers something;
        nullptr (the default) for the device's own. The script must outlive
        its use. */
    void setAnswerScript (AnswerScript* script);

    /** Called on the device's thread after every change of presence. */
    int addPresenceListener (std::function<void()> callback);
    void removePresenceListener (int id);

    //==========================================================================
    // For transports
    MidiReaction receiveMidi (const juce::MidiMessage& message);
    UsbReaction receiveUsbRequest (const uint8_t* data, int size);

    //==========================================================================
    // What happened, for tests
    uint16_t storedVersion() const;
    juce::MemoryBlock flashPage (int page) const;
    void setFlashPage (int page, const juce::MemoryBlock& data);
    juce::Array<uint32_t> programmedPageWords() const;
    juce::Array<int> erasedPages() const;
    std::array<uint32_t, 4> iv() const;
    bool hasIv() const;
    bool pageBufferComplete() const;

    /** Requests received in bootloader mode, faulted ones included. */
    int usbRequestCount() const;
    juce::Array<juce::MemoryBlock> usbRequests() const;
    /** The command byte of each request (-1 for one shorter than two bytes). */
    juce::Array<int> usbCommands() const;
    /** Every MIDI message received, as raw bytes. */
    juce::Array<juce::MemoryBlock> midiMessages() const;
    int enterBootloaderRequestCount() const;
    int restartCount() const;
    void clearLogs();

private:
    using Clock = std::chrono::steady_clock;

    struct Transition
    {
        DeviceMode mode;
        Clock::time_point due;
        bool afterRestart;
        /** A restart still to begin: at due the device leaves the bus, and
            arrives in mode after the restart delay. */
        bool leavesFirst = false;
    };

    void setModeLocked (DeviceMode newMode);
    void leaveLocked();
    void scheduleLocked (DeviceMode target, int delayMs, bool afterRestart);
    /** Leaves the bus after leaveAfterMs (now when 0) and comes back after
        the restart delay, in normal mode or, without firmware, in its
        bootloader. */
    void restartLocked (int leaveAfterMs);
    bool isAboutToResetLocked() const;
    void arriveLocked (DeviceMode target, bool afterRestart);
    void schedulerLoop();
    uint32_t applyCrcFaultLocked (uint32_t status);

    const SimulatedDeviceSettings settings;
    FaultPlan plan;
    CallbackList presenceListeners;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    DeviceMode currentMode;
    uint32_t session = 1;
    std::optional<Transition> pending;
    bool notifyPending = false;
    bool notifying = false;
    bool quitting = false;
    int enterBootloaderDelayMs;
    int restartDelayMs;

    SimulatedBootloader bootloader;
    int pageIndex = 0;

    juce::Array<juce::MemoryBlock> usbLog;
    int usbCounter = 0;
    juce::Array<juce::MemoryBlock> midiLog;
    int enterBootloaderRequests = 0;
    int restarts = 0;
    AnswerScript* answerScript = nullptr;

    std::thread scheduler;
};
} // namespace Larkspur
