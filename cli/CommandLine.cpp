#include "cli/CommandLine.h"

#include "cli/Commands.h"
#include "cli/HelpText.h"
#include "cli/Terminal.h"

namespace Larkspur::Cli
{
namespace
{
const char* commandName (Command command)
{
    switch (command)
    {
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
        case Command::none:
        case Command::help:
        case Command::programVersion:
            break;
    }

    return nullptr;
}

ExitCode dispatch (CommandContext& context)
{
    switch (context.options.command)
    {
        case Command::status:
            return runStatus (context);
        case Command::check:
            return runCheck (context);
        case Command::versions:
            return runVersions (context);
        case Command::update:
        case Command::downgrade:
            return runUpdate (context);
        case Command::recover:
            return runRecover (context);
        case Command::click:
            return runClick (context);
        case Command::none:
        case Command::help:
        case Command::programVersion:
            break;
    }

    return exitUsage;
}
} // namespace

int runCommandLine (const juce::StringArray& arguments, const SimulationFactory& simulation, const SystemSourceFactory& system)
{
    const auto options = CliOptions::parse (arguments);

    if (options.command == Command::help)
    {
        Terminal::write (stdout, helpText (simulation != nullptr));
        return exitOk;
    }

    if (options.command == Command::programVersion)
    {
        Terminal::writeLine (stdout, versionText());
        return exitOk;
    }

    Report report (options.json, options.quiet);

    if (const auto name = commandName (options.command); name != nullptr)
        report.setCommand (name);

    if (! options.isValid())
    {
        report.error (options.error);

        if (! options.json)
            Terminal::writeLine (stderr, "Try 'larkspur-update --help'.");

        return report.finish (exitUsage);
    }

    std::unique_ptr<EnvironmentSource> source;

    if (options.simulate)
    {
        if (simulation == nullptr)
        {
            report.error ("This build of larkspur-update has no simulation");
            return report.finish (exitUsage);
        }

        juce::String problem;
        int code = exitSoftware;
        source = simulation (options, problem, code);

        if (source == nullptr)
        {
            report.error (problem);
            return report.finish (code);
        }
    }
    else
    {
        source = system();
    }

    ExitCode code = exitOk;

    {
        Session session (*source);
        CommandContext context{ options, report, session };
        code = dispatch (context);
    }

    if (juce::String problem; ! source->close (problem))
    {
        report.error (problem);
        code = exitSoftware;
    }

    return report.finish (code);
}
} // namespace Larkspur::Cli
