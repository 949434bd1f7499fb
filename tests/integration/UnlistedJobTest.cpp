// The two jobs the command line adds to the task: a firmware file that comes
// from no list, and the restart of a device left in its bootloader.

#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <functional>

namespace Larkspur
{
using namespace Testing;

namespace
{
// Refusals that rest on the file alone are expected to quote this label, while a refusal by the
// device quotes the version from the header.
constexpr const char* label = "studio.fw";

// Gives the 16-bit code that the simulated device stores and the file header carries; "1.4", for
// example, becomes 0x0084.
uint16_t codeOf (const char* text)
{
    FirmwareVersion version;
    version.fromText (text);
    return version.getCode();
}

// Returns the writer before build(), so a case can still corrupt a checksum or change the format.
// The version is a raw code rather than text because one case needs invalidVersionCode, and an
// empty page list yields a file without pages.
FirmwareFileWriter writerFor (int32_t model, uint16_t versionCode, std::initializer_list<uint32_t> pages)
{
    FirmwareFileWriter writer;
    writer.setModel (static_cast<uint16_t> (model)).setVersionCode (versionCode);

    // The page contents are derived from the page word, so a comparison with the device's memory
    // can rely on known data.
    for (const auto page : pages)
        writer.addPage (page, FirmwareFileWriter::patternPage (page));

    return writer;
}

/** Detects as the command line does before it starts a job, runs the job
    the start function starts, and waits for it on this (message) thread. */
void runJob (UpdateRig& rig, const std::function<void (FirmwareUpgrader&)>& start)
{
    rig.upgrader->getDeviceStatus();
    start (*rig.upgrader);

    // Each poll moves the job on, and false means that it is over. Results such as hasSucceeded()
    // and getLastError() are read after this loop, and whatever the start function captured by
    // reference lives until then.
    while (rig.upgrader->pollJobWithoutWindow())
    {
    }
}
} // namespace

TEST (UnlistedFirmware, IsInstalledWithTheHeadersVersionAndNoListOrDownload)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (codeOf ("1.4")));
    const auto file = writerFor (Tempivox, codeOf ("1.6"), { 4, 5, 0x80000009u }).build();

    runJob (rig, [&] (FirmwareUpgrader& u) { u.startUnlistedFirmwareUpdateWithoutWindow (file, label); });

    EXPECT_TRUE (rig.upgrader->hasSucceeded()) << rig.upgrader->getLastError();
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    // runJob() read 1.4 from the device before the start, so finding 1.6 here shows that the job
    // identified the device again after its restart.
    EXPECT_EQ (rig.upgrader->getDeviceInfo().firmwareVersion, codeOf ("1.6"));
    // The server records each request it gets, so an empty log rules out both a list fetch and a
    // file download.
    EXPECT_TRUE (rig.server.getHttp().getRequests().isEmpty());
}

// One file that must be refused. The file comes from a function, so it is built when its test runs
// and not while the table is being set up.
struct RefusedFile
{
    const char* name;
    std::function<juce::MemoryBlock()> file;
    // Planned on the device before the job starts; null where the file itself is the reason for
    // the refusal.
    std::function<void (SimulatedDevice&)> fault;
    juce::String error;
};

class UnlistedFirmwareRefused : public ::testing::TestWithParam<RefusedFile>
{
};

TEST_P (UnlistedFirmwareRefused, BeforeAnythingIsWritten)
{
    const auto& c = GetParam();
    UpdateRig rig (SimulatedDeviceSettings::tempivox (codeOf ("1.4")));

    // Calling an empty std::function throws, and most cases have no fault to plan.
    if (c.fault)
        c.fault (rig.device);

    runJob (rig, [&] (FirmwareUpgrader& u) { u.startUnlistedFirmwareUpdateWithoutWindow (c.file(), label); });

    EXPECT_FALSE (rig.upgrader->hasSucceeded());
    EXPECT_EQ (rig.upgrader->getLastError(), c.error);
    // Erasing alone would already damage the firmware, so both logs must be empty. Together with
    // the unchanged version and normal mode, this also covers the dry-run case, where the device
    // has to come back out of its bootloader.
    EXPECT_TRUE (rig.device.programmedPageWords().isEmpty());
    EXPECT_TRUE (rig.device.erasedPages().isEmpty());
    EXPECT_EQ (rig.device.storedVersion(), codeOf ("1.4"));
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
}

INSTANTIATE_TEST_SUITE_P (
    Job,
    UnlistedFirmwareRefused,
    ::testing::Values (
        // The device's own CRC dry run: it holds the key the page data was
        // encrypted for.
        RefusedFile{ "DeviceRejectsAPageInItsDryRun",
                     [] {
                         // The file is valid and the mismatch comes from the device alone, so the
                         // job has already accepted the header and the message names 1.6 instead
                         // of the label.
                         return writerFor (Tempivox, codeOf ("1.6"), { 4, 5, 6 }).build();
                     },
                     [] (SimulatedDevice& d) { d.faults().crcMismatchOnPage (1, Times::always); },
                     UpdateMessages::firmwareInvalid ("1.6") },
        RefusedFile{ "AnotherModel",
                     [] { return writerFor (QuilloII, codeOf ("1.6"), { 4 }).build(); },
                     nullptr,
                     UpdateMessages::firmwareInvalid (label) },
        RefusedFile{ "NoValidVersion",
                     [] { return writerFor (Tempivox, invalidVersionCode, { 4 }).build(); },
                     nullptr,
                     UpdateMessages::firmwareInvalid (label) },
        RefusedFile{ "PageChecksum",
                     [] {
                         return writerFor (Tempivox, codeOf ("1.6"), { 4, 5 }).corruptPageChecksum (1).build();
                     },
                     nullptr,
                     UpdateMessages::firmwareInvalid (label) },
        RefusedFile{ "FileChecksum",
                     [] { return writerFor (Tempivox, codeOf ("1.6"), { 4 }).corruptFileChecksum().build(); },
                     nullptr,
                     UpdateMessages::firmwareInvalid (label) },
        RefusedFile{ "NoPages",
                     [] { return writerFor (Tempivox, codeOf ("1.6"), {}).build(); },
                     nullptr,
                     UpdateMessages::firmwareInvalid (label) },
        RefusedFile{ "NewerFormat",
                     [] { return writerFor (Tempivox, codeOf ("1.6"), { 4 }).setFormatVersion (0x0200).build(); },
                     nullptr,
                     UpdateMessages::firmwareNewerFormat (label) },
        RefusedFile{ "Empty", [] { return juce::MemoryBlock(); }, nullptr, UpdateMessages::firmwareInvalid (label) }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// Guards against the unlisted file staying in the task: the second job goes from 1.6 to the listed
// 1.5, and the device must then hold the published pages 4 and 5, not the single page 4 of the
// first file.
TEST (UnlistedFirmware, TheNextJobDownloadsFromTheListAgain)
{
    UpdateRig rig (SimulatedDeviceSettings::tempivox (codeOf ("1.4")));
    const auto listed = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    const auto unlisted = writerFor (Tempivox, codeOf ("1.6"), { 4 }).build();

    runJob (rig, [&] (FirmwareUpgrader& u) { u.startUnlistedFirmwareUpdateWithoutWindow (unlisted, label); });
    // Stops here on failure, since the second update proves nothing unless an unlisted file was
    // really installed first.
    ASSERT_TRUE (rig.upgrader->hasSucceeded()) << rig.upgrader->getLastError();

    const auto outcome = rig.update ("1.5");

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (differenceFromFirmware (rig.device, listed), "");
}

//==============================================================================
struct RestartCase
{
    const char* name;
    // Sets the starting mode and version; the version is also the one expected afterwards, as a
    // restart must not change it.
    SimulatedDeviceSettings settings;
    bool succeeds;
    // Compared only when the case is expected to fail, so a succeeding case leaves it empty.
    juce::String error;
    DeviceMode modeAfter;
};

class RestartFromBootloader : public ::testing::TestWithParam<RestartCase>
{
};

TEST_P (RestartFromBootloader, WritesNothing)
{
    const auto& c = GetParam();
    UpdateRig rig (c.settings);

    runJob (rig, [] (FirmwareUpgrader& u) { u.startRestartFromBootloaderWithoutWindow(); });
    // The job can end while the device is still changing modes, and reading the mode too early
    // would make the result depend on timing.
    rig.device.waitUntilSettled (1000);

    EXPECT_EQ (rig.upgrader->hasSucceeded(), c.succeeds);

    if (! c.succeeds)
    {
        EXPECT_EQ (rig.upgrader->getLastError(), c.error);
    }

    EXPECT_EQ (rig.device.mode(), c.modeAfter);
    EXPECT_TRUE (rig.device.programmedPageWords().isEmpty());
    EXPECT_TRUE (rig.device.erasedPages().isEmpty());
    // Compared with the case's own setting, so a device that started with invalidVersionCode must
    // still have it.
    EXPECT_EQ (rig.device.storedVersion(), c.settings.firmwareVersion);
}

// The three outcomes of a restart request: with a stored version the device returns to normal
// mode; without one it takes the restart but comes up in its bootloader again, so the reconnect
// fails; in normal mode the job is refused.
INSTANTIATE_TEST_SUITE_P (
    Job,
    RestartFromBootloader,
    ::testing::Values (RestartCase{ "ValidFirmwareComesBack",
                                    SimulatedDeviceSettings::tempivox (codeOf ("1.4")).inMode (DeviceMode::bootloader),
                                    true,
                                    {},
                                    DeviceMode::normal },
                       RestartCase{ "NoFirmwareStaysInItsBootloader",
                                    SimulatedDeviceSettings::tempivox (invalidVersionCode).inMode (DeviceMode::bootloader),
                                    false,
                                    UpdateMessages::bootloaderReconnectFailed,
                                    DeviceMode::bootloader },
                       RestartCase{ "NormalModeIsLeftAlone",
                                    SimulatedDeviceSettings::tempivox (codeOf ("1.4")),
                                    false,
                                    UpdateMessages::notInBootloader,
                                    DeviceMode::normal }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (RestartFromBootloader, SucceedsOnlyWhenTheDeviceComesBackInItsFirmware)
{
    // Another Tempivox waits in its bootloader by the time the restarted one
    // is looked for: what answers is not a device running its firmware.
    UpdateRig rig (SimulatedDeviceSettings::tempivox (codeOf ("1.4")).inMode (DeviceMode::bootloader));
    // The second device has the same model and the same version, so neither can tell it from the
    // restarted one; what sets it apart is that it sits in its bootloader.
    auto& other = plugInABootloaderWhenTheJobRestarts (rig, codeOf ("1.4"));

    runJob (rig, [] (FirmwareUpgrader& u) { u.startRestartFromBootloaderWithoutWindow(); });

    EXPECT_FALSE (rig.upgrader->hasSucceeded());
    EXPECT_EQ (rig.upgrader->getLastError(), UpdateMessages::bootloaderReconnectFailed);
    // The restarted device does reach its firmware, yet the job has failed because of the other
    // one. Both are waited for, since their mode changes may outlast the job.
    EXPECT_TRUE (rig.device.waitForMode (DeviceMode::normal, 1000));
    EXPECT_TRUE (other.waitForMode (DeviceMode::normal, 1000)) << "restarted by the recovery";
}
} // namespace Larkspur
