// One whole verification and programming pass of a small firmware file,
// driven command by command through BootloaderLink on the real libusb,
// against a simulated device behind umockdev.

#include "device/BootloaderLink.h"
#include "device/BootloaderProtocol.h"
#include "device/platform/LibusbBus.h"
#include "firmware/FirmwareFile.h"
#include "firmware/FirmwareFileFormat.h"
#include "simulator/Simulation.h"
#include "tests/support/FirmwareFixtures.h"
#include "tests/umockdev/UmockdevUsbBus.h"

#include <gtest/gtest.h>

using namespace Larkspur;
using namespace Larkspur::BootloaderProtocol;

namespace
{

/** The bootloader commands, each checked for its status word. */
class Bootloader
{
public:
    explicit Bootloader (BootloaderLink& l) : link (l) {}

    bool command (uint8_t code, uint32_t argument, uint32_t expected)
    {
        uint32_t response = 0;
        return link.exchangeWithArgument (code, argument, response) == Ok && response == expected;
    }

    bool eraseVersion()
    {
        uint32_t response = 0;
        return link.exchangeWord (eraseFirmwareVersion, response) == Ok && response == done;
    }

    bool sendIv (const FirmwareFile::InitialisationVector& iv)
    {
        uint32_t response = 0;
        return link.exchangeFourWords (iv, response) == Ok && response == done;
    }

    /** The eighteen page-data requests, then "check CRC"; its status, or 0. */
    uint32_t sendPageAndCheckCrc (const FirmwareFile::PageData& page, uint32_t crc)
    {
        for (int k = 0; k < pageDataChunks; ++k)
        {
            uint32_t response = 0;
            const auto expected = k < pageDataChunks - 1 ? chunkAccepted : done;

            if (link.exchangeBlock (static_cast<uint8_t> (firstPageData + k), page.data() + k * chunkWords, response) != Ok ||
                response != expected)
                return 0;
        }

        uint32_t status = 0;
        return link.exchangeWithArgument (checkCrc, crc, status) == Ok ? status : 0;
    }

private:
    BootloaderLink& link;
};
} // namespace

TEST (LibusbFirmwarePass, VerifiesAndProgramsASmallFirmwareFileIntoTheSimulatedFlash)
{
    // Four page records: pages 4, 5, 6 (with the flag in bit 31) and 8.
    const std::initializer_list<uint32_t> pageRecords = { 4, 5, 0x80000006u, 8 };
    const auto body = Testing::validWriter (QuilloII, "1.3", pageRecords).build();
    FirmwareFile file;
    ASSERT_EQ (file.load (body, Testing::entryFor ("1.3", body), QuilloII), FileFetchResult::ok);

    Simulation sim;
    auto& device = sim.addDevice (SimulatedDeviceSettings::quilloII (0x0102).inMode (DeviceMode::bootloader));
    UmockdevUsbBus bus;
    ASSERT_TRUE (bus.getProblem().isEmpty()) << bus.getProblem();
    bus.attach (device);

    // Old firmware on a page the new one leaves empty.
    device.setFlashPage (7, juce::MemoryBlock (1024, true));

    LibusbBus libusb;
    BootloaderLink link (libusb);
    ASSERT_EQ (link.connect(), 0) << link.getSupportInfo();
    Bootloader bootloader (link);

    // Dry run: the device checks each page's CRC; nothing is written.
    for (int r = 0; r < file.getPageCount(); ++r)
        ASSERT_EQ (bootloader.sendPageAndCheckCrc (file.getPageData (r), file.getPageChecksum (r)), crcMatches)
            << r << link.getSupportInfo();

    EXPECT_TRUE (device.programmedPageWords().isEmpty());
    EXPECT_EQ (device.storedVersion(), 0x0102);

    // The real pass.
    ASSERT_TRUE (bootloader.sendIv (file.getInitialisationVector())) << link.getSupportInfo();
    ASSERT_TRUE (bootloader.eraseVersion()) << link.getSupportInfo();

    for (int r = 0; r < file.getPageCount(); ++r)
    {
        ASSERT_EQ (bootloader.sendPageAndCheckCrc (file.getPageData (r), file.getPageChecksum (r)), crcMatches)
            << r << link.getSupportInfo();
        ASSERT_TRUE (bootloader.command (programPage, file.getPageWord (r), done)) << r << link.getSupportInfo();
    }

    const auto emptyPages = file.getEmptyPages();

    for (auto page : emptyPages)
        ASSERT_TRUE (bootloader.command (erasePage, static_cast<uint32_t> (page), done)) << page << link.getSupportInfo();

    ASSERT_TRUE (bootloader.command (writeFirmwareVersion, file.getVersionCode(), done)) << link.getSupportInfo();

    // The flash holds the file's pages exactly, the rest of the span is erased.
    for (auto word : pageRecords)
        EXPECT_EQ (device.flashPage (static_cast<int> (word & FirmwareFileFormat::pageNumberMask)),
                   FirmwareFileWriter::patternPage (word))
            << word;

    juce::MemoryBlock erased (1024);
    erased.fillWith (0xFF);
    EXPECT_TRUE (emptyPages.contains (7));
    EXPECT_EQ (device.flashPage (7), erased);
    EXPECT_EQ (device.programmedPageWords(), juce::Array<uint32_t> (pageRecords.begin(), static_cast<int> (pageRecords.size())));
    EXPECT_EQ (device.erasedPages().size(), emptyPages.size());
    EXPECT_EQ (device.iv(), file.getInitialisationVector());
    EXPECT_EQ (device.storedVersion(), file.getVersionCode());

    uint16_t version = 0;
    EXPECT_EQ (link.exchangeHalfWord (queryFirmwareVersion, version), Ok);
    EXPECT_EQ (version, file.getVersionCode());

    // Two passes of 19 requests a page, then the IV, the version erase, a
    // program per page, the empty pages, the version and its read-back.
    const int pages = file.getPageCount();
    EXPECT_EQ (device.usbRequestCount(), 2 * pages * 19 + 2 + pages + emptyPages.size() + 2);
    EXPECT_TRUE (bus.nodeState (device).connected);
}
