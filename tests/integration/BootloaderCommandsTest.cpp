/*
 * Drives the upgrader's bootloader conversation against a simulated device and checks what reached
 * the device, what result came back and what progress was shown. The tests start at the retry
 * runner, go on to the page data and CRC bodies it runs, and end with the two mode changes, into
 * the bootloader and back to normal firmware. A rig owns the device, the bus and the upgrader;
 * faults are planted on it before the call under test. Detection has to come first in the device
 * tests, and its own traffic is cleared or subtracted before anything is counted.
 */
#include "firmware/Crc32.h"
#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace Larkspur
{
using namespace Testing;
namespace BP = BootloaderProtocol;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace
{
using Testing::operator<<;

SimulatedDeviceSettings tempivoxInBootloader()
{
    auto settings = SimulatedDeviceSettings::tempivox (0x0084);
    settings.inMode (DeviceMode::bootloader);
    return settings;
}

// The same seed gives the same page, so a test can compare what was sent with what it built. The
// page starts zeroed, and the pattern block must not be larger than it, because the copy takes the
// block's whole size.
FirmwareFile::PageData patternPageData (uint32_t seed)
{
    const auto block = FirmwareFileWriter::patternPage (seed);
    FirmwareFile::PageData page{};
    block.copyTo (page.data(), 0, block.getSize());
    return page;
}

//==============================================================================
struct RetryCase
{
    // Becomes part of the gtest name through the suite's name generator, so it must be unique
    // within its suite and contain no spaces.
    const char* name;
    // One answer per call of the body, in order. There must be at least as many as the calls
    // expected, since the body indexes without a bounds check. NeverSucceeds carries a fourth
    // answer, true, so that a fourth call would show up as a wrong count and a wrong result.
    std::vector<bool> answers;
    int expectedCalls;
    bool expectedResult;
};

class RunBootloaderCommand : public ::testing::TestWithParam<RetryCase>
{
};

TEST_P (RunBootloaderCommand, CallsTheBodyUpToThreeTimesStoppingAtTheFirstSuccess)
{
    const auto& c = GetParam();
    UpdateRig rig;
    int calls = 0;
    // Counts the owners of the body: the lambda captures a copy, so the count is back to 1 only
    // when the lambda and whatever copies were made of it are gone.
    auto held = std::make_shared<int> (0);

    const bool result = rig.upgrader->runBootloaderCommand (
        "erase FW version", [&calls, &c, held] { return c.answers[static_cast<size_t> (calls++)]; });

    EXPECT_EQ (calls, c.expectedCalls);
    EXPECT_EQ (result, c.expectedResult);
    EXPECT_EQ (held.use_count(), 1) << "the body outlived the call";
    // No device was detected here, and the runner adds no USB traffic of its own around the body.
    EXPECT_EQ (rig.device.usbRequestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P (BootloaderCommands,
                          RunBootloaderCommand,
                          ::testing::Values (RetryCase{ "SucceedsAtOnce", { true }, 1, true },
                                             RetryCase{ "SucceedsOnTheSecondCall", { false, true }, 2, true },
                                             RetryCase{ "SucceedsOnTheThirdCall", { false, false, true }, 3, true },
                                             RetryCase{ "NeverSucceeds", { false, false, false, true }, 3, false }),
                          CaseName{});

//==============================================================================
/** A Tempivox in its bootloader, detected there, so the link is open. */
class OpenBootloader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (rig.upgrader->detectDevice (false));
        // Detection has already talked to the device; dropping that leaves the logs with just what
        // each test sends.
        rig.device.clearLogs();
    }

    // The return value says whether one of the attempts succeeded, while the communication result
    // comes back separately in result. The two can disagree: a chunk answered with the wrong word
    // gives false with result still Ok.
    bool sendPage (const FirmwareFile::PageData& page, int& result)
    {
        return rig.upgrader->runBootloaderCommand ("send page data", rig.upgrader->sendPageDataBody (result, page));
    }

    UpdateRig rig{ tempivoxInBootloader() };
};

TEST_F (OpenBootloader, PageDataTravelsInSeventeenChunksAndAShortLastOne)
{
    const auto page = patternPageData (7);
    int result = -1;

    ASSERT_TRUE (sendPage (page, result));

    EXPECT_EQ (result, Ok);
    EXPECT_EQ (commandsOf (rig.device), pageDataCommands());
    const auto requests = rig.device.usbRequests();
    ASSERT_EQ (requests.size(), BP::pageDataChunks);

    for (int i = 0; i < requests.size() - 1; ++i)
        EXPECT_EQ (requests[i].getSize(), static_cast<size_t> (BP::blockRequestSize)) << "chunk " << i;

    EXPECT_EQ (requests.getLast().getSize(), static_cast<size_t> (BP::lastBlockRequestSize));
    // The last request carries the page's final word, which shows that the short chunk holds the
    // tail of the page and not a repeat or padding.
    EXPECT_EQ (argumentOf (requests.getLast()), page[BP::pageWords - 1]);
    EXPECT_TRUE (rig.device.pageBufferComplete());
}

struct ChunkStatusCase
{
    const char* name;
    uint8_t chunk;
    uint32_t answer;
};

// Takes its parameter through WithParamInterface because OpenBootloader is already a gtest Test;
// TestWithParam would bring in a second Test base.
class PageDataChunkStatus : public OpenBootloader, public ::testing::WithParamInterface<ChunkStatusCase>
{
};

/** Every chunk but the last must be answered 0xC1, the last 0xC0: any other
    word fails the body at that chunk, three times over. */
TEST_P (PageDataChunkStatus, OtherThanExpectedFailsAtThatChunk)
{
    const auto& c = GetParam();
    // The fault has to last: with a single failure the second attempt would go through and
    // sendPage would return true.
    rig.device.faults().failCommand (c.chunk, Fault::reply (c.answer), Times::always);
    int result = -1;

    EXPECT_FALSE (sendPage (patternPageData (7), result));

    EXPECT_EQ (result, Ok);
    // Chunks sent per attempt, counting the failing one. The first chunk gives 1, so 3 commands
    // over three attempts; the last gives 18, so 54.
    const auto upToChunk = c.chunk - BP::firstPageData + 1;
    EXPECT_EQ (static_cast<int> (commandsOf (rig.device).size()), 3 * upToChunk);
    // Since result is Ok, the failing command and its answer can reach the message only through
    // the link's support info.
    EXPECT_EQ (messageForResult (result, rig.upgrader->getBootloaderLink().getSupportInfo()),
               unexpectedMessage (c.chunk, c.answer));
}

// Each answer is valid somewhere, just not at the chunk that gets it: "done" too early, at the
// first chunk and right before the last, and "accepted" where the transfer should be complete.
INSTANTIATE_TEST_SUITE_P (
    BootloaderCommands,
    PageDataChunkStatus,
    ::testing::Values (ChunkStatusCase{ "FirstChunkAnsweredDone", BP::firstPageData, BP::done },
                       ChunkStatusCase{ "SeventeenthChunkAnsweredDone", static_cast<uint8_t> (BP::lastPageData - 1), BP::done },
                       ChunkStatusCase{ "LastChunkAnsweredChunkAccepted", BP::lastPageData, BP::chunkAccepted }),
    CaseName{});

TEST_F (OpenBootloader, PageDataStopsAtTheFailingChunkAndTheRetryStartsOver)
{
    // The fifth chunk, 0x74.
    const auto fifth = static_cast<uint8_t> (BP::firstPageData + 4);
    rig.device.faults().failCommand (fifth, Fault::reply (BP::done), Times::once);
    int result = -1;

    EXPECT_TRUE (sendPage (patternPageData (7), result));

    // Five commands from the attempt that failed, then the complete sequence of 18, making 23. A
    // retry that resumed at the fifth chunk would give fewer.
    const auto whole = pageDataCommands();
    std::vector<int> expected (whole.begin(), whole.begin() + 5);
    expected.insert (expected.end(), whole.begin(), whole.end());
    EXPECT_EQ (commandsOf (rig.device), expected);
}

struct CrcCheckCase
{
    const char* name;
    uint32_t crcOffset; // added to the page's true CRC
    int expectedStatus;
};

// The body counts a CRC mismatch as success, because the device did answer. A true return
// therefore does not mean the page is good; the caller has to look at status.
class CheckCrc : public OpenBootloader, public ::testing::WithParamInterface<CrcCheckCase>
{
};

/** Both answers are answers: one exchange, and the status reaches the caller. */
TEST_P (CheckCrc, HandsTheStatusBackWithoutRetrying)
{
    const auto page = patternPageData (9);
    int result = -1;
    ASSERT_TRUE (sendPage (page, result));
    // The page has to be sent first so that the device has something to check, but its chunk
    // commands must not appear in the list compared below.
    rig.device.clearLogs();
    int status = 0;

    EXPECT_TRUE (rig.upgrader->runBootloaderCommand (
        "check CRC",
        rig.upgrader->checkCrcBody (result, status, crc32OfWords (page.data(), page.size()) + GetParam().crcOffset)));

    EXPECT_EQ (status, GetParam().expectedStatus);
    EXPECT_EQ (result, Ok);
    EXPECT_THAT (commandsOf (rig.device), ElementsAre (BP::checkCrc));
}

// An offset of 1 makes the sent CRC differ whatever the true one is, as unsigned addition wraps
// even at the highest value.
INSTANTIATE_TEST_SUITE_P (BootloaderCommands,
                          CheckCrc,
                          ::testing::Values (CrcCheckCase{ "Matches", 0, BP::crcMatches },
                                             CrcCheckCase{ "Differs", 1, BP::crcDiffers }),
                          CaseName{});

TEST_F (OpenBootloader, ConnectingWhenFoundInTheBootloaderSendsNothing)
{
    ProgressLog progress (*rig.upgrader);
    // Baselines, since detection has already used the bus; the link it opened is reused without
    // another listing.
    const auto busCalls = rig.sim.usb().calls().size();
    const auto requests = rig.device.usbRequestCount();

    EXPECT_TRUE (rig.upgrader->connectToBootloader());

    EXPECT_EQ (rig.device.usbRequestCount(), requests);
    EXPECT_EQ (rig.sim.usb().calls().size(), busCalls);
    EXPECT_EQ (rig.device.enterBootloaderRequestCount(), 0);
    EXPECT_THAT (progress.get(), ElementsAre (0.0));
}

//==============================================================================
/** The device in normal mode, found over MIDI, on its way to the bootloader. */
class ConnectToBootloader : public ::testing::Test
{
protected:
    // Returns void because the ASSERT macros need that. The progress log is attached after
    // detection, so it starts with the connection itself.
    void detect (SimulatedDeviceSettings settings)
    {
        rig = std::make_unique<UpdateRig> (settings);
        ASSERT_TRUE (rig->upgrader->detectDevice (false));
        ASSERT_FALSE (rig->upgrader->getDeviceInfo().inBootloader);
        progress = std::make_unique<ProgressLog> (*rig->upgrader);
    }

    // Counts over the bus's whole call log, detection included, so tests take the difference
    // between two calls. One listing stands for one poll for the bootloader.
    int countListings() const
    {
        int n = 0;

        for (const auto& call : rig->sim.usb().calls())
            n += call.startsWith ("getDeviceList") ? 1 : 0;

        return n;
    }

    std::unique_ptr<UpdateRig> rig;
    std::unique_ptr<ProgressLog> progress;
};

TEST_F (ConnectToBootloader, FindsTheDeviceItRestartedAndIdentifiesIt)
{
    detect (SimulatedDeviceSettings::tempivox (0x0084));

    EXPECT_TRUE (rig->upgrader->connectToBootloader());

    EXPECT_EQ (rig->device.enterBootloaderRequestCount(), 1);
    const auto& info = rig->upgrader->getDeviceInfo();
    EXPECT_TRUE (info.inBootloader && info.found);
    EXPECT_EQ (info.model, Tempivox);
    EXPECT_EQ (info.firmwareVersion, 0x0084);
    const auto values = progress->get();
    // Guards front() and back(), which need a non-empty vector. The closing 0.1 marks a bootloader
    // that was found and accepted; the failing cases stay below it.
    ASSERT_GE (values.size(), 3u);
    EXPECT_EQ (values.front(), 0.0);
    EXPECT_DOUBLE_EQ (values.back(), 0.1);
}

TEST_F (ConnectToBootloader, GivesUpAfterThirtyAttemptsWhenTheDeviceNeverShowsUp)
{
    detect (SimulatedDeviceSettings::tempivox (0x0084));
    rig->device.faults().neverEntersBootloader();
    const auto listingsBefore = countListings();

    EXPECT_FALSE (rig->upgrader->connectToBootloader());

    EXPECT_EQ (rig->upgrader->getLastError(), UpdateMessages::bootloaderNotFound);
    EXPECT_EQ (countListings() - listingsBefore, 30);
    // The polls repeat, the request to restart does not.
    EXPECT_EQ (rig->device.enterBootloaderRequestCount(), 1);
    // 0 on entry, then 0.02 per attempt while below 0.1, then it stays.
    EXPECT_THAT (progress->get(), progressIs ({ 0.0, 0.0, 0.02, 0.04, 0.06, 0.08 }));
}

/** The status lines the task showed while a progress value was set. */
static void watchStatusLines (FirmwareUpgrader& upgrader, std::mutex& lock, std::vector<juce::String>& lines)
{
    // Reads the status line at the moment progress is set, so a line that is put up and replaced
    // between two progress values is not recorded.
    upgrader.setProgressObserver (
        [&upgrader, &lock, &lines] (double)
        {
            const std::lock_guard guard (lock);
            lines.push_back (upgrader.getStatusMessage());
        });
}

TEST_F (ConnectToBootloader, SaysWhatItWaitsForAndGivesTheStepItsStatusLineBack)
{
    detect (SimulatedDeviceSettings::tempivox (0x0084));
    std::mutex lock;
    std::vector<juce::String> lines;
    watchStatusLines (*rig->upgrader, lock, lines);
    // Set after detection and before connecting, so the last check can tell that this line was
    // restored once the waiting line had served.
    rig->upgrader->setStatusMessage (UpdateMessages::verifying ("1.5"));

    EXPECT_TRUE (rig->upgrader->connectToBootloader());

    const std::lock_guard guard (lock);
    EXPECT_NE (std::find (lines.begin(), lines.end(), UpdateMessages::waitingForBootloader), lines.end());
    EXPECT_EQ (rig->upgrader->getStatusMessage(), UpdateMessages::verifying ("1.5"));
}

TEST_F (ConnectToBootloader, ABootloaderWithoutDriverCostsTheModeChangeTimeNotThirtySlowListings)
{
    // libusb's Windows backend spends about a second listing each device
    // without a driver; 30 such polls would take six times as long as the
    // wait they stand for. Here a listing costs five poll steps.
    detect (SimulatedDeviceSettings::tempivox (0x0084));
    // Far longer than the test runs: the restarted device is listed but stays without a driver
    // throughout.
    rig->sim.usb().setDriverBindingDelay (std::chrono::hours (1));
    rig->sim.usb().setListingCostPerDriverlessDevice (std::chrono::milliseconds (5 * UpdateRig::pollIntervalMs));
    const auto listingsBefore = countListings();

    EXPECT_FALSE (rig->upgrader->connectToBootloader());

    EXPECT_EQ (rig->upgrader->getLastError(), UpdateMessages::bootloaderDriverMissing);
    const auto listings = countListings() - listingsBefore;
    EXPECT_GE (listings, 2) << "a poll that stops early waits for nothing";
    // A listing of five steps plus the step between polls makes six, the 60 ms in the message. The
    // 300 ms budget then allows about 5 listings; 12 leaves room for a slow machine yet stays well
    // under the 30 that counting attempts would give.
    EXPECT_LE (listings, 12) << "about 300 ms of polls, at 60 ms each";
}

TEST_F (ConnectToBootloader, GivesUpAtOnceOnABootloaderAnotherProgramHolds)
{
    // It lets go only when it is closed: waiting would only hide why.
    for (const bool windows : { false, true })
    {
        // Builds a fresh rig each round, so the counts of the first round do not leak into the
        // second.
        detect (SimulatedDeviceSettings::tempivox (0x0084));
        rig->sim.usb().setExclusiveOpen (windows);
        rig->sim.usb().setHeldByAnotherProgram (rig->device, true);
        const auto listingsBefore = countListings();

        EXPECT_FALSE (rig->upgrader->connectToBootloader()) << windows;

        EXPECT_EQ (rig->upgrader->getLastError(), UpdateMessages::bootloaderInUse) << windows;
        EXPECT_LT (countListings() - listingsBefore, 10) << windows;
        EXPECT_EQ (rig->device.enterBootloaderRequestCount(), 1) << windows;
        // The device was asked to restart and was found again, but no bootloader request reached
        // it while the other program held it.
        EXPECT_EQ (rig->device.usbRequestCount(), 0) << windows;
    }
}

struct IdentityCase
{
    const char* name;
    SimulatedDeviceSettings settings;
    // What the bootloader claims to be after the restart, in contrast to the model in settings
    // that was detected over MIDI.
    int32_t bootloaderModel;
};

class BootloaderIdentity : public ConnectToBootloader, public ::testing::WithParamInterface<IdentityCase>
{
};

TEST_P (BootloaderIdentity, OfAnotherModelIsCorrupt)
{
    detect (GetParam().settings);
    rig->device.faults().bootloaderReportsModel (GetParam().bootloaderModel);

    EXPECT_FALSE (rig->upgrader->connectToBootloader());

    EXPECT_EQ (rig->upgrader->getLastError(), UpdateMessages::bootloaderCorrupt);
    // The device info takes on the bootloader's answer even though connecting failed, so the model
    // detected earlier is no longer there afterwards.
    EXPECT_EQ (rig->upgrader->getDeviceInfo().model, GetParam().bootloaderModel);
    EXPECT_LT (progress->get().back(), 0.1);
}

INSTANTIATE_TEST_SUITE_P (
    BootloaderCommands,
    BootloaderIdentity,
    ::testing::Values (IdentityCase{ "TempivoxAnsweringQuilloII", SimulatedDeviceSettings::tempivox (0x0084), QuilloII },
                       IdentityCase{ "QuilloIIAnsweringTempivox", SimulatedDeviceSettings::quilloII (0x0200), Tempivox }),
    CaseName{});

//==============================================================================
struct RestartCase
{
    const char* name;
    std::function<void (FaultPlan&)> fault;
    bool showProgress;
    bool expectedResult;
    // Outcome of the restart command alone, apart from whether the device came back.
    // NeverComesBack has Ok here and false as its result.
    int expectedCommandResult;
    std::vector<double> expectedProgress; // empty: compared by shape only
};

std::vector<RestartCase> restartCases()
{
    // The entry value 0.0, then one value per attempt: 0.1 for the first, about 0.13 for the
    // second and about 0.96 for the thirtieth. The 0.89 span keeps the wait below 0.99 however
    // long it lasts.
    std::vector<double> neverBack{ 0.0 };

    for (int i = 0; i < 30; ++i)
        neverBack.push_back (0.1 + 0.89 * i / 30.0);

    return {
        { "ComesBack", [] (FaultPlan&) {}, true, true, Ok, {} },
        { "ComesBackWithoutProgress", [] (FaultPlan&) {}, false, true, Ok, {} },
        { "NeverComesBack", [] (FaultPlan& f) { f.neverComesBackAfterRestart(); }, true, false, Ok, neverBack },
        // Its reply lost, a restart may still be under way: the device is
        // waited for all the same.
        { "RestartCommandTimesOut",
          [] (FaultPlan& f) { f.failCommand (BP::restartToFirmware, Fault::timeout, Times::always); },
          true,
          false,
          TimedOut,
          {} },
    };
}

class RestartToNormalFirmware : public OpenBootloader, public ::testing::WithParamInterface<RestartCase>
{
};

TEST_P (RestartToNormalFirmware, WaitsForTheDeviceOverMidi)
{
    const auto& c = GetParam();
    c.fault (rig.device.faults());
    ProgressLog progress (*rig.upgrader);
    int result = -1;

    EXPECT_EQ (rig.upgrader->restartToNormalFirmware (c.showProgress, &result), c.expectedResult);

    EXPECT_EQ (result, c.expectedCommandResult);
    EXPECT_EQ (rig.upgrader->getLastError(), "") << "the caller words the failure";
    const auto values = progress.get();

    if (! c.showProgress)
    {
        // Without progress not even the 0.0 on entry is reported.
        EXPECT_TRUE (values.empty());
    }
    else if (! c.expectedProgress.empty())
    {
        EXPECT_THAT (values, progressIs (c.expectedProgress));
    }
    else
    {
        // How many polls a returning device needs is not fixed, so just the start is compared: 0.0
        // on entry, then 0.1 for the first attempt.
        ASSERT_GE (values.size(), 2u);
        EXPECT_EQ (values[0], 0.0);
        EXPECT_DOUBLE_EQ (values[1], 0.1);
    }

    // Holds for successful restarts too: coming back to normal firmware does not by itself report
    // completion.
    for (auto v : values)
        EXPECT_LT (v, 1.0);

    if (c.expectedResult)
    {
        EXPECT_EQ (rig.device.mode(), DeviceMode::normal);
    }
}

INSTANTIATE_TEST_SUITE_P (BootloaderCommands, RestartToNormalFirmware, ::testing::ValuesIn (restartCases()), CaseName{});
} // namespace
} // namespace Larkspur
