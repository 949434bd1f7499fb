#include "app/UpdateCheckDialogs.h"
#include "cli/Commands.h"
#include "cli/DeviceReport.h"
#include "cli/FailureClass.h"
#include "cli/Terminal.h"

namespace Larkspur::Cli
{
Session::JobOutcome waitWithProgress (CommandContext& context)
{
    const auto stream = context.report.progressStream();
    ProgressDisplay display (stream, Terminal::isTerminal (stream));
    const auto outcome = context.session.waitForJob (display);
    context.report.set ("success", outcome.success);
    return outcome;
}

ExitCode reportJobFailure (CommandContext& context, const Session::JobOutcome& outcome, const juce::StringArray& subjects)
{
    const auto& error = outcome.error;
    context.report.error (error);

    if (outcome.stoppedBeforeWriting)
        return exitStopped;

    // The job's messages name the version, or the file when its own checks
    // failed: the first that classes the text wins.
    for (const auto& subject : subjects)
        if (const auto code = exitCodeForTaskError (error, subject); code != exitDeviceIo)
            return code;

    return exitCodeForTaskError (error, {});
}

ExitCode finishJob (CommandContext& context,
                    const juce::String& deviceName,
                    const FirmwareVersion& target,
                    const juce::StringArray& subjects)
{
    const auto outcome = waitWithProgress (context);

    // A stop the user asked for is no failure to apologise for.
    if (! outcome.stoppedBeforeWriting)
        DeviceReport::printWindowWords (
            context.report,
            UpdateCheckDialogs::taskResult (outcome.success, outcome.error, outcome.customClick, deviceName, target));

    return outcome.success ? exitOk : reportJobFailure (context, outcome, subjects);
}

juce::File fileArgument (const juce::String& path) { return juce::File::getCurrentWorkingDirectory().getChildFile (path); }
} // namespace Larkspur::Cli
