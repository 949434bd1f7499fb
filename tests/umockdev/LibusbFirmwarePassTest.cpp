// One whole verification and programming pass of a small firmware, driven
// command by command through BootloaderLink on the real libusb, against a
// simulated device behind umockdev.

#include "device/BootloaderLink.h"
#include "device/platform/LibusbBus.h"
#include "simulator/DeviceCrc.h"
#include "simulator/Simulation.h"
#include "tests/umockdev/UmockdevUsbBus.h"

#include <gtest/gtest.h>

using namespace Larkspur;

namespace
{
constexpr int pageWords = 256;
constexpr int chunkWords = 15;
constexpr int chunks = 18;
constexpr uint32_t done = 0xC0;
constexpr uint32_t chunkAccepted = 0xC1;
constexpr uint32_t crcMatches = 0xC7;

/** A page record as a firmware file carries it. */
struct PageRecord
{
    uint32_t pageWord = 0;
    uint32_t crc = 0;
    std::array<uint32_t, pageWords> words{};

    juce::MemoryBlock bytes() const
    {
        juce::MemoryBlock block;

        for (auto w : words)
        {
            const uint8_t le[] = { static_cast<uint8_t> (w),
                                   static_cast<uint8_t> (w >> 8),
                                   static_cast<uint8_t> (w >> 16),
                                   static_cast<uint8_t> (w >> 24) };
            block.append (le, sizeof (le));
        }

        return block;
    }
};

PageRecord makePage (uint32_t pageWord, juce::Random& random)
{
    PageRecord page;
    page.pageWord = pageWord;

    for (auto& w : page.words)
        w = static_cast<uint32_t> (random.nextInt());

    const auto data = page.bytes();
    page.crc = deviceCrc (static_cast<const uint8_t*> (data.getData()), data.getSize());
    return page;
}

/** The bootloader commands, each checked for its status word. */
class Bootloader
{
public:
    explicit Bootloader (BootloaderLink& l) : link (l) {}

    bool command (uint8_t code, uint32_t expected)
    {
        uint32_t response = 0;
        return link.exchangeWord (code, response) == Ok && response == expected;
    }

    bool command (uint8_t code, uint32_t argument, uint32_t expected)
    {
        uint32_t response = 0;
        return link.exchangeWithArgument (code, argument, response) == Ok && response == expected;
    }

    bool sendIv (const std::array<uint32_t, 4>& iv)
    {
        uint32_t response = 0;
        return link.exchangeFourWords (iv, response) == Ok && response == done;
    }

    /** The eighteen page-data requests, then "check CRC"; the CRC status, or 0. */
    uint32_t sendPageAndCheckCrc (const PageRecord& page)
    {
        for (int k = 0; k < chunks; ++k)
        {
            uint32_t response = 0;
            const auto expected = k < chunks - 1 ? chunkAccepted : done;

            if (link.exchangeBlock (static_cast<uint8_t> (0x70 + k), page.words.data() + k * chunkWords, response) != Ok ||
                response != expected)
                return 0;
        }

        uint32_t status = 0;
        return link.exchangeWithArgument (0x30, page.crc, status) == Ok ? status : 0;
    }

private:
    BootloaderLink& link;
};
} // namespace

TEST (LibusbFirmwarePass, VerifiesAndProgramsASmallFirmwareIntoTheSimulatedFlash)
{
    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII (0x0102).inMode (DeviceMode::bootloader));
    UmockdevUsbBus bus;
    ASSERT_TRUE (bus.getProblem().isEmpty()) << bus.getProblem();
    bus.attach (device);

    LibusbBus libusb;
    BootloaderLink link (libusb);
    ASSERT_EQ (link.connect(), 0) << link.getSupportInfo();

    // Four page records: pages 2, 3, 4 and 6 (one with the flag in bit 31),
    // leaving page 5 empty.
    juce::Random random (20240611);
    const std::vector<PageRecord> pages = {
        makePage (2, random), makePage (3, random), makePage (0x80000004u, random), makePage (6, random)
    };
    const std::array<uint32_t, 4> iv = { 0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C };
    const uint16_t newVersion = 0x0103;
    device.setFlashPage (5, juce::MemoryBlock (1024, true)); // old firmware

    Bootloader bootloader (link);
    uint16_t model = 0;
    ASSERT_EQ (link.exchangeHalfWord (0x10, model), Ok);
    ASSERT_EQ (model, QuilloII);

    // Dry run: the device checks each page's CRC; nothing is written.
    for (const auto& page : pages)
        ASSERT_EQ (bootloader.sendPageAndCheckCrc (page), crcMatches) << link.getSupportInfo();

    EXPECT_TRUE (device.programmedPageWords().isEmpty());
    EXPECT_EQ (device.storedVersion(), 0x0102);

    // The real pass.
    ASSERT_TRUE (bootloader.sendIv (iv)) << link.getSupportInfo();
    ASSERT_TRUE (bootloader.command (0x21, done)) << link.getSupportInfo();

    for (const auto& page : pages)
    {
        ASSERT_EQ (bootloader.sendPageAndCheckCrc (page), crcMatches) << link.getSupportInfo();
        ASSERT_TRUE (bootloader.command (0x37, page.pageWord, done)) << link.getSupportInfo();
    }

    ASSERT_TRUE (bootloader.command (0x20, 5, done)) << link.getSupportInfo();
    ASSERT_TRUE (bootloader.command (0x27, newVersion, done)) << link.getSupportInfo();

    for (const auto& page : pages)
        EXPECT_EQ (device.flashPage (static_cast<int> (page.pageWord & 0x7FFFFFFF)), page.bytes()) << page.pageWord;

    juce::MemoryBlock erased (1024);
    erased.fillWith (0xFF);
    EXPECT_EQ (device.flashPage (5), erased) << "the empty page was erased";
    EXPECT_EQ (device.programmedPageWords(), juce::Array<uint32_t> (2u, 3u, 0x80000004u, 6u));
    EXPECT_EQ (device.iv(), iv);
    EXPECT_EQ (device.storedVersion(), newVersion);

    uint16_t version = 0;
    EXPECT_EQ (link.exchangeHalfWord (0x11, version), Ok);
    EXPECT_EQ (version, newVersion);

    // Two passes of 4 pages at 19 requests, the model query, IV, version
    // erase, 4 programs, the empty page, the version and its read-back.
    EXPECT_EQ (device.usbRequestCount(), 2 * 4 * 19 + 1 + 1 + 1 + 4 + 1 + 1 + 1);
    EXPECT_TRUE (bus.nodeState (device).connected);
}
