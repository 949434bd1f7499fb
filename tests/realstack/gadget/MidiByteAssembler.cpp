#include "tests/realstack/gadget/MidiByteAssembler.h"

#include "device/SysExProtocol.h"

namespace Larkspur::RealStack
{
namespace
{
namespace SX = SysExProtocol;

constexpr uint8_t statusBit = 0x80;
constexpr uint8_t firstRealTime = 0xF8;
constexpr uint8_t firstSystemCommon = 0xF0;
constexpr uint8_t channelTypeMask = 0xF0;
constexpr uint8_t programChange = 0xC0;
constexpr uint8_t channelPressure = 0xD0;
constexpr uint8_t timeCodeQuarterFrame = 0xF1;
constexpr uint8_t songPosition = 0xF2;
constexpr uint8_t songSelect = 0xF3;

/** A SysEx message longer than any the devices understand is still taken
    whole; this only bounds what a stream without F7 can pile up. */
constexpr size_t sysExLimit = 64 * 1024;

/** Bytes in all of a message that starts with status; 0 for one without a
    fixed length (SysEx) and for undefined status bytes. */
int lengthOf (uint8_t status)
{
    if (status < firstSystemCommon)
    {
        const auto type = static_cast<uint8_t> (status & channelTypeMask);
        return type == programChange || type == channelPressure ? 2 : 3;
    }

    switch (status)
    {
        case timeCodeQuarterFrame:
        case songSelect:
            return 2;
        case songPosition:
            return 3;
        default:
            return 1; // tune request, and undefined F4/F5: status alone
    }
}
} // namespace

MidiByteAssembler::MidiByteAssembler (Sink messageSink) : sink (std::move (messageSink)) {}

void MidiByteAssembler::feed (const uint8_t* data, int size)
{
    for (int i = 0; i < size; ++i)
        take (data[i]);
}

void MidiByteAssembler::reset()
{
    message.clear();
    inSysEx = false;
    expected = 0;
    runningStatus = 0;
}

void MidiByteAssembler::take (uint8_t byte)
{
    if (byte >= firstRealTime)
    {
        sink (&byte, 1);
        return;
    }

    if ((byte & statusBit) != 0)
    {
        if (inSysEx && byte == SX::endByte)
        {
            message.push_back (byte);
            inSysEx = false;
            finish();
            return;
        }

        // An end with no start is noise: it ends what was begun, nothing more.
        if (byte == SX::endByte)
        {
            message.clear();
            inSysEx = false;
            runningStatus = 0;
            return;
        }

        startMessage (byte);
        return;
    }

    if (inSysEx)
    {
        if (message.size() < sysExLimit)
            message.push_back (byte);
        return;
    }

    if (message.empty())
    {
        // Running status: a channel message without its status byte.
        if (runningStatus == 0)
            return;

        message.push_back (runningStatus);
        expected = lengthOf (runningStatus);
    }

    message.push_back (byte);

    if (static_cast<int> (message.size()) == expected)
        finish();
}

void MidiByteAssembler::startMessage (uint8_t status)
{
    // A status byte ends whatever was begun and not finished.
    message.assign (1, status);
    inSysEx = status == SX::startByte;
    runningStatus = status < firstSystemCommon ? status : 0;
    expected = inSysEx ? 0 : lengthOf (status);

    if (! inSysEx && expected == 1)
        finish();
}

void MidiByteAssembler::finish()
{
    sink (message.data(), static_cast<int> (message.size()));
    message.clear();
    expected = 0;
}
} // namespace Larkspur::RealStack
