// The command line's conventions, one table: each command line run as a
// script runs it (no terminal), as text and as --json, against --simulate.
// The demo's world: a Tempivox with FW 1.4; the server publishes 1.5 and 1.3
// for it, and 1.6-beta among its betas, and 1.2 for the Quillo II.

#include "cli/ExitCode.h"
#include "tests/cli/CliRun.h"

#include <gtest/gtest.h>

namespace Larkspur::Testing
{
namespace
{
using namespace Cli;

/** A value inside the --json object by a path such as "versions/0/version/text". */
juce::var at (const juce::var& object, const juce::String& path)
{
    // Each key replaces value by one of its children. For "versions/0/version/text" the walk goes
    // from the object to its versions array, to element 0, to that element's version object, and
    // ends at the text, such as "1.5".
    auto value = object;

    // The value decides how a key is read: as an index in an array, as a property name elsewhere.
    // A missing property, or a name looked up in something that is no object, gives a void var and
    // the walk goes on from there, so a wrong name ends as an empty text. An index has to lie
    // within its array.
    for (const auto& key : juce::StringArray::fromTokens (path, "/", {}))
        value = value.isArray() ? value[key.getIntValue()] : value[juce::Identifier (key)];

    return value;
}

// One fact about the --json object: the path is resolved by at() and the value found is compared
// as text. A JSON true therefore reads "1", the number 133 reads "133", and "" fits a null as well
// as a property that is absent.
struct Expect
{
    const char* path;
    const char* value;
};

// One row of the table. Rows fill these fields by position, so a field added in the middle shifts
// the meaning of the values behind it; an optional one belongs at the end with a default, as
// scenario does.
struct LineCase
{
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores and wants no duplicates within the suite.
    const char* name;
    /** Run first, in the same world: how the device got where it is. */
    juce::StringArray before;
    // Written without --simulate and --scenario, which runIn puts in front, and without --json,
    // which the second run appends.
    juce::StringArray arguments;
    // Holds for both runs: --json changes the form of the answer, not the exit code.
    int exitCode;
    // An empty list accepts whatever was printed. A row can't demand silence this way;
    // QuietPrintsNothingAtAllOnSuccess is a test of its own for that reason.
    juce::StringArray out;    ///< on stdout, in this order
    // An empty list accepts other text here too, but the number of "Error: " in the text run is
    // checked for each row, whatever this list holds.
    juce::StringArray err;    ///< on stderr, in this order
    // Compared in the text run only, with the first device in the state file; the scenario "two"
    // is judged by that one as well.
    const char* versionAfter; ///< the device's firmware after the command; "" without a device
    // A single fact is enough to turn on the second run, with its checks of the schema, the exit
    // code, the error property and stderr.
    std::vector<Expect> json; ///< facts of the --json object; none: no --json run
    // The world to start in, used for the before command too. A row that names one must also spell
    // out json, even if empty.
    const char* scenario = "normal";
};

// Counts without overlap, since each search starts behind the last match. In "Error: a Error: b"
// the piece "Error: " is found at 0, the next search starts at 7 and finds 9, the one from 16
// finds nothing, and the count is 2.
int countOf (const juce::String& text, const juce::String& piece)
{
    int count = 0;

    for (auto at = text.indexOf (piece); at >= 0; at = text.indexOf (at + piece.length(), piece))
        ++count;

    return count;
}

// Having nothing to do is an answer, not a failure: its words belong on stdout and the error
// property holds no text. A question left unconfirmed does count as a failure.
bool isFailure (int exitCode) { return exitCode != exitOk && exitCode != exitNothingToDo; }

class CommandLines : public ::testing::TestWithParam<LineCase>
{
protected:
    // Runs the row's before command, if it has one, and then the given arguments as a second
    // process. The two share nothing but the state file named by --simulate, so that file carries
    // the device from one to the other. The arguments come as a parameter because the --json run
    // extends those of the row.
    static CliRun runIn (const SimulationStateFile& state, const LineCase& c, const juce::StringArray& arguments)
    {
        const juce::StringArray world{ state.option(), "--scenario", c.scenario };

        if (! c.before.isEmpty())
        {
            auto before = world;
            before.addArray (c.before);
            const auto setUp = CliRun::run (before);
            // A failed preparation is reported here with its own output; the command under test
            // still runs, so its failures may merely follow from this one.
            EXPECT_EQ (setUp.exitCode, exitOk) << setUp.out << setUp.err;
        }

        // A fresh copy of the world options, so that the before command's arguments don't leak
        // into the command under test.
        auto all = world;
        all.addArray (arguments);
        return CliRun::run (all);
    }
};

// Checks a row as text and then, if it names facts, as --json. The runs can't share a world: after
// the text run of UpdateUpgrades the device holds 1.5, and a second update would find nothing to
// do instead of an upgrade.
TEST_P (CommandLines, AnswerTheDocumentedCodeWordsAndObject)
{
    const auto& c = GetParam();

    {
        // The block ends this world before the --json run makes its own.
        SimulationStateFile state;
        const auto run = runIn (state, c, c.arguments);

        EXPECT_EQ (run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE (containsInOrder (run.out, c.out)) << run.out;
        EXPECT_TRUE (containsInOrder (run.err, c.err)) << run.err;

        // A failure is said once, on stderr; nothing else is an error.
        EXPECT_EQ (countOf (run.err, "Error: "), isFailure (c.exitCode) ? 1 : 0) << run.err;
        EXPECT_FALSE (run.out.contains ("Error")) << run.out;

        // A command that leaves no state file has no version to compare, and an empty versionAfter
        // marks a world without a device.
        if (state.exists() && juce::String (c.versionAfter).isNotEmpty())
        {
            EXPECT_EQ (state.version(), c.versionAfter);
            // Whatever mode the scenario starts in, the device has to end in normal mode: the
            // recover rows begin in bootloader mode and must have left it.
            EXPECT_EQ (state.mode(), "normal");
        }
    }

    if (c.json.empty())
        return;

    // A new, empty world, in which runIn repeats the before command, so the facts describe the
    // same starting point as the text did.
    SimulationStateFile state;
    auto arguments = c.arguments;
    // Added at the end, so it is an option only if the row's arguments hold no "--".
    // DoubleDashEndsTheOptions names no facts and never gets here.
    arguments.add ("--json");
    const auto run = runIn (state, c, arguments);
    const auto object = run.json();

    EXPECT_EQ (run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ (object["exitCode"], juce::var (c.exitCode));
    // Checked in both directions: a failure must carry its message as a string, and a success or
    // nothing to do must not.
    EXPECT_EQ (object["error"].isString(), isFailure (c.exitCode)) << run.out;

    for (const auto& fact : c.json)
        EXPECT_EQ (at (object, fact.path).toString(), fact.value) << fact.path << " in " << run.out;

    // --json keeps its stderr for progress and notes, never for the outcome.
    EXPECT_FALSE (run.err.contains ("Error:")) << run.err;
}

// Brings the device from 1.4 to 1.6-beta, newer than the newest public 1.5. It needs --yes because
// the runs have no terminal to confirm on, and runIn expects it to end with exitOk.
const juce::StringArray toBeta{ "update", "--beta", "--yes" };

// Each row becomes a test with worlds of its own, so the order of rows has no effect on the
// results. Refusals pin the device as well as the words: AnOlderVersionIsRefused asks for 1.3 on a
// device with 1.4 and expects exitUsage, the hint on stderr and 1.4 still installed, while the
// same request with --allow-older expects exitOk and 1.3. The function at the end supplies the
// names, as in Cli/CommandLines.AnswerTheDocumentedCodeWordsAndObject/UpdateUpgrades.
INSTANTIATE_TEST_SUITE_P (
    Cli,
    CommandLines,
    ::testing::Values (
        // --version means the program's version, wherever it stands.
        LineCase{ "VersionAlone", {}, { "--version" }, exitOk, { "larkspur-update 1." }, {}, "1.4", {} },
        LineCase{ "VersionShort", {}, { "-V" }, exitOk, { "larkspur-update 1." }, {}, "1.4", {} },
        LineCase{ "VersionBeforeTheCommand",
                  {},
                  { "--yes", "--version", "1.4", "update" },
                  exitUsage,
                  { "larkspur-update 1." },
                  { "larkspur-update update 1.4" },
                  "1.4",
                  {} },
        LineCase{ "VersionAfterTheCommand", {}, { "status", "--version" }, exitUsage, { "larkspur-update 1." }, {}, "1.4", {} },
        LineCase{ "OldSpellingOfTheTarget",
                  {},
                  { "update", "--version", "1.5", "--yes" },
                  exitUsage,
                  {},
                  { "larkspur-update update 1.5" },
                  "1.4",
                  {} },
        LineCase{ "OldSpellingWithEquals", {}, { "update", "--version=1.5", "--yes" }, exitUsage, {}, {}, "1.4", {} },

        // Arguments by the usual rules.
        LineCase{ "FlagsWithoutACommand", {}, { "--yes" }, exitUsage, {}, { "No command given" }, "1.4", {} },
        LineCase{ "AnUnknownOptionAlone",
                  {},
                  { "--loud" },
                  exitUsage,
                  {},
                  { "Unknown option '--loud'" },
                  "1.4",
                  { { "command", "" }, { "error", "Unknown option '--loud'" } } },
        LineCase{ "AnOptionIsNoValue",
                  {},
                  { "update", "--file", "--yes" },
                  exitUsage,
                  {},
                  { "Option --file needs a value" },
                  "1.4",
                  { { "error", "Option --file needs a value" } } },
        LineCase{ "EqualsGivesTheWholeValue",
                  {},
                  { "update", "--file=/nonexistent/a=b.fw", "--yes" },
                  exitNoInput,
                  {},
                  { "'/nonexistent/a=b.fw' does not exist" },
                  "1.4",
                  { { "command", "update" } } },
        LineCase{ "DoubleDashEndsTheOptions",
                  {},
                  { "status", "--", "--json" },
                  exitUsage,
                  {},
                  { "Unexpected argument '--json'" },
                  "1.4",
                  {} },
        LineCase{ "AFolderIsNoFirmwareFile",
                  {},
                  { "update", "--file", "/tmp", "--yes" },
                  exitNoInput,
                  {},
                  { "'/tmp' is a folder, not a firmware file" },
                  "1.4",
                  { { "command", "update" } } },
        LineCase{ "FileOutsideUpdate",
                  {},
                  { "check", "--file", "a.fw" },
                  exitUsage,
                  {},
                  { "--file belongs to the update command" },
                  "1.4",
                  {} },

        // Never downgrade unasked.
        LineCase{ "UpdateUpgrades",
                  {},
                  { "update", "--yes" },
                  exitOk,
                  { "Tempivox: FW 1.4 -> FW 1.5 (upgrade)", "Your Tempivox has been successfully updated to FW 1.5." },
                  {},
                  "1.5",
                  { { "action", "upgrade" }, { "target/text", "1.5" }, { "target/code", "133" }, { "success", "1" } } },
        LineCase{ "UpdateToANamedVersion",
                  {},
                  { "update", "1.5", "--yes" },
                  exitOk,
                  { "(upgrade)" },
                  {},
                  "1.5",
                  { { "action", "upgrade" } } },
        LineCase{ "AnOlderVersionIsRefused",
                  {},
                  { "update", "1.3", "--yes" },
                  exitUsage,
                  {},
                  { "FW 1.3 is older than the FW 1.4 on your Tempivox: add --allow-older to downgrade (or run: "
                    "larkspur-update downgrade 1.3)" },
                  "1.4",
                  { { "outcome", "upgradeAvailable" } } },
        LineCase{ "AnOlderVersionWithAllowOlder",
                  {},
                  { "update", "1.3", "--allow-older", "--yes" },
                  exitOk,
                  { "Tempivox: FW 1.4 -> FW 1.3 (downgrade)" },
                  {},
                  "1.3",
                  { { "action", "downgrade" }, { "target/text", "1.3" } } },
        LineCase{ "DowngradeTakesTheNewestOlder",
                  {},
                  { "downgrade", "--yes" },
                  exitOk,
                  { "(downgrade)", "updated to FW 1.3." },
                  {},
                  "1.3",
                  { { "command", "downgrade" }, { "action", "downgrade" } } },
        LineCase{ "DowngradeToANewerVersionIsRefused",
                  {},
                  { "downgrade", "1.5", "--yes" },
                  exitUsage,
                  {},
                  { "FW 1.5 is not older than the FW 1.4 on your Tempivox: to install it, run: larkspur-update update 1.5" },
                  "1.4",
                  {} },
        LineCase{ "UpdateLeavesANewerBetaAlone",
                  toBeta,
                  { "update", "--yes" },
                  exitNothingToDo,
                  { "Your Tempivox runs FW 1.6-beta, newer than the newest public firmware, FW 1.5: nothing to do.",
                    "larkspur-update downgrade 1.5" },
                  {},
                  "1.6-beta",
                  { { "outcome", "downgradeAvailable" } } },
        LineCase{ "CheckOnlyReportsADowngrade",
                  toBeta,
                  { "check" },
                  exitNothingToDo,
                  { "newer than the newest public firmware", "To go back to FW 1.5: larkspur-update downgrade 1.5" },
                  {},
                  "1.6-beta",
                  { { "outcome", "downgradeAvailable" }, { "action", "none" }, { "current/text", "1.6-beta" } } },
        LineCase{ "UpToDateIsNothingToDo",
                  { "update", "--yes" },
                  { "update", "--yes" },
                  exitNothingToDo,
                  { "Up to date", "Your Tempivox already has the latest firmware." },
                  {},
                  "1.5",
                  { { "outcome", "upToDate" } } },
        LineCase{ "AVersionNotPublished",
                  {},
                  { "update", "1.9", "--yes" },
                  exitDataError,
                  {},
                  { "FW 1.9 is not published for the Tempivox; the public firmware is: 1.5, 1.3" },
                  "1.4",
                  { { "error", "FW 1.9 is not published for the Tempivox; the public firmware is: 1.5, 1.3" } } },

        // Betas only when asked for.
        LineCase{ "UpdateBetaTakesTheNewestBeta",
                  {},
                  { "update", "--beta", "--yes" },
                  exitOk,
                  { "FW 1.4 -> FW 1.6-beta (upgrade)" },
                  {},
                  "1.6-beta",
                  { { "target/text", "1.6-beta" } } },
        LineCase{ "ANamedBetaIsAskedFor",
                  {},
                  { "update", "1.6-beta", "--yes" },
                  exitOk,
                  { "FW 1.4 -> FW 1.6-beta (upgrade)" },
                  {},
                  "1.6-beta",
                  {} },
        LineCase{ "VersionsListsThePublicFirmware",
                  {},
                  { "versions" },
                  exitOk,
                  { "Public firmware for the Tempivox, newest first:",
                    "  FW 1.5  (newest)\n  FW 1.3\n",
                    "Your Tempivox runs FW 1.4, which is not in this list." },
                  {},
                  "1.4",
                  { { "model", "Tempivox" },
                    { "current/text", "1.4" },
                    { "versions/0/version/text", "1.5" },
                    { "versions/0/newest", "1" },
                    { "versions/1/version/text", "1.3" } } },
        LineCase{ "VersionsWithBeta",
                  toBeta,
                  { "versions", "--beta" },
                  exitOk,
                  { "Firmware for the Tempivox, newest first:", "  FW 1.6-beta  (newest, current, beta)\n  FW 1.5\n  FW 1.3\n" },
                  {},
                  "1.6-beta",
                  { { "versions/0/prerelease", "1" }, { "versions/0/current", "1" } } },
        LineCase{ "VersionsOfAModelWithoutADevice",
                  {},
                  { "versions", "--model", "quillo2" },
                  exitOk,
                  { "Public firmware for the Quillo II, newest first:", "  FW 1.2  (newest)" },
                  {},
                  "",
                  { { "model", "Quillo II" }, { "current", "" } },
                  "none" },
        LineCase{ "VersionsWithoutADevice",
                  {},
                  { "versions" },
                  exitNoDevice,
                  {},
                  { "No Larkspur device detected over USB. Please make sure your device is connected." },
                  "",
                  { { "outcome", "noDevice" } },
                  "none" },

        // Output conventions.
        LineCase{ "NoDeviceIsSaidOnce",
                  {},
                  { "status" },
                  exitNoDevice,
                  {},
                  { "Error: No Larkspur device detected over USB. Please make sure your device is connected.\n" },
                  "",
                  { { "outcome", "noDevice" }, { "command", "status" } },
                  "none" },
        LineCase{ "SeveralDevicesIsSaidOnce",
                  {},
                  { "check" },
                  exitSeveralDevices,
                  {},
                  { "Error: Multiple Larkspur devices are connected, please connect one device only." },
                  "1.4",
                  { { "outcome", "multipleDevices" } },
                  "two" },
        LineCase{
            "JsonNeverAsks", {}, { "update" }, exitNotConfirmed, {}, { "Not confirmed" }, "1.4", { { "action", "upgrade" } } },
        LineCase{ "RecoverRestartsAValidFirmware",
                  {},
                  { "recover", "--yes" },
                  exitOk,
                  { "Mode: bootloader", "Your Tempivox is back in normal mode with FW 1.4." },
                  {},
                  "1.4",
                  { { "action", "restart" }, { "device/mode", "bootloader" }, { "success", "1" } },
                  "bootloader" },
        LineCase{ "RecoverInstallsIntoAnEmptyDevice",
                  {},
                  { "recover", "--yes" },
                  exitOk,
                  { "Firmware: none (no valid firmware)", "Your Tempivox has been successfully updated to FW 1.5." },
                  {},
                  "1.5",
                  { { "action", "install" }, { "target/text", "1.5" }, { "device/firmware", "" } },
                  "bootloader-empty" },
        LineCase{ "RecoverInNormalModeHasNothingToDo",
                  {},
                  { "recover", "--yes" },
                  exitNothingToDo,
                  { "Your Tempivox is not in bootloader mode: nothing to recover." },
                  {},
                  "1.4",
                  { { "command", "recover" }, { "action", "none" } } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (CliConventions, QuietPrintsNothingAtAllOnSuccess)
{
    SimulationStateFile state;
    // Also covers two short options in one argument, placed before the command. The y is needed:
    // with no terminal to ask on, an unconfirmed update ends with exitNotConfirmed.
    const auto run = CliRun::run ({ state.option(), "-qy", "update" });

    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    EXPECT_EQ (run.out, "");
    EXPECT_EQ (run.err, "");
    // With both streams empty, the state file is what shows that the update took place.
    EXPECT_EQ (state.version(), "1.5");
}

TEST (CliConventions, TheQuestionTakesYesAndNothingElse)
{
    // Only the answer decides: the file is written by "Yes" and left by "ye".
    SimulationStateFile state;
    // Both runs use one world on purpose: the second can upgrade from 1.4 only if the first left
    // the device alone.
    auto refused = CliRun::runAnswering ({ state.option(), "update" }, "ye");

    EXPECT_EQ (refused.exitCode, exitNotConfirmed) << refused.out << refused.err;
    // The capital N announces the default, which "ye" has to fall back to although it begins like
    // a yes.
    EXPECT_TRUE (refused.out.contains ("Upgrade your Tempivox to FW 1.5? [y/N] ")) << refused.out;
    // Needs a state file even after the refusal; without one version() would be "" and not "1.4".
    EXPECT_EQ (state.version(), "1.4");

    const auto accepted = CliRun::runAnswering ({ state.option(), "update" }, "Yes");

    EXPECT_EQ (accepted.exitCode, exitOk) << accepted.out << accepted.err;
    EXPECT_EQ (state.version(), "1.5");
}
} // namespace
} // namespace Larkspur::Testing
