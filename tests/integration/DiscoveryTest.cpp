/*
 * Drives the update engine against simulated devices and checks what it finds, what it reports and
 * which message it leaves. A test builds an UpdateRig around one device, alters that device or
 * plugs in more, then calls detectDevice, getDeviceStatus or checkDeviceUnchanged. The outcome is
 * read from three places: the returned value, getLastError and the record behind getDeviceInfo,
 * which can differ from the status. Table rows carry their own arrangement and expected values.
 * After devices come or go the ports are refreshed, so that the MIDI side sees the new set before
 * the engine looks.
 */
#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace Larkspur
{
using namespace Testing;
namespace BP = BootloaderProtocol;

namespace
{
using Testing::operator<<;

/** The polls a device is given to change mode. */
constexpr int modeChangeAttempts = 30;

// Works on its own copy, so one set of settings can serve as the normal-mode device in one row and
// as the bootloader device in others.
SimulatedDeviceSettings inBootloader (SimulatedDeviceSettings settings)
{
    settings.inMode (DeviceMode::bootloader);
    return settings;
}

/** Plugs in a further device; the MIDI link learns of it at once. */
SimulatedDevice& plugInAnother (UpdateRig& rig, SimulatedDeviceSettings settings)
{
    auto& device = rig.sim.addDevice (settings);
    refreshPorts (rig);
    return device;
}

//==============================================================================
struct FailedDetection
{
    // Becomes the last part of the test's name through CaseName, so it must be unique in its table
    // and hold nothing but letters, digits and underscores.
    const char* name;
    SimulatedDeviceSettings settings;
    // Runs once the rig stands and before the detection under test. It may detect by itself, as
    // the missing-driver row does to start the clock.
    std::function<void (UpdateRig&)> arrange;
    // Chooses the entry point as well: true calls detectDevice (true), false goes through
    // getDeviceStatus.
    bool skipMidi;
    juce::String expectedError;
    bool detectedWithErrors; // only asked when MIDI is not skipped
    // The model left in the record although the detection failed. It is not Invalid when the
    // failure comes after the model was read.
    int32_t modelLearnt;
};

std::vector<FailedDetection> failedDetections()
{
    const auto tempivox = SimulatedDeviceSettings::tempivox (0x0084);

    // Rows that differ only in skipMidi show which message survives. Unknown model 5 gives
    // unknownDevice when MIDI is skipped but noDevice once MIDI has looked too, while a refused
    // open keeps its own message either way.
    return {
        { "NothingConnected",
          tempivox,
          [] (UpdateRig& rig)
          {
              // The rig starts with its device plugged in, so an empty bus has to be made by
              // taking that device away and letting the MIDI link see that it is gone.
              rig.device.unplug();
              refreshPorts (rig);
          },
          false,
          UpdateMessages::noDevice,
          false,
          Invalid },
        // A Quillo II has no legacy fallback: three silent queries cost 1.5 s.
        { "NormalModeDeviceThatNeverAnswers",
          SimulatedDeviceSettings::quilloII (0x0200),
          [] (UpdateRig& rig) { rig.device.faults().silentOnMidi(); },
          false,
          UpdateMessages::midiCommunicationFailed,
          true,
          Invalid },
        { "BootloaderOfUnknownModelWithNoMidiDevice",
          inBootloader (tempivox),
          [] (UpdateRig& rig) { rig.device.faults().bootloaderReportsModel (5); },
          false,
          UpdateMessages::noDevice,
          false,
          Invalid },
        { "BootloaderOfUnknownModelWithMidiSkipped",
          inBootloader (tempivox),
          [] (UpdateRig& rig) { rig.device.faults().bootloaderReportsModel (5); },
          true,
          UpdateMessages::unknownDevice,
          false,
          Invalid },
        // The model is known by the time the version query fails, and stays.
        { "BootloaderVersionQueryTimesOut",
          inBootloader (tempivox),
          [] (UpdateRig& rig) { rig.device.faults().failCommand (BP::queryFirmwareVersion, Fault::timeout, Times::always); },
          true,
          timedOutMessage (BP::queryFirmwareVersion),
          false,
          Tempivox },
        // The Tempivox's model reply 0xFFFE0001 with its high half inverted.
        { "BootloaderModelReplyFailsItsComplement",
          inBootloader (tempivox),
          [] (UpdateRig& rig) { rig.device.faults().failCommand (BP::queryModel, Fault::badReply, Times::always); },
          true,
          messageForResult (BadReply, formatSupportInfo (0, BP::queryModel, true, 0x00010001u)),
          false,
          Invalid },
        // The system refuses the open: the message names the access to grant,
        // also once MIDI has found nothing either.
        { "BootloaderThatMayNotBeOpened",
          inBootloader (tempivox),
          [] (UpdateRig& rig) { rig.sim.usb().failOpen (LIBUSB_ERROR_ACCESS, Times::always); },
          true,
          UpdateMessages::bootloaderAccessDenied,
          false,
          Invalid },
        { "BootloaderThatMayNotBeOpenedWithNoMidiDevice",
          inBootloader (tempivox),
          [] (UpdateRig& rig) { rig.sim.usb().failOpen (LIBUSB_ERROR_ACCESS, Times::always); },
          false,
          UpdateMessages::bootloaderAccessDenied,
          true,
          Invalid },
        // Another program has it: the message says so and what to do, also
        // once MIDI has found nothing either, on either stack's terms.
        { "BootloaderHeldByAnotherProgram",
          inBootloader (tempivox),
          [] (UpdateRig& rig) { rig.sim.usb().setHeldByAnotherProgram (rig.device, true); },
          false,
          UpdateMessages::bootloaderInUse,
          true,
          Invalid },
        { "BootloaderHeldByAnotherProgramOnWindows",
          inBootloader (tempivox),
          [] (UpdateRig& rig)
          {
              // The same holder as in the row before, now with exclusive opens switched on; the
              // user must get the same message from both.
              rig.sim.usb().setExclusiveOpen (true);
              rig.sim.usb().setHeldByAnotherProgram (rig.device, true);
          },
          false,
          UpdateMessages::bootloaderInUse,
          true,
          Invalid },
        // Listed, but Windows has not bound its driver: within a mode
        // change's time of the first refusal it is being set up, after it
        // the driver is missing, as a window rebuilt since still knows.
        { "BootloaderWhoseDriverIsBeingSetUp",
          inBootloader (tempivox),
          [] (UpdateRig& rig) { rig.sim.usb().setDriverBindingDelay (std::chrono::hours (1)); },
          false,
          UpdateMessages::bootloaderBeingSetUp,
          true,
          Invalid },
        { "BootloaderWhoseDriverIsMissing",
          inBootloader (tempivox),
          [] (UpdateRig& rig)
          {
              // An hour is far longer than the test runs, so the driver stays unbound through both
              // detections.
              rig.sim.usb().setDriverBindingDelay (std::chrono::hours (1));
              // This is the first refusal, from which the time is counted. Without it the
              // detection in the test body would itself be the first, and would report a device
              // still being set up, as in the row above.
              rig.upgrader->detectDevice (false);
              // Waits for 30 poll intervals, the time of a mode change, and 50 ms more, so that
              // the next look falls clearly past the limit and not on it.
              std::this_thread::sleep_for (std::chrono::milliseconds (modeChangeAttempts * UpdateRig::pollIntervalMs + 50));
              // The environment is handed back unaltered, so no setting explains the result: the
              // time of the first refusal has to outlast the rebuild.
              rig.changeEnvironment ([] (const UpdaterEnvironment& same) { return same; });
          },
          false,
          UpdateMessages::bootloaderDriverMissing,
          true,
          Invalid },
        { "BootloaderThatCannotBeOpened",
          inBootloader (tempivox),
          [] (UpdateRig& rig) { rig.sim.usb().failOpen (LIBUSB_ERROR_IO, Times::always); },
          true,
          messageForResult (InternalError, formatSupportInfo (LIBUSB_ERROR_IO, 0, false, 0)),
          false,
          Invalid },
    };
}

class FailedDetectionTest : public ::testing::TestWithParam<FailedDetection>
{
};

// Both branches run one detection and leave their message in getLastError, so the checks after
// them are shared. The status fields are compared just in the MIDI branch, since detectDevice
// returns no more than success or failure.
TEST_P (FailedDetectionTest, EndsWithItsMessage)
{
    const auto& c = GetParam();
    UpdateRig rig (c.settings);
    c.arrange (rig);

    if (c.skipMidi)
    {
        EXPECT_FALSE (rig.upgrader->detectDevice (true));
    }
    else
    {
        const auto status = rig.upgrader->getDeviceStatus();
        EXPECT_EQ (status.detectedWithErrors, c.detectedWithErrors);
        EXPECT_EQ (status.model, Invalid);
        EXPECT_FALSE (status.firmwareVersion.isValid());
        // No flag may be left over from the failed look, even for rows whose device really sits in
        // its bootloader.
        EXPECT_FALSE (status.inBootloader || status.multipleDevices || status.hasOldBootloader);
    }

    EXPECT_EQ (rig.upgrader->getLastError(), c.expectedError);
    EXPECT_FALSE (rig.upgrader->getDeviceInfo().found);
    // Not found and yet possibly a known model: when the version query times out, the record keeps
    // Tempivox although found is false.
    EXPECT_EQ (rig.upgrader->getDeviceInfo().model, c.modelLearnt);
}

// The rows are built when the tests are registered, and each gives a test such as
// Discovery/FailedDetectionTest.EndsWithItsMessage/NothingConnected.
INSTANTIATE_TEST_SUITE_P (Discovery, FailedDetectionTest, ::testing::ValuesIn (failedDetections()), CaseName{});

//==============================================================================
TEST (Discovery, AMidiQueryThatFailsTwiceIsAskedAThirdTime)
{
    // The Quillo II has no legacy fallback: one request per query.
    AnswerScript script;
    // The script holds the bytes 1, 0, 1, 0: two replies without data. It is declared before the
    // rig because the device keeps a pointer to it, and locals are destroyed in reverse order.
    startWithEmptyReplies (script, 2);
    UpdateRig rig (SimulatedDeviceSettings::quilloII (0x0200));
    rig.device.setAnswerScript (&script);

    EXPECT_TRUE (rig.upgrader->detectDevice (false)) << rig.upgrader->getLastError();

    // A finished script shows that both empty replies were used up, so the success below came from
    // the device's own answer to the third request.
    EXPECT_TRUE (script.isFinished());
    EXPECT_EQ (rig.device.midiMessages().size(), 3);
    const auto& info = rig.upgrader->getDeviceInfo();
    EXPECT_EQ (info.model, QuilloII);
    EXPECT_EQ (info.firmwareVersion, 0x0200);
    EXPECT_FALSE (info.inBootloader);
}

TEST (DeviceStatus, BootloaderDeviceWinsOverANormalModeOne)
{
    // The two devices differ in model, version and mode, so each value checked below can be traced
    // to one of them.
    UpdateRig rig (inBootloader (SimulatedDeviceSettings::tempivox (0x0084)));
    auto& normal = plugInAnother (rig, SimulatedDeviceSettings::quilloII (0x0200));

    const auto status = rig.upgrader->getDeviceStatus();

    EXPECT_EQ (status.model, Tempivox);
    EXPECT_EQ (status.firmwareVersion.getCode(), 0x0084);
    EXPECT_TRUE (status.inBootloader);
    EXPECT_TRUE (status.multipleDevices);
    EXPECT_FALSE (status.hasOldBootloader);
    EXPECT_FALSE (status.detectedWithErrors);

    // The look for a second device over MIDI leaves what it found in the record.
    const auto& info = rig.upgrader->getDeviceInfo();
    // Model and version in the record are now those of the Quillo II, while the mode is still that
    // of the bootloader device. The record thus describes no single device here; the status does.
    EXPECT_EQ (info.model, QuilloII);
    EXPECT_EQ (info.firmwareVersion, 0x0200);
    EXPECT_TRUE (info.inBootloader);
    // The normal-mode device was really asked, which is how the record came by its values.
    EXPECT_FALSE (normal.midiMessages().isEmpty());
}

TEST (DeviceStatus, TwoBootloaderDevicesAreSeenWithoutAskingOverMidi)
{
    UpdateRig rig (inBootloader (SimulatedDeviceSettings::tempivox (0x0084)));
    // The version differs from the first device's, so that the check for 0x0084 below tells which
    // of the two is reported.
    plugInAnother (rig, inBootloader (SimulatedDeviceSettings::tempivox (0x0085)));
    // Would answer if it were asked.
    auto& witness = plugInAnother (rig, SimulatedDeviceSettings::quilloII (0x0200));

    const auto status = rig.upgrader->getDeviceStatus();

    EXPECT_TRUE (status.multipleDevices);
    EXPECT_TRUE (status.inBootloader);
    EXPECT_EQ (status.firmwareVersion.getCode(), 0x0084);
    // Two bootloaders already settle that there are several devices, so the MIDI look is left out.
    // That is also why the record still says Tempivox, unlike in the test above.
    EXPECT_TRUE (witness.midiMessages().isEmpty());
    EXPECT_EQ (rig.upgrader->getDeviceInfo().model, Tempivox);
}

struct MidiDeviceSet
{
    const char* name;
    // Plugged in beside the Tempivox that the test itself starts with, so an empty list means one
    // device in all.
    std::vector<SimulatedDeviceSettings> others;
    bool multiple;
};

class NormalModeDeviceCount : public ::testing::TestWithParam<MidiDeviceSet>
{
};

TEST_P (NormalModeDeviceCount, IsToldFromTheMatchingOutputs)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));

    for (const auto& other : GetParam().others)
        plugInAnother (rig, other);

    const auto status = rig.upgrader->getDeviceStatus();

    // The first device is the one reported, also when the second is of another model.
    EXPECT_EQ (status.model, Tempivox);
    EXPECT_FALSE (status.inBootloader);
    EXPECT_EQ (status.multipleDevices, GetParam().multiple);
}

INSTANTIATE_TEST_SUITE_P (DeviceStatus,
                          NormalModeDeviceCount,
                          ::testing::Values (MidiDeviceSet{ "OneTempivox", {}, false },
                                             MidiDeviceSet{ "TwoTempivox", { SimulatedDeviceSettings::tempivox (0x0085) }, true },
                                             MidiDeviceSet{
                                                 "TempivoxAndQuilloII", { SimulatedDeviceSettings::quilloII (0x0200) }, true }),
                          CaseName{});

struct OldBootloaderCase
{
    const char* name;
    SimulatedDeviceSettings settings;
    bool legacyOnly;
    bool hasOldBootloader;
};

class OldBootloader : public ::testing::TestWithParam<OldBootloaderCase>
{
};

TEST_P (OldBootloader, IsADeviceThatAnswersOnlyTheLegacyRequest)
{
    const auto& c = GetParam();
    UpdateRig rig (c.settings);
    // Set before the first detection, because the way the device answers that one decides the
    // flag.
    rig.device.faults().answerOnlyLegacyRequest (c.legacyOnly);

    const auto status = rig.upgrader->getDeviceStatus();

    // An old bootloader must not cost the identification: model and version have to be right by
    // the legacy request too.
    EXPECT_EQ (status.model, c.settings.model);
    EXPECT_EQ (status.firmwareVersion.getCode(), c.settings.firmwareVersion);
    EXPECT_EQ (status.hasOldBootloader, c.hasOldBootloader);
}

// The last row shows that the setting alone is not enough: a device found in its bootloader is not
// flagged although legacyOnly is on.
INSTANTIATE_TEST_SUITE_P (
    DeviceStatus,
    OldBootloader,
    ::testing::Values (OldBootloaderCase{ "LegacyOnlyTempivox", SimulatedDeviceSettings::tempivox (0x0081), true, true },
                       OldBootloaderCase{ "CurrentTempivox", SimulatedDeviceSettings::tempivox (0x0084), false, false },
                       OldBootloaderCase{
                           "TempivoxInItsBootloader", inBootloader (SimulatedDeviceSettings::tempivox (0x0084)), true, false }),
    CaseName{});

//==============================================================================
struct Change
{
    const char* name;
    std::function<void (UpdateRig&)> change;
    juce::String expectedError; // empty: the device counts as unchanged
};

// The ports are refreshed once, after both steps, so the MIDI link goes straight from the old
// device to the new one. rig.device still refers to the unplugged device afterwards.
void replaceWith (UpdateRig& rig, SimulatedDeviceSettings settings)
{
    rig.device.unplug();
    plugInAnother (rig, settings);
}

std::vector<Change> changes()
{
    // The rows separate the comparisons. A Quillo II with the same 0x0084 can be told by its model
    // alone; with 0x0085 both differ and deviceChanged wins over versionChanged, which is kept for
    // the same model with another version.
    return {
        { "SameDeviceInTheSameMode", [] (UpdateRig&) {}, {} },
        { "Unplugged",
          [] (UpdateRig& rig)
          {
              rig.device.unplug();
              refreshPorts (rig);
          },
          UpdateMessages::deviceDisconnected },
        { "ReplacedByAnotherModel",
          [] (UpdateRig& rig) { replaceWith (rig, SimulatedDeviceSettings::quilloII (0x0084)); },
          UpdateMessages::deviceChanged },
        { "ReplacedByAnotherModelAndVersion",
          [] (UpdateRig& rig) { replaceWith (rig, SimulatedDeviceSettings::quilloII (0x0085)); },
          UpdateMessages::deviceChanged },
        { "ReplacedByTheSameModelWithAnotherVersion",
          [] (UpdateRig& rig) { replaceWith (rig, SimulatedDeviceSettings::tempivox (0x0085)); },
          UpdateMessages::versionChanged },
        { "RestartedIntoItsBootloader",
          [] (UpdateRig& rig)
          {
              // The same device comes back in the other mode, so model and version still match and
              // the mode must make the difference.
              rig.device.plugIn (DeviceMode::bootloader);
              refreshPorts (rig);
          },
          UpdateMessages::deviceRestarted },
    };
}

class ChangeCheck : public ::testing::TestWithParam<Change>
{
};

TEST_P (ChangeCheck, ComparesModelVersionAndMode)
{
    const auto& c = GetParam();
    UpdateRig rig (SimulatedDeviceSettings::tempivox (0x0084));

    // A failed detection leaves a message that only another failure replaces.
    ASSERT_FALSE (rig.upgrader->detectDevice (true));
    // Sets the model, version and mode that checkDeviceUnchanged compares with. It succeeds and
    // leaves the earlier failure's message in place.
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    const auto before = rig.upgrader->getLastError();
    c.change (rig);
    // Cleared after the detection above, so any MIDI message found later was caused by the check
    // itself.
    rig.device.clearLogs();

    const bool unchanged = rig.upgrader->checkDeviceUnchanged();

    EXPECT_EQ (unchanged, c.expectedError.isEmpty());
    // An unchanged device must leave the old message untouched, so a caller has to go by the
    // returned value and not by whether a message is there.
    EXPECT_EQ (rig.upgrader->getLastError(), unchanged ? before : c.expectedError);

    if (unchanged)
    {
        // Detected afresh, not taken from the last look.
        EXPECT_FALSE (rig.device.midiMessages().isEmpty());
        const auto& info = rig.upgrader->getDeviceInfo();
        EXPECT_TRUE (info.found);
        EXPECT_EQ (info.model, Tempivox);
        EXPECT_EQ (info.firmwareVersion, 0x0084);
        EXPECT_FALSE (info.inBootloader);
    }
}

INSTANTIATE_TEST_SUITE_P (Discovery, ChangeCheck, ::testing::ValuesIn (changes()), CaseName{});
} // namespace
} // namespace Larkspur
