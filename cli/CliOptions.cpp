#include "cli/CliOptions.h"

#include "firmware/FirmwareVersion.h"

#include <algorithm>
#include <vector>

namespace Larkspur::Cli
{
namespace
{
constexpr Command namedCommands[] = { Command::help,   Command::status,    Command::check,   Command::versions,
                                      Command::update, Command::downgrade, Command::recover, Command::click };

Command commandNamed (const juce::String& word)
{
    for (const auto command : namedCommands)
        if (word == nameOf (command))
            return command;

    return Command::none;
}

using CommandSet = uint32_t;

constexpr CommandSet bit (Command command) { return CommandSet{ 1 } << static_cast<unsigned> (command); }
constexpr CommandSet anyCommand = ~CommandSet{ 0 };

/** How an option comes by its value. */
enum class Value
{
    /** A flag. */
    none,
    /** "--name=value", or "--name value" when value is not an option itself. */
    required,
    /** Optional, and only as "--name=value", so the next word is never taken. */
    attached,
    /** A flag that people write a value after by habit from other tools:
        that value is taken (when it is no option and no command), so the
        line can be refused instead of the value being read as a command. */
    mistaken,
};

struct Parse;

struct Option
{
    /** The long name, without its "--". */
    const char* name;
    /** The short name, 0 for none; flags only, so that they combine (-qy). */
    char shortName;
    Value value;
    /** The commands the option belongs to; others refuse it. */
    CommandSet commands;
    /** Stores what the option means; value is null when none was given. */
    void (*apply) (Parse&, const juce::String* value);
};

/** The line while it is read, and what only the reading needs. */
struct Parse
{
    CliOptions options;
    /** The first word is the command, even a wrong one. */
    bool commandRead = false;
    bool help = false;
    bool versionValueGiven = false;
    juce::String versionValue;
    bool slotGiven = false;
    juce::StringArray positional;
    std::vector<const Option*> seen;

    /** The first problem is the one reported. */
    void fail (const juce::String& message)
    {
        if (options.error.isEmpty())
            options.error = message;
    }
};

void setModel (Parse& parse, const juce::String* value)
{
    if (value->equalsIgnoreCase ("tempivox"))
        parse.options.model = Tempivox;
    else if (value->equalsIgnoreCase ("quillo2"))
        parse.options.model = QuilloII;
    else
        parse.fail ("Unknown model '" + *value + "': use tempivox or quillo2");
}

void setSlot (Parse& parse, const juce::String* value)
{
    // Few enough digits to fit an int; the click command knows which slots exist.
    constexpr int maxSlotDigits = 6;

    parse.slotGiven = true;

    if (! value->containsOnly ("0123456789") || value->length() > maxSlotDigits)
        parse.fail ("The slot must be a number, not '" + *value + "'");
    else
        parse.options.slot = value->getIntValue();
}

void setSimulate (Parse& parse, const juce::String* value)
{
    parse.options.simulate = true;

    if (value == nullptr)
        return;

    if (value->isEmpty())
        parse.fail ("Option --simulate= needs a state file");

    parse.options.stateFile = *value;
}

void setVersion (Parse& parse, const juce::String* value)
{
    parse.options.showVersion = true;

    if (value != nullptr)
    {
        parse.versionValueGiven = true;
        parse.versionValue = *value;
    }
}

// clang-format off
constexpr Option optionTable[] = {
    { "help",        'h', Value::none,     anyCommand, [] (Parse& p, const juce::String*) { p.help = true; } },
    { "version",     'V', Value::mistaken, anyCommand, setVersion },
    { "json",        0,   Value::none,     anyCommand, [] (Parse& p, const juce::String*) { p.options.json = true; } },
    { "quiet",       'q', Value::none,     anyCommand, [] (Parse& p, const juce::String*) { p.options.quiet = true; } },
    { "yes",         'y', Value::none,     anyCommand, [] (Parse& p, const juce::String*) { p.options.yes = true; } },
    { "file",        0,   Value::required, bit (Command::update),
      [] (Parse& p, const juce::String* v) { p.options.firmwareFile = *v; } },
    { "allow-older", 0,   Value::none,     bit (Command::update) | bit (Command::downgrade),
      [] (Parse& p, const juce::String*) { p.options.allowOlder = true; } },
    { "beta",        0,   Value::none,     bit (Command::check) | bit (Command::versions) | bit (Command::update) | bit (Command::downgrade),
      [] (Parse& p, const juce::String*) { p.options.beta = true; } },
    { "model",       0,   Value::required, bit (Command::versions), setModel },
    { "slot",        0,   Value::required, bit (Command::click), setSlot },
    { "simulate",    0,   Value::attached, anyCommand, setSimulate },
    { "scenario",    0,   Value::required, anyCommand, [] (Parse& p, const juce::String* v) { p.options.scenario = *v; } },
};
// clang-format on

constexpr bool onlyFlagsHaveShortNames()
{
    for (const auto& option : optionTable)
        if (option.shortName != 0 && option.value != Value::none && option.value != Value::mistaken)
            return false;

    return true;
}

static_assert (onlyFlagsHaveShortNames(), "a short option with a value could not be combined with others");

const Option* longOptionNamed (const juce::String& name)
{
    for (const auto& option : optionTable)
        if (name == option.name)
            return &option;

    return nullptr;
}

const Option* shortOptionNamed (juce::juce_wchar letter)
{
    for (const auto& option : optionTable)
        if (option.shortName != 0 && letter == static_cast<juce::juce_wchar> (option.shortName))
            return &option;

    return nullptr;
}

/** "-" alone is a word (a file name), as everywhere. */
bool isOptionLike (const juce::String& arg) { return arg.startsWith ("-") && arg.length() > 1; }

void apply (Parse& parse, const Option& option, const juce::String* value)
{
    parse.seen.push_back (&option);
    option.apply (parse, value);
}

/** A mistaken value: the next word, unless it is an option or a command. */
const juce::String* wordAfter (const juce::StringArray& args, int& i)
{
    if (i + 1 >= args.size() || isOptionLike (args[i + 1]) || commandNamed (args[i + 1]) != Command::none)
        return nullptr;

    return &args.getReference (++i);
}

void readLongOption (Parse& parse, const juce::StringArray& args, int& i)
{
    const auto& arg = args[i];
    const auto body = arg.substring (2);
    const auto attached = body.containsChar ('=');
    const auto name = body.upToFirstOccurrenceOf ("=", false, false);
    // Exactly what follows the first '=', so values may hold '=' themselves.
    const auto value = body.fromFirstOccurrenceOf ("=", false, false);
    const auto* option = longOptionNamed (name);

    if (option == nullptr)
    {
        parse.fail ("Unknown option '" + arg + "'");
        return;
    }

    switch (option->value)
    {
        case Value::none:
            if (attached)
                parse.fail ("Option --" + name + " takes no value");
            else
                apply (parse, *option, nullptr);
            break;

        case Value::attached:
            apply (parse, *option, attached ? &value : nullptr);
            break;

        case Value::mistaken:
            apply (parse, *option, attached ? &value : wordAfter (args, i));
            break;

        case Value::required:
            if (attached && value.isNotEmpty())
                apply (parse, *option, &value);
            else if (! attached && i + 1 < args.size() && ! isOptionLike (args[i + 1]))
                apply (parse, *option, &args.getReference (++i));
            else
                parse.fail ("Option --" + name + " needs a value");
            break;
    }
}

/** One or more short flags: "-q", "-qy". */
void readShortOptions (Parse& parse, const juce::StringArray& args, int& i)
{
    const auto letters = args[i].substring (1);

    for (int k = 0; k < letters.length(); ++k)
    {
        const auto* option = shortOptionNamed (letters[k]);

        if (option == nullptr)
        {
            parse.fail ("Unknown option '" + args[i] + "'");
            return;
        }

        const auto last = k == letters.length() - 1;
        apply (parse, *option, option->value == Value::mistaken && last ? wordAfter (args, i) : nullptr);
    }
}

void readWord (Parse& parse, const juce::String& word)
{
    if (parse.commandRead)
    {
        parse.positional.add (word);
        return;
    }

    parse.commandRead = true;
    parse.options.command = commandNamed (word);

    if (parse.options.command == Command::none)
        parse.fail ("Unknown command '" + word + "'");
}

juce::String belongsTo (const Option& option)
{
    juce::StringArray names;

    for (const auto command : namedCommands)
        if ((option.commands & bit (command)) != 0)
            names.add (nameOf (command));

    const auto list =
        names.size() == 1 ? names[0] : names.joinIntoString (", ", 0, names.size() - 1) + " and " + names[names.size() - 1];

    return "--" + juce::String (option.name) + " belongs to the " + list + (names.size() == 1 ? " command" : " commands");
}

juce::String versionMisplaced (Command command, const juce::String& value)
{
    return juce::String ("--version prints the program's version; to install a firmware version, name it after the command: "
                         "larkspur-update ") +
           (command == Command::downgrade ? "downgrade " : "update ") + (value.isEmpty() ? juce::String ("VERSION") : value);
}

void readPositionals (Parse& parse)
{
    auto& options = parse.options;
    const auto& positional = parse.positional;

    switch (options.command)
    {
        case Command::click:
            if (! parse.slotGiven)
                parse.fail ("click needs --slot N");
            else if (positional.size() != 1)
                parse.fail ("click needs exactly one audio file");
            else
                options.audioFile = positional[0];
            return;

        case Command::update:
        case Command::downgrade:
            if (positional.size() > 1)
            {
                parse.fail ("Unexpected argument '" + positional[1] + "'");
            }
            else if (positional.size() == 1)
            {
                FirmwareVersion version;

                if (version.fromText (positional[0]))
                    options.version = version.getText();
                else
                    parse.fail ("'" + positional[0] + "' is not a firmware version (such as 1.5 or 1.6-beta)");
            }
            return;

        case Command::none:
        case Command::help:
        case Command::status:
        case Command::check:
        case Command::versions:
        case Command::recover:
            if (! positional.isEmpty())
                parse.fail ("Unexpected argument '" + positional[0] + "'");
            return;
    }
}

/** What the whole line asks, once every word has been read. */
void check (Parse& parse)
{
    auto& options = parse.options;
    const auto command = options.command;

    if (options.showVersion && (command != Command::none || parse.versionValueGiven))
    {
        parse.fail (versionMisplaced (command, parse.versionValue));
        return;
    }

    if (command == Command::none)
    {
        // --version alone, or with flags that change how things are said, is
        // the whole request; an option of some command is not.
        const auto commandOptionGiven = std::any_of (
            parse.seen.begin(), parse.seen.end(), [] (const auto* option) { return option->commands != anyCommand; });

        if (! options.showVersion || commandOptionGiven)
            parse.fail ("No command given");

        return;
    }

    for (const auto* option : parse.seen)
    {
        if ((option->commands & bit (command)) == 0)
        {
            parse.fail (belongsTo (*option));
            return;
        }
    }

    if (options.beta && options.firmwareFile.isNotEmpty())
    {
        parse.fail ("--beta chooses from the firmware server's list; it does not go with --file");
        return;
    }

    readPositionals (parse);

    if (options.scenario.isNotEmpty() && ! options.simulate)
        parse.fail ("--scenario needs --simulate");
}
} // namespace

const char* nameOf (Command command) noexcept
{
    switch (command)
    {
        case Command::none:
            return "";
        case Command::help:
            return "help";
        case Command::status:
            return "status";
        case Command::check:
            return "check";
        case Command::versions:
            return "versions";
        case Command::update:
            return "update";
        case Command::downgrade:
            return "downgrade";
        case Command::recover:
            return "recover";
        case Command::click:
            return "click";
    }

    return "";
}

CliOptions CliOptions::parse (const juce::StringArray& args)
{
    Parse parse;
    bool optionsEnded = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (optionsEnded || ! isOptionLike (arg))
            readWord (parse, arg);
        else if (arg == "--")
            optionsEnded = true;
        else if (arg.startsWith ("--"))
            readLongOption (parse, args, i);
        else
            readShortOptions (parse, args, i);
    }

    // The help wins over anything else on the line, mistakes included; so
    // does an empty line, for a person who types the program's name alone.
    if (args.isEmpty() || parse.help || parse.options.command == Command::help)
    {
        parse.options.command = Command::help;
        parse.options.error.clear();
        return parse.options;
    }

    if (parse.options.isValid())
        check (parse);

    return parse.options;
}
} // namespace Larkspur::Cli
