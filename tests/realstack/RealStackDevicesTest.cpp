// What users meet with more than one instrument, or with one the host set up
// its own way, on the real stack: two devices on dummy_hcd's two ports, a
// second one plugged in during an update, a bootloader the kernel left
// unconfigured, and the bootloader at the full speed the real one runs at.
// Every case ends by asking each device what it holds and where it is.
#include "tests/realstack/RealStackRig.h"

#include "device/BootloaderProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace Larkspur;
using namespace Larkspur::RealStack;
namespace BP = Larkspur::BootloaderProtocol;

namespace
{
constexpr int exitOk = 0;
constexpr int exitSeveralDevices = 3;

/** The host's kernel reports a full-speed device as "12" (Mbit/s) in its
    sysfs speed, and the endpoint's packet size as four hex digits. */
const juce::String fullSpeed = "12";
const juce::String fullSpeedPacket = "0040";

constexpr auto pollPeriod = std::chrono::milliseconds (20);

const juce::String firstUdc = "dummy_udc.0";
const juce::String secondUdc = "dummy_udc.1";

SimulatedDeviceSettings tempivoxIn (DeviceMode mode, uint16_t version = versionCode (DemoWorld::installedVersion))
{
    return SimulatedDeviceSettings::tempivox (version).inMode (mode);
}

/** A sysfs attribute without its line end; empty when it is not there. */
juce::String sysfsValue (const std::string& path) { return juce::File (juce::String (path)).loadFileAsString().trim(); }

/** The bootloader's interface folder under its USB device's sysfs folder:
    ".../3-1" has ".../3-1/3-1:1.0". */
std::string bootloaderInterface (const std::string& usbDevice)
{
    const auto name = usbDevice.substr (usbDevice.rfind ('/') + 1);
    return usbDevice + "/" + name + ":" + std::to_string (BP::configurationValue) + "." + std::to_string (BP::interfaceNumber);
}

/** Polls until the condition holds or the time is up. */
bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;

        std::this_thread::sleep_for (pollPeriod);
    }

    return true;
}

/** A program started now and run to its end on another thread, so that the
    case can act on the devices meanwhile. */
std::future<GuestProgram> startInBackground (const juce::StringArray& argv, const GuestServer& server)
{
    return std::async (std::launch::async,
                       [argv, environment = server.environment()]
                       { return GuestProgram::run (argv, programTimeoutMs, environment); });
}

bool hasEnded (const std::future<GuestProgram>& run)
{
    return run.wait_for (std::chrono::seconds (0)) == std::future_status::ready;
}

/** Nothing that changes a device reached it: no mode change asked for, no
    flash erased or written, and in its bootloader only the two queries that
    identify it. */
void expectLeftAlone (GadgetDevice& gadget, DeviceMode mode, uint16_t version)
{
    SCOPED_TRACE ("device " + gadget.getTag().toStdString());
    const auto& device = gadget.device();
    EXPECT_EQ (device.mode(), mode);
    EXPECT_EQ (device.storedVersion(), version);
    EXPECT_EQ (device.enterBootloaderRequestCount(), 0);
    EXPECT_EQ (device.restartCount(), 0);
    EXPECT_TRUE (device.programmedPageWords().isEmpty());
    EXPECT_TRUE (device.erasedPages().isEmpty());

    for (const auto command : device.usbCommands())
        EXPECT_TRUE (command == BP::queryModel || command == BP::queryFirmwareVersion) << "command 0x" << std::hex << command;
}

/** A device back in normal mode with the offered firmware, written byte for
    byte, after one trip through its bootloader. */
void expectUpdated (GadgetDevice& gadget)
{
    SCOPED_TRACE ("device " + gadget.getTag().toStdString());
    auto& device = gadget.device();
    expectRunsOfferedFirmware (device);
    EXPECT_EQ (device.enterBootloaderRequestCount(), 1);
    EXPECT_EQ (device.restartCount(), 1);
}

/** Every command that looks at the device or would write it, with two
    devices on the bus: each is refused as "several devices" and both are
    left as they were. The JSON says which mode the device it found first
    is in. */
void expectEveryCommandRefused (const SimulatedDeviceSettings& first,
                                const SimulatedDeviceSettings& second,
                                const char* reportedMode)
{
    GuestServer server;
    ASSERT_TRUE (server.isReady()) << server.problem();
    juce::String problem;
    auto a = startGadget (first, problem, firstUdc, "a");
    ASSERT_NE (a, nullptr) << problem;
    auto b = startGadget (second, problem, secondUdc, "b");
    ASSERT_NE (b, nullptr) << problem;

    for (const auto* command : { "status", "update", "recover" })
    {
        SCOPED_TRACE (command);
        const auto run = GuestProgram::run (
            { GuestPaths::loopbackUpdateProgram(), command, "--yes", "--json" }, programTimeoutMs, server.environment());
        EXPECT_EQ (run.exitCode, exitSeveralDevices) << run.err;
        const auto report = run.json();
        EXPECT_EQ (report["outcome"].toString(), "multipleDevices") << run.out;
        EXPECT_TRUE (static_cast<bool> (report["device"]["multipleDevices"])) << run.out;
        EXPECT_EQ (report["device"]["mode"].toString(), reportedMode) << run.out;
    }

    expectLeftAlone (*a, first.initialMode, first.firmwareVersion);
    expectLeftAlone (*b, second.initialMode, second.firmwareVersion);
}
} // namespace

TEST (RealStackDevices, ANormalDeviceBesideABootloaderIsRefusedAndBothAreLeftAlone)
{
    // The bootloader is looked at first, so it is the device reported; a
    // Tempivox of another version, so that neither can pass for the other.
    expectEveryCommandRefused (tempivoxIn (DeviceMode::normal),
                               tempivoxIn (DeviceMode::bootloader, versionCode (DemoWorld::offeredVersion)),
                               "bootloader");
}

TEST (RealStackDevices, TwoBootloadersAreRefusedAndBothAreLeftAlone)
{
    expectEveryCommandRefused (
        tempivoxIn (DeviceMode::bootloader), SimulatedDeviceSettings::quilloII().inMode (DeviceMode::bootloader), "bootloader");
}

TEST (RealStackDevices, TwoIdenticalTempivoxAreRefusedAndBothAreLeftAlone)
{
    // Same model, same version, same port names: only the count of ports
    // tells them apart.
    expectEveryCommandRefused (tempivoxIn (DeviceMode::normal), tempivoxIn (DeviceMode::normal), "normal");
}

TEST (RealStackDevices, ASecondDevicePluggedInDuringTheWriteIsLeftAloneAndTheUpdateEndsOnTheFirst)
{
    GuestServer server;
    ASSERT_TRUE (server.isReady()) << server.problem();
    juce::String problem;
    auto first = startGadget (tempivoxIn (DeviceMode::normal), problem, firstUdc, "a");
    ASSERT_NE (first, nullptr) << problem;
    // The second one waits unplugged on the other port, its gadgets made, so
    // that plugging it in is a bind and an enumeration only.
    auto second = startGadget (tempivoxIn (DeviceMode::absent), problem, secondUdc, "b");
    ASSERT_NE (second, nullptr) << problem;
    auto& a = first->device();
    auto& b = second->device();

    auto update = startInBackground ({ GuestPaths::loopbackUpdateProgram(), "update", "--yes", "--json" }, server);

    // Plugged in once the first page is in the first device's flash.
    const bool writing = waitFor ([&] { return ! a.programmedPageWords().isEmpty() || hasEnded (update); }, programTimeoutMs) &&
                         ! a.programmedPageWords().isEmpty();
    b.plugIn (DeviceMode::normal);
    const bool secondVisible = second->waitUntilVisible (DeviceMode::normal, appearanceTimeoutMs);
    const auto modeWhenSecondCame = a.mode();
    const auto versionWhenSecondCame = a.storedVersion();
    const auto pagesWhenSecondCame = a.programmedPageWords().size();

    const auto run = update.get();
    ASSERT_TRUE (writing) << "the update ended before it wrote a page";
    ASSERT_TRUE (secondVisible) << "the second device did not show up";

    // The second device was on the bus while the first one's flash was being
    // written: the first was in its bootloader with its version erased, which
    // is written back only after the last page.
    EXPECT_EQ (modeWhenSecondCame, DeviceMode::bootloader);
    EXPECT_EQ (versionWhenSecondCame, invalidVersionCode);
    RecordProperty ("pagesWrittenWhenTheSecondDeviceCame", pagesWhenSecondCame);

    // The job finished on the device it started on and read that device's
    // new version back.
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    EXPECT_TRUE (static_cast<bool> (run.json()["success"])) << run.out;
    EXPECT_EQ (run.json()["target"]["text"].toString(), DemoWorld::offeredVersion) << run.out;
    expectUpdated (*first);
    expectLeftAlone (*second, DeviceMode::normal, versionCode (DemoWorld::installedVersion));
    // Not even asked what it is: the job waited for the first one's own
    // ports to come back.
    EXPECT_EQ (b.midiMessages().size(), 0);
}

TEST (RealStackDevices, AnUnconfiguredBootloaderIsBroughtBackByRecover)
{
    struct Case
    {
        const char* name;
        uint16_t storedVersion;
        const char* versionAfter;
        bool written;
    };

    const Case cases[] = {
        { "with firmware", versionCode (DemoWorld::installedVersion), DemoWorld::installedVersion, false },
        { "without firmware", invalidVersionCode, DemoWorld::offeredVersion, true },
    };

    GuestServer server;
    ASSERT_TRUE (server.isReady()) << server.problem();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String problem;
        auto gadget = startGadget (tempivoxIn (DeviceMode::bootloader, c.storedVersion).withUnconfiguredBootloader(), problem);
        ASSERT_NE (gadget, nullptr) << problem;
        auto& device = gadget->device();

        // The host's kernel chose no configuration (its sysfs shows none for
        // 0), and the function was never enabled.
        const auto usbDevice = gadget->hostUsbDevice (DeviceMode::bootloader);
        ASSERT_FALSE (usbDevice.empty());
        EXPECT_EQ (sysfsValue (usbDevice + "/bConfigurationValue"), "");
        const auto before = gadget->events();
        EXPECT_TRUE (before.joinIntoString ("\n").contains ("enumerates unconfigured")) << before.joinIntoString ("\n");
        EXPECT_FALSE (before.joinIntoString ("\n").contains ("ep0 event ENABLE")) << before.joinIntoString ("\n");

        const auto run = GuestProgram::run (
            { GuestPaths::loopbackUpdateProgram(), "recover", "--yes", "--json" }, programTimeoutMs, server.environment());
        EXPECT_EQ (run.exitCode, exitOk) << run.err;

        // The program set the configuration itself: the function was
        // enabled only once it ran.
        const auto after = gadget->events();
        juce::StringArray since;
        since.addArray (after, before.size());
        EXPECT_TRUE (since.joinIntoString ("\n").contains ("ep0 event ENABLE")) << after.joinIntoString ("\n");

        EXPECT_TRUE (device.waitUntilSettled (appearanceTimeoutMs));
        EXPECT_EQ (device.mode(), DeviceMode::normal);
        EXPECT_EQ (device.storedVersion(), versionCode (c.versionAfter));
        EXPECT_EQ (device.restartCount(), 1);
        EXPECT_EQ (device.programmedPageWords().isEmpty(), ! c.written);

        if (c.written)
        {
            EXPECT_EQ (flashDifferences (device, DemoWorld::tempivoxLatest), "");
        }
    }
}

TEST (RealStackDevices, TheBootloaderRunsAtFullSpeedThroughAWholeUpdate)
{
    GuestServer server;
    ASSERT_TRUE (server.isReady()) << server.problem();
    juce::String problem;
    auto gadget = startGadget (tempivoxIn (DeviceMode::normal), problem);
    ASSERT_NE (gadget, nullptr) << problem;

    auto update = startInBackground ({ GuestPaths::loopbackUpdateProgram(), "update", "--yes", "--json" }, server);

    // The bootloader the update reaches, as the host's kernel enumerated it:
    // its speed and both bulk endpoints' packet size.
    juce::String speed, requestPacket, responsePacket;
    const auto bootloaderSeen = [&]
    {
        const auto usbDevice = gadget->hostUsbDevice (DeviceMode::bootloader);

        if (usbDevice.empty())
            return false;

        const auto interface = bootloaderInterface (usbDevice);
        speed = sysfsValue (usbDevice + "/speed");
        requestPacket = sysfsValue (interface + "/ep_01/wMaxPacketSize");
        responsePacket = sysfsValue (interface + "/ep_81/wMaxPacketSize");
        return speed.isNotEmpty() && requestPacket.isNotEmpty() && responsePacket.isNotEmpty();
    };

    const bool seen = waitFor ([&] { return bootloaderSeen() || hasEnded (update); }, programTimeoutMs) && speed.isNotEmpty();
    const auto run = update.get();

    ASSERT_TRUE (seen) << "the bootloader never showed up with its endpoints";
    RecordProperty ("bootloaderSpeed", speed.toStdString());
    EXPECT_EQ (speed, fullSpeed);
    EXPECT_EQ (requestPacket, fullSpeedPacket);
    EXPECT_EQ (responsePacket, fullSpeedPacket);

    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    expectUpdated (*gadget);
}
