#include "app/QuitDeferral.h"
#include "device/BootloaderProtocol.h"
#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace Larkspur
{
using namespace Testing;
using Testing::operator<<;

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

TEST (UpdateStop, DestroyingTheTaskMidProgrammingLetsTheJobFinishWithoutKillingIt)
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
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "") << "the firmware was written to its end";
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
}

/** Stop requests through the engine in each phase of an update: the request
    comes from the worker's own progress step, at a known point. */
struct StopPhase
{
    const char* name;
    const char* status; ///< the status line that starts the phase
    double atProgress;  ///< the first progress of that status at or past which the stop is requested
    FirmwareUpgrader::StopResponse response;
};

class UpdateStopPhases : public ::testing::TestWithParam<StopPhase>
{
};

TEST_P (UpdateStopPhases, StopsBeforeWritingAndFinishesOnceWritingHasBegun)
{
    namespace BP = BootloaderProtocol;
    const auto& phase = GetParam();
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    const auto before = rig.device.flashPage (4);
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5, 6, 7 });

    std::optional<FirmwareUpgrader::StopResponse> response;
    bool safeWhenAsked = false;
    rig.upgrader->setProgressObserver (
        [&] (double progress)
        {
            if (! response && rig.upgrader->getStatusMessage().startsWith (phase.status) && progress >= phase.atProgress)
            {
                safeWhenAsked = rig.upgrader->isSafeToStop();
                response = rig.upgrader->requestStop();
            }
        });

    const auto outcome = rig.update ("1.5");

    ASSERT_TRUE (response.has_value()) << "the phase was reached";
    EXPECT_EQ (*response, phase.response);
    const auto commands = commandsOf (rig.device);
    // The restart was asked for; the stopped job does not wait to see it.
    EXPECT_TRUE (rig.device.waitForMode (DeviceMode::normal, 2000)) << "the device is back in its firmware";
    EXPECT_TRUE (rig.upgrader->isSafeToStop()) << "no job runs any more";

    if (phase.response == FirmwareUpgrader::StopResponse::stopping)
    {
        EXPECT_TRUE (safeWhenAsked);
        EXPECT_FALSE (outcome.success);
        EXPECT_EQ (outcome.error, UpdateMessages::stoppedBeforeWriting);
        EXPECT_TRUE (rig.upgrader->wasStoppedBeforeWriting());
        EXPECT_EQ (countOf (commands, BP::eraseFirmwareVersion), 0);
        EXPECT_EQ (countOf (commands, BP::programPage), 0);
        EXPECT_EQ (rig.device.storedVersion(), 0x0084) << "the version is untouched";
        EXPECT_EQ (rig.device.flashPage (4), before) << "the flash is untouched";
    }
    else
    {
        EXPECT_FALSE (safeWhenAsked);
        EXPECT_TRUE (outcome.success) << outcome.error;
        EXPECT_FALSE (rig.upgrader->wasStoppedBeforeWriting());
        EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    }
}

INSTANTIATE_TEST_SUITE_P (
    ,
    UpdateStopPhases,
    ::testing::Values (
        StopPhase{ "Download", "Downloading", 0.0, FirmwareUpgrader::StopResponse::stopping },
        StopPhase{ "Verification", "Verifying", 0.2, FirmwareUpgrader::StopResponse::stopping },
        StopPhase{ "Programming", "Updating", 0.3, FirmwareUpgrader::StopResponse::whenWritten },
        StopPhase{ "RestartAfterWriting", "Waiting for device to restart", 0.1, FirmwareUpgrader::StopResponse::whenWritten }),
    CaseName());

TEST (UpdateStop, AStopWhileTheDeviceEntersItsBootloaderWaitsForItAndRestartsIt)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    rig.server.publish (Tempivox, "1.5", { 4, 5 });
    // The device takes a while to show up in its bootloader; the stop comes
    // as the job asks it to go there.
    rig.device.setModeChangeDelays (100, UpdateRig::modeChangeDelayMs);
    bool stopped = false;
    rig.upgrader->setProgressObserver (
        [&] (double)
        {
            if (! stopped && rig.upgrader->getStatusMessage().startsWith ("Verifying"))
                stopped = rig.upgrader->requestStop() == FirmwareUpgrader::StopResponse::stopping;
        });

    const auto outcome = rig.update ("1.5");

    ASSERT_TRUE (stopped);
    EXPECT_EQ (outcome.error, UpdateMessages::stoppedBeforeWriting);
    EXPECT_EQ (rig.device.restartCount(), 1) << "the bootloader that turned up after the stop was restarted";
    EXPECT_TRUE (rig.device.waitForMode (DeviceMode::normal, 2000));
}

/** A job that fails on its own before writing, with the device in its
    bootloader: the recovery restarts it, and a stop comes while the
    recovery waits for the device to come back. */
struct FailureThenStop
{
    const char* name;
    std::function<void (FaultPlan&)> fault;
    juce::String failure;
};

class UpdateStopAfterAFailure : public ::testing::TestWithParam<FailureThenStop>
{
};

TEST_P (UpdateStopAfterAFailure, LeavesTheFailureAsTheOutcome)
{
    const auto& c = GetParam();
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    rig.server.publish (Tempivox, "1.5", { 4, 5 });
    c.fault (rig.device.faults());
    // Long enough a way back into the firmware that the stop lands while the
    // recovery waits for it; well within the 30 checks it waits.
    constexpr int restartMs = 100;
    rig.device.setModeChangeDelays (UpdateRig::modeChangeDelayMs, restartMs);

    // The recovery's restart is the first the device carries out: the stop
    // follows it, from another thread, as a signal's would.
    std::atomic<bool> jobOver{ false };
    std::optional<FirmwareUpgrader::StopResponse> response;
    std::thread stopper (
        [&]
        {
            while (! jobOver && rig.device.restartCount() == 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));

            if (! jobOver)
                response = rig.upgrader->requestStop();
        });

    const auto outcome = rig.update ("1.5");
    jobOver = true;
    stopper.join();

    ASSERT_TRUE (response.has_value()) << "the recovery restarted the device";
    EXPECT_EQ (*response, FirmwareUpgrader::StopResponse::stopping) << "the stop came while the job ran";
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.error, c.failure);
    EXPECT_FALSE (rig.upgrader->wasStoppedBeforeWriting()) << "a front end would report the stop, not the failure";
    EXPECT_TRUE (rig.device.waitForMode (DeviceMode::normal, 2000));
    EXPECT_EQ (rig.device.storedVersion(), 0x0084);
}

INSTANTIATE_TEST_SUITE_P (,
                          UpdateStopAfterAFailure,
                          ::testing::Values (FailureThenStop{ "PageMismatchWhileVerifying",
                                                              [] (FaultPlan& f) { f.crcMismatchOnPage (1, Times::once); },
                                                              UpdateMessages::firmwareInvalid ("1.5") },
                                             FailureThenStop{ "BootloaderOfAnotherModel",
                                                              [] (FaultPlan& f) { f.bootloaderReportsModel (QuilloII); },
                                                              UpdateMessages::bootloaderCorrupt }),
                          CaseName());

TEST (UpdateStop, ACustomClickUploadRunsToItsEndOnceItsFirstPageIsProgrammed)
{
    UpdateRig rig;
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    std::optional<FirmwareUpgrader::StopResponse> response;
    rig.upgrader->setProgressObserver (
        [&] (double)
        {
            if (! response && rig.device.usbCommands().contains (BootloaderProtocol::programPage))
                response = rig.upgrader->requestStop();
        });

    FirmwareUpgrader::CustomClickSound sound{};
    sound.fill (1234);
    const auto outcome = rig.runCustomClick (2, sound);

    ASSERT_TRUE (response.has_value());
    EXPECT_EQ (*response, FirmwareUpgrader::StopResponse::whenWritten);
    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (rig.device.programmedPageWords().size(), static_cast<int> (BootloaderProtocol::customClickSlotPages))
        << "every page of the slot was programmed";
}

TEST (UpdateStop, AStopRequestWithNoJobRunningDoesNothing)
{
    UpdateRig rig;
    EXPECT_EQ (rig.upgrader->requestStop(), FirmwareUpgrader::StopResponse::noJob);
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    const auto outcome = rig.update ("1.5");
    EXPECT_TRUE (outcome.success) << "an earlier request does not stop the next job: " << outcome.error;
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

TEST (UpdateStop, AQuitRequestedWhileWritingWaitsForTheJobAndItsResult)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5, 6 });
    int quits = 0;
    bool quitWhileRunning = false;
    QuitDeferral deferral ([&] { return rig.upgrader->isJobRunning(); },
                           [&] { rig.upgrader->requestStop(); },
                           [&]
                           {
                               ++quits;
                               quitWhileRunning = rig.upgrader->isJobRunning();
                           });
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
    EXPECT_TRUE (rig.upgrader->hasSucceeded()) << rig.upgrader->getLastError();
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_EQ (quits, 0) << "the result is shown first";

    deferral.resultClosed();
    EXPECT_EQ (quits, 1);
    EXPECT_FALSE (quitWhileRunning);

    // With no job running a quit is immediate.
    deferral.requestQuit();
    EXPECT_EQ (quits, 2);
}

TEST (UpdateStop, AQuitRequestedBeforeWritingStopsTheJobAndWaitsForItsResult)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));
    rig.server.publish (Tempivox, "1.5", { 4, 5, 6 });
    int quits = 0;
    QuitDeferral deferral ([&] { return rig.upgrader->isJobRunning(); }, [&] { rig.upgrader->requestStop(); }, [&] { ++quits; });
    // The first "check CRC" of the verification goes unanswered for a
    // second: the quit request comes while the device checks the file.
    rig.sim.usb().setTimeScale (1.0);
    rig.device.faults().failCommand (BootloaderProtocol::checkCrc, Fault::timeout, Times::once);

    rig.upgrader->detectDevice (false);
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());
    rig.upgrader->startFirmwareUpdateWithoutWindow ("1.5");
    bool requested = false;

    while (rig.upgrader->pollJobWithoutWindow())
    {
        if (! requested && rig.upgrader->getStatusMessage().startsWith ("Verifying"))
        {
            deferral.requestQuit();
            requested = true;
        }
    }

    ASSERT_TRUE (requested);
    EXPECT_FALSE (rig.upgrader->hasSucceeded());
    EXPECT_EQ (rig.upgrader->getLastError(), UpdateMessages::stoppedBeforeWriting);
    EXPECT_EQ (countOf (commandsOf (rig.device), BootloaderProtocol::eraseFirmwareVersion), 0);
    EXPECT_TRUE (rig.device.waitForMode (DeviceMode::normal, 2000));
    EXPECT_EQ (rig.device.storedVersion(), 0x0084);
    EXPECT_EQ (quits, 0) << "the result is shown first";
    deferral.resultClosed();
    EXPECT_EQ (quits, 1);
}

} // namespace Larkspur
