/*
 * Stores the faults a test plans and hands them to the device as it asks. Setters and readers lock
 * the same mutex, so a test can change the plan while the device runs. The plain readers return
 * the current setting and change nothing, whereas the take methods use up a count or an entry, so
 * each must be called once per event. A setting that was never made reads as false or as an empty
 * optional.
 */
#include "simulator/FaultPlan.h"

namespace Larkspur
{
FaultPlan& FaultPlan::failExchange (int exchangeNumber, Fault fault)
{
    const std::lock_guard lock (mutex);
    // One fault per exchange: planning the same number again replaces the earlier fault.
    exchangeFaults.insert_or_assign (exchangeNumber, fault);
    return *this;
}

FaultPlan& FaultPlan::failCommand (uint8_t command, Fault fault, Times times)
{
    const std::lock_guard lock (mutex);
    // Entries for the same command queue up in the order they were added. With one fault planned
    // twice and then another once, requests one and two get the first and request three the
    // second. An entry with Times::always hides all later ones for its command.
    commandFaults.push_back ({ command, fault, static_cast<int> (times) });
    return *this;
}

FaultPlan& FaultPlan::crcMismatchOnPage (int pageIndex, Times times)
{
    const std::lock_guard lock (mutex);
    // The fault is only a filler for the shared struct: takeCrcMismatch() reads just the key and
    // the count.
    crcFaults.push_back ({ pageIndex, Fault::badReply, static_cast<int> (times) });
    return *this;
}

FaultPlan& FaultPlan::bootloaderReportsModel (int32_t modelCode)
{
    const std::lock_guard lock (mutex);
    reportedBootloaderModel = modelCode;
    return *this;
}

FaultPlan& FaultPlan::silentOnMidi (bool on)
{
    const std::lock_guard lock (mutex);
    silent = on;
    return *this;
}

FaultPlan& FaultPlan::answerOnlyLegacyRequest (bool on)
{
    const std::lock_guard lock (mutex);
    legacyOnly = on;
    return *this;
}

FaultPlan& FaultPlan::midiReportsModel (int32_t modelCode)
{
    const std::lock_guard lock (mutex);
    reportedMidiModel = modelCode;
    return *this;
}

FaultPlan& FaultPlan::delayMidiReplies (int milliseconds)
{
    const std::lock_guard lock (mutex);
    replyDelayMs = milliseconds;
    return *this;
}

FaultPlan& FaultPlan::midiReplyArrivesJustAfterTheWait (int lateByMs)
{
    const std::lock_guard lock (mutex);
    lateAfterWaitMs = lateByMs;
    return *this;
}

FaultPlan& FaultPlan::midiSilentAfterReplies (int replies)
{
    const std::lock_guard lock (mutex);
    // Replaces any earlier limit rather than adding to it; 0 silences the device from the next
    // request.
    midiRepliesLeft = replies;
    return *this;
}

FaultPlan& FaultPlan::midiRepliesComeWith (std::vector<uint8_t> message, int offsetMs)
{
    const std::lock_guard lock (mutex);
    companions.push_back ({ std::move (message), offsetMs });
    return *this;
}

FaultPlan& FaultPlan::legacyReplyEndsWith (std::array<uint8_t, 4> lastDataBytes)
{
    const std::lock_guard lock (mutex);
    legacyTail = lastDataBytes;
    return *this;
}

FaultPlan& FaultPlan::midiOutputWontOpen (bool on)
{
    const std::lock_guard lock (mutex);
    outputFails = on;
    return *this;
}

FaultPlan& FaultPlan::midiInputWontOpen (bool on)
{
    const std::lock_guard lock (mutex);
    inputFails = on;
    return *this;
}

FaultPlan& FaultPlan::busyUntilReplyRead (bool on)
{
    const std::lock_guard lock (mutex);
    busyWhileReplyUnread = on;
    return *this;
}

FaultPlan& FaultPlan::neverEntersBootloader (bool on)
{
    const std::lock_guard lock (mutex);
    noBootloader = on;
    return *this;
}

FaultPlan& FaultPlan::neverComesBackAfterRestart (bool on)
{
    const std::lock_guard lock (mutex);
    noComeback = on;
    return *this;
}

FaultPlan& FaultPlan::restartsWithoutReply (LostRestartReply how, Times times)
{
    const std::lock_guard lock (mutex);
    // Form and count are set together, so a second call replaces whatever was left of the first.
    lostRestartReply = how;
    lostRestartRepliesLeft = static_cast<int> (times);
    return *this;
}

std::optional<LostRestartReply> FaultPlan::takeLostRestartReply()
{
    const std::lock_guard lock (mutex);

    // The count is touched only when a form is set. Once it reaches 0 the form stays stored, but
    // this returns nothing until restartsWithoutReply() sets a new count.
    if (! lostRestartReply.has_value() || ! use (lostRestartRepliesLeft))
        return std::nullopt;

    return lostRestartReply;
}

FaultPlan& FaultPlan::comesBackWithVersion (uint16_t versionCode)
{
    const std::lock_guard lock (mutex);
    comebackVersion = versionCode;
    return *this;
}

void FaultPlan::clear()
{
    // One lock spans all the resets, so the device cannot read a half-cleared plan.
    const std::lock_guard lock (mutex);
    exchangeFaults.clear();
    commandFaults.clear();
    crcFaults.clear();
    reportedBootloaderModel.reset();
    reportedMidiModel.reset();
    silent = legacyOnly = outputFails = inputFails = noBootloader = noComeback = busyWhileReplyUnread = false;
    replyDelayMs.reset();
    lateAfterWaitMs.reset();
    companions.clear();
    legacyTail.reset();
    midiRepliesLeft.reset();
    comebackVersion.reset();
    lostRestartReply.reset();
    lostRestartRepliesLeft = 0;
}

// Takes one use from a count, and returns false once none is left. Times::twice goes 2, 1, 0 and
// yields true, true, false; a negative count is never lowered, so Times::always keeps yielding
// true. The count belongs to the plan, so the caller must hold the mutex.
bool FaultPlan::use (int& remaining)
{
    if (remaining == 0)
        return false;

    if (remaining > 0)
        --remaining;

    return true;
}

std::optional<Fault> FaultPlan::takeUsbFault (int exchangeNumber, uint8_t command)
{
    const std::lock_guard lock (mutex);

    // A fault for this exact exchange wins over one for the command, and returning here leaves the
    // command's count untouched for a later request.
    if (const auto it = exchangeFaults.find (exchangeNumber); it != exchangeFaults.end())
    {
        // Copied before the erase, which destroys the map entry the iterator points to.
        const auto fault = it->second;
        exchangeFaults.erase (it);
        return fault;
    }

    for (auto& entry : commandFaults)
        if (entry.key == command && use (entry.remaining))
            return entry.fault;

    return std::nullopt;
}

bool FaultPlan::takeCrcMismatch (int pageIndex)
{
    const std::lock_guard lock (mutex);

    for (auto& entry : crcFaults)
        if (entry.key == pageIndex && use (entry.remaining))
            return true;

    return false;
}

std::optional<int32_t> FaultPlan::bootloaderModel() const
{
    const std::lock_guard lock (mutex);
    return reportedBootloaderModel;
}

std::optional<int32_t> FaultPlan::midiModel() const
{
    const std::lock_guard lock (mutex);
    return reportedMidiModel;
}

bool FaultPlan::isSilentOnMidi() const
{
    const std::lock_guard lock (mutex);
    return silent;
}

bool FaultPlan::answersOnlyLegacyRequest() const
{
    const std::lock_guard lock (mutex);
    return legacyOnly;
}

std::optional<int> FaultPlan::midiReplyDelay() const
{
    const std::lock_guard lock (mutex);
    return replyDelayMs;
}

std::optional<int> FaultPlan::midiReplyLateAfterTheWait() const
{
    const std::lock_guard lock (mutex);
    return lateAfterWaitMs;
}

std::vector<FaultPlan::CompanionMessage> FaultPlan::midiReplyCompanions() const
{
    const std::lock_guard lock (mutex);
    // Returns a copy made under the lock, so the device can walk it while the test adds more.
    return companions;
}

std::optional<std::array<uint8_t, 4>> FaultPlan::legacyReplyTail() const
{
    const std::lock_guard lock (mutex);
    return legacyTail;
}

bool FaultPlan::takeMidiReply()
{
    const std::lock_guard lock (mutex);

    // No limit was set, so every reply is allowed and nothing is counted.
    if (! midiRepliesLeft.has_value())
        return true;

    // Stops at 0 instead of counting below it: a limit of 2 gives true, true, then false until the
    // limit is set again or cleared.
    if (*midiRepliesLeft == 0)
        return false;

    --*midiRepliesLeft;
    return true;
}

bool FaultPlan::outputWontOpen() const
{
    const std::lock_guard lock (mutex);
    return outputFails;
}

bool FaultPlan::inputWontOpen() const
{
    const std::lock_guard lock (mutex);
    return inputFails;
}

bool FaultPlan::isBusyUntilReplyRead() const
{
    const std::lock_guard lock (mutex);
    return busyWhileReplyUnread;
}

bool FaultPlan::ignoresEnterBootloader() const
{
    const std::lock_guard lock (mutex);
    return noBootloader;
}

bool FaultPlan::staysAwayAfterRestart() const
{
    const std::lock_guard lock (mutex);
    return noComeback;
}

std::optional<uint16_t> FaultPlan::versionAfterRestart() const
{
    const std::lock_guard lock (mutex);
    return comebackVersion;
}
} // namespace Larkspur
