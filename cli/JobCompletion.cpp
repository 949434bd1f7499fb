#include "cli/Commands.h"
#include "cli/DeviceReport.h"
#include "cli/FailureClass.h"
#include "cli/Terminal.h"
#include "update/UpdateCheckTexts.h"

namespace Larkspur::Cli
{
Session::JobOutcome waitWithProgress (CommandContext& context)
{
    const auto stream = context.report.progressStream();
    ProgressDisplay display (stream, stream != nullptr && Terminal::isTerminal (stream));
    const auto outcome = context.session.waitForJob (display);
    context.report.set ("success", outcome.success);
    return outcome;
}

ExitCode reportJobFailure (CommandContext& context,
                           const Session::JobOutcome& outcome,
                           const juce::String& failure,
                           const juce::StringArray& subjects)
{
    const auto& error = outcome.error;

    if (outcome.stoppedBeforeWriting)
    {
        // A stop the user asked for is no failure to apologise for.
        context.report.error (error);
        return exitStopped;
    }

    context.report.error (failure.isNotEmpty() ? failure + ": " + error : error);

    // The job's messages name the version, or the file when its own checks
    // failed: the first that classes the text wins.
    auto code = exitCodeForJobError (error, {}, outcome.beganWriting);

    for (const auto& subject : subjects)
        if (const auto found = exitCodeForJobError (error, subject, outcome.beganWriting); found != exitDeviceIo)
        {
            code = found;
            break;
        }

    // The list or the file the job fetched again was refused: the same
    // outcome as a check that found the list unsigned.
    if (code == exitNotSigned)
        context.report.set ("outcome", DeviceReport::notSignedOutcome);

    return code;
}

ExitCode finishJob (CommandContext& context,
                    const juce::String& deviceName,
                    const FirmwareVersion& target,
                    const juce::StringArray& subjects)
{
    const auto outcome = waitWithProgress (context);

    if (outcome.success)
    {
        const auto words = UpdateCheckTexts::taskResult (true, {}, outcome.customClick, deviceName, target);
        DeviceReport::printWindowWords (context.report, words.title, words.message);
        return exitOk;
    }

    // The window's failure box ends with "please try again or contact
    // support" and the error below a blank line; a terminal gets one line.
    const auto failure = outcome.customClick ? "The upload of the custom click to your " + deviceName + " failed"
                                             : "The update of your " + deviceName + " to FW " + target.getText() + " failed";
    return reportJobFailure (context, outcome, failure, subjects);
}

juce::File fileArgument (const juce::String& path) { return juce::File::getCurrentWorkingDirectory().getChildFile (path); }
} // namespace Larkspur::Cli
