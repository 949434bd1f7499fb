/*
 * Turns a stream of bytes into the answers a simulated USB stack and MIDI device give. Each public
 * next method locks the mutex, takes one byte to choose an outcome, then takes further bytes only
 * where that outcome needs them, so the meaning of a byte depends on the calls before it. The
 * answers carry what should happen (a code, a length, a word); carrying it out is left to the
 * caller. The read position and the misled flag are shared by all the methods, and reset() sets
 * both back.
 */
#include "simulator/AnswerScript.h"

#include <libusb.h>

#include <array>

namespace Larkspur
{
namespace
{
// The codes libusb 1.0.26 on Linux can answer, call by call (libusb/core.c,
// sync.c and os/linux_usbfs.c).
constexpr std::array listCodes{ LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_IO };
constexpr std::array openCodes{ LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO, LIBUSB_ERROR_NO_MEM };
constexpr std::array claimCodes{ LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OTHER };
constexpr std::array releaseCodes{ LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OTHER };
constexpr std::array getConfigurationCodes{ LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO, LIBUSB_ERROR_OTHER };
constexpr std::array setConfigurationCodes{
    LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OTHER
};
constexpr std::array clearHaltCodes{ LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_OTHER };

/** A bulk transfer: the submission fails (NO_MEM, NO_DEVICE, IO) or the
    transfer ends timed out, stalled, with an error or an unknown status; an
    IN transfer can also overflow. */
constexpr std::array requestCodes{ LIBUSB_ERROR_NO_MEM,  LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO,
                                   LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_PIPE,      LIBUSB_ERROR_OTHER };
constexpr std::array responseCodes{ LIBUSB_ERROR_NO_MEM, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO,      LIBUSB_ERROR_TIMEOUT,
                                    LIBUSB_ERROR_PIPE,   LIBUSB_ERROR_OTHER,     LIBUSB_ERROR_OVERFLOW };

/** The low bits of a choice byte pick the answer; the top bit says whether a
    device that leaves comes straight back. */
constexpr uint8_t comesBackBit = 0x80;
// This count and the next both divide 0x80, so the top bit never changes which answer is picked:
// 0x81 % 8 is 1, just as 0x01 % 8 is.
constexpr int transferChoices = 8;
constexpr int midiChoices = 4;
constexpr uint8_t midiDataMask = 0x7F;
constexpr int responseBytes = 4;

// The modulo makes every byte a valid index, so no input is rejected: index 3 on the two listCodes
// gives 3 % 2 = 1, LIBUSB_ERROR_IO. The table must not be empty.
template <typename Codes>
int pick (const Codes& codes, uint8_t choice)
{
    return static_cast<int> (codes[choice % codes.size()]);
}

/** Submission failures come before any byte moves; a transfer that ended
    badly may have moved some. */
bool movesBytes (int code) { return code != LIBUSB_ERROR_NO_MEM && code != LIBUSB_ERROR_NO_DEVICE && code != LIBUSB_ERROR_IO; }
} // namespace

void AnswerScript::reset (const uint8_t* data, size_t size)
{
    const std::lock_guard lock (mutex);
    // The bytes are copied, so the caller's buffer need not outlive this call.
    bytes.assign (data, data + size);
    position = 0;
    misled = false;
}

void AnswerScript::finish()
{
    const std::lock_guard lock (mutex);
    // Skips the unread bytes by moving to the end; misled keeps its value, so a run can still be
    // judged afterwards.
    position = bytes.size();
}

bool AnswerScript::isFinished() const
{
    const std::lock_guard lock (mutex);
    // True from the start for an empty script. It tells that no bytes are left, not that the last
    // answer has been acted on.
    return position >= bytes.size();
}

bool AnswerScript::hasMisled() const
{
    const std::lock_guard lock (mutex);
    return misled;
}

// The caller must hold the mutex, which is not recursive, so locking here again would deadlock.
// Past the end it returns 0 and leaves the position alone.
uint8_t AnswerScript::takeLocked() { return position < bytes.size() ? bytes[position++] : 0; }

uint32_t AnswerScript::takeWordLocked()
{
    uint32_t word = 0;

    // Least significant byte first: 01 02 00 00 reads as 0x00000201. If the stream ends inside the
    // word, the remaining bytes count as 0.
    for (int i = 0; i < responseBytes; ++i)
        word |= static_cast<uint32_t> (takeLocked()) << (8 * i);

    return word;
}

juce::MidiMessage AnswerScript::takeSysExLocked()
{
    const auto size = takeLocked();
    // One spare byte keeps data() pointing at real storage when size is 0; only size bytes go into
    // the message.
    std::vector<uint8_t> data (size + 1u, 0);

    // MIDI data bytes have seven bits. A byte with the top bit set would be a status byte inside
    // the SysEx message, so 0xF7 becomes 0x77 here.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t> (takeLocked() & midiDataMask);

    return juce::MidiMessage::createSysExMessage (data.data(), size);
}

AnswerScript::CallAnswer AnswerScript::nextCall (Call call)
{
    const std::lock_guard lock (mutex);
    const auto choice = takeLocked();
    const auto option = choice & ~comesBackBit;
    CallAnswer answer;

    // Half of the choices are honest: a failing call ends most runs, and the
    // calls are many.
    if (option % 2 == 0)
        return answer;

    // Dropping the low bit, which is known to be 1, leaves a dense index. For Call::open, byte
    // 0x83 gives option 3 and index 1, so LIBUSB_ERROR_NO_DEVICE: the device leaves, and the top
    // bit brings it back.
    const auto index = static_cast<uint8_t> (option / 2);

    switch (call)
    {
        case Call::deviceList:
            answer.code = pick (listCodes, index);
            break;
        case Call::open:
            answer.code = pick (openCodes, index);
            break;
        case Call::claimInterface:
            answer.code = pick (claimCodes, index);
            break;
        case Call::releaseInterface:
            answer.code = pick (releaseCodes, index);
            break;
        case Call::getConfiguration:
            answer.code = pick (getConfigurationCodes, index);
            break;
        case Call::setConfiguration:
            answer.code = pick (setConfigurationCodes, index);
            break;
        case Call::clearHalt:
            answer.code = pick (clearHaltCodes, index);
            break;
    }

    answer.deviceLeaves = answer.code == LIBUSB_ERROR_NO_DEVICE;
    answer.comesBack = (choice & comesBackBit) != 0;
    return answer;
}

AnswerScript::RequestAnswer AnswerScript::nextRequest (int length)
{
    const std::lock_guard lock (mutex);
    const auto choice = takeLocked();
    RequestAnswer answer;
    // The remainder is below length, so a transfer shortened this way is never complete: byte 70
    // with length 64 gives 6. A length of 0 takes no byte and avoids a modulo by zero.
    const auto shorter = [&] { return length > 0 ? takeLocked() % length : 0; };

    // Remainders 0, 6 and 7 are honest; 1 and 2 both fail, which makes failure twice as likely as
    // each other fault.
    switch (choice % transferChoices)
    {
        case 1:
        case 2:
            answer.kind = RequestAnswer::Kind::failed;
            answer.code = pick (requestCodes, takeLocked());
            // The length byte is taken only for codes that can move bytes, after the code byte.
            // Changing this order would give existing scripts another meaning.
            answer.transferred = movesBytes (answer.code) ? shorter() : 0;
            break;
        case 3:
            answer.kind = RequestAnswer::Kind::partial;
            answer.transferred = shorter();
            break;
        case 4:
            answer.kind = RequestAnswer::Kind::swallowed;
            break;
        case 5:
            answer.kind = RequestAnswer::Kind::garbled;
            answer.garbleIndex = shorter();
            // Setting the low bit keeps the mask from being zero, so the xor always changes the
            // byte.
            answer.garbleMask = static_cast<uint8_t> (takeLocked() | 1u);
            break;
        default:
            break;
    }

    answer.deviceLeaves = answer.code == LIBUSB_ERROR_NO_DEVICE;
    answer.comesBack = (choice & comesBackBit) != 0;
    return answer;
}

AnswerScript::ResponseAnswer AnswerScript::nextResponse (uint32_t honestWord, bool replyWaiting)
{
    const std::lock_guard lock (mutex);
    const auto choice = takeLocked();
    ResponseAnswer answer;

    switch (choice % transferChoices)
    {
        case 1:
            answer.kind = ResponseAnswer::Kind::replaced;
            answer.word = takeWordLocked();
            // A made-up word misleads only if a reply was there to be replaced and the word
            // differs from it. Once set, misled stays set until reset().
            misled = misled || (replyWaiting && answer.word != honestWord);
            break;
        case 2:
            answer.kind = ResponseAnswer::Kind::flipped;
            // The word is xored into the reply, and the low bit makes it nonzero. The result
            // therefore always differs, and no comparison with honestWord is needed.
            answer.word = takeWordLocked() | 1u;
            misled = misled || replyWaiting;
            break;
        case 3:
            answer.kind = ResponseAnswer::Kind::shortRead;
            // Gives 0 to 3 bytes, never the full 4.
            answer.transferred = takeLocked() % responseBytes;
            break;
        case 4:
            answer.kind = ResponseAnswer::Kind::failed;
            answer.code = pick (responseCodes, takeLocked());
            answer.transferred = answer.code == LIBUSB_ERROR_OVERFLOW ? responseBytes : 0;
            // The codes left over (NO_MEM, IO, TIMEOUT, OTHER) leave the reply waiting, where a
            // later read can take it for its own. After an overflow the reply has been read, so
            // nothing stale remains.
            misled = misled || (replyWaiting && answer.code != LIBUSB_ERROR_OVERFLOW && answer.code != LIBUSB_ERROR_PIPE &&
                                answer.code != LIBUSB_ERROR_NO_DEVICE);
            break;
        case 5:
            answer.kind = ResponseAnswer::Kind::lost;
            break;
        default:
            break;
    }

    answer.deviceLeaves = answer.code == LIBUSB_ERROR_NO_DEVICE;
    answer.comesBack = (choice & comesBackBit) != 0;
    return answer;
}

juce::Array<juce::MidiMessage> AnswerScript::nextMidiReplies (const juce::Array<juce::MidiMessage>& honest)
{
    const std::lock_guard lock (mutex);
    const auto choice = takeLocked();
    auto replies = honest;

    // A SysEx message with no data: answers the wait, and says nothing.
    const auto blank = []
    {
        const uint8_t none = 0;
        return juce::MidiMessage::createSysExMessage (&none, 0);
    };

    switch (choice % midiChoices)
    {
        case 1:
            replies = { takeSysExLocked() };
            // Set without comparing, even if the made-up message happens to equal the honest one.
            misled = true;
            break;
        case 2:
            // The size check also protects the modulo below from dividing by zero. With nothing to
            // change, no further bytes are taken and the replies stay as they are.
            if (! replies.isEmpty() && replies.getReference (0).getSysExDataSize() > 0)
            {
                const auto& reply = replies.getReference (0);
                std::vector<uint8_t> data (reply.getSysExData(), reply.getSysExData() + reply.getSysExDataSize());
                auto& changed = data[takeLocked() % data.size()];
                const auto value = static_cast<uint8_t> (takeLocked() & midiDataMask);
                // Must compare before the assignment below: the script may pick the value that is
                // already there, and then nobody was misled.
                misled = misled || value != changed;
                changed = value;
                replies.set (0, juce::MidiMessage::createSysExMessage (data.data(), static_cast<int> (data.size())));
            }
            break;
        case 3:
            // A second message behind the reply: it may be taken as the answer
            // to the next request.
            replies.add (takeSysExLocked());
            misled = true;
            break;
        default:
            break;
    }

    // Reached when the honest list was empty and no case added a message. The blank reply does not
    // count as misleading.
    if (replies.isEmpty())
        replies.add (blank());

    return replies;
}
} // namespace Larkspur
