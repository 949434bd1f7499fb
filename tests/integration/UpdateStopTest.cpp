#include "app/QuitDeferral.h"
#include "device/BootloaderProtocol.h"
#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

namespace Larkspur
{
using namespace Testing;

namespace
{
/** Records what JUCE logs: a thread killed by force says so. */
class RecordingLogger final : public juce::Logger
{
public:
    RecordingLogger() { juce::Logger::setCurrentLogger (this); }
    ~RecordingLogger() override { juce::Logger::setCurrentLogger (nullptr); }

    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock sl (lock);
        messages.add (message);
    }

    juce::StringArray get() const
    {
        const juce::ScopedLock sl (lock);
        return messages;
    }

private:
    juce::CriticalSection lock;
    juce::StringArray messages;
};

bool isProgramming (const FirmwareUpgrader& upgrader)
{
    return upgrader.getStatusMessage().startsWith ("Updating device firmware");
}
} // namespace

TEST (UpdateStop, DestroyingTheTaskMidProgrammingStopsTheJobWithoutKillingItAndRestartsTheDevice)
{
    RecordingLogger log;
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5, 6, 7, 8, 9, 10, 11 });
    // The first "program page" goes unanswered for two seconds, longer than
    // any grace period a stop could give: the task is destroyed while its
    // worker waits in that transfer.
    rig.sim.usb().setTimeScale (2.0);
    rig.device.faults().failCommand (BootloaderProtocol::programPage, Fault::timeout, Times::once);

    rig.upgrader->detectDevice (false);
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());
    rig.upgrader->startFirmwareUpdateWithoutWindow ("1.5");

    while (! rig.device.usbCommands().contains (BootloaderProtocol::programPage))
        juce::Thread::sleep (1);

    rig.upgrader.reset();

    EXPECT_EQ (log.get().joinIntoString ("\n"), "") << "no thread is killed";
    EXPECT_EQ (rig.device.restartCount(), 1) << "the device left in its bootloader was restarted";
    EXPECT_EQ (rig.device.storedVersion(), 0xFFFF) << "the version stays erased until the pages are all written";

    // The firmware is incomplete, so the bootloader keeps the device; the next
    // attempt finds it there and finishes the job.
    ASSERT_TRUE (rig.device.waitForMode (DeviceMode::bootloader, 2000));
    rig.sim.usb().setTimeScale (UpdateRig::usbTimeScale);
    rig.device.faults().clear();

    FirmwareUpgrader retry (UpdaterEnvironment (rig.sim.midi(), rig.sim.usb())
                                .withFirmwareServerUrl (rig.server.getBaseUrl())
                                .withPollIntervalMs (UpdateRig::pollIntervalMs),
                            nullptr,
                            nullptr);
    ASSERT_TRUE (retry.detectDevice (false));
    ASSERT_TRUE (retry.fetchFirmwareList());
    retry.startFirmwareUpdateWithoutWindow ("1.5");

    while (retry.pollJobWithoutWindow())
    {
    }

    EXPECT_TRUE (retry.hasSucceeded()) << retry.getLastError();
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
}

TEST (UpdateStop, AStopDuringTheEmptyPageErasesLeavesTheVersionUnwritten)
{
    namespace BP = BootloaderProtocol;
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    rig.server.publish (Tempivox, "1.5", { 4, 5 });
    // The first "erase empty page" goes unanswered for two seconds: the stop
    // request comes while the worker waits in that transfer.
    rig.sim.usb().setTimeScale (2.0);
    rig.device.faults().failCommand (BP::erasePage, Fault::timeout, Times::once);

    rig.upgrader->detectDevice (false);
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());
    rig.upgrader->startFirmwareUpdateWithoutWindow ("1.5");

    while (! rig.device.usbCommands().contains (BP::erasePage))
        juce::Thread::sleep (1);

    rig.upgrader->signalThreadShouldExit();

    while (rig.upgrader->pollJobWithoutWindow())
    {
    }

    const auto commands = commandsOf (rig.device);
    EXPECT_FALSE (rig.upgrader->hasSucceeded());
    EXPECT_EQ (countOf (commands, BP::erasePage), 2) << "the erase under way is finished, no further one started";
    EXPECT_EQ (countOf (commands, BP::writeFirmwareVersion), 0);
    EXPECT_EQ (rig.device.storedVersion(), 0xFFFF) << "a device with unerased pages must not claim the new firmware";
}

TEST (UpdateStop, DestroyingAnIdleTaskReturnsAtOnce)
{
    UpdateRig rig;
    rig.upgrader.reset();
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
}

TEST (UpdateStop, AQuitRequestedDuringTheJobWaitsForItsEnd)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5, 6 });
    int quits = 0;
    bool quitWhileRunning = false;
    QuitDeferral deferral ([&] { return rig.upgrader->isJobRunning(); },
                           [&]
                           {
                               ++quits;
                               quitWhileRunning = rig.upgrader->isJobRunning();
                           });
    rig.onJobFinished = [&] { deferral.jobFinished(); };
    // The first "program page" goes unanswered for a second: the quit request
    // comes while the device is being written.
    rig.sim.usb().setTimeScale (1.0);
    rig.device.faults().failCommand (BootloaderProtocol::programPage, Fault::timeout, Times::once);

    rig.upgrader->detectDevice (false);
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());
    rig.upgrader->startFirmwareUpdateWithoutWindow ("1.5");
    bool requested = false;

    while (rig.upgrader->pollJobWithoutWindow())
    {
        if (! requested && isProgramming (*rig.upgrader))
        {
            deferral.requestQuit();
            requested = true;
            EXPECT_EQ (quits, 0) << "no quit in the middle of programming";
            EXPECT_TRUE (deferral.isQuitPending());
        }
    }

    ASSERT_TRUE (requested);
    EXPECT_EQ (quits, 1);
    EXPECT_FALSE (quitWhileRunning);
    EXPECT_TRUE (rig.upgrader->hasSucceeded()) << rig.upgrader->getLastError();
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");

    // With no job running a quit is immediate.
    deferral.requestQuit();
    EXPECT_EQ (quits, 2);
}
} // namespace Larkspur
