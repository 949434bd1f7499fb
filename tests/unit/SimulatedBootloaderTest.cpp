/*
 * Feeds raw request bytes straight into the device model in bootloader mode and checks the reply
 * word and the state the device is left in. request() puts a four-byte header before little-endian
 * words, and the Bootloader helper passes the bytes on and turns the reaction into a status. A
 * page travels as 18 chunks into one buffer in the device, which can then be checked by CRC and
 * programmed; referenceCrc works out the expected CRC independently of deviceCrc. The last tests
 * arm faults before they send, to see which of them still let the request take effect.
 */
#include "device/BootloaderProtocol.h"
#include "simulator/DeviceCrc.h"
#include "simulator/SimulatedDevice.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <initializer_list>
#include <numeric>
#include <vector>

using namespace Larkspur;
namespace BP = BootloaderProtocol;

namespace
{
// The header is 0xA5, the command, 0x5A and the command inverted, so request (0x42) gives A5 42 5A
// BD. The words follow lowest byte first and just as given: complements come from the caller,
// which lets the tests send wrong ones.
std::vector<uint8_t> request (uint8_t command, std::initializer_list<uint32_t> words = {})
{
    std::vector<uint8_t> bytes{ 0xA5, command, 0x5A, static_cast<uint8_t> (command ^ 0xFF) };

    for (auto w : words)
        for (int i = 0; i < 4; ++i)
            bytes.push_back (static_cast<uint8_t> (w >> (8 * i)));

    return bytes;
}

// The argument goes out twice, the second time inverted: 3 becomes 03 00 00 00 FC FF FF FF.
std::vector<uint8_t> withArgument (uint8_t command, uint32_t argument) { return request (command, { argument, ~argument }); }

/** A page of 256 words whose content depends on seed. */
std::vector<uint32_t> pageWords (uint32_t seed)
{
    std::vector<uint32_t> words (BP::pageWords);

    // Unsigned arithmetic wraps by definition. The odd factor makes the words of a page differ
    // from one another, so swapped or repeated chunks change the page, and two different seeds
    // differ in each word.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint32_t> (i) * 0x01000193u + seed;

    return words;
}

/** Bit by bit, straight from the definition: reflected 0xEDB88320, initial
    0xFFFFFFFF, no final inversion. */
uint32_t referenceCrc (const std::vector<uint32_t>& words)
{
    uint32_t crc = 0xFFFFFFFFu;

    for (auto w : words)
    {
        // Taking in a whole word and shifting 32 times equals feeding its four bytes lowest first.
        // That is the order asBytes writes, so the result can be compared with deviceCrc over
        // those bytes.
        crc ^= w;

        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }

    return crc;
}

/** Talks to the device model directly, without any transport. */
struct Bootloader
{
    // A new Bootloader is a new device with version 0x0084, so a test that makes one per case
    // starts each from the same state.
    SimulatedDevice device{ SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader) };

    SimulatedDevice::UsbReaction send (const std::vector<uint8_t>& bytes)
    {
        return device.receiveUsbRequest (bytes.data(), static_cast<int> (bytes.size()));
    }

    // For requests that must be answered. The check doesn't stop the test, so without a reply the
    // word is returned as it stands; tests that expect silence call send() instead.
    uint32_t status (const std::vector<uint8_t>& bytes)
    {
        const auto reaction = send (bytes);
        EXPECT_TRUE (reaction.hasReply);
        return reaction.replyWord;
    }

    /** Sends chunks from..to (0 = 0x70) of the page; answers the last status. */
    uint32_t sendChunks (const std::vector<uint32_t>& words, int from = 0, int to = BP::pageDataChunks - 1)
    {
        uint32_t last = 0;

        for (int chunk = from; chunk <= to; ++chunk)
        {
            const auto command = static_cast<uint8_t> (BP::firstPageData + chunk);
            const auto* start = words.data() + chunk * BP::chunkWords;
            auto bytes = request (command);
            // A page of 256 words is 17 chunks of 15 words and one word over. Chunk 17, sent as
            // 0x81, therefore starts at word 17 * 15 = 255 and carries just that one.
            const int count = chunk == BP::pageDataChunks - 1 ? 1 : BP::chunkWords;

            for (int i = 0; i < count; ++i)
                for (int b = 0; b < 4; ++b)
                    bytes.push_back (static_cast<uint8_t> (start[i] >> (8 * b)));

            last = status (bytes);
        }

        // A refusal earlier in the run still shows in the last status, because it spoils the page
        // and the chunks after it are refused too.
        return last;
    }

    uint32_t sendPage (const std::vector<uint32_t>& words) { return sendChunks (words); }
};

juce::MemoryBlock asBytes (const std::vector<uint32_t>& words)
{
    juce::MemoryBlock block (words.size() * 4);
    auto* out = static_cast<uint8_t*> (block.getData());

    for (size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b)
            out[i * 4 + static_cast<size_t> (b)] = static_cast<uint8_t> (words[i] >> (8 * b));

    return block;
}
} // namespace

TEST (DeviceCrc, MatchesTheCheckValueAndTheBitwiseDefinition)
{
    const char* check = "123456789";
    // CRC-32 of "123456789" is 0xCBF43926; the device's variant skips the final inversion.
    EXPECT_EQ (deviceCrc (reinterpret_cast<const uint8_t*> (check), 9), ~0xCBF43926u);

    const auto words = pageWords (7);
    const auto bytes = asBytes (words);
    EXPECT_EQ (deviceCrc (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize()), referenceCrc (words));
}

TEST (SimulatedBootloaderPageBuffer, ChunksMustComeInOrder)
{
    Bootloader b;
    const auto words = pageWords (1);

    // 0x70..0x80 answer C1, the last chunk C0, and the page can be checked.
    EXPECT_EQ (b.sendChunks (words, 0, 16), BP::chunkAccepted);
    EXPECT_FALSE (b.device.pageBufferComplete());
    EXPECT_EQ (b.sendChunks (words, 17, 17), BP::done);
    EXPECT_TRUE (b.device.pageBufferComplete());
    EXPECT_EQ (b.status (withArgument (BP::checkCrc, referenceCrc (words))), BP::crcMatches);

    // A chunk out of order is refused and spoils the page until 0x70 comes again.
    EXPECT_EQ (b.sendChunks (words, 0, 3), BP::chunkAccepted);
    // Chunk 4 is due here. Once chunk 5 has been refused, chunk 4 is refused as well, though it
    // would have been the right one before.
    EXPECT_EQ (b.sendChunks (words, 5, 5), SimulatedBootloader::outOfSequence);
    EXPECT_EQ (b.sendChunks (words, 4, 4), SimulatedBootloader::outOfSequence);
    EXPECT_FALSE (b.device.pageBufferComplete());
    EXPECT_EQ (b.status (withArgument (BP::programPage, 3)), SimulatedBootloader::outOfSequence);

    // 0x70 restarts a page at any point, so a sender can retry from the top.
    EXPECT_EQ (b.sendChunks (words, 0, 8), BP::chunkAccepted);
    // Starts over after nine chunks of another page. The two CRC requests show that the buffer now
    // holds the page of seed 2, with nothing left of the first.
    EXPECT_EQ (b.sendPage (pageWords (2)), BP::done);
    EXPECT_EQ (b.status (withArgument (BP::checkCrc, referenceCrc (pageWords (2)))), BP::crcMatches);
    EXPECT_EQ (b.status (withArgument (BP::checkCrc, referenceCrc (words))), BP::crcDiffers);

    // The last chunk on its own is out of order too.
    EXPECT_EQ (b.sendChunks (words, 17, 17), SimulatedBootloader::outOfSequence);
}

TEST (SimulatedBootloaderRequests, MalformedRequestsGetErrorStatuses)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t status;
    };

    auto badStart = request (BP::queryModel);
    badStart[0] = 0xA4;
    auto badMark = request (BP::queryModel);
    badMark[2] = 0x5B;
    auto badComplement = request (BP::queryModel);
    badComplement[3] = 0xEE;
    auto tooLong = request (BP::queryModel, { 0 });
    const std::vector<uint8_t> tooShort{ 0xA5, 0x10, 0x5A };

    // In the IV case just the fourth complement is wrong, 4 where ~4 belongs. The last three
    // requests have correct complements, so they pass the check of their form and fail on their
    // range; 0x10000 is the first value that needs 17 bits. Page 200 is sent with no page in the
    // buffer and gets badArgument, not outOfSequence, so the page number is looked at first.
    const Case cases[] = {
        { "wrong start byte", badStart, SimulatedBootloader::malformedRequest },
        { "wrong mark byte", badMark, SimulatedBootloader::malformedRequest },
        { "wrong command complement", badComplement, SimulatedBootloader::malformedRequest },
        { "longer than the command takes", tooLong, SimulatedBootloader::malformedRequest },
        { "shorter than a header", tooShort, SimulatedBootloader::malformedRequest },
        { "argument without complement", request (BP::erasePage, { 3, 3 }), SimulatedBootloader::malformedRequest },
        { "IV with a wrong complement",
          request (BP::sendIv, { 1, 2, 3, 4, ~1u, ~2u, ~3u, 4 }),
          SimulatedBootloader::malformedRequest },
        { "page data of 14 words",
          request (0x70, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14 }),
          SimulatedBootloader::malformedRequest },
        { "unknown command", request (0x42), SimulatedBootloader::unknownCommand },
        { "erase page 128", withArgument (BP::erasePage, 128), SimulatedBootloader::badArgument },
        { "program page 200", withArgument (BP::programPage, 200), SimulatedBootloader::badArgument },
        { "version above 16 bits", withArgument (BP::writeFirmwareVersion, 0x10000), SimulatedBootloader::badArgument },
    };

    for (const auto& c : cases)
    {
        // A device per case, so that the checks after it show that this very request left the
        // version and the flash alone.
        Bootloader b;
        EXPECT_EQ (b.status (c.bytes), c.status) << c.what;
        EXPECT_EQ (b.device.storedVersion(), 0x0084) << c.what;
        EXPECT_TRUE (b.device.erasedPages().isEmpty()) << c.what;
    }
}

TEST (SimulatedBootloaderRequests, QueriesVersionFlashAndIv)
{
    Bootloader b;

    // Half-word replies: value in the low half, its complement in the high half.
    EXPECT_EQ (b.status (request (BP::queryModel)), 0xFFFE0001u);
    EXPECT_EQ (b.status (request (BP::queryFirmwareVersion)), 0xFF7B0084u);

    // The version lives in flash: erase sets all bits, a write can only clear them.
    EXPECT_EQ (b.status (withArgument (BP::writeFirmwareVersion, 0x0100)), BP::done);
    EXPECT_EQ (b.device.storedVersion(), 0x0000);
    EXPECT_EQ (b.status (request (BP::eraseFirmwareVersion)), BP::done);
    EXPECT_EQ (b.device.storedVersion(), 0xFFFF);
    EXPECT_EQ (b.status (withArgument (BP::writeFirmwareVersion, 0x4085)), BP::done);
    EXPECT_EQ (b.status (request (BP::queryFirmwareVersion)), 0xBF7A4085u);

    // "program page" writes the whole buffer; bit 31 of the page word is a flag.
    const auto words = pageWords (3);
    b.sendPage (words);
    // The flag doesn't change the target, so page 5 is written, while programmedPageWords() keeps
    // the word as it was sent, flag included.
    EXPECT_EQ (b.status (withArgument (BP::programPage, 0x80000005u)), BP::done);
    EXPECT_EQ (b.device.flashPage (5), asBytes (words));
    EXPECT_EQ (b.device.programmedPageWords(), juce::Array<uint32_t> (0x80000005u));

    EXPECT_EQ (b.status (withArgument (BP::erasePage, 5)), BP::done);
    juce::MemoryBlock erased (BP::pageBytes);
    erased.fillWith (0xFF);
    EXPECT_EQ (b.device.flashPage (5), erased);
    EXPECT_EQ (b.device.erasedPages(), juce::Array<int> (5));

    EXPECT_EQ (b.status (request (BP::sendIv, { 1, 2, 3, 0xA0B0C0D0u, ~1u, ~2u, ~3u, ~0xA0B0C0D0u })), BP::done);
    EXPECT_TRUE (b.device.hasIv());
    // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ (b.device.iv(), (std::array<uint32_t, 4>{ 1, 2, 3, 0xA0B0C0D0u }));
}

TEST (SimulatedBootloaderFaults, CrcMismatchFollowsThePageIndex)
{
    Bootloader b;
    b.device.faults().crcMismatchOnPage (1, Times::once).crcMismatchOnPage (2, Times::always);

    // Sends the page's true CRC, so crcDiffers can only come from an armed fault.
    auto check = [&b] (uint32_t seed)
    {
        b.sendPage (pageWords (seed));
        return b.status (withArgument (BP::checkCrc, referenceCrc (pageWords (seed))));
    };

    // A verification pass: page 0 matches; page 1 fails once, so the pass stops there.
    EXPECT_EQ (b.status (request (BP::queryModel)), 0xFFFE0001u);
    EXPECT_EQ (check (10), BP::crcMatches);
    EXPECT_EQ (check (11), BP::crcDiffers);

    // The IV starts the programming pass: page 1 is index 1 again, now good;
    // page 2 keeps failing however often it is resent.
    EXPECT_EQ (b.status (request (BP::sendIv, { 0, 0, 0, 0, ~0u, ~0u, ~0u, ~0u })), BP::done);
    EXPECT_EQ (check (10), BP::crcMatches);
    EXPECT_EQ (check (11), BP::crcMatches);
    EXPECT_EQ (check (12), BP::crcDiffers);
    // A page that failed keeps its index when it is sent again, so this second attempt is still
    // index 2 and meets the same fault.
    EXPECT_EQ (check (12), BP::crcDiffers);

    // A page that really differs answers D7 without any fault.
    b.sendPage (pageWords (13));
    EXPECT_EQ (b.status (withArgument (BP::checkCrc, referenceCrc (pageWords (14)))), BP::crcDiffers);
}

TEST (SimulatedBootloaderFaults, ExchangeAndCommandFaults)
{
    using Request = SimulatedDevice::UsbReaction::Request;

    {
        Bootloader b;
        // The fault is armed by request number. The next request is first, so the erase goes
        // through and the write after it is the one swallowed.
        const auto first = b.device.usbRequestCount() + 1;
        b.device.faults().failExchange (first + 1, Fault::timeout);

        EXPECT_TRUE (b.send (request (BP::eraseFirmwareVersion)).hasReply);
        const auto swallowed = b.send (withArgument (BP::writeFirmwareVersion, 0x0085));
        EXPECT_EQ (swallowed.request, Request::accepted);
        EXPECT_FALSE (swallowed.hasReply);
        EXPECT_EQ (b.device.storedVersion(), 0xFFFF) << "a swallowed request is not carried out";
        EXPECT_TRUE (b.send (withArgument (BP::writeFirmwareVersion, 0x0085)).hasReply) << "the fault strikes once";
        EXPECT_EQ (b.device.usbRequestCount(), first + 2);
    }

    {
        // Counted faults: twice, then the command works again.
        Bootloader b;
        b.device.faults().failCommand (BP::queryModel, Fault::usbError (LIBUSB_ERROR_PIPE), Times::twice);

        for (int i = 0; i < 2; ++i)
        {
            const auto r = b.send (request (BP::queryModel));
            EXPECT_EQ (r.request, Request::failed);
            EXPECT_EQ (r.usbError, LIBUSB_ERROR_PIPE);
        }

        EXPECT_EQ (b.status (request (BP::queryModel)), 0xFFFE0001u);
        EXPECT_EQ (b.status (request (BP::queryFirmwareVersion)), 0xFF7B0084u) << "other commands are not affected";
    }

    struct Case
    {
        const char* what;
        Fault fault;
        Request request;
        bool hasReply;
        uint32_t word;
        int replyBytes;
        // Whether the erase took effect: it leaves 0xFFFF where 0x0084 was.
        bool carriedOut;
        DeviceMode modeAfter;
    };

    // The faults fall into two groups. The first four strike before the device acts on the
    // request, so the version stays 0x0084. The other four strike on the way back: the erase is
    // done, though the host gets no answer or a wrong one. badReply keeps C0 in the low half, but
    // the 0xFFFF above it isn't its complement, 0xFF3F.
    const Case cases[] = {
        { "requestTimeout", Fault::requestTimeout, Request::lost, false, 0, 4, false, DeviceMode::bootloader },
        { "disconnect", Fault::disconnect, Request::deviceGone, false, 0, 4, false, DeviceMode::absent },
        { "shortRequest", Fault::shortRequest, Request::partial, false, 0, 4, false, DeviceMode::bootloader },
        { "garbledRequest",
          Fault::garbledRequest,
          Request::accepted,
          true,
          SimulatedBootloader::malformedRequest,
          4,
          false,
          DeviceMode::bootloader },
        { "disconnectBeforeReply", Fault::disconnectBeforeReply, Request::accepted, false, 0, 4, true, DeviceMode::absent },
        { "shortReply", Fault::shortReply, Request::accepted, true, BP::done, 2, true, DeviceMode::bootloader },
        { "badReply", Fault::badReply, Request::accepted, true, 0xFFFF00C0u, 4, true, DeviceMode::bootloader },
        { "reply", Fault::reply (0x12345678), Request::accepted, true, 0x12345678u, 4, true, DeviceMode::bootloader },
    };

    for (const auto& c : cases)
    {
        Bootloader b;
        b.device.faults().failCommand (BP::eraseFirmwareVersion, c.fault, Times::always);
        const auto r = b.send (request (BP::eraseFirmwareVersion));

        EXPECT_EQ (r.request, c.request) << c.what;
        EXPECT_EQ (r.hasReply, c.hasReply) << c.what;

        if (c.hasReply)
        {
            EXPECT_EQ (r.replyWord, c.word) << c.what;
            EXPECT_EQ (r.replyBytes, c.replyBytes) << c.what;
        }

        EXPECT_EQ (b.device.storedVersion(), c.carriedOut ? 0xFFFF : 0x0084) << c.what;
        EXPECT_EQ (b.device.mode(), c.modeAfter) << c.what;
    }
}

TEST (SimulatedBootloaderFaults, BootloaderReportsAnotherModel)
{
    Bootloader b;
    b.device.faults().bootloaderReportsModel (QuilloII);
    // Model 0x0010 with its complement 0xFFEF, although the device was built as a Tempivox.
    EXPECT_EQ (b.status (request (BP::queryModel)), 0xFFEF0010u);
}
