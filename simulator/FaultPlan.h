#pragma once

#include "simulator/Fault.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace Larkspur
{
/** What a simulated device does wrong, settable at any time from the test and
    read by the device as requests arrive. Every setter returns the plan, so
    faults chain:

        device.faults().failExchange (37, Fault::timeout).crcMismatchOnPage (12, Times::once);

    Exchanges are numbered from 1 over every request the device received in
    bootloader mode since it was created (SimulatedDevice::usbRequestCount()
    tells how many so far). */
class FaultPlan
{
public:
    //==========================================================================
    // Bootloader mode (raw USB)

    /** The exchange with this number goes wrong once. */
    FaultPlan& failExchange (int exchangeNumber, Fault fault);

    /** Requests with this command byte go wrong, the given number of times. */
    FaultPlan& failCommand (uint8_t command, Fault fault, Times times = Times::once);

    /** "check CRC" answers 0xD7 although the CRC matches, for the page with
        this index: pages are counted from 0 in the order they pass their CRC
        check since the device last answered a model query (0x10), took an IV
        (0x38) or entered bootloader mode; a page that got 0xD7 keeps its
        index. In a verification pass and in a programming pass the index is
        the firmware file's page record index. */
    FaultPlan& crcMismatchOnPage (int pageIndex, Times times = Times::once);

    /** The model query (0x10) answers this code instead of the device's. */
    FaultPlan& bootloaderReportsModel (int32_t modelCode);

    /** The bootloader refuses every request (NAKs it, so the request transfer
        times out without the request being taken) while a reply of its own
        waits unread, as small single-buffer bootloaders do. */
    FaultPlan& busyUntilReplyRead (bool on = true);

    //==========================================================================
    // Normal mode (USB-MIDI)

    /** No reply to any request. */
    FaultPlan& silentOnMidi (bool on = true);

    /** No reply to the info request; the legacy request is answered (as the
        first Tempivox firmware did). */
    FaultPlan& answerOnlyLegacyRequest (bool on = true);

    /** The info reply names this model code instead of the device's. */
    FaultPlan& midiReportsModel (int32_t modelCode);

    /** Replies leave the device this much later than usual. */
    FaultPlan& delayMidiReplies (int milliseconds);

    /** Replies leave the device lateByMs after the requester's 500 ms wait
        (SysExProtocol::replyWaitMs) has ended: the answer to a request that
        already gave up, arriving before the next request is sent when the
        requester pauses, or during the next one's wait when it does not. */
    FaultPlan& midiReplyArrivesJustAfterTheWait (int lateByMs = 50);

    /** Each reply comes with this other message (a clock tick F8, a note on
        90 3C 40), sent offsetMs after the reply, or before it when offsetMs
        is negative; 0 sends it right behind the reply, in the same burst.
        Every call adds one more message. */
    FaultPlan& midiRepliesComeWith (std::vector<uint8_t> message, int offsetMs = 0);

    /** The legacy reply's last four data bytes are exactly these, whatever the
        version: bytes that carry more than their nibble. */
    FaultPlan& legacyReplyEndsWith (std::array<uint8_t, 4> lastDataBytes);

    /** Only this many more requests get their reply; the device is silent
        on MIDI after that. */
    FaultPlan& midiSilentAfterReplies (int replies);

    /** The device's MIDI output (messages to the device) or input port is
        listed but cannot be opened. */
    FaultPlan& midiOutputWontOpen (bool on = true);
    FaultPlan& midiInputWontOpen (bool on = true);

    //==========================================================================
    // Mode changes

    /** The enter-bootloader request is ignored. */
    FaultPlan& neverEntersBootloader (bool on = true);

    /** After "restart to normal firmware" the device answers, leaves the bus
        and is never seen again. */
    FaultPlan& neverComesBackAfterRestart (bool on = true);

    /** The next restart commands carried out lose their reply this way; the
        device restarts all the same. */
    FaultPlan& restartsWithoutReply (LostRestartReply how, Times times = Times::once);

    /** After a restart the firmware reports this version instead of the one
        last written. */
    FaultPlan& comesBackWithVersion (uint16_t versionCode);

    /** Back to a device that does everything right. */
    void clear();

    //==========================================================================
    // Read by the device
    std::optional<Fault> takeUsbFault (int exchangeNumber, uint8_t command);
    bool takeCrcMismatch (int pageIndex);
    std::optional<int32_t> bootloaderModel() const;
    bool isBusyUntilReplyRead() const;
    std::optional<int32_t> midiModel() const;
    bool isSilentOnMidi() const;
    bool answersOnlyLegacyRequest() const;
    std::optional<int> midiReplyDelay() const;
    std::optional<int> midiReplyLateAfterTheWait() const;

    struct CompanionMessage
    {
        std::vector<uint8_t> bytes;
        int offsetMs;
    };

    std::vector<CompanionMessage> midiReplyCompanions() const;
    std::optional<std::array<uint8_t, 4>> legacyReplyTail() const;
    /** Uses up one reply of the limit set by midiSilentAfterReplies; false
        when none is left. */
    bool takeMidiReply();
    bool outputWontOpen() const;
    bool inputWontOpen() const;
    bool ignoresEnterBootloader() const;
    bool staysAwayAfterRestart() const;
    std::optional<LostRestartReply> takeLostRestartReply();
    std::optional<uint16_t> versionAfterRestart() const;

private:
    struct CountedFault
    {
        int key;
        Fault fault;
        int remaining; // < 0: always
    };

    static bool use (int& remaining);

    mutable std::mutex mutex;
    std::map<int, Fault> exchangeFaults;
    std::vector<CountedFault> commandFaults;
    std::vector<CountedFault> crcFaults;
    std::optional<int32_t> reportedBootloaderModel;
    std::optional<int32_t> reportedMidiModel;
    bool silent = false;
    bool legacyOnly = false;
    std::optional<int> replyDelayMs;
    std::optional<int> lateAfterWaitMs;
    std::vector<CompanionMessage> companions;
    std::optional<std::array<uint8_t, 4>> legacyTail;
    std::optional<int> midiRepliesLeft;
    bool outputFails = false;
    bool inputFails = false;
    bool noBootloader = false;
    bool noComeback = false;
    bool busyWhileReplyUnread = false;
    std::optional<uint16_t> comebackVersion;
    std::optional<LostRestartReply> lostRestartReply;
    int lostRestartRepliesLeft = 0;
};
} // namespace Larkspur
