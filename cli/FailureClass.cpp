#include "cli/FailureClass.h"

#include "device/CommResult.h"
#include "update/UpdateMessages.h"

namespace Larkspur::Cli
{
ExitCode exitCodeForTaskError (const juce::String& error, const juce::String& subject)
{
    namespace M = UpdateMessages;

    if (error == M::listDownloadFailed || error == M::listInvalid || error == M::firmwareDownloadFailed (subject))
        return exitUnavailable;

    // Neither the network nor a damaged file: whatever answered for the
    // server, or whoever handed over the file, is not the maker.
    if (error == M::listNotSigned || error == M::firmwareNotSigned (subject))
        return exitNotSigned;

    if (error == M::firmwareInvalid (subject) || error == M::firmwareNewerFormat (subject))
        return exitDataError;

    if (error == M::noDevice)
        return exitNoDevice;

    if (error == M::bootloaderAccessDenied)
        return exitNoPermission;

    // The list changed under the job, or the device is no longer the one
    // that was checked: starting over sorts it out. So it does once the
    // program that holds the device is closed, or once Windows has set the
    // device up.
    if (error == M::deviceDisconnected || error == M::deviceChanged || error == M::versionChanged ||
        error == M::deviceRestarted || error == M::invalidVersion || error == M::bootloaderInUse ||
        error == M::bootloaderBeingSetUp)
        return exitTryAgain;

    return exitDeviceIo;
}

ExitCode exitCodeForJobError (const juce::String& error, const juce::String& subject, bool beganWriting)
{
    const auto code = exitCodeForTaskError (error, subject);

    // The link's words for a device that left in the middle of an exchange
    // carry no support details.
    if (code == exitDeviceIo && ! beganWriting && error == messageForResult (Disconnected, {}))
        return exitTryAgain;

    return code;
}
} // namespace Larkspur::Cli
