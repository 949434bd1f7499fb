#pragma once

#include "cli/CliOptions.h"
#include "cli/ExitCode.h"
#include "cli/Report.h"
#include "cli/Session.h"

namespace Larkspur::Cli
{
/** What every command works with. */
struct CommandContext
{
    const CliOptions& options;
    Report& report;
    Session& session;
};

/** One function per command, each in its own file; each answers the exit
    code and leaves its words and facts in the report. */
ExitCode runStatus (CommandContext& context);
ExitCode runCheck (CommandContext& context);
ExitCode runVersions (CommandContext& context);

/** update, and downgrade, which is an update that goes back. */
ExitCode runUpdate (CommandContext& context);
ExitCode runLocalUpdate (CommandContext& context);
ExitCode runRecover (CommandContext& context);
ExitCode runClick (CommandContext& context);

/** Runs the job just started on the session's task with the progress on
    the report's stream, reports its outcome (a success in the window's
    words, a failure once) and answers its exit code. subjects: the version
    or file label the job's messages may name. */
ExitCode finishJob (CommandContext& context,
                    const juce::String& deviceName,
                    const FirmwareVersion& target,
                    const juce::StringArray& subjects);

/** The parts of finishJob(), for a job the window has no words for.
    failure: what failed, put before the job's own error. */
Session::JobOutcome waitWithProgress (CommandContext& context);
ExitCode reportJobFailure (CommandContext& context,
                           const Session::JobOutcome& outcome,
                           const juce::String& failure,
                           const juce::StringArray& subjects);

/** A file named on the command line, relative to the working folder. */
juce::File fileArgument (const juce::String& path);
} // namespace Larkspur::Cli
