// larkspur-update run as a user runs it, a child process against --simulate:
// the demo's Tempivox 1.4 and a firmware server on 127.0.0.1 offering 1.5.

#include "cli/ExitCode.h"
#include "common/DeviceModel.h"
#include "device/BootloaderProtocol.h"
#include "firmware/FirmwareVersion.h"
#include "tests/cli/CliRun.h"
#include "tools/FirmwareFileWriter.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace Larkspur::Testing
{
namespace
{
using namespace Cli;

// Runs larkspur-update against a simulated device and judges each run by its exit code, its stdout
// and stderr, and often by the state it leaves behind. A SimulationStateFile holds the device
// between runs, so a later run in the same test starts where the earlier one ended. Tests that
// need an unusual device let a status run create that state, edit its JSON and then run the
// command under test. Firmware files for the local update tests are built in memory, sound or
// deliberately damaged, with this function turning a version text into the code their header
// carries.
uint16_t codeOf (const char* text)
{
    FirmwareVersion version;
    version.fromText (text);
    return version.getCode();
}

/** The demo's device as a fresh state: 1.4, normal mode, blank flash. */
void expectUntouched (const SimulationStateFile& state)
{
    EXPECT_EQ (state.version(), "1.4");
    EXPECT_EQ (state.mode(), "normal");
    // Version and mode are not enough: a custom click writes pages and leaves both as they were.
    EXPECT_TRUE (state.writtenPages().isEmpty());
}

//==============================================================================
// Bad command lines: the usage code, a clear message, and no device touched.
struct UsageCase
{
    const char* name;
    // Without the simulation option, which the test adds itself.
    juce::StringArray arguments;
    // A part of the text expected on stderr, not the whole of it.
    const char* message;
};

class BadArguments : public ::testing::TestWithParam<UsageCase>
{
};

TEST_P (BadArguments, AreRefusedWithTheUsageCodeBeforeAnyDeviceIsReached)
{
    SimulationStateFile state;
    auto arguments = GetParam().arguments;
    // Goes in front of the row's own words. It also means the NoCommand row is not an empty line:
    // the program gets one option and no command, which is an error, while a line with no
    // arguments at all prints the help.
    arguments.insert (0, state.option());

    const auto run = CliRun::run (arguments);

    EXPECT_EQ (run.exitCode, exitUsage);
    EXPECT_TRUE (run.err.contains (GetParam().message)) << run.err;
    // A refused line says nothing on stdout, so a script that reads it gets no text it could take
    // for a result.
    EXPECT_TRUE (run.out.isEmpty()) << run.out;

    // The world is written back after any command that got as far as it.
    if (state.exists())
        expectUntouched (state);
}

// The file a.wav is not created by these tests, so the usage code shows that the line is judged
// before the audio file is looked for. The rows for slots 0 and 5 carry --yes, so a missing
// confirmation cannot be what stops them; they are the values just outside the accepted 1 to 4. In
// FileGivenAnOption the --yes after --file must be seen as an option and not be taken for the
// path.
INSTANTIATE_TEST_SUITE_P (
    Cli,
    BadArguments,
    ::testing::Values (
        UsageCase{ "UnknownCommand", { "frobnicate" }, "Unknown command 'frobnicate'" },
        UsageCase{ "NoCommand", {}, "No command given" },
        UsageCase{ "UnknownOption", { "status", "--loud" }, "Unknown option '--loud'" },
        UsageCase{ "NotAVersion", { "update", "latest", "--yes" }, "'latest' is not a firmware version" },
        UsageCase{ "FileGivenAnOption", { "update", "--file", "--yes" }, "Option --file needs a value" },
        UsageCase{ "SlotOnAnotherCommand", { "status", "--slot", "1" }, "--slot belongs to the click command" },
        UsageCase{ "ClickWithoutSlot", { "click", "a.wav" }, "click needs --slot N" },
        UsageCase{ "ClickWithoutFile", { "click", "--slot", "1" }, "click needs exactly one audio file" },
        UsageCase{ "SlotNotANumber", { "click", "--slot", "one", "a.wav" }, "The slot must be a number" },
        UsageCase{ "SlotZeroIsTheFirmware", { "click", "--slot", "0", "a.wav", "--yes" }, "There is no custom click slot 0" },
        UsageCase{ "SlotPastTheFlash", { "click", "--slot", "5", "a.wav", "--yes" }, "There is no custom click slot 5" },
        UsageCase{ "UnknownScenario", { "--scenario", "three", "status" }, "Unknown scenario 'three'" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (CliHelp, ListsEveryCommandAndEveryExitCode)
{
    const auto run = CliRun::run ({ "--help" });

    EXPECT_EQ (run.exitCode, exitOk);

    // This list is kept by hand, so a new command or option has to be added here to be covered.
    // The exit codes below come from the program's own table instead.
    for (const auto* command : { "status",
                                 "check",
                                 "update [VERSION]",
                                 "update --file PATH",
                                 "versions [--model MODEL] [--beta]",
                                 "downgrade [VERSION]",
                                 "--allow-older",
                                 "--quiet",
                                 "recover",
                                 "click --slot N FILE",
                                 "--json",
                                 "--yes",
                                 "--simulate[=STATE_FILE]",
                                 "--scenario NAME" })
        EXPECT_TRUE (run.out.contains (command)) << command;

    // Each code is right-aligned in three columns and followed by two spaces and its meaning. A
    // one-digit code therefore has two spaces before it, and a two-digit code has one.
    for (const auto& entry : exitCodeDescriptions)
        EXPECT_TRUE (run.out.contains (juce::String (static_cast<int> (entry.code)).paddedLeft (' ', 3) + "  " + entry.meaning))
            << entry.meaning;
}

TEST (CliHelp, IsWhatAnEmptyLineGets)
{
    const auto run = CliRun::run ({});

    EXPECT_EQ (run.exitCode, exitOk);
    // Compared with a real --help run rather than a copy of the text, so the help can be reworded
    // without touching this test.
    EXPECT_EQ (run.out, CliRun::run ({ "--help" }).out);
    EXPECT_TRUE (run.err.isEmpty()) << run.err;
}

TEST (CliHelp, VersionNamesTheProgram)
{
    const auto run = CliRun::run ({ "--version" });

    EXPECT_EQ (run.exitCode, exitOk);
    EXPECT_TRUE (run.out.startsWith ("larkspur-update ")) << run.out;
}

TEST (CliHelp, VersionWithACommandIsPrintedAndTheCommandRefused)
{
    SimulationStateFile state;
    // Someone who wants version 1.4 installed may write it as an option like this. --version takes
    // no value, so 1.4 is left over as a stray word, and the error shows the form that works.
    const auto run = CliRun::run ({ state.option(), "--yes", "--version", "1.4", "update" });

    EXPECT_EQ (run.exitCode, exitUsage);
    // The version alone: a refused line sets up no environment to describe.
    EXPECT_EQ (run.out, juce::StringArray::fromLines (CliRun::run ({ "--version" }).out)[0] + "\n");
    EXPECT_TRUE (run.err.contains ("name it after the command: larkspur-update update 1.4")) << run.err;
    // Stricter than expectUntouched: no state file was created at all, so the run ended before the
    // simulation was set up and saved.
    EXPECT_FALSE (state.exists());
}

//==============================================================================
// status and check in every world, as text and as JSON.
struct LookCase
{
    const char* name;
    const char* scenario;
    const char* command;
    int exitCode;
    // Pieces of the text output, expected in this order; other text may stand between them.
    juce::StringArray lines;
    // The machine-readable word in the JSON, compared in full, unlike the text pieces above.
    const char* outcome;
    // Left null in the status rows, and then not compared.
    const char* action; // check only
};

class StatusAndCheck : public ::testing::TestWithParam<LookCase>
{
};

TEST_P (StatusAndCheck, TellWhatIsConnectedInTheWindowsWords)
{
    const auto& c = GetParam();
    SimulationStateFile state;
    // The scenario sets up the world in this first run, which saves it in the state file.
    const auto text = CliRun::run ({ state.option(), "--scenario", c.scenario, c.command });

    EXPECT_EQ (text.exitCode, c.exitCode) << text.out << text.err;

    // What was found on stdout; why nothing was, on stderr.
    const auto& said = c.exitCode == exitOk || c.exitCode == exitNothingToDo ? text.out : text.err;
    EXPECT_TRUE (containsInOrder (said, c.lines)) << said;

    // No --scenario this time: the world comes from the state file the first run saved. The same
    // exit code and a matching outcome therefore also show that the scenario survived being saved
    // and loaded.
    const auto json = CliRun::run ({ state.option(), c.command, "--json" });
    const auto object = json.json();

    EXPECT_EQ (json.exitCode, c.exitCode);
    // The code is repeated inside the object, so a reader that has kept only stdout can still tell
    // how the run ended.
    EXPECT_EQ (object["exitCode"], juce::var (c.exitCode));
    EXPECT_EQ (object["outcome"].toString(), c.outcome) << json.out;

    if (c.action != nullptr)
    {
        EXPECT_EQ (object["action"].toString(), c.action) << json.out;
    }

    // Looking writes nothing.
    EXPECT_TRUE (state.writtenPages().isEmpty());
}

// No device and two devices have exit codes of their own, so a script can tell them apart. A
// device in bootloader mode counts as found: status ends with exitOk whether its firmware is
// whole, shown as FW 1.4, or absent, shown as none. For check, a device without firmware has no
// version to compare, so the action is install instead of upgrade.
INSTANTIATE_TEST_SUITE_P (
    Cli,
    StatusAndCheck,
    ::testing::Values (
        LookCase{ "StatusOfTheDemoTempivox",
                  "normal",
                  "status",
                  exitOk,
                  { "Device: Tempivox", "Firmware: FW 1.4", "Mode: normal" },
                  "deviceReady",
                  nullptr },
        LookCase{ "StatusWithoutDevice",
                  "none",
                  "status",
                  exitNoDevice,
                  { "Error: No Larkspur device detected over USB. Please make sure your device is connected." },
                  "noDevice",
                  nullptr },
        LookCase{ "StatusOfTwoDevices",
                  "two",
                  "status",
                  exitSeveralDevices,
                  { "Error: Multiple Larkspur devices are connected, please connect one device only." },
                  "multipleDevices",
                  nullptr },
        LookCase{ "StatusInBootloader",
                  "bootloader",
                  "status",
                  exitOk,
                  { "Firmware: FW 1.4", "Mode: bootloader" },
                  "deviceReady",
                  nullptr },
        LookCase{ "StatusWithoutFirmware",
                  "bootloader-empty",
                  "status",
                  exitOk,
                  { "Firmware: none (no valid firmware)", "Mode: bootloader" },
                  "deviceReady",
                  nullptr },
        LookCase{ "CheckOffersTheUpgrade",
                  "normal",
                  "check",
                  exitOk,
                  { "New firmware available",
                    "The current firmware of your Tempivox is FW 1.4\n\nNew firmware available: FW 1.5",
                    "Changelog: https://" },
                  "upgradeAvailable",
                  "upgrade" },
        LookCase{
            "CheckWithoutDevice", "none", "check", exitNoDevice, { "Error: No Larkspur device detected" }, "noDevice", nullptr },
        LookCase{ "CheckOfTwoDevices",
                  "two",
                  "check",
                  exitSeveralDevices,
                  { "Error: Multiple Larkspur devices are connected" },
                  "multipleDevices",
                  nullptr },
        LookCase{ "CheckWithoutFirmware",
                  "bootloader-empty",
                  "check",
                  exitOk,
                  { "Your Tempivox has no valid firmware.", "Newest public firmware: FW 1.5" },
                  "noValidFirmware",
                  "install" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
TEST (CliUpdate, InstallsTheNewestFirmwareWithItsProgressLinesAndThenIsUpToDate)
{
    SimulationStateFile state;
    const auto run = CliRun::run ({ state.option(), "update", "--yes" });

    EXPECT_EQ (run.exitCode, exitOk) << run.out << run.err;
    // The pieces that end in a newline also check that nothing follows them on their line. The
    // order matters as much as the words: 50% has to come after the verifying message and before
    // the updating one, and 100% before the wait for the restart.
    EXPECT_TRUE (containsInOrder (run.out,
                                  { "Tempivox: FW 1.4 -> FW 1.5 (upgrade)\n",
                                    UpdateMessages::downloading ("1.5") + "\n",
                                    UpdateMessages::verifying ("1.5") + "\n",
                                    "  50%\n",
                                    UpdateMessages::updating ("1.5") + "\n",
                                    "  100%\n",
                                    juce::String (UpdateMessages::waitingForRestart) + "\n",
                                    "Firmware update successful\nYour Tempivox has been successfully updated to FW 1.5.\n" }))
        << run.out;

    // Not a terminal: no bar redrawn in place.
    EXPECT_FALSE (run.out.containsChar ('\r'));

    EXPECT_EQ (state.version(), "1.5");
    EXPECT_EQ (state.mode(), "normal");

    // The demo's 1.5 fills pages 4 to 27, each from its own pattern.
    juce::Array<int> expectedPages;
    // The end is exclusive, which gives 24 pages.
    for (int page = 4; page < 28; ++page)
        expectedPages.add (page);

    EXPECT_EQ (state.writtenPages(), expectedPages);
    // The first and last page stand for the rest. If the pages were written one place off, page 4
    // would hold another page's pattern and this would fail.
    EXPECT_EQ (state.page (4), FirmwareFileWriter::patternPage (4));
    EXPECT_EQ (state.page (27), FirmwareFileWriter::patternPage (27));

    // The state now holds a device with 1.5, the newest version on offer, so the same command
    // finds nothing to do and says so with its own exit code instead of exitOk.
    const auto again = CliRun::run ({ state.option(), "update", "--yes", "--json" });

    EXPECT_EQ (again.exitCode, exitNothingToDo);
    EXPECT_EQ (again.json()["outcome"].toString(), "upToDate");
}

TEST (CliUpdate, ADeviceLostBeforeWritingIsStartedOverAndOneLostMidWriteNeedsRecover)
{
    struct Case
    {
        const char* name;
        // The bootloader command at which the simulated device disappears.
        BootloaderProtocol::Command unplugAt;
        ExitCode code;
        // Whether the device must still report 1.4 afterwards.
        bool versionKept;
    };

    // The two commands lie on either side of the erase, and that decides the exit code. Before it
    // a plain retry is enough; after it the old firmware is gone and the user has to be sent to
    // recover.
    const Case cases[] = {
        // The firmware is whole: the same command, run again, does the job.
        { "as the AES IV is sent", BootloaderProtocol::sendIv, exitTryAgain, true },
        // The version is erased already: the device is half-written.
        { "as the first page is programmed", BootloaderProtocol::programPage, exitDeviceIo, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SimulationStateFile state;
        // Run for its side effect: it creates the state file that is edited below.
        ASSERT_EQ (CliRun::run ({ state.option(), "status" }).exitCode, exitOk);
        auto root = juce::JSON::parse (state.path().loadFileAsString());
        // The pointer leads to the object inside root, which is reference counted and not copied.
        // Setting the property therefore changes root, and root must outlive the pointer.
        auto* device = root["devices"][0].getDynamicObject();
        ASSERT_NE (device, nullptr);
        device->setProperty ("unplugAtCommand", static_cast<int> (c.unplugAt));
        ASSERT_TRUE (state.path().replaceWithText (juce::JSON::toString (root)));

        const auto run = CliRun::run ({ state.option(), "update", "--yes", "--json" });
        EXPECT_EQ (run.exitCode, c.code) << run.out << run.err;
        EXPECT_EQ (run.json()["exitCode"], juce::var (static_cast<int> (c.code))) << run.out;
        EXPECT_TRUE (run.json()["error"].toString().contains ("disconnected")) << run.out;
        // Once the version is lost, the test asks only that it is no longer 1.4, not what is
        // reported in its place.
        EXPECT_EQ (state.version() == "1.4", c.versionKept) << state.version();
    }
}

TEST (CliUpdate, WithoutYesAndWithoutATerminalRefusesAndWritesNothing)
{
    SimulationStateFile state;
    // The child process has no terminal, so the question cannot be put to anyone. The update must
    // then refuse rather than take silence for a yes, and name the option that gives consent in
    // advance.
    const auto run = CliRun::run ({ state.option(), "update" });

    EXPECT_EQ (run.exitCode, exitNotConfirmed);
    EXPECT_TRUE (run.err.contains ("there is no terminal to ask on")) << run.err;
    EXPECT_TRUE (run.err.contains ("--yes")) << run.err;
    expectUntouched (state);
}

TEST (CliUpdate, AVersionThatIsNotPublishedIsADataError)
{
    SimulationStateFile state;
    const auto run = CliRun::run ({ state.option(), "update", "1.9", "--yes", "--json" });

    EXPECT_EQ (run.exitCode, exitDataError);
    // The whole message is compared, including the list of versions that can be asked for. The 1.4
    // on the device is not in that list: an installed version need not be one that is published.
    EXPECT_EQ (run.json()["error"].toString(), "FW 1.9 is not published for the Tempivox; the public firmware is: 1.5, 1.3");
    expectUntouched (state);
}

TEST (CliUpdate, JsonCarriesTheOutcomeAndKeepsProgressOffStdout)
{
    SimulationStateFile state;
    const auto run = CliRun::run ({ state.option(), "update", "1.5", "--yes", "--json" });
    // Stdout has to parse as a single JSON value, which a progress line mixed into it would break.
    // Those lines go to stderr, as checked below.
    const auto object = run.json();

    EXPECT_EQ (run.exitCode, exitOk);
    EXPECT_TRUE (static_cast<bool> (object["success"])) << run.out;
    EXPECT_EQ (object["target"]["text"].toString(), "1.5");
    EXPECT_EQ (object["action"].toString(), "upgrade");
    EXPECT_TRUE (run.err.contains (UpdateMessages::downloading ("1.5"))) << run.err;
    EXPECT_EQ (state.version(), "1.5");
}

//==============================================================================
// update --file: every check of the format but the digest, then the device's.
juce::MemoryBlock localFirmware (uint16_t model, const char* version, std::initializer_list<uint32_t> pages)
{
    FirmwareFileWriter writer;
    writer.setModel (model).setVersionCode (codeOf (version));

    for (const auto page : pages)
        writer.addPage (page, FirmwareFileWriter::patternPage (page + 100));

    return writer.build();
}

TEST (CliLocalFile, InstallsTheHeadersVersionWithAWarningAboutItsOrigin)
{
    // A world that checks no signatures: nothing vouches for the file.
    SimulationStateFile state;
    ASSERT_TRUE (state.trust ({}));
    juce::TemporaryFile file (".fw");
    // The gap between 5 and 9 is deliberate input: the pages of a file need not be adjacent, and
    // the list of written pages below must not contain 6, 7 or 8.
    const auto content = localFirmware (Tempivox, "1.6", { 4, 5, 9 });
    ASSERT_TRUE (file.getFile().replaceWithData (content.getData(), content.getSize()));

    const auto run = CliRun::run ({ state.option(), "update", "--file", file.getFile().getFullPathName(), "--yes" });

    EXPECT_EQ (run.exitCode, exitOk) << run.out << run.err;
    EXPECT_TRUE (run.err.contains ("its origin cannot be verified")) << run.err;
    EXPECT_TRUE (containsInOrder (run.out,
                                  { "FW 1.6 for the Tempivox, 3 pages, every CRC correct",
                                    UpdateMessages::checkingFile (file.getFile().getFileName()),
                                    UpdateMessages::verifying ("1.6"),
                                    UpdateMessages::updating ("1.6"),
                                    "Your Tempivox has been successfully updated to FW 1.6." }))
        << run.out;

    EXPECT_EQ (state.version(), "1.6");
    // Page 9 plus the 100 that localFirmware adds.
    EXPECT_EQ (state.page (9), FirmwareFileWriter::patternPage (109));
    EXPECT_EQ (state.writtenPages(), (juce::Array<int>{ 4, 5, 9 }));

    // Once more as a script reads it: the file's facts, and a reinstall.
    const auto json = CliRun::run ({ state.option(), "update", "--file", file.getFile().getFullPathName(), "--yes", "--json" });
    const auto object = json.json();

    EXPECT_EQ (json.exitCode, exitOk) << json.out << json.err;
    EXPECT_EQ (object["fileVersion"]["text"].toString(), "1.6");
    EXPECT_EQ (object["action"].toString(), "reinstall");
    EXPECT_FALSE (static_cast<bool> (object["originVerified"]));
    EXPECT_EQ (object["warnings"].size(), 1);
}

struct BadFileCase
{
    const char* name;
    // A function rather than the bytes, so each file is built inside its own test and not while
    // the tests are being registered.
    std::function<juce::MemoryBlock()> content;
    // Added at the end of the line; a version given here is the one the file is required to hold.
    juce::StringArray extraArguments;
    int exitCode;
    const char* message; // %s stands for the file's name
};

class CliBadLocalFile : public ::testing::TestWithParam<BadFileCase>
{
};

TEST_P (CliBadLocalFile, IsRefusedBeforeAnythingIsWritten)
{
    // The file's own checks, with no signature check before them.
    const auto& c = GetParam();
    SimulationStateFile state;
    ASSERT_TRUE (state.trust ({}));
    juce::TemporaryFile file (".fw");
    const auto content = c.content();
    ASSERT_TRUE (file.getFile().replaceWithData (content.getData(), content.getSize()));

    // With --yes in the line, a missing confirmation cannot be the reason for the refusal.
    auto arguments = juce::StringArray{ state.option(), "update", "--file", file.getFile().getFullPathName(), "--yes" };
    arguments.addArray (c.extraArguments);
    const auto run = CliRun::run (arguments);

    EXPECT_EQ (run.exitCode, c.exitCode) << run.out << run.err;
    // The temporary file has a generated name, so the expected message can be completed only now.
    EXPECT_TRUE (run.err.contains (juce::String (c.message).replace ("%s", file.getFile().getFileName()))) << run.err;
    expectUntouched (state);
}

// The damaged files start from the same sound one-page file, and each is spoiled in one way, so a
// row fails on the check it is meant for. The last rows use intact files that do not fit the
// device or the request. The older file is refused with the usage code and not as bad data:
// nothing is wrong with the file, the line just lacks --allow-older.
INSTANTIATE_TEST_SUITE_P (
    Cli,
    CliBadLocalFile,
    ::testing::Values (
        BadFileCase{ "PageChecksum",
                     []
                     {
                         FirmwareFileWriter w;
                         w.setModel (Tempivox).setVersionCode (codeOf ("1.6")).addPage (4, FirmwareFileWriter::patternPage (4));
                         // The 0 counts pages in the order they were added, so it means the only
                         // page in the file, whose number in flash is 4.
                         return w.corruptPageChecksum (0).build();
                     },
                     {},
                     exitDataError,
                     "The firmware '%s' seems to be invalid" },
        BadFileCase{ "FileChecksum",
                     []
                     {
                         FirmwareFileWriter w;
                         w.setModel (Tempivox).setVersionCode (codeOf ("1.6")).addPage (4, FirmwareFileWriter::patternPage (4));
                         return w.corruptFileChecksum().build();
                     },
                     {},
                     exitDataError,
                     "The firmware '%s' seems to be invalid" },
        BadFileCase{ "CutShort",
                     []
                     {
                         FirmwareFileWriter w;
                         w.setModel (Tempivox).setVersionCode (codeOf ("1.6")).addPage (4, FirmwareFileWriter::patternPage (4));
                         return w.truncateBytes (100).build();
                     },
                     {},
                     exitDataError,
                     "The firmware '%s' seems to be invalid" },
        BadFileCase{ "NewerFormat",
                     []
                     {
                         FirmwareFileWriter w;
                         w.setModel (Tempivox).setVersionCode (codeOf ("1.6")).addPage (4, FirmwareFileWriter::patternPage (4));
                         // A file in a newer format gets its own message, so the user is not told
                         // that a good file is damaged.
                         return w.setFormatVersion (0x0200).build();
                     },
                     {},
                     exitDataError,
                     "The firmware '%s' is using a newer file format" },
        BadFileCase{ "NoVersion", [] { return localFirmware (Tempivox, "1.6", {}); }, {}, exitDataError, "seems to be invalid" },
        BadFileCase{
            "NotFirmware", [] { return juce::MemoryBlock ("RIFF....WAVEfmt ", 16); }, {}, exitDataError, "seems to be invalid" },
        BadFileCase{ "AnotherModel",
                     [] { return localFirmware (QuilloII, "1.6", { 4 }); },
                     {},
                     exitDataError,
                     "The file is firmware for the Quillo II, but the connected device is a Tempivox" },
        BadFileCase{ "AnotherVersionThanAsked",
                     [] { return localFirmware (Tempivox, "1.6", { 4 }); },
                     { "1.7" },
                     exitDataError,
                     "The file holds FW 1.6, not FW 1.7" },
        BadFileCase{ "AnOlderFileThanTheDevicesUnasked",
                     [] { return localFirmware (Tempivox, "1.3", { 4 }); },
                     {},
                     exitUsage,
                     "FW 1.3 is older than the FW 1.4 on your Tempivox: add --allow-older to downgrade" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (CliLocalFile, AMissingOrUnreadableFileIsMissingInput)
{
    SimulationStateFile state;
    juce::TemporaryFile missing (".fw");
    // Makes sure nothing exists at the generated path, whatever TemporaryFile did with it.
    missing.getFile().deleteFile();

    auto run = CliRun::run ({ state.option(), "update", "--file", missing.getFile().getFullPathName(), "--yes" });

    EXPECT_EQ (run.exitCode, exitNoInput);
    EXPECT_TRUE (run.err.contains ("does not exist")) << run.err;

    // A folder cannot be read as a file either; root reads anything else.
    juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    run = CliRun::run ({ state.option(), "update", "--file", folder.getFile().getFullPathName(), "--yes" });

    EXPECT_EQ (run.exitCode, exitNoInput);
    folder.getFile().deleteRecursively();

    if (geteuid() != 0)
    {
        juce::TemporaryFile locked (".fw");
        const auto content = localFirmware (Tempivox, "1.6", { 4 });
        ASSERT_TRUE (locked.getFile().replaceWithData (content.getData(), content.getSize()));
        ASSERT_TRUE (locked.getFile().setReadOnly (true));
        // Read-only still leaves the file readable. Clearing all permission bits is what makes
        // opening it fail for an ordinary user; root is not held back by them, hence the check
        // above.
        chmod (locked.getFile().getFullPathName().toRawUTF8(), 0);

        run = CliRun::run ({ state.option(), "update", "--file", locked.getFile().getFullPathName(), "--yes" });

        EXPECT_EQ (run.exitCode, exitNoInput);
        EXPECT_TRUE (run.err.contains ("cannot be read")) << run.err;
        // Gives the owner access again before the temporary file is deleted at the end of this
        // block.
        chmod (locked.getFile().getFullPathName().toRawUTF8(), 0600);
    }

    // These runs may end before the simulated world is set up, and then there is no state to look
    // at.
    if (state.exists())
        expectUntouched (state);
}

//==============================================================================
struct RecoverCase
{
    const char* name;
    const char* scenario;
    // Nothing to recover has its own code, so a script can tell it from a recovery that was
    // carried out.
    int exitCode;
    // The version the device must report once the command has ended.
    const char* versionAfter;
    // Searched for in stdout; its position is not checked.
    const char* lastLine;
};

class CliRecover : public ::testing::TestWithParam<RecoverCase>
{
};

TEST_P (CliRecover, BringsTheDeviceBackToNormalMode)
{
    const auto& c = GetParam();
    SimulationStateFile state;
    const auto run = CliRun::run ({ state.option(), "--scenario", c.scenario, "recover", "--yes" });

    EXPECT_EQ (run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_TRUE (run.out.contains (c.lastLine)) << run.out;
    EXPECT_EQ (state.mode(), "normal");
    EXPECT_EQ (state.version(), c.versionAfter);

    // A second process reads the saved state, so this checks that the device is seen in normal
    // mode by the next command, not just recorded so in the file.
    const auto json = CliRun::run ({ state.option(), "status", "--json" });
    EXPECT_EQ (json.json()["device"]["mode"].toString(), "normal") << json.out;
}

INSTANTIATE_TEST_SUITE_P (
    Cli,
    CliRecover,
    ::testing::Values (
        RecoverCase{ "RestartsAValidFirmware", "bootloader", exitOk, "1.4", "Your Tempivox is back in normal mode with FW 1.4." },
        RecoverCase{ "InstallsTheNewestWhenThereIsNone",
                     "bootloader-empty",
                     exitOk,
                     "1.5",
                     "Your Tempivox has been successfully updated to FW 1.5." },
        RecoverCase{ "HasNothingToDoInNormalMode",
                     "normal",
                     exitNothingToDo,
                     "1.4",
                     "Your Tempivox is not in bootloader mode: nothing to recover." }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
// A device another program holds in bootloader mode (another updater that has
// it open): whichever command meets it says who holds it and what to do, and
// answers the code that tells a script to try again; the device is left as
// it is.
struct HeldCase
{
    // GoogleTest prints a parameter with this when a test fails; without it the output would be
    // the raw bytes of the struct.
    friend std::ostream& operator<< (std::ostream& os, const HeldCase& c) { return os << c.name; }

    const char* name;
    const char* scenario; // where the device starts
    // Without the simulation option and --json, which the test adds.
    juce::StringArray arguments;
    const char* outcome; // nullptr: not asserted
};

class CliHeldDevice : public ::testing::TestWithParam<HeldCase>
{
};

TEST_P (CliHeldDevice, SaysAnotherProgramHoldsItAndToTryAgain)
{
    const auto& c = GetParam();
    SimulationStateFile state;
    // Creates the state file in the wanted scenario. The device is not held yet, so status
    // succeeds even in bootloader mode.
    ASSERT_EQ (CliRun::run ({ state.option(), "--scenario", c.scenario, "status" }).exitCode, exitOk);
    auto root = juce::JSON::parse (state.path().loadFileAsString());
    // A var that holds an object shares it when copied, so the property set through this copy is
    // part of root when root is written back.
    auto device = root["devices"][0];
    ASSERT_NE (device.getDynamicObject(), nullptr);
    device.getDynamicObject()->setProperty ("heldByAnotherProgram", true);
    ASSERT_TRUE (state.path().replaceWithText (juce::JSON::toString (root)));

    // A copy, because the parameter is const and the line is extended twice: with the state option
    // now and with --json for the second run.
    auto arguments = c.arguments;
    arguments.insert (0, state.option());
    const auto text = CliRun::run (arguments);

    EXPECT_EQ (text.exitCode, exitTryAgain) << text.out << text.err;
    EXPECT_TRUE (text.err.contains (UpdateMessages::bootloaderInUse)) << text.err;

    arguments.add ("--json");
    // The device is still held, so the second run must fail the same way. In the row that starts
    // in normal mode the first run has already restarted the device, so this one meets it in
    // bootloader mode.
    const auto json = CliRun::run (arguments);
    const auto object = json.json();
    EXPECT_EQ (object["exitCode"], juce::var (static_cast<int> (exitTryAgain))) << json.out;
    EXPECT_TRUE (object["error"].toString().contains (UpdateMessages::bootloaderInUse)) << json.out;

    if (c.outcome != nullptr)
    {
        EXPECT_EQ (object["outcome"].toString(), c.outcome) << json.out;
    }

    // Also holds for the row that starts in normal mode: the device was restarted before it was
    // found to be held, and the program cannot bring it back while another one has it open.
    EXPECT_EQ (state.mode(), "bootloader");
    EXPECT_EQ (state.version(), "1.4");
    EXPECT_TRUE (state.writtenPages().isEmpty());
}

// Status and check report communicationFailed rather than noDevice, because a device is connected
// but cannot be asked anything. The recover and update rows carry --yes, so they get as far as
// opening the device instead of stopping at the question.
INSTANTIATE_TEST_SUITE_P (Cli,
                          CliHeldDevice,
                          ::testing::Values (HeldCase{ "Status", "bootloader", { "status" }, "communicationFailed" },
                                             HeldCase{ "Check", "bootloader", { "check" }, "communicationFailed" },
                                             HeldCase{ "Recover", "bootloader", { "recover", "--yes" }, nullptr },
                                             // Found in normal mode, held once it has restarted into
                                             // its bootloader for the update.
                                             HeldCase{ "UpdateFromNormalMode", "normal", { "update", "--yes" }, nullptr }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });
} // namespace
} // namespace Larkspur::Testing
