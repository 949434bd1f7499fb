#include "device/BootloaderLink.h"
#include "device/MIDISysExComm.h"
#include "simulator/Simulation.h"

#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace Larkspur;
using namespace Larkspur::Testing;

namespace
{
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

/** A bootloader-mode Tempivox on a Linux-like bus with short time-outs. */
struct BootloaderFixture : ::testing::Test
{
    BootloaderFixture()
    {
        sim.usb().setTimeScale (0.02);
        link = std::make_unique<BootloaderLink> (sim.usb());
    }

    ~BootloaderFixture() override
    {
        link.reset();
        EXPECT_TRUE (sim.usb().problems().isEmpty()) << sim.usb().problems().joinIntoString ("\n");
        EXPECT_EQ (sim.usb().openHandleCount(), 0);
    }

    juce::MemoryBlock lastRequest() const { return device.usbRequests().getLast(); }

    Simulation sim;
    SimulatedDevice& device = sim.addDevice (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader));
    std::unique_ptr<BootloaderLink> link;
};

using BootloaderLinkOpen = BootloaderFixture;
using BootloaderLinkExchanges = BootloaderFixture;
using BootloaderLinkFailures = BootloaderFixture;
} // namespace

//==============================================================================
TEST_F (BootloaderLinkOpen, EndsWithConfigurationOneAndInterfaceZeroClaimedOnALinuxKernel)
{
    ASSERT_EQ (link->connect(), 0);
    EXPECT_TRUE (link->isLinkOpen());
    EXPECT_EQ (link->getMatchCount(), 1);
    EXPECT_EQ (link->getLastUsbError(), 0);
    EXPECT_TRUE (sim.usb().isClaimed (device));
    EXPECT_EQ (sim.usb().activeConfiguration (device), 1);

    // The kernel refuses the configuration while the interface is claimed, so
    // the link lets go, sets it (although it is the active one: that resets
    // the endpoints) and claims again. Then one short read looks for a reply
    // an earlier program left unread.
    const auto calls = sim.usb().calls();
    const auto claim = calls.indexOf ("claimInterface(0) = 0");
    ASSERT_GE (claim, 0);
    const juce::StringArray expected{
        "setConfiguration(1) = LIBUSB_ERROR_BUSY", "releaseInterface(0) = 0", "setConfiguration(1) = 0", "claimInterface(0) = 0"
    };

    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ (calls[claim + 1 + i], expected[i]);

    EXPECT_EQ (calls.size(), claim + 1 + expected.size());
    EXPECT_EQ (sim.usb().setConfigurationCount(), 1);

    uint16_t model = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x10, model), Ok);
    EXPECT_EQ (model, Tempivox);
    EXPECT_EQ (sim.usb().calls()[calls.size()], "bulkTransfer(0x81, 4, 5) = LIBUSB_ERROR_TIMEOUT")
        << "the look for a stale reply comes before the first request";
}

TEST_F (BootloaderLinkOpen, RepairsAHaltAnEarlierProgramLeft)
{
    // A program that stopped after a stall, before anyone cleared it: every
    // transfer on that endpoint would fail until the configuration is set.
    for (const unsigned char endpoint : { 0x01, 0x81 })
    {
        ASSERT_EQ (link->connect(), 0);
        link = std::make_unique<BootloaderLink> (sim.usb());
        sim.usb().haltEndpoint (device, endpoint);
        ASSERT_TRUE (sim.usb().isHalted (device));

        ASSERT_EQ (link->connect(), 0) << int (endpoint);
        EXPECT_FALSE (sim.usb().isHalted (device)) << int (endpoint);

        uint16_t version = 0;
        EXPECT_EQ (link->exchangeHalfWord (0x11, version), Ok) << int (endpoint);
        EXPECT_EQ (version, 0x0084) << int (endpoint);
        link = std::make_unique<BootloaderLink> (sim.usb());
    }
}

TEST_F (BootloaderLinkOpen, WaitsForADriverThatIsStillBeingBound)
{
    // Windows lists the bootloader before WinUSB is bound to it; libusb
    // cannot open it until then.
    Simulation other;
    other.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    other.usb().setDriverBindingDelay (std::chrono::milliseconds (150));
    BootloaderLink l (other.usb());

    EXPECT_EQ (l.connect(), 3);
    EXPECT_TRUE (l.isOpenRefusedForNow());
    EXPECT_EQ (l.getLastUsbError(), LIBUSB_ERROR_NOT_SUPPORTED);
    EXPECT_FALSE (l.isLinkOpen());

    int32_t connected = 3;

    for (int attempt = 0; attempt < 100 && connected != 0; ++attempt)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        connected = l.connect();
    }

    EXPECT_EQ (connected, 0);
    EXPECT_FALSE (l.isOpenRefusedForNow());

    // Only a refusal that may pass counts as "for now".
    other.usb().failOpen (LIBUSB_ERROR_IO);
    BootloaderLink broken (other.usb());
    EXPECT_EQ (broken.connect(), 3);
    EXPECT_FALSE (broken.isOpenRefusedForNow());
}

TEST_F (BootloaderLinkOpen, ADeviceAnotherProgramHoldsIsToldApartAndLeftToIt)
{
    // Another program with the device open: a second link on the same bus
    // (this program's window and command line at once), or one from outside
    // the bus's handles. usbfs opens any number of files and refuses the
    // second claim (EBUSY); WinUSB refuses the second open (ACCESS, which on
    // Windows is never a permission).
    struct Case
    {
        const char* what;
        bool exclusiveOpen;
        bool heldFromOutside;
        const char* refusal;
    };

    const Case cases[] = {
        { "Linux, a second link", false, false, "claimInterface(0) = LIBUSB_ERROR_BUSY" },
        { "Linux, a program outside", false, true, "claimInterface(0) = LIBUSB_ERROR_BUSY" },
        { "Windows, a second link", true, false, "open = LIBUSB_ERROR_ACCESS" },
        { "Windows, a program outside", true, true, "open = LIBUSB_ERROR_ACCESS" },
    };

    for (const auto& c : cases)
    {
        Simulation other;
        auto& d = other.addDevice (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader));
        other.usb().setExclusiveOpen (c.exclusiveOpen);
        auto holder = std::make_unique<BootloaderLink> (other.usb());

        if (c.heldFromOutside)
            other.usb().setHeldByAnotherProgram (d, true);
        else
            ASSERT_EQ (holder->connect(), 0) << c.what;

        BootloaderLink l (other.usb());
        EXPECT_EQ (l.connect(), 3) << c.what;
        EXPECT_TRUE (l.wasHeldElsewhere()) << c.what;
        EXPECT_TRUE (l.foundUnopenedBootloader()) << c.what;
        EXPECT_FALSE (l.isOpenRefusedForNow() || l.wasOpenDenied() || l.wasOpenWithoutDriver()) << c.what;
        EXPECT_FALSE (l.isLinkOpen()) << c.what;
        EXPECT_TRUE (other.usb().calls().contains (c.refusal)) << c.what << "\n" << other.usb().calls().joinIntoString ("\n");

        // Nothing of the holder's was touched: it goes on with its device.
        if (! c.heldFromOutside)
        {
            uint16_t model = 0;
            EXPECT_EQ (holder->exchangeHalfWord (0x10, model), Ok) << c.what;
            EXPECT_TRUE (other.usb().isClaimed (d)) << c.what;
        }

        // Once it lets go, the device is this link's.
        holder.reset();
        other.usb().setHeldByAnotherProgram (d, false);
        EXPECT_EQ (l.connect(), 0) << c.what << l.getSupportInfo();
        EXPECT_FALSE (l.foundUnopenedBootloader()) << c.what;
    }

    // On Linux, ACCESS from the open stays the permission udev grants.
    Simulation onLinux;
    onLinux.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    onLinux.usb().failOpen (LIBUSB_ERROR_ACCESS);
    BootloaderLink denied (onLinux.usb());
    EXPECT_EQ (denied.connect(), 3);
    EXPECT_TRUE (denied.wasOpenDenied());
    EXPECT_FALSE (denied.wasHeldElsewhere());
}

TEST_F (BootloaderLinkOpen, ADriverRefusalIsDatedFromTheFirstAtItsPlaceOnTheBus)
{
    // Windows sets a device without a serial number up once per port: how
    // long a place has been refused tells a driver being bound from one that
    // is missing, also to a link made later (a window rebuilt).
    Simulation other;
    auto& d = other.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    other.usb().setDriverBindingDelay (std::chrono::hours (1));
    constexpr auto pause = std::chrono::milliseconds (40);

    {
        BootloaderLink first (other.usb());
        EXPECT_EQ (first.connect(), 3);
        ASSERT_TRUE (first.wasOpenWithoutDriver());
        EXPECT_LT (first.refusedWithoutDriverFor(), pause);
    }

    std::this_thread::sleep_for (pause);
    BootloaderLink later (other.usb());
    EXPECT_EQ (later.connect(), 3);
    ASSERT_TRUE (later.wasOpenWithoutDriver());
    EXPECT_GE (later.refusedWithoutDriverFor(), pause);

    // Another port is another place: refused only now.
    d.unplug();
    auto& elsewhere = other.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    ASSERT_EQ (later.connect(), 3);
    ASSERT_TRUE (later.wasOpenWithoutDriver());
    EXPECT_LT (later.refusedWithoutDriverFor(), pause);

    // Opened once, a place starts afresh.
    other.usb().setDriverBindingDelay (std::chrono::milliseconds (0));
    ASSERT_EQ (later.connect(), 0);
    std::this_thread::sleep_for (pause);
    other.usb().setDriverBindingDelay (std::chrono::hours (1));
    BootloaderLink again (other.usb());
    EXPECT_EQ (again.connect(), 3);
    ASSERT_TRUE (again.wasOpenWithoutDriver());
    EXPECT_LT (again.refusedWithoutDriverFor(), pause);
    elsewhere.unplug();
}

TEST_F (BootloaderLinkOpen, OnAStackThatAcceptsTheOrder)
{
    Simulation other;
    auto& d = other.addDevice (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::bootloader));
    other.usb().setRefusesConfigurationWhileClaimed (false);
    BootloaderLink l (other.usb());
    ASSERT_EQ (l.connect(), 0);

    const auto calls = other.usb().calls();
    const auto claim = calls.indexOf ("claimInterface(0) = 0");
    ASSERT_GE (claim, 0);
    EXPECT_EQ (calls[claim + 1], "setConfiguration(1) = 0");
    EXPECT_EQ (calls.size(), claim + 2);
    EXPECT_TRUE (other.usb().isClaimed (d));
    EXPECT_EQ (other.usb().activeConfiguration (d), 1);
}

TEST_F (BootloaderLinkOpen, AnUnconfiguredDeviceIsConfiguredBeforeItsInterfaceIsClaimed)
{
    // A kernel offers no interface of a device without a configuration, so
    // the claim fails; with nothing claimed, configuration 1 can be set, and
    // then the claim succeeds. The same on a stack that accepts the usual
    // order, and whether the bus or the device left it unconfigured.
    struct Case
    {
        const char* what;
        bool refusesConfigurationWhileClaimed;
        bool busLeavesDevicesUnconfigured;
    };

    const Case cases[] = {
        { "Linux kernel", true, false },
        { "stack that accepts the order", false, false },
        { "bus that configures nothing", true, true },
    };

    for (const auto& c : cases)
    {
        Simulation other;
        auto& d =
            other.addDevice (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::bootloader).withUnconfiguredBootloader());
        other.usb().setRefusesConfigurationWhileClaimed (c.refusesConfigurationWhileClaimed);

        if (c.busLeavesDevicesUnconfigured)
            other.usb().setInitialConfiguration (0);

        BootloaderLink l (other.usb());
        ASSERT_EQ (l.connect(), 0) << c.what << l.getSupportInfo();
        EXPECT_EQ (l.getLastUsbError(), 0) << c.what;
        EXPECT_TRUE (other.usb().isClaimed (d)) << c.what;
        EXPECT_EQ (other.usb().activeConfiguration (d), 1) << c.what;

        const auto calls = other.usb().calls();
        const auto refused = calls.indexOf ("claimInterface(0) = LIBUSB_ERROR_NOT_FOUND");
        ASSERT_GE (refused, 0) << c.what << "\n" << calls.joinIntoString ("\n");
        EXPECT_EQ (calls[refused + 1], "getConfiguration = 0") << c.what;
        EXPECT_EQ (calls[refused + 2], "setConfiguration(1) = 0") << c.what;
        EXPECT_EQ (calls[refused + 3], "claimInterface(0) = 0") << c.what;
        EXPECT_EQ (calls.size(), refused + 4) << c.what;

        uint16_t model = 0;
        EXPECT_EQ (l.exchangeHalfWord (0x10, model), Ok) << c.what;
        EXPECT_EQ (model, QuilloII) << c.what;
    }
}

TEST_F (BootloaderLinkOpen, AnUnconfiguredDeviceThatCannotBeConfiguredIsReported)
{
    Simulation other;
    other.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader).withUnconfiguredBootloader());
    other.usb().failSetConfiguration (LIBUSB_ERROR_ACCESS);
    BootloaderLink l (other.usb());

    EXPECT_EQ (l.connect(), 3);
    EXPECT_FALSE (l.isLinkOpen());
    EXPECT_EQ (l.getLastUsbError(), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ (l.getSupportInfo(), " E=Access denied (insufficient permissions)");
    EXPECT_EQ (other.usb().openHandleCount(), 0);

    // The next poll configures it.
    EXPECT_EQ (l.connect(), 0);
}

TEST_F (BootloaderLinkOpen, CountsEveryMatchingDeviceAndOpensTheFirst)
{
    auto& second = sim.addDevice (SimulatedDeviceSettings::quilloII().inMode (DeviceMode::bootloader));
    sim.usb().addForeignDevice (0x046D, 0xC52B);

    ASSERT_EQ (link->connect(), 0);
    EXPECT_EQ (link->getMatchCount(), 2);

    uint16_t model = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x10, model), Ok);
    EXPECT_EQ (model, Tempivox);
    EXPECT_EQ (second.usbRequestCount(), 0);

    // connect() on an open link refreshes the count and pings.
    second.unplug();
    EXPECT_EQ (link->connect(), 0);
    EXPECT_EQ (link->getMatchCount(), 1);
    EXPECT_EQ (device.usbCommands().getLast(), 0x10);
}

TEST_F (BootloaderLinkOpen, NoDeviceOrOnlyOthers)
{
    device.unplug();
    sim.usb().addForeignDevice (0x046D, 0xC52B);

    EXPECT_EQ (link->connect(), 1);
    EXPECT_FALSE (link->isLinkOpen());
    EXPECT_EQ (link->getMatchCount(), 0);
    EXPECT_EQ (sim.usb().openHandleCount(), 0);

    device.plugIn (DeviceMode::bootloader);
    EXPECT_EQ (link->connect(), 0);
}

TEST_F (BootloaderLinkOpen, FindsTheDeviceAfterItsEnterBootloaderRequest)
{
    Simulation other;
    auto& d = other.addDevice (SimulatedDeviceSettings::quilloII (0x0102).withModeChangeDelays (100, 100));
    MIDISysExComm midi (other.midi());
    BootloaderLink l (other.usb());

    EXPECT_EQ (l.connect(), 1) << "still in normal mode";
    ASSERT_TRUE (midi.open());
    midi.requestBootloader();

    // Polled as the update does it: the device shows up after its delay.
    int polls = 0;
    int32_t result = 1;

    for (; polls < 30 && result == 1; ++polls)
    {
        juce::Thread::sleep (20);
        result = l.connect();
    }

    EXPECT_EQ (result, 0);
    EXPECT_GE (polls, 3);
    uint16_t version = 0;
    EXPECT_EQ (l.exchangeHalfWord (0x11, version), Ok);
    EXPECT_EQ (version, 0x0102);
    EXPECT_EQ (d.mode(), DeviceMode::bootloader);
}

TEST_F (BootloaderLinkOpen, FailuresWhileOpeningAnswerThree)
{
    struct Case
    {
        const char* what;
        std::function<void (SimulatedUsbBus&)> arrange;
        int usbError;
    };

    const Case cases[] = {
        { "device list", [] (SimulatedUsbBus& bus) { bus.failDeviceList (LIBUSB_ERROR_NO_MEM); }, LIBUSB_ERROR_NO_MEM },
        { "open", [] (SimulatedUsbBus& bus) { bus.failOpen (LIBUSB_ERROR_ACCESS); }, LIBUSB_ERROR_ACCESS },
        { "claim", [] (SimulatedUsbBus& bus) { bus.failClaim (LIBUSB_ERROR_BUSY); }, LIBUSB_ERROR_BUSY },
    };

    for (const auto& c : cases)
    {
        Simulation other;
        other.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
        c.arrange (other.usb());
        BootloaderLink l (other.usb());

        EXPECT_EQ (l.connect(), 3) << c.what;
        EXPECT_EQ (l.getLastUsbError(), c.usbError) << c.what;
        EXPECT_FALSE (l.isLinkOpen()) << c.what;
        EXPECT_EQ (other.usb().openHandleCount(), 0) << c.what;
        EXPECT_EQ (l.connect(), 0) << c.what << ": the failure was once";
    }
}

TEST_F (BootloaderLinkOpen, InitFailureMakesTheLinkUnusable)
{
    Simulation other;
    other.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
    other.usb().failInit (LIBUSB_ERROR_NO_MEM);

    {
        BootloaderLink l (other.usb());
        EXPECT_TRUE (l.hasInitFailed());
        EXPECT_EQ (l.connect(), 3);

        uint32_t word = 5;
        uint16_t half = 5;
        const uint32_t block[15] = {};
        EXPECT_EQ (l.exchangeWord (0x21, word), InternalError);
        EXPECT_EQ (l.exchangeWithArgument (0x37, 1, word), InternalError);
        EXPECT_EQ (l.exchangeFourWords ({ 1, 2, 3, 4 }, word), InternalError);
        EXPECT_EQ (l.exchangeBlock (0x70, block, word), InternalError);
        EXPECT_EQ (word, 0u);
        EXPECT_EQ (l.exchangeHalfWord (0x10, half), InternalError);
        EXPECT_EQ (half, 5);
        EXPECT_EQ (l.getSupportInfo(), " E=Insufficient memory C=0x10");
    }

    // Not even libusb_exit: only the failed init reached the bus.
    EXPECT_EQ (other.usb().calls(), juce::StringArray ("init = LIBUSB_ERROR_NO_MEM"));
}

//==============================================================================
TEST_F (BootloaderLinkExchanges, SendTheExactBytesOfEachShape)
{
    ASSERT_EQ (link->connect(), 0);
    uint32_t response = 0;

    EXPECT_EQ (link->exchangeWord (0x21, response), Ok);
    EXPECT_EQ (lastRequest(), header (0x21));
    EXPECT_EQ (response, 0xC0u);

    EXPECT_EQ (link->exchangeWithArgument (0x37, 5, response), Ok);
    EXPECT_EQ (lastRequest(), bytes ({ 0xA5, 0x37, 0x5A, 0xC8, 0x05, 0, 0, 0, 0xFA, 0xFF, 0xFF, 0xFF }));

    EXPECT_EQ (link->exchangeFourWords ({ 1, 2, 0x0A0B0C0D, 0xFFFFFFFF }, response), Ok);
    EXPECT_EQ (lastRequest(), withWords (header (0x38), { 1, 2, 0x0A0B0C0D, 0xFFFFFFFF, ~1u, ~2u, ~0x0A0B0C0Du, 0 }));
    EXPECT_EQ (response, 0xC0u);
    EXPECT_EQ (device.iv(), (std::array<uint32_t, 4>{ 1, 2, 0x0A0B0C0D, 0xFFFFFFFF }));

    uint32_t page[256];

    for (uint32_t i = 0; i < 256; ++i)
        page[i] = 0x11111111u * (i % 15) + i;

    EXPECT_EQ (link->exchangeBlock (0x70, page, response), Ok);
    EXPECT_EQ (lastRequest().getSize(), 64u);
    EXPECT_EQ (lastRequest(),
               withWords (header (0x70),
                          { page[0],
                            page[1],
                            page[2],
                            page[3],
                            page[4],
                            page[5],
                            page[6],
                            page[7],
                            page[8],
                            page[9],
                            page[10],
                            page[11],
                            page[12],
                            page[13],
                            page[14] }));
    EXPECT_EQ (response, 0xC1u);

    // The last chunk carries one word, and only that word is read.
    for (uint8_t command = 0x71; command <= 0x80; ++command)
        EXPECT_EQ (link->exchangeBlock (command, page + (command - 0x70) * 15, response), Ok);

    const uint32_t lastWord[1] = { 0xCAFEF00D };
    EXPECT_EQ (link->exchangeBlock (0x81, lastWord, response), Ok);
    EXPECT_EQ (lastRequest(), withWords (header (0x81), { 0xCAFEF00D }));
    EXPECT_EQ (response, 0xC0u) << "the page is complete";

    uint16_t value = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x11, value), Ok);
    EXPECT_EQ (lastRequest(), header (0x11));
    EXPECT_EQ (value, 0xFFFF) << "erased by the first exchange";

    // Every transfer is one bulk transfer with the 1000 ms time-out, but for
    // the short look for a stale reply after opening.
    int staleReplyReads = 0;

    for (const auto& call : sim.usb().calls())
    {
        if (call == "bulkTransfer(0x81, 4, 5) = LIBUSB_ERROR_TIMEOUT")
            ++staleReplyReads;
        else if (call.startsWith ("bulkTransfer"))
        {
            EXPECT_TRUE (call.contains (", 1000)")) << call;
        }
    }

    EXPECT_EQ (staleReplyReads, 1);
}

TEST_F (BootloaderLinkExchanges, HalfWordRepliesMustCarryTheirComplement)
{
    ASSERT_EQ (link->connect(), 0);

    struct Case
    {
        uint32_t word;
        CommResult result;
        uint16_t value;
    };

    const Case cases[] = {
        { 0xFFFE0001u, Ok, 1 }, // the bytes 01 00 FE FF
        { 0x0000FFFFu, Ok, 0xFFFF },
        { 0xFFFF0000u, Ok, 0 },
        { 0x00000001u, BadReply, 0x5555 }, // the bytes 01 00 00 00
        { 0xFFFF0001u, BadReply, 0x5555 },
        { 0x00010001u, BadReply, 0x5555 },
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

    EXPECT_EQ (link->getSupportInfo(), " C=0x10 R=0x10001");
    EXPECT_TRUE (link->isLinkOpen()) << "a bad reply leaves the link open";
}

//==============================================================================
TEST_F (BootloaderLinkFailures, EveryLibusbFailureMapsToItsResult)
{
    struct Case
    {
        const char* what;
        Fault fault;
        CommResult result;
        int usbError;
        bool readAttempted; // the response fields were cleared
        bool staysOpen;
    };

    const Case cases[] = {
        { "no reply", Fault::timeout, TimedOut, LIBUSB_ERROR_TIMEOUT, true, true },
        { "request not taken", Fault::requestTimeout, TimedOut, LIBUSB_ERROR_TIMEOUT, false, true },
        { "unplugged as the request arrives", Fault::disconnect, Disconnected, LIBUSB_ERROR_NO_DEVICE, false, false },
        { "unplugged before the reply", Fault::disconnectBeforeReply, Disconnected, LIBUSB_ERROR_NO_DEVICE, true, false },
        { "short request", Fault::shortRequest, InternalError, LIBUSB_ERROR_OTHER, false, true },
        { "short reply", Fault::shortReply, InternalError, LIBUSB_ERROR_OTHER, true, true },
        { "stalled request endpoint", Fault::stallOnRequest, InternalError, LIBUSB_ERROR_PIPE, false, true },
        { "stalled response endpoint", Fault::stallOnReply, InternalError, LIBUSB_ERROR_PIPE, true, true },
        { "I/O error", Fault::usbError (LIBUSB_ERROR_IO), InternalError, LIBUSB_ERROR_IO, false, true },
    };

    for (const auto& c : cases)
    {
        Simulation other;
        auto& d = other.addDevice (SimulatedDeviceSettings::tempivox().inMode (DeviceMode::bootloader));
        other.usb().setTimeScale (0.02);
        BootloaderLink l (other.usb());
        ASSERT_EQ (l.connect(), 0) << c.what;

        // A good exchange first: its response stays in the fields when the
        // failing one ends before its read.
        uint32_t response = 0;
        ASSERT_EQ (l.exchangeWord (0x21, response), Ok) << c.what;

        d.faults().failCommand (0x37, c.fault);
        response = 0xDEAD;
        EXPECT_EQ (l.exchangeWithArgument (0x37, 3, response), c.result) << c.what;
        EXPECT_EQ (response, 0u) << c.what;
        EXPECT_EQ (l.getLastUsbError(), c.usbError) << c.what;
        EXPECT_EQ (l.getLastCommand(), 0x37u) << c.what;
        EXPECT_EQ (l.getHasResponse(), ! c.readAttempted) << c.what;
        EXPECT_EQ (l.getLastResponse(), c.readAttempted ? 0u : 0xC0u) << c.what;
        EXPECT_EQ (l.isLinkOpen(), c.staysOpen) << c.what;
        EXPECT_EQ (other.usb().openHandleCount(), c.staysOpen ? 1 : 0) << c.what;

        const auto expectedSupport = " E=" + juce::String (libusb_strerror (c.usbError)) + " C=0x37" +
                                     (c.readAttempted ? juce::String() : juce::String (" R=0xc0"));
        EXPECT_EQ (l.getSupportInfo(), expectedSupport) << c.what;
        EXPECT_FALSE (other.usb().isHalted (d)) << c.what << ": a stall is cleared at once";

        if (c.staysOpen)
        {
            EXPECT_EQ (l.exchangeWord (0x21, response), Ok) << c.what << ": the next exchange works";
            EXPECT_EQ (response, 0xC0u) << c.what;
        }
    }
}

TEST_F (BootloaderLinkFailures, ADisconnectClosesTheLinkUntilTheDeviceIsBack)
{
    ASSERT_EQ (link->connect(), 0);
    device.faults().failCommand (0x10, Fault::disconnect);

    uint16_t value = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x10, value), Disconnected);
    EXPECT_FALSE (link->isLinkOpen());
    EXPECT_EQ (sim.usb().openHandleCount(), 0);
    EXPECT_EQ (sim.usb().calls()[sim.usb().calls().size() - 2], "releaseInterface(0) = LIBUSB_ERROR_NO_DEVICE");
    EXPECT_EQ (sim.usb().calls().strings.getLast(), "close");

    // Later exchanges answer at once, without touching the bus.
    const auto callsBefore = sim.usb().calls().size();
    uint32_t response = 7;
    EXPECT_EQ (link->exchangeWithArgument (0x20, 9, response), Disconnected);
    EXPECT_EQ (response, 0u);
    EXPECT_EQ (link->getLastCommand(), 0x20u);
    EXPECT_EQ (sim.usb().calls().size(), callsBefore);

    EXPECT_EQ (link->connect(), 1);
    device.plugIn (DeviceMode::bootloader);
    EXPECT_EQ (link->connect(), 0);
    EXPECT_EQ (link->exchangeHalfWord (0x10, value), Ok);
}

TEST_F (BootloaderLinkFailures, ACablePulledDuringAReadIsADisconnectThoughTheReadEndsWithIo)
{
    // Real time: the hub's delay in reporting the device gone is what the
    // link must wait out.
    sim.usb().setTimeScale (1.0);
    ASSERT_EQ (link->connect(), 0);
    device.faults().failCommand (0x10, Fault::lateReply (800));

    std::thread puller (
        [this]
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (200));
            device.unplug();
        });

    uint16_t value = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x10, value), Disconnected);
    puller.join();
    EXPECT_EQ (link->getLastUsbError(), LIBUSB_ERROR_IO) << "the support text keeps the failed read's own code";
    EXPECT_FALSE (link->isLinkOpen());
    EXPECT_EQ (sim.usb().openHandleCount(), 0);
}

TEST_F (BootloaderLinkFailures, AFailedPingReopensTheDevice)
{
    ASSERT_EQ (link->connect(), 0);
    device.faults().failCommand (0x10, Fault::timeout);

    EXPECT_EQ (link->connect(), 0);
    EXPECT_TRUE (link->isLinkOpen());

    const auto calls = sim.usb().calls();
    EXPECT_EQ (calls.strings.getLast(), "claimInterface(0) = 0");
    EXPECT_EQ (device.usbCommands(), juce::Array<int> (0x10)) << "one ping, which timed out";
    EXPECT_GE (calls.indexOf ("close"), 0);
    EXPECT_EQ (sim.usb().openHandleCount(), 1);

    uint16_t value = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x10, value), Ok);
}

TEST_F (BootloaderLinkFailures, ATimeOutWaitsTheFullSecond)
{
    sim.usb().setTimeScale (1.0);
    ASSERT_EQ (link->connect(), 0);
    device.faults().failCommand (0x21, Fault::timeout);

    const auto start = Clock::now();
    uint32_t response = 0;
    EXPECT_EQ (link->exchangeWord (0x21, response), TimedOut);
    EXPECT_GE (msSince (start), 990);
    EXPECT_LT (msSince (start), 1800);
    EXPECT_EQ (link->getSupportInfo(), " E=Operation timed out C=0x21");
}

TEST_F (BootloaderLinkFailures, AReplyThatComesAfterItsReadGaveUpAnswersNoLaterExchange)
{
    // A slow bootloader answers the model query after the read's time-out;
    // the version query must still get the version, and the support text of
    // the failure must describe the exchange that failed.
    struct Case
    {
        const char* what;
        bool busyUntilRead; // the device takes no request while its reply is unread
    };

    for (const auto c : { Case{ "patient device", false }, Case{ "busy until its reply is read", true } })
    {
        Simulation other;
        auto& d = other.addDevice (SimulatedDeviceSettings::tempivox (0x0085).inMode (DeviceMode::bootloader));
        other.usb().setTimeScale (0.02);
        d.faults().busyUntilReplyRead (c.busyUntilRead).failCommand (0x10, Fault::lateReply (1500));
        BootloaderLink l (other.usb());
        ASSERT_EQ (l.connect(), 0) << c.what;

        uint16_t value = 0;
        EXPECT_EQ (l.exchangeHalfWord (0x10, value), TimedOut) << c.what;
        EXPECT_EQ (l.getSupportInfo(), " E=Operation timed out C=0x10") << c.what;

        // As a command's retries would: the first try that gets through.
        CommResult result = TimedOut;

        for (int attempt = 0; attempt < 3 && result != Ok; ++attempt)
            result = l.exchangeHalfWord (0x11, value);

        EXPECT_EQ (result, Ok) << c.what;
        EXPECT_EQ (value, 0x0085) << c.what << ": the version, not the late model reply";
        EXPECT_EQ (d.usbCommands(), juce::Array<int> (0x10, 0x11)) << c.what;
        EXPECT_EQ (l.getSupportInfo(), " C=0x11 R=0xff7a0085") << c.what;
    }
}

TEST_F (BootloaderLinkFailures, AReplyAnEarlierProgramLeftUnreadNeitherAnswersNorBlocksTheNext)
{
    // The earlier program gave up on a late reply and quit; a bootloader that
    // waits for its reply to be read would refuse every request of the next.
    device.faults().busyUntilReplyRead().failCommand (0x10, Fault::lateReply (1500));
    ASSERT_EQ (link->connect(), 0);
    uint16_t value = 0;
    ASSERT_EQ (link->exchangeHalfWord (0x10, value), TimedOut);
    link.reset();
    std::this_thread::sleep_for (std::chrono::milliseconds (40)); // the reply arrives

    link = std::make_unique<BootloaderLink> (sim.usb());
    ASSERT_EQ (link->connect(), 0);

    EXPECT_EQ (link->exchangeHalfWord (0x11, value), Ok);
    EXPECT_EQ (value, 0x0084);
}

TEST_F (BootloaderLinkFailures, AReadThatRunsOutAsTheWholeReplyArrivesIsAReply)
{
    // libusb answers a time-out with the bytes that moved: all four of them
    // are the reply, and the command must not be carried out a second time.
    ASSERT_EQ (link->connect(), 0);
    device.clearLogs();
    device.faults().failCommand (0x21, Fault::replyAtTheTimeOut);

    uint32_t response = 0;
    EXPECT_EQ (link->exchangeWord (0x21, response), Ok);
    EXPECT_EQ (response, 0xC0u);
    EXPECT_EQ (link->getSupportInfo(), " C=0x21 R=0xc0");
    EXPECT_EQ (device.usbCommands(), juce::Array<int> (0x21));
}

TEST_F (BootloaderLinkFailures, EveryReplyAnEarlierProgramLeftIsReadOffBeforeTheFirstRequest)
{
    // An earlier program sent requests and quit without reading a reply: all
    // of them wait in the device, and none may answer this link's requests.
    constexpr int leftUnread = 3;
    {
        auto& bus = sim.usb();
        libusb_device** list = nullptr;
        ASSERT_EQ (bus.getDeviceList (&list), 1);
        libusb_device_handle* earlier = nullptr;
        ASSERT_EQ (bus.open (list[0], &earlier), 0);
        bus.freeDeviceList (list, 1);
        ASSERT_EQ (bus.claimInterface (earlier, 0), 0);

        for (int i = 0; i < leftUnread; ++i)
        {
            auto request = header (0x10);
            int transferred = 0;
            ASSERT_EQ (bus.bulkTransfer (earlier, 0x01, static_cast<unsigned char*> (request.getData()), 4, &transferred, 1000),
                       0);
        }

        bus.releaseInterface (earlier, 0);
        bus.close (earlier);
    }

    ASSERT_EQ (link->connect(), 0);
    uint16_t version = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x11, version), Ok);
    EXPECT_EQ (version, 0x0084) << "an earlier program's model reply answered the version query";
    EXPECT_EQ (sim.usb().staleRepliesTaken(), 0);
}

TEST_F (BootloaderLinkFailures, AReplyOutOfStepIsFollowedByADrainBeforeTheNextRequest)
{
    // The version query's reply comes only after the retry's request went
    // out, so the retry reads it; the retry's own reply then waits in the
    // device. A reply that does not fit its request (here a status word for a
    // half-word query) must bring the link back in step.
    ASSERT_EQ (link->connect(), 0);
    constexpr uint32_t sparePage = 127;
    device.faults().failCommand (0x20, Fault::replyWithTheNextRequest);

    uint32_t response = 0;
    EXPECT_EQ (link->exchangeWithArgument (0x20, sparePage, response), TimedOut);
    EXPECT_EQ (link->exchangeWithArgument (0x20, sparePage, response), Ok) << "the retry reads the late reply as its own";

    uint16_t version = 0;
    EXPECT_EQ (link->exchangeHalfWord (0x11, version), BadReply) << "the retry's own 0xC0 answers the version query";
    EXPECT_EQ (link->exchangeHalfWord (0x11, version), Ok);
    EXPECT_EQ (version, 0x0084);

    // The command bodies tell the link of a wrong status word the same way.
    device.faults().failCommand (0x20, Fault::replyWithTheNextRequest);
    EXPECT_EQ (link->exchangeWithArgument (0x20, sparePage, response), TimedOut);
    EXPECT_EQ (link->exchangeWithArgument (0x20, sparePage, response), Ok);
    EXPECT_EQ (link->exchangeWithArgument (0x30, 0, response), Ok);
    EXPECT_EQ (response, 0xC0u) << "the retry's own reply answers the CRC check";
    link->noteReplyOutOfStep();
    EXPECT_EQ (link->exchangeWithArgument (0x30, 0, response), Ok);
    EXPECT_TRUE (response == 0xC7u || response == 0xD7u) << std::hex << response;
}
