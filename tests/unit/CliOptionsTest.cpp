// larkspur-update's command line read into its options: every line either
// means exactly one set of options or is refused with one message.

#include "cli/CliOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace Larkspur::Testing
{
namespace
{
using namespace Cli;

/** Every field, so a row shows what else a line set besides what it was
    meant to. */
std::string describe (const CliOptions& o)
{
    // A flag adds its word only when set, while texts stand in quotes, so an empty value and a
    // stray space both show. The error is part of the text too: a line refused by mistake differs
    // from any expected options and prints its message.
    juce::String text;
    text << "command=" << nameOf (o.command) << (o.json ? " json" : "") << (o.yes ? " yes" : "") << (o.quiet ? " quiet" : "")
         << (o.showVersion ? " showVersion" : "") << " version='" << o.version << "' file='" << o.firmwareFile << "'"
         << (o.allowOlder ? " allowOlder" : "") << (o.beta ? " beta" : "") << " model=" << o.model << " slot=" << o.slot
         << " audio='" << o.audioFile << "'" << (o.simulate ? " simulate" : "") << " state='" << o.stateFile << "' scenario='"
         << o.scenario << "' error='" << o.error << "'";
    return text.toStdString();
}

// Ends in a space because each row appends the command to type instead: "update VERSION" where the
// line gave no value, "update 1.4" where it gave one, "downgrade 1.3" where the command was
// downgrade. Rows wrap it in juce::String, since two C strings cannot be joined with +.
const char* const misplacedVersion =
    "--version prints the program's version; to install a firmware version, name it after the command: larkspur-update ";

// One row of the table. Whether error is empty decides which half of the test reads the row, so a
// row sets either expected or error; means() and refused() build the two kinds.
struct ParseCase
{
    // Becomes the last part of the test's name through the generator that closes the table.
    // GoogleTest wants these names unique and made of letters, digits and underscores, hence no
    // spaces or dashes.
    const char* name;
    juce::StringArray arguments;
    /** The options expected, from defaults; unused when error is set. */
    std::function<void (CliOptions&)> expected;
    /** The exact message of a refused line. */
    juce::String error;
    /** Whether a refused line still has the program's version printed. */
    bool showVersion = false;
};

// Leaves error empty, which sends the row down the comparing half of the test; showVersion keeps
// its default and is not read there. A version printed by an accepted line is expected through the
// lambda instead.
ParseCase means (const char* name, juce::StringArray arguments, std::function<void (CliOptions&)> expected)
{
    return { name, std::move (arguments), std::move (expected), {} };
}

// Leaves expected without a function, so error must not be empty: with an empty one the test would
// go on to call expected, and an empty std::function throws std::bad_function_call.
ParseCase refused (const char* name, juce::StringArray arguments, juce::String error, bool showVersion = false)
{
    return { name, std::move (arguments), nullptr, std::move (error), showVersion };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in ParseCase's namespace. A
// failing row then shows the command line as typed, not the bytes of the struct.
void PrintTo (const ParseCase& c, std::ostream* out) { *out << c.arguments.joinIntoString (" ").toStdString(); }

class CliOptionsParse : public ::testing::TestWithParam<ParseCase>
{
};

// Parses the row's line once, then takes one of two paths. A refused line is held to its message
// and showVersion alone; an accepted line is held to its whole description, so a field it set by
// accident fails as well.
TEST_P (CliOptionsParse, GivesOneMeaningOrOneMessage)
{
    const auto& c = GetParam();
    const auto parsed = CliOptions::parse (c.arguments);

    if (c.error.isNotEmpty())
    {
        // The other fields of a refused line are not compared, only printed on failure. A row
        // therefore does not fix what the parser had gathered before it gave up.
        EXPECT_EQ (parsed.error, c.error) << describe (parsed);
        EXPECT_EQ (parsed.showVersion, c.showVersion);
        return;
    }

    // Starts from the defaults and lets the row change only what its line should set. A new field
    // of CliOptions takes part in the comparison once describe() prints it; until then a wrong
    // value there passes unseen.
    CliOptions expected;
    c.expected (expected);
    EXPECT_EQ (describe (parsed), describe (expected));
}

// Shared by the rows that should give the help and nothing more. Since the error stays empty here,
// "status --loud --help" must drop the complaint about --loud that the same line without --help
// gets.
const auto help = [] (CliOptions& o) { o.command = Command::help; };

// Each row runs as its own test, named like
// Cli/CliOptionsParse.GivesOneMeaningOrOneMessage/HelpShort, so one can be run by filter.
// Neighbouring rows often differ in a single argument to pin where a line turns from accepted to
// refused.
INSTANTIATE_TEST_SUITE_P (
    Cli,
    CliOptionsParse,
    ::testing::Values (
        // The help: for nothing at all, and over anything else on the line.
        means ("Empty", {}, help),
        means ("Help", { "--help" }, help),
        means ("HelpShort", { "-h" }, help),
        means ("HelpCommand", { "help" }, help),
        means ("HelpWinsOverAMistake", { "status", "--loud", "--help" }, help),
        means ("HelpIsNoValue", { "update", "--file", "--help" }, help),
        means ("HelpWithVersion",
               { "--version", "--help" },
               [] (CliOptions& o)
               {
                   o.command = Command::help;
                   // Both are set: asking for the help does not cancel the request for the
                   // version, and the two together are no mistake.
                   o.showVersion = true;
               }),

        // --version: alone it is the request; with a command or a value it
        // is printed and the line refused with the new spelling.
        means ("VersionAlone", { "--version" }, [] (CliOptions& o) { o.showVersion = true; }),
        means ("VersionShort", { "-V" }, [] (CliOptions& o) { o.showVersion = true; }),
        means ("VersionWithGlobalFlags",
               { "--json", "-qV" },
               [] (CliOptions& o)
               {
                   // "-qV" is two flags in one argument, quiet and version. Flags that need no
                   // command may stand beside --version without the line being refused.
                   o.showVersion = true;
                   o.json = true;
                   o.quiet = true;
               }),
        refused ("VersionBeforeACommand", { "--version", "status" }, juce::String (misplacedVersion) + "update VERSION", true),
        refused ("VersionAfterACommand", { "status", "--version" }, juce::String (misplacedVersion) + "update VERSION", true),
        refused ("VersionShortAfterUpdate", { "update", "-V" }, juce::String (misplacedVersion) + "update VERSION", true),
        refused ("VersionWithAValue", { "--version", "1.4" }, juce::String (misplacedVersion) + "update 1.4", true),
        refused ("VersionShortWithAValue", { "-yV", "1.4" }, juce::String (misplacedVersion) + "update 1.4", true),
        refused ("VersionAttachedValue", { "--version=1.4" }, juce::String (misplacedVersion) + "update 1.4", true),
        refused ("VersionBeforeUpdate",
                 { "--yes", "--version", "1.4", "update" },
                 juce::String (misplacedVersion) + "update 1.4",
                 true),
        refused ("OldUpdateSpelling", { "update", "--version", "1.5" }, juce::String (misplacedVersion) + "update 1.5", true),
        refused (
            "OldDowngradeSpelling", { "downgrade", "--version=1.3" }, juce::String (misplacedVersion) + "downgrade 1.3", true),
        refused ("VersionOutsideUpdate", { "status", "--version", "1.5" }, juce::String (misplacedVersion) + "update 1.5", true),
        refused ("VersionWithACommandOption", { "--version", "--file", "a.fw" }, "No command given", true),

        // The VERSION argument, checked and kept in its canonical text.
        means ("UpdateToAVersion",
               { "update", "1.5" },
               [] (CliOptions& o)
               {
                   o.command = Command::update;
                   o.version = "1.5";
               }),
        means ("UpdateToABeta",
               { "update", "1.6-BETA", "--beta" },
               [] (CliOptions& o)
               {
                   o.command = Command::update;
                   // Typed as "1.6-BETA" and kept in lower case. Canonical text is required beyond
                   // case, though: "1.03" is refused further down, not turned into "1.3".
                   o.version = "1.6-beta";
                   o.beta = true;
               }),
        means ("UpdateToTheNewest", { "update" }, [] (CliOptions& o) { o.command = Command::update; }),
        means ("DowngradeToAVersion",
               { "--allow-older", "downgrade", "1.3", "--beta" },
               [] (CliOptions& o)
               {
                   o.command = Command::downgrade;
                   o.version = "1.3";
                   // --allow-older stands before its command here and is accepted, while "check
                   // --allow-older" is refused. Whether an option belongs can thus be settled only
                   // once the command is known, not at the moment the option is met.
                   o.allowOlder = true;
                   o.beta = true;
               }),
        refused ("NotAVersion", { "update", "latest" }, "'latest' is not a firmware version (such as 1.5 or 1.6-beta)"),
        refused ("NotACanonicalVersion", { "downgrade", "1.03" }, "'1.03' is not a firmware version (such as 1.5 or 1.6-beta)"),
        refused ("TwoVersions", { "update", "1.5", "1.6" }, "Unexpected argument '1.6'"),

        // Values: "=" gives exactly what follows it; an option is no value.
        means ("FileWithAnEqualsSign",
               { "update", "--file=a=b.fw" },
               [] (CliOptions& o)
               {
                   o.command = Command::update;
                   // Only the first "=" separates the option from its value; the second one is
                   // part of the file's name.
                   o.firmwareFile = "a=b.fw";
               }),
        means ("FileThenItsVersion",
               { "update", "--file", "a.fw", "1.6", "--allow-older", "-y" },
               [] (CliOptions& o)
               {
                   o.command = Command::update;
                   o.firmwareFile = "a.fw";
                   // --file takes exactly one argument, "a.fw", so the "1.6" after it is free to
                   // be the VERSION. A file and a version may be given together.
                   o.version = "1.6";
                   o.allowOlder = true;
                   o.yes = true;
               }),
        means ("FileNamedDash",
               { "update", "--file", "-" },
               [] (CliOptions& o)
               {
                   o.command = Command::update;
                   // A lone dash counts as a value although it starts like an option. "--yes" and
                   // "--" in the same place do not, and leave --file without its value.
                   o.firmwareFile = "-";
               }),
        refused ("FileGivenAnOption", { "update", "--file", "--yes" }, "Option --file needs a value"),
        refused ("FileGivenTheEndOfOptions", { "update", "--file", "--", "a.fw" }, "Option --file needs a value"),
        refused ("FileEmpty", { "update", "--file=" }, "Option --file needs a value"),
        refused ("FileAtTheEnd", { "update", "--file" }, "Option --file needs a value"),
        refused ("FlagGivenAValue", { "status", "--json=yes" }, "Option --json takes no value"),

        // Short flags combine; options stand anywhere; "--" ends them.
        means ("CombinedShortFlags",
               { "-qy", "status" },
               [] (CliOptions& o)
               {
                   o.command = Command::status;
                   o.quiet = true;
                   o.yes = true;
               }),
        means ("FlagsAfterTheCommand",
               { "check", "--json", "-q", "--beta" },
               [] (CliOptions& o)
               {
                   o.command = Command::check;
                   o.json = true;
                   o.quiet = true;
                   o.beta = true;
               }),
        means ("ClickFileAfterTheEndOfOptions",
               { "click", "--slot", "1", "--", "-odd.wav" },
               [] (CliOptions& o)
               {
                   o.command = Command::click;
                   o.slot = 1;
                   // After "--" a leading dash no longer makes an option, so "-odd.wav" is the
                   // audio file. The same line without "--" is refused below with "Unknown option
                   // '-odd.wav'".
                   o.audioFile = "-odd.wav";
               }),
        means ("ClickOptionsAfterItsFile",
               { "click", "a.wav", "--slot=4", "--yes" },
               [] (CliOptions& o)
               {
                   o.command = Command::click;
                   // The slot is kept as typed, 4 for "4", with no shift to counting from zero.
                   o.slot = 4;
                   o.audioFile = "a.wav";
                   o.yes = true;
               }),
        refused ("ClickFileLikeAnOption", { "click", "--slot", "1", "-odd.wav" }, "Unknown option '-odd.wav'"),
        refused ("UnknownShortFlag", { "status", "-qx" }, "Unknown option '-qx'"),
        refused ("UnknownOption", { "status", "--loud" }, "Unknown option '--loud'"),
        refused ("UnknownCommand", { "frobnicate" }, "Unknown command 'frobnicate'"),
        refused ("UnknownCommandBeforeAKnownOne", { "frobnicate", "help" }, "Unknown command 'frobnicate'"),
        refused ("GlobalFlagsWithoutACommand", { "--json", "--yes" }, "No command given"),
        refused ("AnArgumentTooMany", { "recover", "now" }, "Unexpected argument 'now'"),

        // Each option belongs to its commands.
        refused ("FileOutsideUpdate", { "status", "--file", "a.fw" }, "--file belongs to the update command"),
        refused ("FileWithDowngrade", { "--file=a.fw", "downgrade" }, "--file belongs to the update command"),
        refused ("BetaWithAFile",
                 { "update", "--file", "a.fw", "--beta" },
                 "--beta chooses from the firmware server's list; it does not go with --file"),
        refused ("BetaOutsideItsCommands",
                 { "status", "--beta" },
                 "--beta belongs to the check, versions, update and downgrade commands"),
        refused ("AllowOlderWithCheck",
                 { "check", "--allow-older" },
                 "--allow-older belongs to the update and downgrade commands"),
        refused ("ModelOutsideVersions", { "status", "--model", "tempivox" }, "--model belongs to the versions command"),
        refused ("SlotOutsideClick", { "status", "--slot", "1" }, "--slot belongs to the click command"),

        // --model names a model in any case.
        means ("ModelQuillo",
               { "--model", "quillo2", "versions" },
               [] (CliOptions& o)
               {
                   o.command = Command::versions;
                   // The option precedes its command again, and the typed "quillo2" becomes the
                   // enumerator, so a spelling that names no model is refused while parsing.
                   o.model = QuilloII;
               }),
        means ("ModelTempivoxInCapitals",
               { "versions", "--model=TEMPIVOX", "--beta" },
               [] (CliOptions& o)
               {
                   o.command = Command::versions;
                   o.model = Tempivox;
                   o.beta = true;
               }),
        refused ("UnknownModel", { "versions", "--model", "x" }, "Unknown model 'x': use tempivox or quillo2"),

        // click's own needs.
        refused ("ClickWithoutSlot", { "click", "a.wav" }, "click needs --slot N"),
        refused ("ClickWithoutFile", { "click", "--slot", "1" }, "click needs exactly one audio file"),
        refused ("ClickWithTwoFiles", { "click", "--slot", "1", "a.wav", "b.wav" }, "click needs exactly one audio file"),
        refused ("SlotNotANumber", { "click", "--slot", "one", "a.wav" }, "The slot must be a number, not 'one'"),
        refused ("SlotNegative", { "click", "--slot", "-1", "a.wav" }, "Option --slot needs a value"),

        // The testing aids: --simulate takes its file only after "=".
        means ("SimulateBeforeTheCommand",
               { "--simulate", "status" },
               [] (CliOptions& o)
               {
                   o.command = Command::status;
                   // Without "=" the next argument is left alone: "status" stays the command and
                   // the state file stays empty. Taking it as a value would swallow the command.
                   o.simulate = true;
               }),
        means ("SimulateWithAStateFile",
               { "--simulate=state.json", "--scenario", "two", "status" },
               [] (CliOptions& o)
               {
                   o.command = Command::status;
                   o.simulate = true;
                   // The "=" form sets two fields, the simulation itself and its file. --scenario,
                   // unlike --simulate, takes the argument that follows it.
                   o.stateFile = "state.json";
                   o.scenario = "two";
               }),
        refused ("SimulateWithoutAStateFile", { "--simulate=", "status" }, "Option --simulate= needs a state file"),
        refused ("ScenarioWithoutSimulate", { "--scenario", "two", "status" }, "--scenario needs --simulate")),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// A plain TEST may share the name: its suite is CliOptionsParse, while the table's rows run under
// Cli/CliOptionsParse.
TEST (CliOptionsParse, NamesEveryCommandAsTheLineDoes)
{
    // The list is written by hand, so a command added to the enum is checked here only once it is
    // added here too.
    for (const auto command : { Command::help,
                                Command::status,
                                Command::check,
                                Command::versions,
                                Command::update,
                                Command::downgrade,
                                Command::recover,
                                Command::click })
    {
        auto arguments = juce::StringArray{ nameOf (command) };

        // click cannot stand alone.
        if (command == Command::click)
            arguments.addArray ({ "--slot", "1", "a.wav" });

        // A round trip: the word nameOf() gives must be the word parse() reads back as the same
        // command. If either side is renamed alone, this fails.
        EXPECT_EQ (CliOptions::parse (arguments).command, command) << nameOf (command);
    }
}
} // namespace
} // namespace Larkspur::Testing
