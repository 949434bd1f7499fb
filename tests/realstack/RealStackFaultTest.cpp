// Faults made for real by the device side, during a whole update on the
// real stack: the host controller, usbfs and libusb answer them as they
// answer a real device, and every case ends by asking what the device holds
// and where it is.
#include "tests/realstack/RealStackRig.h"

#include "device/BootloaderProtocol.h"

#include <gtest/gtest.h>

using namespace Larkspur;
using namespace Larkspur::RealStack;
namespace BP = Larkspur::BootloaderProtocol;

namespace
{
constexpr int exitOk = 0;
constexpr int exitDeviceIo = 74;

class RealStackFaults : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (server.isReady()) << server.problem(); }

    /** A Tempivox with 1.4 in normal mode, changed by adjust before it starts. */
    void startDevice (const std::function<void (SimulatedDeviceSettings&)>& adjust = {})
    {
        auto settings = SimulatedDeviceSettings::tempivox (versionCode (DemoWorld::installedVersion));

        if (adjust)
            adjust (settings);

        juce::String problem;
        gadget = startGadget (settings, problem);
        ASSERT_NE (gadget, nullptr) << problem;
    }

    GuestProgram update()
    {
        return GuestProgram::run (
            { GuestPaths::loopbackUpdateProgram(), "update", "--yes", "--json" }, programTimeoutMs, server.environment());
    }

    /** The update's end as a musician finds it: back in normal mode with the
        offered firmware, written byte for byte. */
    void expectUpdated()
    {
        auto& device = gadget->device();
        // A restart the program stopped waiting for still ends, on the
        // device's own time.
        EXPECT_TRUE (device.waitUntilSettled (appearanceTimeoutMs));
        EXPECT_EQ (device.mode(), DeviceMode::normal);
        EXPECT_EQ (device.storedVersion(), versionCode (DemoWorld::offeredVersion));
        EXPECT_EQ (flashDifferences (device, DemoWorld::tempivoxLatest), "");
    }

    GuestServer server;
    StartedGadget gadget;
};
} // namespace

TEST_F (RealStackFaults, EndpointStallsAreClearedByTheLinkAndTheUpdateCompletes)
{
    struct Case
    {
        const char* name;
        std::function<void (GadgetDevice&)> plan;
    };

    const Case cases[] = {
        // The request endpoint halts before a page's data: the host's OUT
        // transfer itself is stalled.
        { "request endpoint", [] (GadgetDevice& g) { g.stallRequestEndpointBefore (60); } },
        // The response endpoint halts instead of answering a CRC check.
        { "response endpoint",
          [] (GadgetDevice& g) { g.device().faults().failCommand (BP::checkCrc, Fault::stallOnReply, Times::once); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        startDevice();
        c.plan (*gadget);

        const auto run = update();
        EXPECT_EQ (run.exitCode, exitOk) << run.err;
        expectUpdated();
        gadget.reset();
    }
}

TEST_F (RealStackFaults, LateRepliesAndABusyDeviceDoNotCorruptTheUpdate)
{
    struct Case
    {
        const char* name;
        std::function<void (SimulatedDevice&)> plan;
    };

    const Case cases[] = {
        // Past the read's time-out: the reply waits to be read by whatever
        // reads next.
        { "late reply", [] (SimulatedDevice& d) { d.faults().failCommand (BP::programPage, Fault::lateReply (1500)); } },
        // The device takes no request while its reply is unread: the host
        // controller NAKs the next request for real.
        { "busy until its reply is read",
          [] (SimulatedDevice& d) { d.faults().busyUntilReplyRead().failCommand (BP::queryModel, Fault::lateReply (1500)); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        startDevice();
        c.plan (gadget->device());

        const auto run = update();
        EXPECT_EQ (run.exitCode, exitOk) << run.err;
        expectUpdated();
        gadget.reset();
    }
}

TEST_F (RealStackFaults, ABootloaderThatEnumeratesLateIsWaitedFor)
{
    // Three seconds before the bootloader shows up, on top of the real
    // enumeration.
    startDevice ([] (SimulatedDeviceSettings& s) { s.withModeChangeDelays (3000, 300); });

    const auto run = update();
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    expectUpdated();
}

TEST_F (RealStackFaults, UnpluggedMidWriteThenRecoverFinishesTheJob)
{
    startDevice();
    auto& device = gadget->device();
    // The cable is pulled as the first page is programmed.
    device.faults().failCommand (BP::programPage, Fault::disconnect);

    const auto failed = update();
    EXPECT_EQ (failed.exitCode, exitDeviceIo) << failed.err;
    // The transfer under way when the cable goes ends with IO as often as
    // with NO_DEVICE here: either way the musician is told of the cable.
    EXPECT_TRUE (failed.json()["error"].toString().contains ("disconnected")) << failed.out;
    EXPECT_EQ (device.mode(), DeviceMode::absent);

    // Plugged in again: without a complete firmware it starts in its
    // bootloader, and recover installs the newest release.
    device.plugIn (DeviceMode::bootloader);
    ASSERT_TRUE (gadget->waitUntilVisible (DeviceMode::bootloader, appearanceTimeoutMs));
    udevSettle();

    const auto recover = GuestProgram::run (
        { GuestPaths::loopbackUpdateProgram(), "recover", "--yes", "--json" }, programTimeoutMs, server.environment());
    EXPECT_EQ (recover.exitCode, exitOk) << recover.err;
    expectUpdated();
}

TEST_F (RealStackFaults, ARestartWhoseReplyNeverComesLeavesTheNewFirmwareRunning)
{
    startDevice();
    gadget->restartWithoutReply (true);

    const auto run = update();
    // The device reset before its answer was read: the job learns that it
    // restarted by finding it again, running the new firmware.
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    EXPECT_EQ (run.json()["exitCode"], juce::var (run.exitCode));
    expectUpdated();
}
