/*
 * Runs the verification and programming passes of the updater against a simulated Tempivox in its
 * bootloader, and checks the commands sent, the reported progress and what the device has stored
 * afterwards. The LoadedFirmware fixture builds a firmware file, publishes it on the test server
 * and takes the updater through detection, list and download, so a test calls load() first and may
 * then set faults before it starts a pass. Expected command lists and progress values are built by
 * helpers from the number of pages. The later tests make single commands fail or stop the pass
 * midway, and check the error message and the stored version that remain.
 */
#include "tests/integration/EngineTestSupport.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <functional>

namespace Larkspur
{
using namespace Testing;
namespace BP = BootloaderProtocol;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace
{
using Testing::operator<<;

/** The Tempivox's firmware pages for a 1.x version: 4 to 31. */
constexpr uint32_t firstSpanPage = 4;
// One past the last page, so the span holds 32 - 4 = 28 pages.
constexpr uint32_t spanEnd = 32;

std::vector<uint32_t> wholeSpan()
{
    std::vector<uint32_t> pages;

    for (auto page = firstSpanPage; page < spanEnd; ++page)
        pages.push_back (page);

    return pages;
}

/** Requests of a programming pass in their fixed order: the vector, the version
    erase, each page sent, checked and programmed, the empty pages, the version. */
std::vector<int> programmingCommands (int pageCount, int emptyPageCount)
{
    // The version is erased before the first page and written after the last erase. A pass that
    // breaks off in between therefore leaves the device without a valid version, which the failure
    // tests below rely on.
    std::vector<int> commands{ BP::sendIv, BP::eraseFirmwareVersion };
    const auto data = pageDataCommands();

    for (int page = 0; page < pageCount; ++page)
    {
        commands.insert (commands.end(), data.begin(), data.end());
        commands.push_back (BP::checkCrc);
        commands.push_back (BP::programPage);
    }

    // Adds one erase for each empty page: a file with 3 of the 28 pages gives 25.
    commands.insert (commands.end(), static_cast<size_t> (emptyPageCount), BP::erasePage);
    commands.push_back (BP::writeFirmwareVersion);
    return commands;
}

/** A Tempivox 1.4 waiting in its bootloader, found there, with firmware 1.5
    downloaded: ready to be verified and programmed. */
class LoadedFirmware : public ::testing::Test
{
protected:
    void load (const std::vector<uint32_t>& pageWords)
    {
        auto writer = validWriter (Tempivox, "1.5", {});

        // The content of a page is computed from its word, so a test can work it out again and
        // compare it with the flash.
        for (auto word : pageWords)
            writer.addPage (word, FirmwareFileWriter::patternPage (word));

        file = writer.build();
        rig.server.publishFile (Tempivox, "1.5", file);
        // The order matters: the list is fetched for the detected device, and the download picks
        // its version from that list.
        ASSERT_TRUE (rig.upgrader->detectDevice (false));
        ASSERT_TRUE (rig.upgrader->fetchFirmwareList());
        ASSERT_TRUE (rig.upgrader->downloadFirmware ("1.5")) << rig.upgrader->getLastError();
        // Clears what detection and download left behind, so the tests see only the commands and
        // progress of their own pass.
        rig.device.clearLogs();
        progress.clear();
    }

    int emptyPages() const { return rig.upgrader->getFirmwareList().getFile().getEmptyPages().size(); }

    UpdateRig rig{ SimulatedDeviceSettings::tempivox (0x0084).inMode (DeviceMode::bootloader) };
    // Has to be declared after rig, because members are constructed in order and this one is given
    // the rig's updater.
    ProgressLog progress{ *rig.upgrader };
    // Kept so that the device's contents can be compared with the file after a pass.
    juce::MemoryBlock file;
};

//==============================================================================
struct PassCase
{
    const char* name;
    std::vector<uint32_t> pages;
    // Left empty where the verification progress is not checked, as for the whole span.
    std::vector<double> verifyProgress;
    std::vector<double> programProgress;
};

/** 0, 0.05, 0.1, two half steps per page up to 0.85, 0.9 per empty page, 1. */
std::vector<double> programmingProgress (std::vector<double> pageSteps, int emptyPageCount)
{
    // The pages share the stretch from 0.1 to 0.85. With three pages each takes 0.75 / 3 = 0.25 in
    // two halves of 0.125, which gives 0.225, 0.35 and so on up to 0.85.
    std::vector<double> values{ 0.0, 0.05, 0.1 };
    values.insert (values.end(), pageSteps.begin(), pageSteps.end());
    values.insert (values.end(), static_cast<size_t> (emptyPageCount), 0.9);
    values.push_back (1.0);
    return values;
}

std::vector<PassCase> passCases()
{
    std::vector<double> wholeSpanSteps;

    // 28 pages make 56 half steps, and the last one is 0.1 + 56 * (0.75 / 28) * 0.5 = 0.85.
    for (int h = 1; h <= 2 * static_cast<int> (wholeSpan().size()); ++h)
        wholeSpanSteps.push_back (0.1 + h * (0.75 / 28) * 0.5);

    // Found in its bootloader, so connecting leaves the progress at 0.
    return {
        { "OnePage", { 4 }, { 0.0, 1.0, 1.0 }, programmingProgress ({ 0.475, 0.85 }, 27) },
        { "ThreePages",
          { 4, 5, 6 },
          { 0.0, 0.4, 0.7, 1.0, 1.0 },
          programmingProgress ({ 0.225, 0.35, 0.475, 0.6, 0.725, 0.85 }, 25) },
        { "EveryPageOfTheSpan", wholeSpan(), {}, programmingProgress (wholeSpanSteps, 0) },
    };
}

class FirmwarePasses : public LoadedFirmware, public ::testing::WithParamInterface<PassCase>
{
};

TEST_P (FirmwarePasses, VerificationWritesNothing)
{
    const auto& c = GetParam();
    load (c.pages);

    ASSERT_TRUE (rig.upgrader->verifyFirmware ("1.5")) << rig.upgrader->getLastError();

    // The page data and its check are all that verification sends: no vector, no erase, no
    // programming. Comparing the whole list also catches a command that should not be there.
    std::vector<int> expected;

    for (size_t page = 0; page < c.pages.size(); ++page)
    {
        const auto data = pageDataCommands();
        expected.insert (expected.end(), data.begin(), data.end());
        expected.push_back (BP::checkCrc);
    }

    EXPECT_EQ (commandsOf (rig.device), expected);
    EXPECT_TRUE (rig.device.programmedPageWords().isEmpty());
    EXPECT_TRUE (rig.device.erasedPages().isEmpty());
    EXPECT_EQ (rig.device.storedVersion(), 0x0084);

    if (! c.verifyProgress.empty())
    {
        EXPECT_THAT (progress.get(), progressIs (c.verifyProgress));
    }
}

TEST_P (FirmwarePasses, ProgrammingWritesTheFileInItsFixedOrder)
{
    const auto& c = GetParam();
    load (c.pages);

    ASSERT_TRUE (rig.upgrader->programFirmware ("1.5")) << rig.upgrader->getLastError();

    EXPECT_EQ (commandsOf (rig.device), programmingCommands (static_cast<int> (c.pages.size()), emptyPages()));
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    EXPECT_THAT (progress.get(), progressIs (c.programProgress));
    EXPECT_EQ (rig.device.mode(), DeviceMode::bootloader) << "restarting is the caller's step";
}

INSTANTIATE_TEST_SUITE_P (Programming, FirmwarePasses, ::testing::ValuesIn (passCases()), CaseName{});

//==============================================================================
TEST_F (LoadedFirmware, APageGarbledOnceIsSentAgainAndProgrammed)
{
    load ({ 4, 5, 6 });
    // The page is counted from 0 within the file, so 1 means page 5 here.
    rig.device.faults().crcMismatchOnPage (1, Times::once);

    ASSERT_TRUE (rig.upgrader->programFirmware ("1.5")) << rig.upgrader->getLastError();

    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
    // Three pages and one repeat make four checks.
    EXPECT_EQ (countOf (commandsOf (rig.device), BP::checkCrc), 4);
    EXPECT_THAT (programmedWordsOf (rig.device), ElementsAre (4u, 5u, 6u));
    // The same values as for a pass without faults: sending a page again reports no extra
    // progress.
    EXPECT_THAT (progress.get(), progressIs (programmingProgress ({ 0.225, 0.35, 0.475, 0.6, 0.725, 0.85 }, 25)));
}

TEST_F (LoadedFirmware, APageGarbledTwiceEndsWithTheCrcMessage)
{
    load ({ 4, 5, 6 });
    // Both the first try and the one repeat fail, so the pass has to end at page 5.
    rig.device.faults().crcMismatchOnPage (1, Times::twice);

    EXPECT_FALSE (rig.upgrader->programFirmware ("1.5"));

    EXPECT_EQ (rig.upgrader->getLastError(),
               UpdateMessages::writeCrcFailed (formatSupportInfo (0, BP::checkCrc, true, BP::crcDiffers)));
    EXPECT_THAT (programmedWordsOf (rig.device), ElementsAre (4u)) << "the earlier page stays programmed";
    EXPECT_EQ (rig.device.flashPage (4), FirmwareFileWriter::patternPage (4));
    // The version was erased at the start of the pass and never written again, so the
    // half-programmed device does not claim to hold 1.4 or 1.5.
    EXPECT_EQ (rig.device.storedVersion(), invalidVersionCode);
    EXPECT_EQ (countOf (commandsOf (rig.device), BP::writeFirmwareVersion), 0);
    EXPECT_EQ (rig.device.mode(), DeviceMode::bootloader);
}

TEST_F (LoadedFirmware, OneMismatchInVerificationCallsTheFirmwareInvalid)
{
    load ({ 4, 5, 6 });
    rig.device.faults().crcMismatchOnPage (1, Times::once);

    EXPECT_FALSE (rig.upgrader->verifyFirmware ("1.5"));

    EXPECT_EQ (rig.upgrader->getLastError(), UpdateMessages::firmwareInvalid ("1.5"));
    const auto commands = commandsOf (rig.device);
    // One check for page 4 and one for page 5. Programming would have sent page 5 again, but
    // verification stops at the first mismatch.
    EXPECT_EQ (countOf (commands, BP::checkCrc), 2) << "no second try, no further page";

    for (int written : { BP::sendIv, BP::eraseFirmwareVersion, BP::programPage, BP::erasePage, BP::writeFirmwareVersion })
        EXPECT_EQ (countOf (commands, written), 0) << "command " << written;

    EXPECT_TRUE (rig.device.programmedPageWords().isEmpty());
    EXPECT_TRUE (rig.device.erasedPages().isEmpty());
    EXPECT_EQ (rig.device.storedVersion(), 0x0084);
}

TEST_F (LoadedFirmware, AVersionTextThatDoesNotConvertIsWrittenAsNoVersion)
{
    load ({ 4, 5 });

    // The text supplies only the version to write. The pages come from the file already
    // downloaded, so the pass still succeeds.
    ASSERT_TRUE (rig.upgrader->programFirmware ("not a version"));

    const auto requests = rig.device.usbRequests();
    ASSERT_EQ (commandsOf (rig.device).back(), BP::writeFirmwareVersion);
    EXPECT_EQ (argumentOf (requests.getLast()), 0xFFFFu);
    EXPECT_EQ (rig.device.storedVersion(), invalidVersionCode);
}

TEST_F (LoadedFirmware, AFlaggedPageWordIsProgrammedUnchanged)
{
    // The middle word is page 6 with its top bit set. The device has to receive the whole word,
    // while the search for empty pages has to see plain 6.
    load ({ 4, 0x80000006u, 9 });

    ASSERT_TRUE (rig.upgrader->programFirmware ("1.5"));

    EXPECT_THAT (programmedWordsOf (rig.device), ElementsAre (4u, 0x80000006u, 9u));
    const auto erased = rig.device.erasedPages();
    EXPECT_FALSE (erased.contains (6)) << "the flag is not part of the page number";
    EXPECT_TRUE (erased.contains (5));
    EXPECT_EQ (differenceFromFirmware (rig.device, file), "");
}

TEST_F (LoadedFirmware, AStopRequestInThePageLoopEndsAfterTheCurrentCommand)
{
    load ({ 4, 5, 6 });
    // Another failure's message, which the stop must leave alone.
    ASSERT_FALSE (rig.upgrader->downloadFirmware ("9.9"));
    const auto earlier = rig.upgrader->getLastError();
    // Loads 1.5 again for the pass below. A successful download leaves the earlier message in
    // place, so any change after the stop would come from the pass itself.
    ASSERT_TRUE (rig.upgrader->downloadFirmware ("1.5"));
    ASSERT_EQ (rig.upgrader->getLastError(), earlier);

    // Asked to stop once the first page passed its check.
    rig.upgrader->setProgressObserver (
        [this] (double value)
        {
            // With three pages the first value in this range is 0.225, reported after the check of
            // page 4. That page is still programmed, and the stop takes effect before any data of
            // page 5 is sent.
            if (value > 0.1 && value < 0.85)
                rig.upgrader->signalThreadShouldExit();
        });

    EXPECT_FALSE (rig.upgrader->programFirmware ("1.5"));

    // A stop makes the pass return false but is no error of its own, so a caller cannot tell it
    // from a failure by the message.
    EXPECT_EQ (rig.upgrader->getLastError(), earlier);
    EXPECT_THAT (programmedWordsOf (rig.device), ElementsAre (4u));
    EXPECT_EQ (commandsOf (rig.device).back(), BP::programPage);
    EXPECT_EQ (rig.device.storedVersion(), invalidVersionCode);
    EXPECT_EQ (rig.device.mode(), DeviceMode::bootloader);
}

//==============================================================================
struct CommandFailure
{
    const char* name;
    uint8_t command;
    Fault fault;
    juce::String expectedError;
    // 3 is the first try and two retries of the same command.
    int expectedSends;
    // Stays at 0x0084 while the version erase has not gone through, and is invalid for every
    // failure after it.
    uint16_t versionAfter;
};

std::vector<CommandFailure> commandFailures()
{
    // The rows follow the order of the pass. A version erase that times out leaves the old version
    // in place, and a version write that times out leaves none although the pages were already
    // written.
    return {
        { "IvTimesOut", BP::sendIv, Fault::timeout, timedOutMessage (BP::sendIv), 3, 0x0084 },
        { "VersionEraseTimesOut",
          BP::eraseFirmwareVersion,
          Fault::timeout,
          timedOutMessage (BP::eraseFirmwareVersion),
          3,
          0x0084 },
        { "PageDataTimesOut", BP::firstPageData, Fault::timeout, timedOutMessage (BP::firstPageData), 3, invalidVersionCode },
        { "LastPageDataAnsweredBadly",
          BP::lastPageData,
          Fault::badReply,
          unexpectedMessage (BP::lastPageData, 0xFFFF00C0u),
          3,
          invalidVersionCode },
        { "CrcCheckAnsweredBadly",
          BP::checkCrc,
          Fault::badReply,
          unexpectedMessage (BP::checkCrc, 0xFFFF00C7u),
          3,
          invalidVersionCode },
        { "ProgramPageAnsweredBadly",
          BP::programPage,
          Fault::badReply,
          unexpectedMessage (BP::programPage, 0xFFFF00C0u),
          3,
          invalidVersionCode },
        // Gone with the first request: the link closes and the retries never reach the bus.
        { "EmptyPageEraseDisconnects",
          BP::erasePage,
          Fault::disconnect,
          messageForResult (Disconnected, {}),
          1,
          invalidVersionCode },
        { "VersionWriteTimesOut",
          BP::writeFirmwareVersion,
          Fault::timeout,
          timedOutMessage (BP::writeFirmwareVersion),
          3,
          invalidVersionCode },
    };
}

class ProgrammingCommandFailure : public LoadedFirmware, public ::testing::WithParamInterface<CommandFailure>
{
};

TEST_P (ProgrammingCommandFailure, EndsWithTheMessageForItsResult)
{
    const auto& c = GetParam();
    // Two pages leave 26 empty ones, so the pass also reaches the page erases and every command in
    // the table gets its turn.
    load ({ 4, 5 });
    // The fault stays on for the retries too; a fault that passed would let the pass recover.
    rig.device.faults().failCommand (c.command, c.fault, Times::always);

    EXPECT_FALSE (rig.upgrader->programFirmware ("1.5"));

    EXPECT_EQ (rig.upgrader->getLastError(), c.expectedError);
    const auto commands = commandsOf (rig.device);
    EXPECT_EQ (countOf (commands, c.command), c.expectedSends);
    EXPECT_EQ (commands.back(), c.command) << "nothing is sent after the failing command";
    EXPECT_EQ (rig.device.storedVersion(), c.versionAfter);
}

INSTANTIATE_TEST_SUITE_P (Programming, ProgrammingCommandFailure, ::testing::ValuesIn (commandFailures()), CaseName{});
} // namespace
} // namespace Larkspur
