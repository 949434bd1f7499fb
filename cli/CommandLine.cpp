#include "cli/CommandLine.h"

#include "cli/Commands.h"
#include "cli/FirmwareSignatures.h"
#include "cli/HelpText.h"
#include "cli/Terminal.h"

namespace Larkspur::Cli
{
namespace
{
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
            break;
    }

    return exitUsage;
}
} // namespace

int runCommandLine (const juce::StringArray& arguments, const SimulationFactory& simulation, const SystemSourceFactory& system)
{
    const auto options = CliOptions::parse (arguments);

    const auto versionAlone = options.showVersion && options.command == Command::none && options.isValid();

    // Wherever --version stands it is answered; the rest of the line then
    // decides whether that was all. Beside a --json object that follows, the
    // version goes to stderr: stdout holds the object alone. A line that is
    // refused gets the version alone: no environment is set up for it.
    if (options.showVersion && ! versionAlone)
        Terminal::writeLine (options.json ? stderr : stdout, versionText());

    if (options.command == Command::help)
    {
        Terminal::write (stdout, helpText (simulation != nullptr));
        return exitOk;
    }

    Report report (options.json, options.quiet);

    if (const juce::String name (nameOf (options.command)); name.isNotEmpty())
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

    // The key is the environment's: a simulated world may trust its own.
    if (versionAlone)
    {
        Terminal::writeLine (stdout, versionText());
        Terminal::writeLine (stdout, FirmwareSignatures::describe (source->environment()));
        return exitOk;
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
