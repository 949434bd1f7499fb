#include "device/MIDISysExComm.h"

#include "common/DeviceModel.h"
#include "device/SysExProtocol.h"
#include "device/SysExReplyDecoder.h"

#include <cmath>

namespace Larkspur
{
namespace
{
constexpr int32_t modelsInSearchOrder[] = { Tempivox, QuilloII };

/** Tempivox firmware 3.1 shipped with the Quillo II port names; its info reply
    still says Tempivox. */
constexpr uint16_t tempivoxWithQuilloPortsVersion = 0x0181;
} // namespace

MIDISysExComm::MIDISysExComm (MidiPorts& midiPorts) : ports (midiPorts), replyEvent (false)
{
    deviceListConnection = ports.makeDeviceListConnection ([this] { refreshDeviceLists(); });
    refreshDeviceLists();
}

MIDISysExComm::~MIDISysExComm()
{
    closePorts();
    deviceListConnection.reset();

    const juce::ScopedLock sl (listLock);
    inputDevices.clear();
    outputDevices.clear();
}

void MIDISysExComm::refreshDeviceLists()
{
    auto inputs = ports.getInputDevices();
    auto outputs = ports.getOutputDevices();

    const juce::ScopedLock sl (listLock);
    inputDevices = std::move (inputs);
    outputDevices = std::move (outputs);
}

void MIDISysExComm::passOverPortsListedNow()
{
    // Asked of the system, not taken from the lists the last notice left:
    // a device plugged in a moment ago may not have been noticed yet.
    juce::StringArray identifiers;

    for (const auto& port : ports.getOutputDevices())
        identifiers.add (port.identifier);

    for (const auto& port : ports.getInputDevices())
        identifiers.add (port.identifier);

    const juce::ScopedLock sl (listLock);
    passedOverPorts = std::move (identifiers);
}

void MIDISysExComm::stopPassingOver()
{
    const juce::ScopedLock sl (listLock);
    passedOverPorts.clear();
}

void MIDISysExComm::closePorts()
{
    if (midiInput != nullptr)
        midiInput->stop();

    inputRunning = false;

    midiInput.reset();
    midiOutput.reset();
}

bool MIDISysExComm::open()
{
    // Running ports are stopped and let go only once the new ones run:
    // closing the last port closes the platform's MIDI client, and on Linux
    // JUCE then waits out its input thread's poll (up to 100 ms) on every
    // reopen. The last input stopped asks that thread to end, and a start
    // before it has ended starts nothing; so an input already stopped (the
    // device sent off to its bootloader) is let go first, with its client.
    if (! inputRunning)
        closePorts();

    auto previousInput = std::move (midiInput);
    auto previousOutput = std::move (midiOutput);
    const bool opened = openPorts();

    if (previousInput != nullptr)
        previousInput->stop();

    if (! opened)
        inputRunning = false;

    previousInput.reset();
    previousOutput.reset();
    return opened;
}

bool MIDISysExComm::openPorts()
{
    isOpen = false;
    matchingPortCount = 0;
    infoValid = false;
    {
        const juce::ScopedLock sl (replyLock);
        replyReceived = false;
        awaitedRequest = 0;
    }

    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    {
        const juce::ScopedLock sl (listLock);
        const auto ownPorts = [this] (const juce::Array<juce::MidiDeviceInfo>& listed)
        {
            juce::Array<juce::MidiDeviceInfo> kept;

            for (const auto& port : listed)
                if (! passedOverPorts.contains (port.identifier))
                    kept.add (port);

            return kept;
        };

        inputs = ownPorts (inputDevices);
        outputs = ownPorts (outputDevices);
    }

    int32_t chosen = Invalid;

    for (auto code : modelsInSearchOrder)
    {
        for (const auto& port : outputs)
        {
            if (! isPortOfModel (port.name, code))
                continue;

            // Once one output is open, further matching ports only count: they
            // tell the user interface that more than one device is connected.
            if (matchingPortCount > 0)
            {
                ++matchingPortCount;
                continue;
            }

            midiOutput = ports.openOutput (port.identifier);

            if (midiOutput != nullptr)
            {
                chosen = code;
                matchingPortCount = 1;
            }
        }
    }

    if (midiOutput == nullptr)
        return false;

    for (const auto& port : inputs)
    {
        if (! isPortOfModel (port.name, chosen))
            continue;

        midiInput = ports.openInput (port.identifier, this);

        if (midiInput != nullptr)
            break;
    }

    if (midiInput == nullptr)
        return false;

    // The input runs for as long as the ports are open. Starting and stopping
    // it per request loses replies on Linux: JUCE's shared input thread exits
    // lazily after stop(), a start() in that moment starts nothing, and what
    // the device sends then waits in the sequencer's queue for a later
    // request to read it as its own answer.
    midiInput->start();
    inputRunning = true;

    model = chosen;
    isOpen = true;
    return true;
}

bool MIDISysExComm::queryDeviceInfo (uint16_t& version, int32_t& modelOut)
{
    legacyReply = false;
    infoValid = false;

    if (! isOpen)
        return false;

    bool succeeded = false;
    const auto reply =
        request (SysExProtocol::deviceInfoRequest.data(), static_cast<int> (SysExProtocol::deviceInfoRequest.size()));
    const auto info = reply.received ? SysExReplyDecoder::decodeInfoReply (reply.message) : std::nullopt;

    if (info.has_value())
    {
        firmwareVersion = info->versionCode;

        if (info->versionCode == tempivoxWithQuilloPortsVersion && info->model == Tempivox && model == QuilloII)
        {
            model = Tempivox;
            succeeded = true;
        }
        else if (info->model == model)
        {
            succeeded = true;
        }
    }

    // Only the Tempivox ever spoke the legacy protocol.
    if (! succeeded && model == Tempivox)
    {
        const auto legacy =
            request (SysExProtocol::legacyInfoRequest.data(), static_cast<int> (SysExProtocol::legacyInfoRequest.size()));

        const auto legacyVersion = legacy.received ? SysExReplyDecoder::decodeLegacyReply (legacy.message) : std::nullopt;

        if (legacyVersion.has_value())
        {
            firmwareVersion = *legacyVersion;
            legacyReply = true;
            succeeded = true;
        }
    }

    if (! succeeded)
        return false;

    version = firmwareVersion;
    modelOut = normaliseModel (model);
    infoValid = true;
    return true;
}

void MIDISysExComm::requestBootloader()
{
    if (! isOpen)
        return;

    sendSysEx (SysExProtocol::enterBootloaderRequest.data(), static_cast<int> (SysExProtocol::enterBootloaderRequest.size()));

    // The device leaves the MIDI side now and nothing more will come in. The
    // ports stay open until the next open(), but the input stops at once: on
    // Linux, JUCE's input thread then exits while the device restarts, instead
    // of holding up that next open() for up to its 100 ms poll.
    midiInput->stop();
    inputRunning = false;
}

bool MIDISysExComm::isLegacyProtocol() const noexcept { return isOpen && infoValid && legacyReply; }

void MIDISysExComm::sendSysEx (const void* data, int size)
{
    if (! isOpen || midiOutput == nullptr)
        return;

    midiOutput->sendMessageNow (juce::MidiMessage::createSysExMessage (data, size));
}

void MIDISysExComm::sendAndWait (const void* data, int size) { request (data, size); }

MIDISysExComm::Reply MIDISysExComm::request (const void* data, int size)
{
    if (! isOpen || midiInput == nullptr)
        return {};

    const auto number = beginRequest();
    sendSysEx (data, size);
    waitForReply (number);
    return closeRequest (number);
}

uint32_t MIDISysExComm::beginRequest()
{
    const juce::ScopedLock sl (replyLock);

    if (++requestCounter == 0)
        ++requestCounter;

    awaitedRequest = requestCounter;
    replyReceived = false;
    replyEvent.reset();
    return awaitedRequest;
}

void MIDISysExComm::waitForReply (uint32_t number)
{
    // The event may still carry the signal of a reply that an earlier request
    // took just before it closed, so the wait is over only when this request
    // has its own reply or its time is up.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + SysExProtocol::replyWaitMs;

    for (;;)
    {
        {
            const juce::ScopedLock sl (replyLock);

            if (replyReceived && answeredRequest == number)
                return;
        }

        const auto remainingMs = static_cast<int> (std::ceil (deadline - juce::Time::getMillisecondCounterHiRes()));

        if (remainingMs <= 0)
            return;

        replyEvent.wait (remainingMs);
    }
}

MIDISysExComm::Reply MIDISysExComm::closeRequest (uint32_t number)
{
    const juce::ScopedLock sl (replyLock);
    awaitedRequest = 0;

    if (replyReceived && answeredRequest == number)
        return { true, lastReply };

    return {};
}

void MIDISysExComm::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    if (message.getRawDataSize() < 1 || message.getRawData()[0] != SysExProtocol::startByte)
        return;

    {
        const juce::ScopedLock sl (replyLock);

        // Nobody asked: a reply that comes after its request gave up must not
        // answer the next one.
        if (awaitedRequest == 0)
            return;

        lastReply = message;
        replyReceived = true;
        answeredRequest = awaitedRequest;
    }

    replyEvent.signal();
}

} // namespace Larkspur
