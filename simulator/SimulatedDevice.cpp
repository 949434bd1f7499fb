/*
 * Plays a device that answers MIDI and USB requests according to its mode, and that leaves and
 * returns as it restarts. The receive methods describe the answer as a reaction, with its delays
 * stated but not waited for, while the scheduler thread carries out delayed mode changes and calls
 * the presence listeners. A fault plan can alter answers and mode changes on the way. One mutex
 * guards the shared state, and methods ending in Locked expect the caller to hold it. A new
 * pending transition must be set after leaveLocked, which clears the old one.
 */
#include "simulator/SimulatedDevice.h"

#include "device/BootloaderProtocol.h"
#include "device/SysExProtocol.h"
#include "simulator/SimulatedFirmware.h"

namespace Larkspur
{
namespace BP = BootloaderProtocol;

namespace
{
constexpr uint32_t highHalfMask = 0xFFFF0000u;
constexpr int shortReplyBytes = 2;
constexpr size_t garbledByteIndex = 2; // the header's mark byte
} // namespace

SimulatedDevice::SimulatedDevice (SimulatedDeviceSettings s)
    : settings (std::move (s)), currentMode (settings.initialMode), enterBootloaderDelayMs (settings.enterBootloaderDelayMs),
      restartDelayMs (settings.restartDelayMs), bootloader (settings.model, settings.firmwareVersion)
{
    // Started in the body, when the other members are already built, because the loop uses them at
    // once.
    scheduler = std::thread ([this] { schedulerLoop(); });
}

SimulatedDevice::~SimulatedDevice()
{
    {
        // Set under the lock so that the scheduler cannot miss it between testing quitting and
        // going to sleep.
        const std::lock_guard lock (mutex);
        quitting = true;
    }

    changed.notify_all();
    scheduler.join();
}

//==============================================================================
SimulatedDevice::Presence SimulatedDevice::presence() const
{
    // Read under one lock so that the mode and its session belong together.
    const std::lock_guard lock (mutex);
    return { currentMode, session };
}

DeviceMode SimulatedDevice::mode() const
{
    const std::lock_guard lock (mutex);
    return currentMode;
}

bool SimulatedDevice::waitForMode (DeviceMode wanted, int timeoutMs) const
{
    std::unique_lock lock (mutex);
    return changed.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return currentMode == wanted; });
}

bool SimulatedDevice::waitUntilSettled (int timeoutMs) const
{
    std::unique_lock lock (mutex);
    // notifying covers the time when notifyPending is already false but the callbacks still run. A
    // listener that waits here holds up its own round and runs into the timeout.
    return changed.wait_for (
        lock, std::chrono::milliseconds (timeoutMs), [&] { return ! pending.has_value() && ! notifyPending && ! notifying; });
}

void SimulatedDevice::unplug()
{
    const std::lock_guard lock (mutex);
    leaveLocked();
}

void SimulatedDevice::plugIn (DeviceMode newMode)
{
    const std::lock_guard lock (mutex);
    // Leaving first makes a replug into the same mode a new session, and drops a mode change still
    // to come.
    leaveLocked();

    if (newMode != DeviceMode::absent)
        arriveLocked (newMode, false);
}

void SimulatedDevice::setModeChangeDelays (int enterBootloaderMs, int restartMs)
{
    const std::lock_guard lock (mutex);
    enterBootloaderDelayMs = enterBootloaderMs;
    restartDelayMs = restartMs;
}

void SimulatedDevice::reset (DeviceMode startMode)
{
    const std::lock_guard lock (mutex);
    leaveLocked();
    // This brings back an erased flash, the version from the settings and empty page logs.
    // usbCounter, the plan and the mode change delays stay as they are.
    bootloader = SimulatedBootloader (settings.model, settings.firmwareVersion);
    usbLog.clear();
    midiLog.clear();
    enterBootloaderRequests = 0;
    restarts = 0;

    if (startMode != DeviceMode::absent)
        arriveLocked (startMode, false);
}

void SimulatedDevice::setAnswerScript (AnswerScript* script)
{
    // Only the pointer is kept, so the script must outlive its use here; null turns it off.
    const std::lock_guard lock (mutex);
    answerScript = script;
}

// Callbacks run on the scheduler thread, and changes close together can share one call.
int SimulatedDevice::addPresenceListener (std::function<void()> callback) { return presenceListeners.add (std::move (callback)); }

void SimulatedDevice::removePresenceListener (int id) { presenceListeners.remove (id); }

void SimulatedDevice::setModeLocked (DeviceMode newMode)
{
    currentMode = newMode;
    // Counts every change, so a caller can notice a leave and return that happened between two
    // looks at the mode.
    ++session;
    notifyPending = true;
    changed.notify_all();
}

void SimulatedDevice::leaveLocked()
{
    // A cancelled mode change settles the device even when it was absent
    // already.
    pending.reset();
    changed.notify_all();

    // An absent device keeps its session, so leaving twice announces nothing new.
    if (currentMode != DeviceMode::absent)
        setModeLocked (DeviceMode::absent);
}

void SimulatedDevice::scheduleLocked (DeviceMode target, int delayMs, bool afterRestart)
{
    pending = Transition{ target, Clock::now() + std::chrono::milliseconds (delayMs), afterRestart };
    changed.notify_all();
}

void SimulatedDevice::arriveLocked (DeviceMode target, bool afterRestart)
{
    if (target == DeviceMode::bootloader)
    {
        // Each arrival in the bootloader starts with empty RAM, and planned page numbers count
        // from 0 again.
        bootloader.powerUp();
        pageIndex = 0;
    }
    else if (afterRestart)
    {
        if (const auto version = plan.versionAfterRestart())
            bootloader.setStoredVersion (*version);
    }

    setModeLocked (target);
}

void SimulatedDevice::schedulerLoop()
{
    std::unique_lock lock (mutex);

    while (! quitting)
    {
        // Notices go before transitions, so listeners are told of a leave before a return that is
        // already due is carried out.
        if (notifyPending)
        {
            // Listeners run without the device's lock: they call back into it.
            notifyPending = false;
            notifying = true;
            lock.unlock();
            presenceListeners.callAll();
            lock.lock();
            notifying = false;
            changed.notify_all();
            continue;
        }

        if (pending.has_value())
        {
            // A copy, because wait_until keeps a reference to the time while the lock is released,
            // and another thread may reset pending then.
            const auto due = pending->due;

            if (Clock::now() >= due)
            {
                // Copied and cleared up front: leaveLocked would clear pending too, and
                // scheduleLocked below fills it anew.
                const auto transition = *pending;
                pending.reset();

                // Such a change takes two steps. With a wait of 50 ms and restartDelayMs at 300,
                // the device goes absent after 50 ms and returns after about 350.
                if (transition.leavesFirst)
                {
                    leaveLocked();

                    if (! plan.staysAwayAfterRestart())
                        scheduleLocked (transition.mode, restartDelayMs, transition.afterRestart);
                }
                else
                {
                    arriveLocked (transition.mode, transition.afterRestart);
                }
            }
            else
            {
                // A new or cancelled transition wakes this early, and the loop then looks at
                // everything afresh.
                changed.wait_until (lock, due);
            }

            continue;
        }

        changed.wait (lock);
    }
}

//==============================================================================
SimulatedDevice::MidiReaction SimulatedDevice::receiveMidi (const juce::MidiMessage& message)
{
    const std::lock_guard lock (mutex);
    // Logged before the mode is looked at, so messages sent to an absent device are kept as well.
    midiLog.add (juce::MemoryBlock (message.getRawData(), static_cast<size_t> (message.getRawDataSize())));

    MidiReaction reaction;

    if (currentMode != DeviceMode::normal)
        return reaction;

    reaction.delayMs = plan.midiReplyDelay().value_or (settings.midiReplyDelayMs);

    // This overrides both delays above and counts from the end of the protocol's wait: a value of
    // 20 gives replyWaitMs + 20.
    if (const auto late = plan.midiReplyLateAfterTheWait())
        reaction.delayMs = SysExProtocol::replyWaitMs + *late;

    // The firmware reports the version the bootloader holds, so a version written during an update
    // shows up here.
    const auto version = bootloader.getStoredVersion();
    const bool silent = plan.isSilentOnMidi();
    const bool legacyOnly = plan.answersOnlyLegacyRequest();

    switch (SimulatedFirmware::classify (message))
    {
        case SimulatedFirmware::Request::deviceInfo:
            if (! silent && ! legacyOnly)
                reaction.replies.add (SimulatedFirmware::infoReply (
                    plan.midiModel().value_or (settings.model), version, settings.infoReplyExtraBytes));
            break;

        case SimulatedFirmware::Request::legacyInfo:
            if (! silent && (settings.answersLegacyRequest || legacyOnly))
            {
                // Built once, never assigned over: JUCE 7.0.5's MidiMessage
                // move assignment drops the message it replaces without
                // freeing it.
                const auto reply = SimulatedFirmware::legacyReply (version, settings.legacyReplyDataSize);
                const auto tail = plan.legacyReplyTail();
                reaction.replies.add (tail ? SimulatedFirmware::withLastDataBytes (reply, *tail) : reply);
            }
            break;

        case SimulatedFirmware::Request::enterBootloader:
            ++enterBootloaderRequests;

            if (! plan.ignoresEnterBootloader())
            {
                leaveLocked();
                scheduleLocked (DeviceMode::bootloader, enterBootloaderDelayMs, false);
            }
            break;

        case SimulatedFirmware::Request::other:
            break;
    }

    // The plan is asked only when there is a reply to withhold.
    if (! reaction.replies.isEmpty() && ! plan.takeMidiReply())
        reaction.replies.clear();

    // The script has the last word: it receives what the plan left, even an empty list, and its
    // result replaces that.
    if (answerScript != nullptr)
    {
        const auto request = SimulatedFirmware::classify (message);

        if (request == SimulatedFirmware::Request::deviceInfo || request == SimulatedFirmware::Request::legacyInfo)
            reaction.replies = answerScript->nextMidiReplies (reaction.replies);
    }

    if (! reaction.replies.isEmpty())
    {
        for (const auto& companion : plan.midiReplyCompanions())
        {
            const juce::MidiMessage other (companion.bytes.data(), static_cast<int> (companion.bytes.size()));
            // With a delay of 0 and an offset of -5 the time is clamped to 0, and the last field
            // still says that this message goes before the reply.
            reaction.others.push_back ({ other, juce::jmax (0, reaction.delayMs + companion.offsetMs), companion.offsetMs < 0 });
        }
    }

    return reaction;
}

SimulatedDevice::UsbReaction SimulatedDevice::receiveUsbRequest (const uint8_t* data, int size)
{
    const std::lock_guard lock (mutex);
    usbLog.add (juce::MemoryBlock (data, static_cast<size_t> (juce::jmax (0, size))));
    // Counted from 1, also while the device is absent, so fault numbers refer to all requests
    // sent.
    const int number = ++usbCounter;

    UsbReaction reaction;

    if (currentMode != DeviceMode::bootloader)
    {
        reaction.request = UsbReaction::Request::deviceGone;
        return reaction;
    }

    // A bootloader that has begun to restart serves no more requests.
    if (isAboutToResetLocked())
    {
        reaction.hasReply = false;
        return reaction;
    }

    const uint8_t command = size >= 2 ? data[1] : 0;
    // Asked after the two returns above, so a request sent to a device that is gone or about to
    // reset does not reach the plan.
    const auto fault = plan.takeUsbFault (number, command);

    // The bootloader does not see these requests, so its buffer, flash and version stay unchanged.
    if (fault.has_value() && fault->dropsRequest())
    {
        switch (fault->kind)
        {
            case Fault::Kind::timeout:
                break; // taken, never answered
            case Fault::Kind::requestTimeout:
                reaction.request = UsbReaction::Request::lost;
                break;
            case Fault::Kind::disconnect:
                leaveLocked();
                reaction.request = UsbReaction::Request::deviceGone;
                break;
            case Fault::Kind::shortRequest:
                reaction.request = UsbReaction::Request::partial;
                break;
            default:
                reaction.request = UsbReaction::Request::failed;
                reaction.usbError = fault->usbErrorCode;
                break;
        }

        return reaction;
    }

    // Declared out here because data may point into it until handle has run.
    std::vector<uint8_t> garbled;

    if (fault.has_value() && fault->kind == Fault::Kind::garbledRequest && size > static_cast<int> (garbledByteIndex))
    {
        garbled.assign (data, data + size);
        // The inverted mark byte fails the header check in handle, which answers malformedRequest.
        // usbLog keeps the original bytes.
        garbled[garbledByteIndex] = static_cast<uint8_t> (~garbled[garbledByteIndex]);
        data = garbled.data();
    }

    const auto result = bootloader.handle (data, size);
    auto word = result.word;

    if (result.wellFormed)
    {
        if (command == BP::queryModel)
        {
            pageIndex = 0;

            if (const auto model = plan.bootloaderModel())
                word = SimulatedBootloader::halfWordReply (static_cast<uint16_t> (*model));
        }
        else if (command == BP::sendIv)
        {
            pageIndex = 0;
        }
        else if (command == BP::checkCrc)
        {
            word = applyCrcFaultLocked (word);
        }
    }

    reaction.hasReply = true;
    reaction.replyWord = word;

    // The command has been carried out by now. An erase followed by disconnectBeforeReply leaves
    // the page erased.
    if (fault.has_value())
    {
        switch (fault->kind)
        {
            case Fault::Kind::disconnectBeforeReply:
                leaveLocked();
                reaction.hasReply = false;
                break;
            case Fault::Kind::shortReply:
                reaction.replyBytes = shortReplyBytes;
                break;
            case Fault::Kind::badReply:
                // Flipping the upper half breaks its match with the lower: 0xFEFD0102 becomes
                // 0x01020102.
                reaction.replyWord = word ^ highHalfMask;
                break;
            case Fault::Kind::replyWord:
                reaction.replyWord = fault->word;
                break;
            case Fault::Kind::stallReply:
                reaction.hasReply = false;
                reaction.stallsReply = true;
                break;
            case Fault::Kind::lateReply:
                reaction.replyDelayMs = fault->delayMs;
                break;
            case Fault::Kind::replyAtTheTimeOut:
                reaction.replyAtReadTimeOut = true;
                break;
            case Fault::Kind::replyWithTheNextRequest:
                reaction.replyWithNextRequest = true;
                break;
            default:
                break;
        }
    }

    // The mode is tested again because disconnectBeforeReply may have taken the device away;
    // restarting would bring it back.
    if (result.restart && currentMode == DeviceMode::bootloader)
    {
        ++restarts;
        int leaveAfterMs = 0;

        if (const auto lost = plan.takeLostRestartReply())
        {
            // This overrides hasReply as set above, and repliesLate turns it on again.
            reaction.hasReply = false;

            switch (lost->form)
            {
                case LostRestartReply::Form::resetsAtOnce:
                    break;
                case LostRestartReply::Form::staysSilent:
                    leaveAfterMs = lost->resetAfterMs;
                    break;
                case LostRestartReply::Form::stalls:
                    reaction.stallsReply = true;
                    leaveAfterMs = lost->resetAfterMs;
                    break;
                case LostRestartReply::Form::repliesLate:
                    reaction.hasReply = true;
                    reaction.replyDelayMs = lost->replyDelayMs;
                    leaveAfterMs = lost->resetAfterMs;
                    break;
            }
        }

        // Otherwise the answer is already on its way; then the device resets
        // and leaves the bus.
        restartLocked (leaveAfterMs);
    }

    return reaction;
}

void SimulatedDevice::restartLocked (int leaveAfterMs)
{
    const bool noFirmware = bootloader.getStoredVersion() == invalidVersionCode && settings.staysInBootloaderWithoutFirmware;
    const auto target = noFirmware ? DeviceMode::bootloader : DeviceMode::normal;

    // Until then the mode stays bootloader, and the leavesFirst mark makes receiveUsbRequest
    // withhold its replies.
    if (leaveAfterMs > 0)
    {
        pending = Transition{ target, Clock::now() + std::chrono::milliseconds (leaveAfterMs), true, true };
        changed.notify_all();
        return;
    }

    leaveLocked();

    if (! plan.staysAwayAfterRestart())
        scheduleLocked (target, restartDelayMs, true);
}

bool SimulatedDevice::isAboutToResetLocked() const { return pending.has_value() && pending->leavesFirst; }

uint32_t SimulatedDevice::applyCrcFaultLocked (uint32_t status)
{
    // A real mismatch passes through without asking the plan and without moving pageIndex.
    if (status != BP::crcMatches)
        return status;

    // pageIndex does not move here either, so the same page sent again meets the plan under the
    // same index.
    if (plan.takeCrcMismatch (pageIndex))
        return BP::crcDiffers;

    ++pageIndex;
    return status;
}

//==============================================================================
uint16_t SimulatedDevice::storedVersion() const
{
    const std::lock_guard lock (mutex);
    return bootloader.getStoredVersion();
}

juce::MemoryBlock SimulatedDevice::flashPage (int page) const
{
    const std::lock_guard lock (mutex);
    return bootloader.flashPage (page);
}

void SimulatedDevice::setFlashPage (int page, const juce::MemoryBlock& data)
{
    const std::lock_guard lock (mutex);
    bootloader.setFlashPage (page, data);
}

juce::Array<uint32_t> SimulatedDevice::programmedPageWords() const
{
    // The bootloader hands out a reference, so the copy has to be made under the lock.
    const std::lock_guard lock (mutex);
    return bootloader.programmedPageWords();
}

juce::Array<int> SimulatedDevice::erasedPages() const
{
    const std::lock_guard lock (mutex);
    return bootloader.erasedPages();
}

std::array<uint32_t, 4> SimulatedDevice::iv() const
{
    const std::lock_guard lock (mutex);
    return bootloader.getIv();
}

bool SimulatedDevice::hasIv() const
{
    const std::lock_guard lock (mutex);
    return bootloader.hasIv();
}

bool SimulatedDevice::pageBufferComplete() const
{
    const std::lock_guard lock (mutex);
    return bootloader.pageBuffer().isComplete();
}

int SimulatedDevice::usbRequestCount() const
{
    const std::lock_guard lock (mutex);
    return usbCounter;
}

juce::Array<juce::MemoryBlock> SimulatedDevice::usbRequests() const
{
    const std::lock_guard lock (mutex);
    return usbLog;
}

juce::Array<int> SimulatedDevice::usbCommands() const
{
    const std::lock_guard lock (mutex);
    juce::Array<int> commands;

    // The -1 for a request without a command byte keeps the positions equal to those in usbLog.
    for (const auto& request : usbLog)
        commands.add (request.getSize() >= 2 ? static_cast<int> (static_cast<const uint8_t*> (request.getData())[1]) : -1);

    return commands;
}

juce::Array<juce::MemoryBlock> SimulatedDevice::midiMessages() const
{
    const std::lock_guard lock (mutex);
    return midiLog;
}

int SimulatedDevice::enterBootloaderRequestCount() const
{
    const std::lock_guard lock (mutex);
    return enterBootloaderRequests;
}

int SimulatedDevice::restartCount() const
{
    const std::lock_guard lock (mutex);
    return restarts;
}

void SimulatedDevice::clearLogs()
{
    // The exchange counter keeps running, so planned exchange numbers stay valid.
    const std::lock_guard lock (mutex);
    // enterBootloaderRequests and restarts stay as well; reset is what zeroes them.
    usbLog.clear();
    midiLog.clear();
}
} // namespace Larkspur
