#include "cli/CliOptions.h"

namespace Larkspur::Cli
{
namespace
{
const char* const simulateOption = "--simulate";

Command commandNamed (const juce::String& name)
{
    if (name == "status")
        return Command::status;
    if (name == "check")
        return Command::check;
    if (name == "update")
        return Command::update;
    if (name == "recover")
        return Command::recover;
    if (name == "click")
        return Command::click;
    if (name == "help")
        return Command::help;

    return Command::none;
}

/** Options that take a value, as "--name value" or "--name=value". */
bool takeValue (const juce::StringArray& args, int& i, const juce::String& name, juce::String& value, juce::String& error)
{
    const auto& arg = args[i];

    if (arg.startsWith (name + "="))
    {
        value = arg.fromFirstOccurrenceOf ("=", false, false);
    }
    else if (i + 1 < args.size())
    {
        value = args[++i];
    }
    else
    {
        error = "Option " + name + " needs a value";
        return false;
    }

    if (value.isEmpty())
        error = "Option " + name + " needs a value";

    return value.isNotEmpty();
}

bool isOption (const juce::String& arg, const char* name) { return arg == name || arg.startsWith (juce::String (name) + "="); }
} // namespace

CliOptions CliOptions::parse (const juce::StringArray& args)
{
    CliOptions options;
    auto& error = options.error;
    juce::StringArray positional;
    bool versionGiven = false;
    bool slotGiven = false;

    for (int i = 0; i < args.size() && error.isEmpty(); ++i)
    {
        const auto& arg = args[i];

        if (arg == "--help" || arg == "-h")
        {
            options.command = Command::help;
            return options;
        }

        if (arg == "--json")
            options.json = true;
        else if (arg == "--yes" || arg == "-y")
            options.yes = true;
        else if (arg == simulateOption)
            options.simulate = true;
        else if (arg.startsWith (juce::String (simulateOption) + "="))
        {
            options.simulate = true;
            options.stateFile = arg.fromFirstOccurrenceOf ("=", false, false);

            if (options.stateFile.isEmpty())
                error = "Option --simulate= needs a state file";
        }
        else if (isOption (arg, "--scenario"))
            takeValue (args, i, "--scenario", options.scenario, error);
        else if (arg == "--version" && options.command != Command::update)
        {
            // Before a command it asks for this program's version; after
            // "update" it names the firmware to install.
            options.command = Command::programVersion;
            return options;
        }
        else if (isOption (arg, "--version"))
            versionGiven = takeValue (args, i, "--version", options.version, error);
        else if (isOption (arg, "--file"))
            takeValue (args, i, "--file", options.firmwareFile, error);
        else if (isOption (arg, "--slot"))
        {
            juce::String text;

            if (takeValue (args, i, "--slot", text, error))
            {
                slotGiven = true;

                if (! text.containsOnly ("0123456789") || text.length() > 6)
                    error = "The slot must be a number, not '" + text + "'";
                else
                    options.slot = text.getIntValue();
            }
        }
        else if (arg.startsWith ("-") && arg.length() > 1)
            error = "Unknown option '" + arg + "'";
        else if (options.command == Command::none)
        {
            options.command = commandNamed (arg);

            if (options.command == Command::none)
                error = "Unknown command '" + arg + "'";
        }
        else
            positional.add (arg);
    }

    if (error.isNotEmpty())
        return options;

    const auto command = options.command;

    if (command == Command::none)
        error = "No command given";
    else if (command == Command::click)
    {
        if (! slotGiven)
            error = "click needs --slot N";
        else if (positional.size() != 1)
            error = "click needs exactly one audio file";
        else
            options.audioFile = positional[0];
    }
    else if (! positional.isEmpty())
        error = "Unexpected argument '" + positional[0] + "'";

    if (error.isEmpty() && command != Command::update && (versionGiven || options.firmwareFile.isNotEmpty()))
        error = "--version V and --file belong to the update command";

    if (error.isEmpty() && command != Command::click && slotGiven)
        error = "--slot belongs to the click command";

    if (error.isEmpty() && options.scenario.isNotEmpty() && ! options.simulate)
        error = "--scenario needs --simulate";

    return options;
}
} // namespace Larkspur::Cli
