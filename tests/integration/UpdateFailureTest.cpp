#include "firmware/FirmwareServerPaths.h"
#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace Larkspur
{
using namespace Testing;
namespace BP = BootloaderProtocol;

namespace
{
using Testing::operator<<;

using Arrange = std::function<void (UpdateRig&)>;

std::string firmwarePath (const char* versionText)
{
    return "/" + firmwareFilePath (Tempivox, version (versionText)).toStdString();
}

void replaceDevice (UpdateRig& rig, SimulatedDeviceSettings settings)
{
    rig.device.unplug();
    rig.sim.addDevice (settings);
    refreshPorts (rig);
}

/** Plans the fault only once the job has begun to program, so that the
    verification pass before it goes through. */
Arrange whenProgramming (std::function<void (FaultPlan&)> fault)
{
    return [fault] (UpdateRig& rig)
    {
        auto armed = std::make_shared<std::atomic<bool>> (false);
        rig.upgrader->setProgressObserver (
            [&rig, fault, armed] (double)
            {
                if (rig.upgrader->getStatusMessage() == UpdateMessages::updating ("1.5") && ! armed->exchange (true))
                    fault (rig.device.faults());
            });
    };
}

Arrange withDeviceFaults (std::function<void (FaultPlan&)> fault)
{
    return [fault] (UpdateRig& rig) { fault (rig.device.faults()); };
}

SimulatedDeviceSettings startsWithoutVersionCheck()
{
    auto settings = SimulatedDeviceSettings::tempivox (0x0084);
    settings.staysInBootloaderWithoutFirmware = false;
    return settings;
}

//==============================================================================
/** One way for a whole update of a Tempivox 1.4 to fail. The device is
    detected and the list fetched as the update check does, then beforeJob
    runs, then the job. */
struct JobFailure
{
    const char* name;
    const char* versionText;
    Arrange beforeJob;
    juce::String expectedError;
    DeviceMode finalMode;
    bool entersBootloader; // the job got as far as asking the device to restart into it
    int restarts;          // "restart to normal firmware" commands the device carried out
    Arrange beforeCheck = nullptr;
    SimulatedDeviceSettings settings = SimulatedDeviceSettings::tempivox (0x0084);
};

std::vector<JobFailure> jobFailures()
{
    const auto normal = DeviceMode::normal;
    const auto bootloader = DeviceMode::bootloader;
    const auto absent = DeviceMode::absent;

    return {
        // The device changed since the check: nothing is done, not even a recovery.
        { "UnpluggedSinceTheCheck",
          "1.5",
          [] (UpdateRig& rig)
          {
              rig.device.unplug();
              refreshPorts (rig);
          },
          UpdateMessages::deviceDisconnected,
          absent,
          false,
          0 },
        { "AnotherModelSinceTheCheck",
          "1.5",
          [] (UpdateRig& rig) { replaceDevice (rig, SimulatedDeviceSettings::quilloII (0x0084)); },
          UpdateMessages::deviceChanged,
          normal,
          false,
          0 },
        { "AnotherVersionSinceTheCheck",
          "1.5",
          [] (UpdateRig& rig) { replaceDevice (rig, SimulatedDeviceSettings::tempivox (0x0085)); },
          UpdateMessages::versionChanged,
          normal,
          false,
          0 },
        { "RestartedIntoItsBootloaderSinceTheCheck",
          "1.5",
          [] (UpdateRig& rig)
          {
              rig.device.plugIn (DeviceMode::bootloader);
              refreshPorts (rig);
          },
          UpdateMessages::deviceRestarted,
          bootloader,
          false,
          0 },
        { "RestartedOutOfItsBootloaderSinceTheCheck",
          "1.5",
          [] (UpdateRig& rig)
          {
              rig.device.plugIn (DeviceMode::normal);
              refreshPorts (rig);
          },
          UpdateMessages::deviceRestarted,
          normal,
          false,
          0,
          nullptr,
          SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader) },

        // The list and the file.
        { "ListDownloadFails",
          "1.5",
          [] (UpdateRig& rig) { rig.server.getHttp().serve ("/", std::string(), 500); },
          UpdateMessages::listDownloadFailed,
          normal,
          false,
          0 },
        { "ListIsNotAList",
          "1.5",
          [] (UpdateRig& rig) { rig.server.getHttp().serve ("/", std::string ("<html>maintenance</html>")); },
          UpdateMessages::listInvalid,
          normal,
          false,
          0 },
        { "VersionNotInTheList", "1.7", [] (UpdateRig&) {}, UpdateMessages::invalidVersion, normal, false, 0 },
        // 1.4 was second when the user chose it; now 1.5 is.
        { "ListChangedSinceTheCheck",
          "1.4",
          [] (UpdateRig& rig) { rig.server.publish (Tempivox, "1.6", { 4 }); },
          UpdateMessages::invalidVersion,
          normal,
          false,
          0 },
        { "FirmwareDownloadFails",
          "1.5",
          [] (UpdateRig& rig) { rig.server.getHttp().remove (firmwarePath ("1.5")); },
          UpdateMessages::firmwareDownloadFailed ("1.5"),
          normal,
          false,
          0 },
        { "FirmwareFileDoesNotMatchItsDigest",
          "1.5",
          [] (UpdateRig& rig) {
              rig.server.getHttp().serve (firmwarePath ("1.5"), validWriter (Tempivox, "1.5", { 4, 7 }).build());
          },
          UpdateMessages::firmwareInvalid ("1.5"),
          normal,
          false,
          0 },
        { "FirmwareFileWithoutPages",
          "1.6",
          [] (UpdateRig&) {},
          UpdateMessages::firmwareInvalid ("1.6"),
          normal,
          false,
          0,
          [] (UpdateRig& rig) { rig.server.publish (Tempivox, "1.6", {}); } },
        { "FirmwareFileOfANewerFormat",
          "1.6",
          [] (UpdateRig&) {},
          UpdateMessages::firmwareNewerFormat ("1.6"),
          normal,
          false,
          0,
          [] (UpdateRig& rig)
          { rig.server.publishFile (Tempivox, "1.6", validWriter (Tempivox, "1.6", { 4 }).setFormatVersion (0x0200).build()); } },

        // On the way into the bootloader. The device still holds its firmware,
        // so the recovery brings it back to normal mode.
        { "NeverEntersTheBootloader",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.neverEntersBootloader(); }),
          UpdateMessages::bootloaderNotFound,
          normal,
          true,
          0 },
        { "BootloaderCannotBeOpened",
          "1.5",
          [] (UpdateRig& rig) { rig.sim.usb().failOpen (LIBUSB_ERROR_IO, Times::once); },
          messageForResult (InternalError, formatSupportInfo (LIBUSB_ERROR_IO, 0, false, 0)),
          normal,
          true,
          1 },
        // This computer will not let the program open the bootloader: nothing
        // is sent, and the device goes on running its firmware.
        { "BootloaderMayNotBeOpened",
          "1.5",
          [] (UpdateRig& rig) { rig.bootloaderOpenable = false; },
          UpdateMessages::bootloaderAccessDenied,
          normal,
          false,
          0 },
        // The check let it through, but the system refuses every open of the
        // bootloader (a rule udev did not apply): the same message, after the
        // wait for an access still on its way.
        { "BootloaderAccessNeverGranted",
          "1.5",
          [] (UpdateRig& rig) { rig.sim.usb().failOpen (LIBUSB_ERROR_ACCESS, Times::always); },
          UpdateMessages::bootloaderAccessDenied,
          bootloader,
          true,
          0 },
        // Windows never binds a driver to it: nothing can reach it, and the
        // user learns that the driver is what is missing.
        { "BootloaderDriverNeverBound",
          "1.5",
          [] (UpdateRig& rig) { rig.sim.usb().setDriverBindingDelay (std::chrono::hours (1)); },
          UpdateMessages::bootloaderDriverMissing,
          bootloader,
          true,
          0 },
        // Another program opens the bootloader as soon as it shows up: the
        // user learns why, at once, and the device is left to that program.
        { "BootloaderHeldByAnotherProgram",
          "1.5",
          [] (UpdateRig& rig) { rig.sim.usb().setHeldByAnotherProgram (rig.device, true); },
          UpdateMessages::bootloaderInUse,
          bootloader,
          true,
          0 },
        { "BootloaderHeldByAnotherProgramOnWindows",
          "1.5",
          [] (UpdateRig& rig)
          {
              rig.sim.usb().setExclusiveOpen (true);
              rig.sim.usb().setHeldByAnotherProgram (rig.device, true);
          },
          UpdateMessages::bootloaderInUse,
          bootloader,
          true,
          0 },
        { "BootloaderModelQueryTimesOut",
          "1.5",
          // The first time-out only fails the link's ping, which then reopens.
          withDeviceFaults ([] (FaultPlan& f) { f.failCommand (BP::queryModel, Fault::timeout, Times::twice); }),
          timedOutMessage (BP::queryModel),
          normal,
          true,
          1 },
        { "BootloaderOfUnknownModel",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.bootloaderReportsModel (5); }),
          UpdateMessages::unknownDevice,
          normal,
          true,
          1 },
        { "BootloaderOfAnotherModel",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.bootloaderReportsModel (QuilloII); }),
          UpdateMessages::bootloaderCorrupt,
          normal,
          true,
          1 },

        // Verification and programming.
        { "PageMismatchWhileVerifying",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.crcMismatchOnPage (1, Times::once); }),
          UpdateMessages::firmwareInvalid ("1.5"),
          normal,
          true,
          1 },
        { "IvTimesOut",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.failCommand (BP::sendIv, Fault::timeout, timesCount (3)); }),
          timedOutMessage (BP::sendIv),
          normal,
          true,
          1 },
        // Half-way the version is erased: the bootloader takes the restart
        // but, finding no firmware, comes up again in bootloader mode.
        { "PageMismatchTwiceHalfWayThroughProgramming",
          "1.5",
          whenProgramming ([] (FaultPlan& f) { f.crcMismatchOnPage (1, Times::twice); }),
          UpdateMessages::writeCrcFailed (formatSupportInfo (0, BP::checkCrc, true, BP::crcDiffers)),
          bootloader,
          true,
          1 },
        { "PageMismatchTwiceHalfWayOnADeviceThatStartsAnyFirmware",
          "1.5",
          whenProgramming ([] (FaultPlan& f) { f.crcMismatchOnPage (1, Times::twice); }),
          UpdateMessages::writeCrcFailed (formatSupportInfo (0, BP::checkCrc, true, BP::crcDiffers)),
          normal,
          true,
          1,
          nullptr,
          startsWithoutVersionCheck() },
        { "EmptyPageEraseTimesOut",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.failCommand (BP::erasePage, Fault::timeout, timesCount (3)); }),
          timedOutMessage (BP::erasePage),
          bootloader,
          true,
          1 },
        // The version was written each time, only the answer was garbled.
        { "VersionWriteAnsweredBadly",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.failCommand (BP::writeFirmwareVersion, Fault::badReply, timesCount (3)); }),
          unexpectedMessage (BP::writeFirmwareVersion, 0xFFFF00C0u),
          normal,
          true,
          1 },

        // After programming.
        { "RestartCommandTimesOutThreeTimes",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.failCommand (BP::restartToFirmware, Fault::timeout, timesCount (3)); }),
          UpdateMessages::restartFailedPrefix + timedOutMessage (BP::restartToFirmware),
          normal,
          true,
          1 },
        { "NeverComesBackAfterTheRestart",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.neverComesBackAfterRestart(); }),
          UpdateMessages::reconnectFailed,
          absent,
          true,
          1 },
        { "ComesBackWithAnotherVersion",
          "1.5",
          withDeviceFaults ([] (FaultPlan& f) { f.comesBackWithVersion (0x0086); }),
          UpdateMessages::wrongVersionAfterRestart,
          normal,
          true,
          1 },
    };
}

class JobFailureTest : public ::testing::TestWithParam<JobFailure>
{
};

TEST_P (JobFailureTest, EndsWithItsMessageAndTheDeviceOutOfItsBootloaderWhereItCanBe)
{
    const auto& c = GetParam();
    UpdateRig rig (c.settings);
    rig.server.publish (Tempivox, "1.4", { 4, 5 });
    rig.server.publish (Tempivox, "1.5", { 4, 5, 6 });

    if (c.beforeCheck)
        c.beforeCheck (rig);

    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());
    c.beforeJob (rig);

    const auto outcome = rig.runJob (c.versionText);

    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.error, c.expectedError);
    EXPECT_EQ (outcome.callbacks, 1);
    EXPECT_TRUE (outcome.onMessageThread);
    EXPECT_EQ (rig.upgrader->getLastError(), c.expectedError);
    EXPECT_FALSE (rig.upgrader->hasSucceeded());
    EXPECT_EQ (rig.upgrader->getCustomClickSlot(), 0);

    // The device the job found: a replacement is the last one plugged in.
    const auto& device = rig.sim.device (rig.sim.deviceCount() - 1);
    EXPECT_EQ (device.mode(), c.finalMode);
    EXPECT_EQ (device.enterBootloaderRequestCount() > 0, c.entersBootloader);
    EXPECT_EQ (device.restartCount(), c.restarts);

    if (! c.entersBootloader)
    {
        for (auto command : commandsOf (device))
            EXPECT_TRUE (command == BP::queryModel || command == BP::queryFirmwareVersion)
                << "command " << command << " sent to a device the job should have left alone";
    }
}

INSTANTIATE_TEST_SUITE_P (UpdateJob, JobFailureTest, ::testing::ValuesIn (jobFailures()), CaseName{});

//==============================================================================
TEST (UpdateJob, SucceedsOnlyWithTheFirmwareRunning)
{
    UpdateRig rig;
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());
    auto& other = plugInABootloaderWhenTheJobRestarts (rig, version ("1.5").getCode());

    const auto outcome = rig.runJob ("1.5");

    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.error, UpdateMessages::wrongVersionAfterRestart);
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");

    // The recovery restarts whatever waits in its bootloader.
    EXPECT_TRUE (other.waitUntilSettled (1000));
    EXPECT_EQ (other.restartCount(), 1);
    EXPECT_EQ (other.mode(), DeviceMode::normal);
}

TEST (UpdateJob, AnotherInstrumentPluggedInDuringTheWriteIsNotTakenForTheRestartedOne)
{
    UpdateRig rig;
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    // The device takes longer to come back than one poll step, as a real
    // one does: the other instrument's ports are there before its own.
    rig.device.setModeChangeDelays (UpdateRig::modeChangeDelayMs, 5 * UpdateRig::pollIntervalMs);
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());

    // A second Tempivox with the old firmware, in normal mode, plugged in
    // while the pages are being written.
    auto& other = rig.sim.addDevice (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::absent));
    std::atomic<bool> pluggedInWhileWriting{ false };
    rig.upgrader->setProgressObserver (
        [&] (double)
        {
            if (rig.upgrader->getStatusMessage() == UpdateMessages::updating ("1.5") &&
                ! rig.device.programmedPageWords().isEmpty() && ! pluggedInWhileWriting.exchange (true))
            {
                other.plugIn (DeviceMode::normal);
                refreshPorts (rig); // as the device-list notice would
            }
        });

    const auto outcome = rig.runJob ("1.5");

    ASSERT_TRUE (pluggedInWhileWriting);
    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    EXPECT_EQ (rig.device.restartCount(), 1);

    // The other one was asked for nothing but what it is, and is still as
    // it was plugged in.
    EXPECT_EQ (other.mode(), DeviceMode::normal);
    EXPECT_EQ (other.storedVersion(), 0x0084);
    EXPECT_EQ (other.enterBootloaderRequestCount(), 0);
    EXPECT_EQ (other.restartCount(), 0);
    EXPECT_EQ (other.midiMessages().size(), 0);

    // Once the job is over, both are there to be found again.
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    EXPECT_TRUE (rig.upgrader->checkMultipleDevices());
}

TEST (UpdateJob, ARecoveryWaitsForABootloaderWhoseDriverIsStillBeingBound)
{
    // A job failed before the bootloader could ever be opened; the device
    // holds its firmware and only needs the restart.
    // Poll steps long enough that the binding ends well within the
    // recovery's attempts, however busy the machine.
    constexpr int pollStepMs = 50;
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader), pollStepMs);
    rig.sim.usb().setDriverBindingDelay (std::chrono::hours (1));

    std::atomic<bool> done{ false };
    std::thread recovery (
        [&rig, &done]
        {
            rig.upgrader->runRecovery();
            done = true;
        });

    // Once it has been refused twice, Windows finishes binding the driver.
    const auto refusals = [&rig]
    {
        int n = 0;

        for (const auto& call : rig.sim.usb().calls())
            n += call == "open = LIBUSB_ERROR_NOT_SUPPORTED" ? 1 : 0;

        return n;
    };

    while (refusals() < 2 && ! done)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    rig.sim.usb().setDriverBindingDelay (std::chrono::milliseconds (0));
    recovery.join();

    EXPECT_EQ (rig.device.restartCount(), 1);
    EXPECT_TRUE (rig.device.waitForMode (DeviceMode::normal, 1000));
}

int listingsOf (UpdateRig& rig)
{
    int n = 0;

    for (const auto& call : rig.sim.usb().calls())
        n += call.startsWith ("getDeviceList") ? 1 : 0;

    return n;
}

TEST (UpdateJob, ARecoveryLeavesADeviceAnotherProgramHoldsAsItIs)
{
    for (const bool windows : { false, true })
    {
        UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader));
        rig.sim.usb().setExclusiveOpen (windows);
        rig.sim.usb().setHeldByAnotherProgram (rig.device, true);

        rig.upgrader->runRecovery();

        EXPECT_EQ (listingsOf (rig), 1) << windows;
        EXPECT_EQ (rig.device.restartCount(), 0) << windows;
        EXPECT_EQ (rig.device.mode(), DeviceMode::bootloader) << windows;
    }
}

TEST (UpdateJob, ARecoveryWaitsTheModeChangeTimeNotThirtySlowListings)
{
    // A listing costs five poll steps, as a device without a driver costs
    // libusb's Windows backend about a second.
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader));
    rig.sim.usb().setDriverBindingDelay (std::chrono::hours (1));
    rig.sim.usb().setListingCostPerDriverlessDevice (std::chrono::milliseconds (5 * UpdateRig::pollIntervalMs));

    rig.upgrader->runRecovery();

    EXPECT_GE (listingsOf (rig), 2) << "it still waits";
    EXPECT_LE (listingsOf (rig), 12) << "about 300 ms of polls, at 60 ms each";
    EXPECT_EQ (rig.device.restartCount(), 0);
}

TEST (UpdateJob, AJobWaitsOnceForABootloaderItCannotOpen)
{
    // The connection step has spent the mode change's time on a bootloader
    // Windows gives no driver; the recovery looks once more, and does not
    // wait all over again.
    UpdateRig rig;
    rig.server.publish (Tempivox, "1.5", { 4, 5 });
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());
    rig.sim.usb().setDriverBindingDelay (std::chrono::hours (1));
    const auto listingsBefore = listingsOf (rig);

    const auto outcome = rig.runJob ("1.5");

    EXPECT_EQ (outcome.error, UpdateMessages::bootloaderDriverMissing);
    const auto listings = listingsOf (rig) - listingsBefore;
    EXPECT_GE (listings, 30 + 1) << "the connection step's 30 polls, and one look of the recovery's";
    EXPECT_LT (listings, 30 + 10) << "no second wait";
    EXPECT_EQ (rig.device.mode(), DeviceMode::bootloader);
}

//==============================================================================
TEST (UpdateJob, AVersionNotInTheListIsRefusedThroughTheCallback)
{
    UpdateRig rig;
    rig.server.publish (Tempivox, "1.5", { 4 });

    const auto outcome = rig.update ("1.5-beta");

    EXPECT_EQ (rig.upgrader->getSelectedVersionIndex(), -1);
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.error, UpdateMessages::invalidVersion);
    EXPECT_EQ (outcome.callbacks, 1);
}

TEST (UpdateJob, AfterAFailureTheNextUpdateSucceeds)
{
    UpdateRig rig;
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5, 6 });
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    ASSERT_TRUE (rig.upgrader->fetchFirmwareList());
    whenProgramming ([] (FaultPlan& f) { f.failCommand (BP::programPage, Fault::timeout, timesCount (3)); }) (rig);

    const auto failed = rig.runJob ("1.5");
    ASSERT_EQ (failed.error, timedOutMessage (BP::programPage));
    ASSERT_EQ (rig.device.mode(), DeviceMode::bootloader);
    rig.upgrader->setProgressObserver (nullptr);

    // Found in its bootloader now, without a version.
    const auto retried = rig.update ("1.5");

    EXPECT_TRUE (retried.success) << retried.error;
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    EXPECT_EQ (rig.upgrader->getCustomClickSlot(), 0);
}

// Back on MIDI after the restart, but neither detection identifies it: the
// job must not compare the version of a device it never found.
TEST (UpdateJob, ADeviceNeverIdentifiedAfterTheRestartFailsWithTheDetectionMessage)
{
    AnswerScript script;
    UpdateRig rig;
    rig.server.publish (Tempivox, "1.5", { 4, 5 });
    // Both detections: three queries each, the info request and then the
    // legacy one.
    answerNothingAfterTheRestart (rig, script, 12);

    const auto outcome = rig.update ("1.5");

    EXPECT_TRUE (script.isFinished());
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.error, UpdateMessages::midiCommunicationFailed);
    EXPECT_FALSE (rig.upgrader->getDeviceInfo().found);
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
}

//==============================================================================
struct ListQueryCase
{
    const char* name;
    std::function<void (UpdateRig&)> identify;
    const char* expectedQuery;
};

class ListQuery : public ::testing::TestWithParam<ListQueryCase>
{
};

TEST_P (ListQuery, NamesTheModelLastDetected)
{
    UpdateRig rig (SimulatedDeviceSettings::quilloII (0x0200));
    rig.server.publish (QuilloII, "4.1", { 4 });
    GetParam().identify (rig);
    rig.server.getHttp().clearRequests();

    rig.upgrader->fetchFirmwareList();

    EXPECT_EQ (rig.server.getHttp().getRequests(), juce::StringArray (GetParam().expectedQuery));
}

INSTANTIATE_TEST_SUITE_P (FirmwareListFetch,
                          ListQuery,
                          ::testing::Values (ListQueryCase{ "NoDeviceKnown", [] (UpdateRig&) {}, "/?deviceid=0" },
                                             ListQueryCase{ "QuilloIIDetected",
                                                            [] (UpdateRig& rig) { rig.upgrader->detectDevice (false); },
                                                            "/?deviceid=16" },
                                             ListQueryCase{ "DetectionFailedSince",
                                                            [] (UpdateRig& rig)
                                                            {
                                                                rig.upgrader->detectDevice (false);
                                                                rig.upgrader->detectDevice (true);
                                                            },
                                                            "/?deviceid=0" }),
                          CaseName{});

struct ListAnswer
{
    const char* name;
    int status;
    std::string body;
    juce::String expectedError; // empty: the fetch succeeds
};

class ListAnswers : public ::testing::TestWithParam<ListAnswer>
{
};

TEST_P (ListAnswers, FailWithOneOfTheTwoListMessages)
{
    const auto& c = GetParam();
    UpdateRig rig;
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    // A message from before, which only a failure replaces.
    ASSERT_FALSE (rig.upgrader->detectDevice (true));
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    const auto earlier = rig.upgrader->getLastError();
    rig.server.getHttp().serve ("/", c.body, c.status);

    EXPECT_EQ (rig.upgrader->fetchFirmwareList(), c.expectedError.isEmpty());

    EXPECT_EQ (rig.upgrader->getLastError(), c.expectedError.isEmpty() ? earlier : c.expectedError);
}

INSTANTIATE_TEST_SUITE_P (
    FirmwareListFetch,
    ListAnswers,
    ::testing::Values (ListAnswer{ "ServerError", 500, "", UpdateMessages::listDownloadFailed },
                       ListAnswer{ "ServerErrorPage", 500, "<html>unavailable</html>", UpdateMessages::listInvalid },
                       ListAnswer{ "EmptyBody", 200, "", UpdateMessages::listDownloadFailed },
                       ListAnswer{ "NotAList", 200, "<html></html>", UpdateMessages::listInvalid },
                       ListAnswer{ "ListWithoutEntries", 200, "FWLIST:", UpdateMessages::listInvalid },
                       ListAnswer{ "GoodList", 200, "FWLIST:1.5:" + unrelatedDigest().toStdString(), {} }),
    CaseName{});
} // namespace
} // namespace Larkspur
