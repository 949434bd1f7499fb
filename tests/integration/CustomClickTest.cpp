#include "simulator/DeviceCrc.h"
#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace Larkspur
{
using namespace Testing;
namespace BP = BootloaderProtocol;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Sound = FirmwareUpgrader::CustomClickSound;

namespace
{
using Testing::operator<<;

constexpr int slotPages = static_cast<int> (BP::customClickSlotPages);
constexpr int samplesPerPage = FirmwareUpgrader::customClickSamples / slotPages;

/** Time a device gets to finish a restart it was sent into before the job
    ended; a bound on the wait, not a measure. */
constexpr int modeWaitMs = 5000;

/** The common CRC-32 of 1024 zero bytes is 0xEFB5AF2E; the device's page
    CRC is its complement. */
constexpr uint32_t zeroPageCrc = 0x104A50D1u;

/** Every sample different from its neighbours, negative ones among them, so a
    swapped half word, a wrong page or a wrong sign shows. */
Sound patternSound()
{
    Sound sound{};

    for (size_t n = 0; n < sound.size(); ++n)
        sound[n] = static_cast<int16_t> (static_cast<uint16_t> (n * 40503u + 12345u));

    return sound;
}

/** Page i of a slot as the device must hold it: the samples of the page as
    16-bit little-endian values, in order. */
juce::MemoryBlock expectedPage (const Sound& sound, int pageIndex)
{
    juce::MemoryBlock bytes;

    for (int n = pageIndex * samplesPerPage; n < (pageIndex + 1) * samplesPerPage; ++n)
    {
        const auto sample = static_cast<uint16_t> (sound[static_cast<size_t> (n)]);
        const uint8_t pair[] = { static_cast<uint8_t> (sample & 0xFF), static_cast<uint8_t> (sample >> 8) };
        bytes.append (pair, sizeof (pair));
    }

    return bytes;
}

uint32_t crcOf (const juce::MemoryBlock& page)
{
    return deviceCrc (static_cast<const uint8_t*> (page.getData()), page.getSize());
}

uint32_t firstPageOf (int32_t slot) { return BP::customClickBasePage + BP::customClickSlotPages * static_cast<uint32_t> (slot); }

/** The arguments of every request with this command, in order. */
std::vector<uint32_t> argumentsOf (const SimulatedDevice& device, uint8_t command)
{
    std::vector<uint32_t> arguments;

    for (const auto& request : device.usbRequests())
        if (request.getSize() >= static_cast<size_t> (BP::argumentRequestSize) && static_cast<uint8_t> (request[1]) == command)
            arguments.push_back (argumentOf (request));

    return arguments;
}

/** The requests of an upload that runs cleanly, apart from the identity
    queries made while connecting: each page sent, checked and programmed,
    then the restart. */
std::vector<int> uploadCommands()
{
    std::vector<int> commands;
    const auto data = pageDataCommands();

    for (int page = 0; page < slotPages; ++page)
    {
        commands.insert (commands.end(), data.begin(), data.end());
        commands.push_back (BP::checkCrc);
        commands.push_back (BP::programPage);
    }

    commands.push_back (BP::restartToFirmware);
    return commands;
}

std::vector<int> withoutIdentityQueries (std::vector<int> commands)
{
    commands.erase (std::remove_if (commands.begin(),
                                    commands.end(),
                                    [] (int c) { return c == BP::queryModel || c == BP::queryFirmwareVersion; }),
                    commands.end());
    return commands;
}

/** 0.1, then per page +0.055 after its check and +0.06 after programming it,
    ending at 1.02, then 1.0. */
std::vector<double> pageProgress()
{
    std::vector<double> values;
    double p = 0.1;

    for (int page = 0; page < slotPages; ++page)
    {
        values.push_back (p += 0.055);
        values.push_back (p += 0.06);
    }

    values.push_back (1.0);
    return values;
}

/** Every progress value with the status line shown at the time. */
class StatusLog
{
public:
    struct Entry
    {
        juce::String status;
        double progress;
    };

    explicit StatusLog (FirmwareUpgrader& u) : upgrader (u)
    {
        upgrader.setProgressObserver (
            [this] (double value)
            {
                const std::lock_guard guard (lock);
                entries.push_back ({ upgrader.getStatusMessage(), value });
            });
    }

    std::vector<double> valuesWhile (const juce::String& status) const
    {
        const std::lock_guard guard (lock);
        std::vector<double> values;

        for (const auto& e : entries)
            if (e.status == status)
                values.push_back (e.progress);

        return values;
    }

    juce::StringArray statuses() const
    {
        const std::lock_guard guard (lock);
        juce::StringArray seen;

        for (const auto& e : entries)
            if (seen.isEmpty() || seen[seen.size() - 1] != e.status)
                seen.add (e.status);

        return seen;
    }

private:
    FirmwareUpgrader& upgrader;
    mutable std::mutex lock;
    std::vector<Entry> entries;
};

/** The values from the first one past 0.1: the page loop's own count. */
std::vector<double> fromFirstPage (const std::vector<double>& values)
{
    const auto first = std::find_if (values.begin(), values.end(), [] (double v) { return v > 0.1 + 1e-9; });
    return { first, values.end() };
}

std::vector<juce::MemoryBlock> flashOf (const SimulatedDevice& device)
{
    std::vector<juce::MemoryBlock> pages;

    for (int page = 0; page < static_cast<int> (BP::flashPageCount); ++page)
        pages.push_back (device.flashPage (page));

    return pages;
}

/** A detected Tempivox 1.4, as the update check leaves it, whose logs start
    after the detection. */
class CustomClick : public ::testing::Test
{
protected:
    explicit CustomClick (SimulatedDeviceSettings settings = SimulatedDeviceSettings::tempivox (0x0084))
        : rig (std::move (settings))
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE (rig.upgrader->detectDevice (false));
        rig.device.clearLogs();
    }

    /** The sound is in the slot's pages, every other page is as it was, and
        nothing of the firmware was touched. */
    void expectSoundInSlot (const Sound& sound, int32_t slot, const std::vector<juce::MemoryBlock>& flashBefore)
    {
        const auto first = static_cast<int> (firstPageOf (slot));

        for (int page = 0; page < static_cast<int> (BP::flashPageCount); ++page)
        {
            const bool inSlot = page >= first && page < first + slotPages;
            const auto expected = inSlot ? expectedPage (sound, page - first) : flashBefore[static_cast<size_t> (page)];
            EXPECT_EQ (rig.device.flashPage (page), expected) << "page " << page;
        }

        EXPECT_EQ (rig.device.storedVersion(), 0x0084);
        EXPECT_TRUE (rig.device.erasedPages().isEmpty());
        EXPECT_FALSE (rig.device.hasIv());
    }

    UpdateRig rig;
};

//==============================================================================
struct SlotCase
{
    const char* name;
    int32_t slot;
    uint32_t firstPage;
};

class CustomClickSlots : public CustomClick, public ::testing::WithParamInterface<SlotCase>
{
};

TEST_P (CustomClickSlots, WritesTheSoundIntoTheSlotsPagesWithTheirCrcsAndRestartsTheDevice)
{
    const auto& c = GetParam();
    const auto sound = patternSound();
    const auto flashBefore = flashOf (rig.device);
    StatusLog log (*rig.upgrader);

    const auto outcome = rig.runCustomClick (c.slot, sound);

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (outcome.error, "");
    EXPECT_EQ (outcome.customClickCallbacks, 1);
    EXPECT_EQ (outcome.callbacks, 0) << "the firmware update's callback";
    EXPECT_TRUE (outcome.onMessageThread);
    EXPECT_TRUE (rig.upgrader->hasSucceeded());
    EXPECT_EQ (rig.upgrader->getCustomClickSlot(), 0);

    std::vector<uint32_t> pages, crcs;

    for (int i = 0; i < slotPages; ++i)
    {
        pages.push_back (c.firstPage + static_cast<uint32_t> (i));
        crcs.push_back (crcOf (expectedPage (sound, i)));
    }

    EXPECT_EQ (argumentsOf (rig.device, BP::programPage), pages);
    EXPECT_EQ (programmedWordsOf (rig.device), pages);
    EXPECT_EQ (argumentsOf (rig.device, BP::checkCrc), crcs);
    EXPECT_EQ (withoutIdentityQueries (commandsOf (rig.device)), uploadCommands())
        << "no vector, no erase, no version: the pages and the restart";
    expectSoundInSlot (sound, c.slot, flashBefore);

    EXPECT_EQ (rig.device.enterBootloaderRequestCount(), 1);
    EXPECT_EQ (rig.device.restartCount(), 1);
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);

    // The upload's line gives way to what is awaited while the device
    // restarts into its bootloader, and comes back once it is there.
    EXPECT_EQ (log.statuses(),
               juce::StringArray (UpdateMessages::uploadingCustomClick,
                                  UpdateMessages::waitingForBootloader,
                                  UpdateMessages::uploadingCustomClick,
                                  UpdateMessages::customClickRestarting));
    const auto uploading = log.valuesWhile (UpdateMessages::uploadingCustomClick);
    ASSERT_FALSE (uploading.empty());
    EXPECT_EQ (uploading.front(), 0.0);
    EXPECT_THAT (fromFirstPage (uploading), progressIs (pageProgress()));
    const auto restarting = log.valuesWhile (UpdateMessages::customClickRestarting);
    ASSERT_GE (restarting.size(), 3u);
    EXPECT_EQ (restarting.front(), 0.0);
    EXPECT_DOUBLE_EQ (restarting[1], 0.1);
    EXPECT_EQ (restarting.back(), 1.0);
}

INSTANTIATE_TEST_SUITE_P (CustomClick,
                          CustomClickSlots,
                          ::testing::Values (SlotCase{ "Slot1", 1, 96 },
                                             SlotCase{ "Slot3", 3, 112 },
                                             SlotCase{ "LastSlot", 4, 120 }),
                          CaseName{});

//==============================================================================
TEST_F (CustomClick, ASilentSoundIsStillWrittenAsEightPages)
{
    const auto flashBefore = flashOf (rig.device);

    const auto outcome = rig.runCustomClick (1, Sound{});

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_THAT (argumentsOf (rig.device, BP::checkCrc), ElementsAreArray (std::vector<uint32_t> (slotPages, zeroPageCrc)));
    EXPECT_THAT (programmedWordsOf (rig.device), ElementsAre (96u, 97u, 98u, 99u, 100u, 101u, 102u, 103u));
    expectSoundInSlot (Sound{}, 1, flashBefore);
}

TEST_F (CustomClick, APageAnsweredD7ThenC7IsSentAgainAndProgrammed)
{
    const auto sound = patternSound();
    const auto flashBefore = flashOf (rig.device);
    rig.device.faults().crcMismatchOnPage (2, Times::once);
    ProgressLog progress (*rig.upgrader);

    const auto outcome = rig.runCustomClick (1, sound);

    EXPECT_TRUE (outcome.success) << outcome.error;
    const auto thirdCrc = crcOf (expectedPage (sound, 2));
    const auto crcs = argumentsOf (rig.device, BP::checkCrc);
    ASSERT_EQ (crcs.size(), 9u);
    EXPECT_EQ (crcs[2], thirdCrc);
    EXPECT_EQ (crcs[3], thirdCrc) << "the same page with the same CRC";
    EXPECT_EQ (countOf (commandsOf (rig.device), BP::firstPageData), 9);
    EXPECT_THAT (programmedWordsOf (rig.device), ElementsAre (96u, 97u, 98u, 99u, 100u, 101u, 102u, 103u));
    expectSoundInSlot (sound, 1, flashBefore);

    // The page's progress goes on from where it was, as for any page.
    auto values = fromFirstPage (progress.get());
    values.resize (std::min (values.size(), pageProgress().size()));
    EXPECT_THAT (values, progressIs (pageProgress()));
}

//==============================================================================
class CustomClickFromTheBootloader : public CustomClick
{
protected:
    CustomClickFromTheBootloader() : CustomClick (SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader)) {}
};

TEST_F (CustomClickFromTheBootloader, StartsItsPageCountAtTheUsualPlace)
{
    ASSERT_TRUE (rig.upgrader->getDeviceInfo().inBootloader);
    const auto sound = patternSound();
    const auto flashBefore = flashOf (rig.device);
    StatusLog log (*rig.upgrader);

    const auto outcome = rig.runCustomClick (2, sound);

    EXPECT_TRUE (outcome.success) << outcome.error;
    expectSoundInSlot (sound, 2, flashBefore);
    EXPECT_EQ (rig.device.enterBootloaderRequestCount(), 0);
    EXPECT_EQ (rig.device.mode(), DeviceMode::normal);

    // Connecting sent nothing and left the bar at 0; the first page still
    // counts from 0.1.
    auto expected = pageProgress();
    expected.insert (expected.begin(), 0.0);
    EXPECT_THAT (log.valuesWhile (UpdateMessages::uploadingCustomClick), progressIs (expected));
}

//==============================================================================
struct RefusedSlot
{
    const char* name;
    int32_t slot;
};

class CustomClickRefusedSlots : public CustomClick, public ::testing::WithParamInterface<RefusedSlot>
{
};

TEST_P (CustomClickRefusedSlots, StartNothing)
{
    const auto outcome = rig.runCustomClick (GetParam().slot, patternSound());

    EXPECT_EQ (outcome.customClickCallbacks + outcome.callbacks, 0);
    EXPECT_FALSE (rig.upgrader->isJobRunning());
    EXPECT_EQ (rig.upgrader->getCustomClickSlot(), 0);
    EXPECT_TRUE (rig.device.usbRequests().isEmpty());
    EXPECT_EQ (rig.device.enterBootloaderRequestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P (CustomClick,
                          CustomClickRefusedSlots,
                          ::testing::Values (RefusedSlot{ "SlotZeroIsTheFirmwareUpdate", 0 },
                                             RefusedSlot{ "NegativeSlot", -1 },
                                             RefusedSlot{ "SlotPastTheFlash", 5 }),
                          CaseName{});

TEST_F (CustomClick, TheNextJobIsAFirmwareUpdateAgain)
{
    const auto file = rig.server.publish (Tempivox, "1.5", { 4, 5 });
    ASSERT_TRUE (rig.runCustomClick (1, patternSound()).success);

    const auto outcome = rig.update ("1.5");

    EXPECT_TRUE (outcome.success) << outcome.error;
    EXPECT_EQ (outcome.callbacks, 1);
    EXPECT_EQ (outcome.customClickCallbacks, 0);
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
}

//==============================================================================
using Arrange = std::function<void (UpdateRig&)>;

Arrange withDeviceFaults (std::function<void (FaultPlan&)> fault)
{
    return [fault] (UpdateRig& rig) { fault (rig.device.faults()); };
}

/** Runs the action once, on the worker thread, when the progress first
    reaches the value with the status line showing status. */
Arrange onProgress (const char* status, double value, std::function<void (UpdateRig&)> action)
{
    return [status, value, action] (UpdateRig& rig)
    {
        auto done = std::make_shared<std::atomic<bool>> (false);
        rig.upgrader->setProgressObserver (
            [&rig, status, value, action, done] (double v)
            {
                if (std::abs (v - value) < 1e-9 && rig.upgrader->getStatusMessage() == status && ! done->exchange (true))
                    action (rig);
            });
    };
}

void stopTheJob (UpdateRig& rig) { rig.upgrader->signalThreadShouldExit(); }

/** The progress as page 2's CRC check is counted, and as its programming is. */
constexpr double afterSecondCheck = 0.1 + 0.115 + 0.055;
constexpr double afterSecondPage = 0.1 + 2 * 0.115;

/** One way for the upload into slot 1 to fail. Before the job, lastError
    holds "No device found" from an earlier detection; beforeJob then runs. */
struct ClickFailure
{
    const char* name;
    Arrange beforeJob;
    juce::String expectedError;
    std::vector<uint32_t> programmed; // page words the device programmed, in order
    DeviceMode finalMode;
    int crcChecks = -1; // "check CRC" requests the device received; -1: not looked at
};

std::vector<ClickFailure> clickFailures()
{
    const auto normal = DeviceMode::normal;
    const std::vector<uint32_t> none;
    const std::vector<uint32_t> firstTwo{ 96, 97 };
    const std::vector<uint32_t> all{ 96, 97, 98, 99, 100, 101, 102, 103 };
    const auto restartTimedOut = timedOutMessage (BP::restartToFirmware);

    return {
        // Connecting: the text is the connection's own.
        { "NeverEntersTheBootloader",
          withDeviceFaults ([] (FaultPlan& f) { f.neverEntersBootloader(); }),
          UpdateMessages::bootloaderNotFound,
          none,
          normal },
        { "BootloaderCannotBeOpened",
          [] (UpdateRig& rig) { rig.sim.usb().failOpen (LIBUSB_ERROR_IO, Times::once); },
          messageForResult (InternalError, formatSupportInfo (LIBUSB_ERROR_IO, 0, false, 0)),
          none,
          normal },
        { "BootloaderMayNotBeOpened",
          [] (UpdateRig& rig) { rig.bootloaderOpenable = false; },
          UpdateMessages::bootloaderAccessDenied,
          none,
          normal,
          0 },
        { "BootloaderOfAnotherModel",
          withDeviceFaults ([] (FaultPlan& f) { f.bootloaderReportsModel (QuilloII); }),
          UpdateMessages::bootloaderCorrupt,
          none,
          normal },

        // A command fails three times during the pages.
        { "PageDataAnsweredWronglyThreeTimes",
          withDeviceFaults ([] (FaultPlan& f) { f.failCommand (0x74, Fault::reply (BP::done), timesCount (3)); }),
          unexpectedMessage (0x74, BP::done),
          none,
          normal },
        { "CrcCheckTimesOutThreeTimes",
          withDeviceFaults ([] (FaultPlan& f) { f.failCommand (BP::checkCrc, Fault::timeout, timesCount (3)); }),
          timedOutMessage (BP::checkCrc),
          none,
          normal },
        // The pages programmed before stay programmed.
        { "ThirdPageProgrammingTimesOutThreeTimes",
          onProgress (UpdateMessages::uploadingCustomClick,
                      afterSecondPage,
                      [] (UpdateRig& rig) { rig.device.faults().failCommand (BP::programPage, Fault::timeout, timesCount (3)); }),
          timedOutMessage (BP::programPage),
          firstTwo,
          normal },

        // Two CRC mismatches for the same page: sent twice, never programmed.
        { "ThirdPageMismatchesTwice",
          withDeviceFaults ([] (FaultPlan& f) { f.crcMismatchOnPage (2, Times::twice); }),
          UpdateMessages::sendCrcFailed (formatSupportInfo (0, BP::checkCrc, true, BP::crcDiffers)),
          firstTwo,
          normal,
          4 },

        // The restart, after the whole sound was written. The recovery's own
        // restart command brings the device back where it can.
        { "RestartCommandTimesOutThreeTimes",
          withDeviceFaults ([] (FaultPlan& f) { f.failCommand (BP::restartToFirmware, Fault::timeout, timesCount (3)); }),
          UpdateMessages::customClickRestartFailedPrefix + restartTimedOut,
          all,
          normal },
        { "RestartCommandRefusedThreeTimes",
          withDeviceFaults ([] (FaultPlan& f) { f.failCommand (BP::restartToFirmware, Fault::garbledRequest, timesCount (3)); }),
          UpdateMessages::customClickReconnectFailed,
          all,
          normal },
        { "NeverComesBackAfterTheRestart",
          withDeviceFaults ([] (FaultPlan& f) { f.neverComesBackAfterRestart(); }),
          UpdateMessages::customClickReconnectFailed,
          all,
          DeviceMode::absent },
        { "StopRequestWhileWaitingForTheDevice",
          onProgress (UpdateMessages::customClickRestarting, 0.1, stopTheJob),
          UpdateMessages::customClickReconnectFailed,
          all,
          normal },

        // A stop request during the pages leaves the earlier text. It is
        // seen at the next check: one raised as the second page's check is
        // counted ends the upload once that page is programmed; one raised
        // as it is programmed, after the third page's check.
        { "StopRequestSeenAfterProgrammingAPage",
          onProgress (UpdateMessages::uploadingCustomClick, afterSecondCheck, stopTheJob),
          UpdateMessages::noDevice,
          firstTwo,
          normal,
          2 },
        { "StopRequestSeenAfterACrcCheck",
          onProgress (UpdateMessages::uploadingCustomClick, afterSecondPage, stopTheJob),
          UpdateMessages::noDevice,
          firstTwo,
          normal,
          3 },
    };
}

class CustomClickFailure : public CustomClick, public ::testing::WithParamInterface<ClickFailure>
{
};

TEST_P (CustomClickFailure, EndsWithItsMessageThroughTheCustomClickCallback)
{
    const auto& c = GetParam();
    const auto sound = patternSound();
    const auto flashBefore = flashOf (rig.device);
    ASSERT_FALSE (rig.upgrader->detectDevice (true));
    ASSERT_TRUE (rig.upgrader->detectDevice (false));
    ASSERT_EQ (rig.upgrader->getLastError(), UpdateMessages::noDevice);
    rig.device.clearLogs();
    c.beforeJob (rig);

    const auto outcome = rig.runCustomClick (1, sound);

    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.error, c.expectedError);
    EXPECT_EQ (outcome.customClickCallbacks, 1);
    EXPECT_EQ (outcome.callbacks, 0) << "the firmware update's callback";
    EXPECT_TRUE (outcome.onMessageThread);
    EXPECT_EQ (rig.upgrader->getLastError(), c.expectedError);
    EXPECT_FALSE (rig.upgrader->hasSucceeded());
    EXPECT_EQ (rig.upgrader->getCustomClickSlot(), 0);

    EXPECT_EQ (programmedWordsOf (rig.device), c.programmed);

    for (size_t i = 0; i < c.programmed.size(); ++i)
        EXPECT_EQ (rig.device.flashPage (static_cast<int> (c.programmed[i])), expectedPage (sound, static_cast<int> (i)));

    for (auto page = 96 + static_cast<int> (c.programmed.size()); page < 104; ++page)
        EXPECT_EQ (rig.device.flashPage (page), flashBefore[static_cast<size_t> (page)]) << "page " << page;

    const auto commands = commandsOf (rig.device);

    for (int written : { BP::sendIv, BP::eraseFirmwareVersion, BP::erasePage, BP::writeFirmwareVersion })
        EXPECT_EQ (countOf (commands, written), 0) << "command " << written;

    if (c.crcChecks >= 0)
    {
        EXPECT_EQ (countOf (commands, BP::checkCrc), c.crcChecks);
    }

    EXPECT_EQ (rig.device.storedVersion(), 0x0084);
    EXPECT_TRUE (rig.device.waitForMode (c.finalMode, modeWaitMs))
        << "device left in mode " << static_cast<int> (rig.device.mode());
}

INSTANTIATE_TEST_SUITE_P (CustomClick, CustomClickFailure, ::testing::ValuesIn (clickFailures()), CaseName{});
} // namespace
} // namespace Larkspur
