#include "device/MIDISysExComm.h"

#include "common/DeviceModel.h"
#include "device/SysExProtocol.h"

namespace Larkspur
{
namespace
{
constexpr int32_t modelsInSearchOrder[] = { Tempivox, QuilloII };

/** Tempivox firmware 3.1 shipped with the Quillo II port names; its info reply
    still says Tempivox. */
constexpr uint16_t tempivoxWithQuilloPortsVersion = 0x0181;

/** Four nibbles, least significant first, combined without masking. */
uint32_t nibbleField (const uint8_t* data)
{
    uint32_t value = 0;

    for (int i = 0; i < SysExProtocol::nibblesPerField; ++i)
        value |= static_cast<uint32_t> (data[i]) << (i * SysExProtocol::nibbleBits);

    return value;
}
} // namespace

MIDISysExComm::MIDISysExComm (MidiPorts& midiPorts) : ports (midiPorts), replyEvent (false)
{
    deviceListConnection = ports.makeDeviceListConnection ([this] { refreshDeviceLists(); });
    refreshDeviceLists();
}

MIDISysExComm::~MIDISysExComm()
{
    if (midiInput != nullptr)
        midiInput->stop();

    midiInput.reset();
    midiOutput.reset();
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

bool MIDISysExComm::open()
{
    midiInput.reset();
    midiOutput.reset();
    isOpen = false;
    matchingPortCount = 0;
    infoValid = false;
    clearReply();

    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    {
        const juce::ScopedLock sl (listLock);
        inputs = inputDevices;
        outputs = outputDevices;
    }

    int32_t chosen = Invalid;

    for (auto code : modelsInSearchOrder)
    {
        const auto prefix = modelName (code);

        for (const auto& port : outputs)
        {
            if (! port.name.startsWith (prefix))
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

    const auto inputPrefix = modelName (chosen);

    for (const auto& port : inputs)
    {
        if (! port.name.startsWith (inputPrefix))
            continue;

        midiInput = ports.openInput (port.identifier, this);

        if (midiInput != nullptr)
            break;
    }

    if (midiInput == nullptr)
        return false;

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

    sendAndWait (SysExProtocol::deviceInfoRequest.data(), static_cast<int> (SysExProtocol::deviceInfoRequest.size()));

    bool succeeded = false;
    const auto reply = takeReply();
    int32_t replyModel = Invalid;
    uint16_t replyVersion = 0;

    if (reply.received && decodeInfoReply (reply.message, replyModel, replyVersion))
    {
        firmwareVersion = replyVersion;

        if (replyVersion == tempivoxWithQuilloPortsVersion && replyModel == Tempivox && model == QuilloII)
        {
            model = Tempivox;
            succeeded = true;
        }
        else if (replyModel == model)
        {
            succeeded = true;
        }
    }

    // Only the Tempivox ever spoke the legacy protocol.
    if (! succeeded && model == Tempivox)
    {
        sendAndWait (SysExProtocol::legacyInfoRequest.data(), static_cast<int> (SysExProtocol::legacyInfoRequest.size()));
        const auto legacy = takeReply();

        if (legacy.received && isLegacyReply (legacy.message))
        {
            firmwareVersion = decodeLegacyReply (legacy.message);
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
    sendSysEx (SysExProtocol::enterBootloaderRequest.data(), static_cast<int> (SysExProtocol::enterBootloaderRequest.size()));
}

bool MIDISysExComm::isLegacyProtocol() const noexcept { return isOpen && infoValid && legacyReply; }

void MIDISysExComm::sendSysEx (const void* data, int size)
{
    if (! isOpen || midiOutput == nullptr)
        return;

    midiOutput->sendMessageNow (juce::MidiMessage::createSysExMessage (data, size));
}

void MIDISysExComm::sendAndWait (const void* data, int size)
{
    if (! isOpen || midiInput == nullptr)
        return;

    clearReply();
    replyEvent.reset();
    midiInput->start();
    sendSysEx (data, size);
    // Whether a reply came is read from replyReceived afterwards: one that
    // lands between the end of the wait and stop() still counts.
    replyEvent.wait (SysExProtocol::replyWaitMs);
    midiInput->stop();
}

void MIDISysExComm::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    if (message.getRawDataSize() < 1 || message.getRawData()[0] != SysExProtocol::startByte)
        return;

    {
        const juce::ScopedLock sl (replyLock);
        lastReply = message;
        replyReceived = true;
    }

    replyEvent.signal();
}

MIDISysExComm::Reply MIDISysExComm::takeReply() const
{
    const juce::ScopedLock sl (replyLock);
    return { replyReceived, lastReply };
}

void MIDISysExComm::clearReply()
{
    const juce::ScopedLock sl (replyLock);
    replyReceived = false;
}

bool MIDISysExComm::decodeInfoReply (const juce::MidiMessage& reply, int32_t& replyModel, uint16_t& replyVersion)
{
    if (! reply.isSysEx() || reply.getSysExDataSize() < SysExProtocol::infoReplyMinDataSize)
        return false;

    const auto* d = reply.getSysExData();
    replyModel = normaliseModel (nibbleField (d));
    replyVersion = static_cast<uint16_t> (nibbleField (d + SysExProtocol::nibblesPerField));
    return true;
}

bool MIDISysExComm::isLegacyReply (const juce::MidiMessage& reply)
{
    if (! reply.isSysEx())
        return false;

    const auto n = reply.getSysExDataSize();
    return n == SysExProtocol::legacyReplyShortDataSize || n >= SysExProtocol::legacyReplyLongMinDataSize;
}

uint16_t MIDISysExComm::decodeLegacyReply (const juce::MidiMessage& reply)
{
    using namespace SysExProtocol;

    const auto* d = reply.getSysExData();
    const auto n = reply.getSysExDataSize();

    const auto hi = static_cast<uint32_t> ((d[n - 1] << nibbleBits) | d[n - 2]) & legacyHalfMask;
    const auto lo = (static_cast<uint32_t> (d[n - 3] & legacyHighNibbleOfLowHalfMask) << nibbleBits) |
                    static_cast<uint32_t> (d[n - 4] & legacyHalfMask);
    return static_cast<uint16_t> ((hi << legacyHalfBits) | lo);
}
} // namespace Larkspur
