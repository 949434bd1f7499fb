// The bootloader link on the real libusb: LibusbBus and BootloaderLink, unchanged,
// talking through libusb's Linux backend to simulated devices that umockdev
// puts in a faked sysfs and /dev, with a kernel-like usbfs answering the
// ioctls. Run under umockdev-wrapper (ctest does).

#include "device/BootloaderLink.h"
#include "device/BootloaderProtocol.h"
#include "device/platform/LibusbBus.h"
#include "firmware/Crc32.h"
#include "simulator/Simulation.h"
#include "tests/support/TestBytes.h"
#include "tests/umockdev/UmockdevUsbBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Larkspur;
using Testing::bytes;

namespace
{
using Testing::Clock;
namespace BP = BootloaderProtocol;

juce::MemoryBlock header (int command) { return bytes ({ 0xA5, command, 0x5A, command ^ 0xFF }); }

juce::MemoryBlock withWords (juce::MemoryBlock block, std::initializer_list<uint32_t> words)
{
    for (auto w : words)
        for (int i = 0; i < 4; ++i)
        {
            const auto b = static_cast<uint8_t> (w >> (8 * i));
            block.append (&b, 1);
        }

    return block;
}

using Testing::waitFor;

/** Simulated devices on the umockdev bus, and the link on the real libusb. */
struct LibusbFixture : ::testing::Test
{
    ~LibusbFixture() override
    {
        // The link (and with it libusb) goes before the bus it talks to.
        link.reset();
    }

    void SetUp() override { ASSERT_TRUE (bus.getProblem().isEmpty()) << bus.getProblem(); }

    SimulatedDevice& addDevice (SimulatedDeviceSettings settings)
    {
        auto& device = sim.addDevice (settings);
        bus.attach (device);
        return device;
    }

    /** libusb enumerates at its start; later arrivals reach it through its
        hotplug thread. */
    BootloaderLink& startLink()
    {
        link = std::make_unique<BootloaderLink> (libusb);
        return *link;
    }

    /** connect() as the update polls it, until the device shows up. */
    int32_t connectOnceListed()
    {
        int32_t result = 1;
        waitFor ([&] { return (result = link->connect()) != 1; });
        return result;
    }

    Simulation sim; // its devices; its own buses stay unused
    UmockdevUsbBus bus;
    LibusbBus libusb;
    std::unique_ptr<BootloaderLink> link;
};

struct OneDevice : LibusbFixture
{
    void SetUp() override
    {
        LibusbFixture::SetUp();
        startLink();
    }

    SimulatedDevice& device = addDevice (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader));
};

/** An earlier run of some program on the raw libusb: it opens the device,
    claims interface 0, and leaves whatever it did behind when it closes, a
    halted endpoint or an unread reply included. */
class EarlierRun
{
public:
    /** With a reference of its own to libusb's default context, which no
        link may hold then. */
    EarlierRun()
    {
        if (libusb_init (nullptr) != 0)
            return;

        initialised = true;
        handle = libusb_open_device_with_vid_pid (nullptr, BP::vendorId, BP::productId);

        if (handle != nullptr && libusb_claim_interface (handle, BP::interfaceNumber) != 0)
            close();
    }

    ~EarlierRun()
    {
        close();

        if (initialised)
            libusb_exit (nullptr);
    }

    bool isOpen() const noexcept { return handle != nullptr; }

    int send (int command)
    {
        auto request = header (command);
        int transferred = 0;
        return libusb_bulk_transfer (handle,
                                     BP::requestEndpoint,
                                     static_cast<unsigned char*> (request.getData()),
                                     static_cast<int> (request.getSize()),
                                     &transferred,
                                     BP::transferTimeoutMs);
    }

    int read()
    {
        unsigned char reply[BP::responseSize] = {};
        int transferred = 0;
        return libusb_bulk_transfer (handle, BP::responseEndpoint, reply, BP::responseSize, &transferred, BP::transferTimeoutMs);
    }

    void close()
    {
        if (handle == nullptr)
            return;

        libusb_release_interface (handle, BP::interfaceNumber);
        libusb_close (handle);
        handle = nullptr;
    }

private:
    bool initialised = false;
    libusb_device_handle* handle = nullptr;
};

using LibusbLinkOpen = LibusbFixture;
using LibusbLinkExchanges = OneDevice;
using LibusbLinkFailures = OneDevice;
using LibusbLinkRepairs = OneDevice;
} // namespace

//==============================================================================
TEST_F (LibusbLinkOpen, FindsOpensAndPingsTheDevice)
{
    auto& device = addDevice (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader));
    auto& l = startLink();

    ASSERT_EQ (l.connect(), 0) << l.getSupportInfo();
    EXPECT_TRUE (l.isLinkOpen());
    EXPECT_EQ (l.getMatchCount(), 1) << "the root hub is listed too, and skipped";
    EXPECT_EQ (l.getLastUsbError(), 0);

    // connect() on an open link pings the device with the model query.
    EXPECT_EQ (l.connect(), 0);
    EXPECT_EQ (device.usbCommands(), juce::Array<int> (0x10));

    uint16_t model = 0;
    EXPECT_EQ (l.exchangeHalfWord (0x10, model), Ok);
    EXPECT_EQ (model, Tempivox);
}

TEST_F (LibusbLinkOpen, ADeviceAnotherProgramHoldsIsToldApartAndLeftToIt)
{
    // This program's window and command line at once: two files on the node,
    // and usbfs lets only one of them claim interface 0.
    auto& device = addDevice (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader));
    auto& holder = startLink();
    ASSERT_EQ (connectOnceListed(), 0) << holder.getSupportInfo();

    BootloaderLink l (libusb);
    EXPECT_EQ (l.connect(), 3);
    EXPECT_TRUE (l.wasHeldElsewhere());
    EXPECT_FALSE (l.wasOpenDenied() || l.isOpenRefusedForNow());
    EXPECT_EQ (l.getLastUsbError(), LIBUSB_ERROR_BUSY);
    EXPECT_FALSE (l.isLinkOpen());

    const auto node = bus.nodeState (device);
    EXPECT_EQ (node.calls[node.calls.size() - 1], "CLAIMINTERFACE(0) = EBUSY") << node.calls.joinIntoString ("\n");
    EXPECT_EQ (node.configurationsRefused, 1) << "only the holder's own opening";

    // The holder goes on with its device; once it lets go, the device is
    // the other link's.
    uint16_t model = 0;
    EXPECT_EQ (holder.exchangeHalfWord (0x10, model), Ok);
    EXPECT_EQ (model, Tempivox);
    link.reset();
    EXPECT_EQ (l.connect(), 0) << l.getSupportInfo();
    EXPECT_FALSE (l.wasHeldElsewhere());
}

TEST_F (LibusbLinkOpen, EndsWithConfigurationOneActiveAndInterfaceZeroClaimedThoughTheKernelRefusesTheOrder)
{
    auto& device = addDevice (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::bootloader));
    auto& l = startLink();

    ASSERT_EQ (l.connect(), 0) << l.getSupportInfo();
    EXPECT_EQ (l.getLastUsbError(), 0);

    // Claimed first, so the kernel refuses SETCONFIGURATION once; the link
    // lets go, sets configuration 1 although it is active already (the
    // device resets its endpoints, halts included), and claims again.
    const auto node = bus.nodeState (device);
    EXPECT_TRUE (node.connected);
    EXPECT_EQ (node.claimedInterfaces, 1u) << "interface 0";
    EXPECT_EQ (node.activeConfiguration, 1);
    EXPECT_EQ (node.configurationsRefused, 1);
    EXPECT_EQ (node.configurationsSet, 1);
    EXPECT_EQ (bus.sysfsAttribute (device, "bConfigurationValue").trim(), "1");

    const juce::StringArray opening = { "GET_CAPABILITIES = 0",    "CLAIMINTERFACE(0) = 0",   "SETCONFIGURATION(1) = EBUSY",
                                        "RELEASEINTERFACE(0) = 0", "SETCONFIGURATION(1) = 0", "CLAIMINTERFACE(0) = 0" };
    EXPECT_EQ (node.calls.joinIntoString ("\n"), opening.joinIntoString ("\n"));

    // Before its first request the link reads off whatever an earlier run
    // left unread (one short read, cancelled when nothing comes); the
    // transfers go out on the interface the link claimed itself.
    uint16_t model = 0;
    EXPECT_EQ (l.exchangeHalfWord (0x10, model), Ok);
    EXPECT_EQ (model, QuilloII);

    const juce::StringArray firstExchange = {
        "SUBMITURB(0x81, 4) = 0", "DISCARDURB = 0", "SUBMITURB(0x01, 4) = 0", "SUBMITURB(0x81, 4) = 0"
    };
    auto calls = bus.nodeState (device).calls;
    calls.removeRange (0, opening.size());
    EXPECT_EQ (calls.joinIntoString ("\n"), firstExchange.joinIntoString ("\n"));
}

TEST_F (LibusbLinkOpen, AnUnconfiguredDeviceIsConfiguredThenClaimed)
{
    // The kernel shows no interface of a device without a configuration: the
    // claim fails with ENOENT (NOT_FOUND), libusb reads the empty
    // bConfigurationValue as 0, and with nothing claimed SETCONFIGURATION
    // goes through.
    auto& device = addDevice (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::bootloader).withUnconfiguredBootloader());
    EXPECT_EQ (bus.sysfsAttribute (device, "bConfigurationValue").trim(), "");
    auto& l = startLink();

    ASSERT_EQ (l.connect(), 0) << l.getSupportInfo();
    EXPECT_EQ (l.getLastUsbError(), 0);

    const auto node = bus.nodeState (device);
    EXPECT_EQ (node.claimedInterfaces, 1u) << "interface 0";
    EXPECT_EQ (node.activeConfiguration, 1);
    EXPECT_EQ (node.configurationsSet, 1);
    EXPECT_EQ (node.configurationsRefused, 0);
    EXPECT_EQ (bus.sysfsAttribute (device, "bConfigurationValue").trim(), "1");

    const auto refused = node.calls.indexOf ("CLAIMINTERFACE(0) = ENOENT");
    ASSERT_GE (refused, 0) << node.calls.joinIntoString ("\n");
    EXPECT_EQ (node.calls[refused + 1], "SETCONFIGURATION(1) = 0");
    EXPECT_EQ (node.calls[refused + 2], "CLAIMINTERFACE(0) = 0");

    uint16_t model = 0;
    EXPECT_EQ (l.exchangeHalfWord (0x10, model), Ok);
    EXPECT_EQ (model, QuilloII);
}

TEST_F (LibusbLinkOpen, CountsTwoDevicesAndOpensTheFirstLibusbLists)
{
    auto& tempivox = addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    auto& quillo = addDevice (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::bootloader));
    auto& l = startLink();

    ASSERT_EQ (l.connect(), 0) << l.getSupportInfo();
    EXPECT_EQ (l.getMatchCount(), 2);

    // Exactly one was opened: the first in libusb's own list.
    int firstListed = 0;
    libusb_device** list = nullptr;
    const auto count = libusb_get_device_list (nullptr, &list);

    for (ssize_t i = 0; i < count && firstListed == 0; ++i)
    {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor (list[i], &descriptor);

        if (descriptor.idVendor == 0x28E9 && descriptor.idProduct == 0xA1E4)
            firstListed = libusb_get_device_address (list[i]);
    }

    libusb_free_device_list (list, 1);

    auto& opened = bus.nodeState (tempivox).claimedInterfaces != 0 ? tempivox : quillo;
    auto& other = &opened == &tempivox ? quillo : tempivox;
    EXPECT_EQ (bus.deviceAddress (opened), firstListed);
    EXPECT_EQ (bus.nodeState (other).claimedInterfaces, 0u);
    EXPECT_EQ (bus.nodeState (other).ioctls, 0);

    uint16_t model = 0;
    EXPECT_EQ (l.exchangeHalfWord (0x10, model), Ok);
    EXPECT_EQ (model, opened.getSettings().model);
}

TEST_F (LibusbLinkOpen, AnswersOneWithoutADeviceAndFindsOneThatArrivesLater)
{
    // In normal mode the device is a MIDI device: nothing on the raw USB side.
    auto& device = addDevice (SimulatedDeviceSettings::tempivox());
    auto& l = startLink();

    EXPECT_EQ (l.connect(), 1);
    EXPECT_FALSE (l.isLinkOpen());
    EXPECT_EQ (l.getMatchCount(), 0);
    EXPECT_EQ (l.getLastUsbError(), 0);

    bus.plugIn (device);
    EXPECT_EQ (connectOnceListed(), 0) << l.getSupportInfo();
    EXPECT_EQ (bus.deviceAddress (device), 2);
    EXPECT_EQ (l.getMatchCount(), 1);
}

//==============================================================================
TEST_F (LibusbLinkExchanges, EachShapeMovesItsExactBytesAndReadsTheReply)
{
    ASSERT_EQ (link->connect(), 0) << link->getSupportInfo();

    uint32_t page[256];

    for (uint32_t i = 0; i < 256; ++i)
        page[i] = 0x01020304u * (i + 1) ^ (i << 24);

    juce::MemoryBlock pageBytes;

    for (auto w : page)
        pageBytes = withWords (pageBytes, { w });

    const auto crc = crc32OfWords (page, 256);
    const std::array<uint32_t, 4> iv = { 1, 2, 0x0A0B0C0D, 0xFFFFFFFF };

    // In protocol order, so that the simulated bootloader accepts each one:
    // a framing fault would be answered 0xE0, a chunk out of order 0xE3.
    struct Step
    {
        juce::String what;
        std::function<CommResult (uint32_t&)> exchange;
        juce::MemoryBlock request;
        uint32_t response;
    };

    std::vector<Step> steps;
    steps.push_back (
        { "erase version, one word", [&] (uint32_t& r) { return link->exchangeWord (0x21, r); }, header (0x21), 0xC0 });
    steps.push_back ({ "IV, four words and their complements",
                       [&] (uint32_t& r) { return link->exchangeFourWords (iv, r); },
                       withWords (header (0x38), { 1, 2, 0x0A0B0C0D, 0xFFFFFFFF, ~1u, ~2u, ~0x0A0B0C0Du, 0 }),
                       0xC0 });

    for (int chunk = 0; chunk < 17; ++chunk)
    {
        const auto* words = page + chunk * 15;
        auto request = header (0x70 + chunk);

        for (int i = 0; i < 15; ++i)
            request = withWords (request, { words[i] });

        steps.push_back ({ "page data, 15 words",
                           [&, chunk] (uint32_t& r)
                           { return link->exchangeBlock (static_cast<uint8_t> (0x70 + chunk), page + chunk * 15, r); },
                           request,
                           0xC1 });
    }

    steps.push_back ({ "last page data, one word",
                       [&] (uint32_t& r) { return link->exchangeBlock (0x81, page + 255, r); },
                       withWords (header (0x81), { page[255] }),
                       0xC0 });
    steps.push_back ({ "check CRC, argument and complement",
                       [&] (uint32_t& r) { return link->exchangeWithArgument (0x30, crc, r); },
                       withWords (header (0x30), { crc, ~crc }),
                       0xC7 });
    steps.push_back ({ "program page 5",
                       [&] (uint32_t& r) { return link->exchangeWithArgument (0x37, 5, r); },
                       bytes ({ 0xA5, 0x37, 0x5A, 0xC8, 0x05, 0, 0, 0, 0xFA, 0xFF, 0xFF, 0xFF }),
                       0xC0 });

    for (const auto& step : steps)
    {
        uint32_t response = 0;
        EXPECT_EQ (step.exchange (response), Ok) << step.what << link->getSupportInfo();
        EXPECT_EQ (device.usbRequests().getLast(), step.request) << step.what;
        EXPECT_EQ (response, step.response) << step.what;
        EXPECT_EQ (link->getLastResponse(), step.response) << step.what;
    }

    EXPECT_EQ (device.iv(), iv);
    EXPECT_EQ (device.flashPage (5), pageBytes);

    // The half-word shape: 0x11 answers the version, erased by the first step.
    uint16_t version = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x11, version), Ok);
    EXPECT_EQ (device.usbRequests().getLast(), header (0x11));
    EXPECT_EQ (version, 0xFFFF);
    EXPECT_EQ (link->getLastResponse(), 0x0000FFFFu);
}

TEST_F (LibusbLinkExchanges, HalfWordRepliesMustCarryTheirComplement)
{
    ASSERT_EQ (link->connect(), 0) << link->getSupportInfo();

    struct Case
    {
        uint32_t word;
        CommResult result;
        uint16_t value;
    };

    const Case cases[] = {
        { 0xFFFE0001u, Ok, 1 }, // the bytes 01 00 FE FF
        { 0x0000FFFFu, Ok, 0xFFFF },
        { 0x00000001u, BadReply, 0x5555 }, // the bytes 01 00 00 00
        { 0xFFFF0001u, BadReply, 0x5555 },
    };

    for (const auto& c : cases)
    {
        device.faults().failCommand (0x10, Fault::reply (c.word));
        uint16_t value = 0x5555;
        EXPECT_EQ (link->exchangeHalfWord (0x10, value), c.result) << std::hex << c.word;
        EXPECT_EQ (value, c.value) << std::hex << c.word;
        EXPECT_TRUE (link->getHasResponse());
        EXPECT_EQ (link->getLastResponse(), c.word);
    }

    EXPECT_EQ (link->getSupportInfo(), " C=0x10 R=0xffff0001");
    EXPECT_TRUE (link->isLinkOpen());
}

//==============================================================================
TEST_F (LibusbLinkFailures, ATimeOutCancelsTheReadAndTheNextExchangeWorks)
{
    ASSERT_EQ (link->connect(), 0) << link->getSupportInfo();
    device.faults().failCommand (0x21, Fault::timeout);
    const auto before = bus.nodeState (device);

    uint32_t response = 7;
    EXPECT_EQ (link->exchangeWord (0x21, response), TimedOut);
    EXPECT_EQ (response, 0u);
    EXPECT_EQ (link->getLastUsbError(), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ (link->getSupportInfo(), " E=Operation timed out C=0x21");
    EXPECT_TRUE (link->isLinkOpen());

    // libusb cancelled the read that was never answered, and before it the
    // link's short read for a reply left from before it opened. While they
    // waited, the node polled not ready, so libusb slept instead of reaping
    // in a loop.
    const auto after = bus.nodeState (device);
    EXPECT_EQ (after.discards - before.discards, 2);
    EXPECT_EQ (after.pendingUrbs, 0);
    EXPECT_LT (after.reaps - before.reaps, 10);

    EXPECT_EQ (link->exchangeWord (0x21, response), Ok);
    EXPECT_EQ (response, 0xC0u);
}

TEST_F (LibusbLinkFailures, TransferFailuresMapAsLibusbReportsThemFromAKernel)
{
    ASSERT_EQ (link->connect(), 0) << link->getSupportInfo();

    struct Case
    {
        const char* what;
        Fault fault;
        int usbError;
        bool readAttempted;
    };

    // A kernel can only finish a bulk URB with a few statuses; libusb maps
    // all others to LIBUSB_ERROR_IO, as it does "access denied" here.
    const Case cases[] = {
        { "half the request taken", Fault::shortRequest, LIBUSB_ERROR_OTHER, false },
        { "half the reply", Fault::shortReply, LIBUSB_ERROR_OTHER, true },
        { "stalled endpoint", Fault::usbError (LIBUSB_ERROR_PIPE), LIBUSB_ERROR_PIPE, false },
        { "protocol error", Fault::usbError (LIBUSB_ERROR_ACCESS), LIBUSB_ERROR_IO, false },
    };

    for (const auto& c : cases)
    {
        uint32_t response = 0;
        ASSERT_EQ (link->exchangeWord (0x21, response), Ok) << c.what;

        device.faults().failCommand (0x37, c.fault);
        EXPECT_EQ (link->exchangeWithArgument (0x37, 3, response), InternalError) << c.what;
        EXPECT_EQ (link->getLastUsbError(), c.usbError) << c.what;
        EXPECT_EQ (link->getHasResponse(), ! c.readAttempted) << c.what;
        EXPECT_TRUE (link->isLinkOpen()) << c.what;

        const auto expected = " E=" + juce::String (libusb_strerror (c.usbError)) + " C=0x37" +
                              (c.readAttempted ? juce::String() : juce::String (" R=0xc0"));
        EXPECT_EQ (link->getSupportInfo(), expected) << c.what;
    }

    uint16_t model = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x10, model), Ok);
}

TEST_F (LibusbLinkFailures, AnUnplugClosesTheLinkUntilTheDeviceIsBack)
{
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        bool pullDuringRead;
        int reportedError; // the failed transfer's code, kept for support
    };

    const Case cases[] = {
        // The transfer under way ends with IO; the link finds the device
        // gone.
        { "pulled while the read is pending",
          [&] { device.faults().failCommand (0x21, Fault::timeout); },
          true,
          LIBUSB_ERROR_IO },
        { "gone as the request arrives", [&] { device.faults().failCommand (0x21, Fault::disconnect); }, false, LIBUSB_ERROR_IO },
        { "gone before it replies",
          [&] { device.faults().failCommand (0x21, Fault::disconnectBeforeReply); },
          false,
          LIBUSB_ERROR_NO_DEVICE },
    };

    for (const auto& c : cases)
    {
        ASSERT_EQ (connectOnceListed(), 0) << c.what << link->getSupportInfo();
        c.arrange();

        std::thread puller;
        const auto requestsBefore = device.usbRequestCount();

        // Pulled during the exchange's own read, not the short read for a
        // stale reply that the link makes before it sends the request.
        if (c.pullDuringRead)
            puller = std::thread (
                [&]
                {
                    if (waitFor ([&]
                                 { return device.usbRequestCount() > requestsBefore && bus.nodeState (device).pendingUrbs > 0; },
                                 900))
                        bus.unplug (device);
                });

        uint32_t response = 0;
        EXPECT_EQ (link->exchangeWord (0x21, response), Disconnected) << c.what;

        if (puller.joinable())
            puller.join();

        EXPECT_EQ (link->getLastUsbError(), c.reportedError) << c.what;
        EXPECT_FALSE (link->isLinkOpen()) << c.what;
        EXPECT_FALSE (bus.nodeState (device).connected) << c.what;

        // Later exchanges answer at once, without a call into libusb.
        const auto ioctls = bus.nodeState (device).ioctls;
        EXPECT_EQ (link->exchangeWithArgument (0x20, 9, response), Disconnected) << c.what;
        EXPECT_EQ (link->getLastCommand(), 0x20u) << c.what;
        EXPECT_EQ (bus.nodeState (device).ioctls, ioctls) << c.what;

        EXPECT_EQ (link->connect(), 1) << c.what;
        EXPECT_EQ (link->getMatchCount(), 0) << c.what;

        // Back at a new address, as a re-enumerated device is.
        const auto oldAddress = bus.deviceAddress (device);
        bus.plugIn (device);
        EXPECT_GT (bus.deviceAddress (device), oldAddress) << c.what;
    }

    ASSERT_EQ (connectOnceListed(), 0);
    uint32_t response = 0;
    EXPECT_EQ (link->exchangeWord (0x21, response), Ok);
}

TEST_F (LibusbLinkFailures, ARestartIsAnsweredBeforeTheDeviceLeavesTheBus)
{
    device.setModeChangeDelays (50, 50);
    ASSERT_EQ (link->connect(), 0) << link->getSupportInfo();
    const auto firstAddress = bus.deviceAddress (device);

    // With its version erased the device restarts into the bootloader again.
    uint32_t response = 0;
    ASSERT_EQ (link->exchangeWord (0x21, response), Ok);
    EXPECT_EQ (link->exchangeWord (0x01, response), Ok) << link->getSupportInfo();
    EXPECT_EQ (response, 0xC0u);
    // The device leaves on its own thread once its reply is out; the kernel
    // side follows a moment later.
    EXPECT_TRUE (waitFor ([&] { return ! bus.nodeState (device).connected; })) << "left once the reply was read";

    EXPECT_EQ (connectOnceListed(), 0) << link->getSupportInfo();
    EXPECT_GT (bus.deviceAddress (device), firstAddress);
    EXPECT_EQ (device.restartCount(), 1);
}

//==============================================================================
TEST_F (LibusbLinkRepairs, AStalledEndpointIsClearedSoTheRetryGetsItsOwnReply)
{
    struct Case
    {
        const char* what;
        Fault fault;
        juce::StringArray calls; // of the failed exchange
        bool readAttempted;
    };

    // The device keeps a stalled endpoint halted: without CLEAR_HALT every
    // later transfer on it would fail the same way.
    const Case cases[] = {
        { "request endpoint stalls", Fault::stallOnRequest, { "SUBMITURB(0x01, 4) = 0", "CLEAR_HALT(0x01) = 0" }, false },
        { "response endpoint stalls",
          Fault::stallOnReply,
          { "SUBMITURB(0x01, 4) = 0", "SUBMITURB(0x81, 4) = 0", "CLEAR_HALT(0x81) = 0" },
          true },
    };

    for (const auto& c : cases)
    {
        ASSERT_EQ (connectOnceListed(), 0) << c.what << link->getSupportInfo();
        uint16_t model = 0;
        ASSERT_EQ (link->exchangeHalfWord (0x10, model), Ok) << c.what;

        device.faults().failCommand (0x11, c.fault);
        const auto callsBefore = bus.nodeState (device).calls.size();
        uint16_t version = 0;
        EXPECT_EQ (link->exchangeHalfWord (0x11, version), InternalError) << c.what;
        EXPECT_EQ (link->getLastUsbError(), LIBUSB_ERROR_PIPE) << c.what;
        EXPECT_EQ (link->getSupportInfo(),
                   " E=" + juce::String (libusb_strerror (LIBUSB_ERROR_PIPE)) + " C=0x11" +
                       (c.readAttempted ? juce::String() : juce::String (" R=0xfffe0001")))
            << c.what;

        auto node = bus.nodeState (device);
        EXPECT_FALSE (node.requestHalted || node.responseHalted) << c.what;
        node.calls.removeRange (0, callsBefore);
        EXPECT_EQ (node.calls.joinIntoString ("\n"), c.calls.joinIntoString ("\n")) << c.what;

        // The caller's retry: the version this time, not the model.
        EXPECT_EQ (link->exchangeHalfWord (0x11, version), Ok) << c.what << link->getSupportInfo();
        EXPECT_EQ (version, 0x0084) << c.what;
        EXPECT_TRUE (link->isLinkOpen()) << c.what;
    }
}

TEST_F (LibusbLinkRepairs, AHaltLeftByAnEarlierRunIsClearedWhenTheLinkOpens)
{
    struct Case
    {
        const char* what;
        Fault fault;
        bool requestGoesOut;
    };

    const Case cases[] = {
        { "request endpoint", Fault::stallOnRequest, false },
        { "response endpoint", Fault::stallOnReply, true },
    };

    for (const auto& c : cases)
    {
        {
            EarlierRun earlier;
            ASSERT_TRUE (earlier.isOpen()) << c.what;
            device.faults().failCommand (0x10, c.fault);

            EXPECT_EQ (earlier.send (0x10), c.requestGoesOut ? 0 : LIBUSB_ERROR_PIPE) << c.what;

            if (c.requestGoesOut)
            {
                EXPECT_EQ (earlier.read(), LIBUSB_ERROR_PIPE) << c.what;
            }

            // Halted for good: a retry fails the same way, and its request
            // does not reach the device.
            const auto seen = device.usbRequestCount();
            EXPECT_EQ (c.requestGoesOut ? earlier.read() : earlier.send (0x10), LIBUSB_ERROR_PIPE) << c.what;
            EXPECT_EQ (device.usbRequestCount(), seen) << c.what;
        }

        const auto left = bus.nodeState (device);
        ASSERT_TRUE (left.requestHalted != left.responseHalted) << c.what;
        EXPECT_EQ (left.claimedInterfaces, 0u) << c.what;

        // The earlier run closed without CLEAR_HALT: only the configuration
        // set on opening repairs it.
        link = std::make_unique<BootloaderLink> (libusb);
        ASSERT_EQ (link->connect(), 0) << c.what << link->getSupportInfo();
        const auto opened = bus.nodeState (device);
        EXPECT_FALSE (opened.requestHalted || opened.responseHalted) << c.what;
        EXPECT_FALSE (opened.calls.joinIntoString ("\n").contains ("CLEAR_HALT")) << c.what;

        uint16_t model = 0;
        EXPECT_EQ (link->exchangeHalfWord (0x10, model), Ok) << c.what << link->getSupportInfo();
        EXPECT_EQ (model, Tempivox) << c.what;
        link.reset();
    }
}

TEST_F (LibusbLinkRepairs, AReplyLeftUnreadByAnEarlierRunIsNotTakenForTheFirstOne)
{
    {
        EarlierRun earlier;
        ASSERT_TRUE (earlier.isOpen());
        ASSERT_EQ (earlier.send (0x10), 0);
    }

    EXPECT_EQ (bus.nodeState (device).unreadReplies, 1) << "the model, still in the device";

    ASSERT_EQ (link->connect(), 0) << link->getSupportInfo();
    uint16_t version = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x11, version), Ok) << link->getSupportInfo();
    EXPECT_EQ (version, 0x0084) << "not the model, " << Tempivox;
    EXPECT_EQ (bus.nodeState (device).unreadReplies, 0);
}

TEST_F (LibusbLinkRepairs, AReplyLateWithinTheTimeOutIsReadByItsOwnExchange)
{
    ASSERT_EQ (link->connect(), 0) << link->getSupportInfo();

    // As a slow erase answers: the read is pending when the reply arrives.
    device.faults().failCommand (0x10, Fault::lateReply (300));
    uint16_t model = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x10, model), Ok) << link->getSupportInfo();
    EXPECT_EQ (model, Tempivox);

    uint16_t version = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x11, version), Ok) << link->getSupportInfo();
    EXPECT_EQ (version, 0x0084);
    EXPECT_EQ (bus.nodeState (device).discards, 1) << "only the short read after opening";
}

TEST_F (LibusbLinkRepairs, AReplyThatArrivesAfterTheTimeOutIsNotTakenForTheNextOne)
{
    ASSERT_EQ (link->connect(), 0) << link->getSupportInfo();

    // The model query is carried out, but its reply leaves the device half a
    // second after the read gave up.
    device.faults().failCommand (0x10, Fault::lateReply (1500));
    uint16_t model = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x10, model), TimedOut);
    EXPECT_EQ (link->getLastUsbError(), LIBUSB_ERROR_TIMEOUT);

    uint16_t version = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x11, version), Ok) << link->getSupportInfo();
    EXPECT_EQ (version, 0x0084) << "not the model, " << Tempivox;

    // And the next one gets its own too.
    EXPECT_EQ (link->exchangeHalfWord (0x10, model), Ok) << link->getSupportInfo();
    EXPECT_EQ (model, Tempivox);
    EXPECT_EQ (bus.nodeState (device).unreadReplies, 0);
}

TEST_F (LibusbLinkRepairs, ADeviceBusyUntilItsLateReplyIsReadTakesTheRetry)
{
    ASSERT_EQ (link->connect(), 0) << link->getSupportInfo();

    // A single-buffer bootloader: while its reply waits unread, it NAKs
    // every request, and a request it NAKed until libusb gave up it never
    // saw. The link waits for a late reply until one more time-out has
    // passed since the read gave up: a reply later than that costs the
    // command one more attempt.
    struct Case
    {
        int replyDelayMs;
        int attempts;
    };

    for (const auto c : { Case{ 1500, 2 }, Case{ 2500, 3 } })
    {
        device.faults().clear();
        device.faults().busyUntilReplyRead().failCommand (0x10, Fault::lateReply (c.replyDelayMs));
        device.clearLogs();

        uint16_t model = 0;
        CommResult result = TimedOut;
        int attempts = 0;

        // As the update retries a command: up to three attempts.
        while (attempts < 3 && result != Ok)
        {
            result = link->exchangeHalfWord (0x10, model);
            ++attempts;
        }

        EXPECT_EQ (result, Ok) << c.replyDelayMs << " ms: " << link->getSupportInfo();
        EXPECT_EQ (model, Tempivox) << c.replyDelayMs << " ms";
        EXPECT_EQ (attempts, c.attempts) << c.replyDelayMs << " ms";
        EXPECT_EQ (device.usbCommands().size(), 2) << c.replyDelayMs << " ms: a NAKed request never reached the device";
        EXPECT_EQ (bus.nodeState (device).unreadReplies, 0) << c.replyDelayMs << " ms";
        EXPECT_EQ (bus.nodeState (device).pendingUrbs, 0) << c.replyDelayMs << " ms";
    }
}
