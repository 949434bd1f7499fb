// The command line's fixed rules that no device run shows well: which exit
// code each failure of the update task gets, and which answers go ahead.

#include "cli/Confirmation.h"
#include "cli/ExitCode.h"
#include "cli/FailureClass.h"
#include "device/CommResult.h"
#include "update/UpdateMessages.h"

#include <gtest/gtest.h>

namespace Larkspur::Testing
{
namespace
{
using namespace Cli;
namespace M = UpdateMessages;

struct FailureCase
{
    juce::String error;
    ExitCode code;
};

TEST (CliFailureClass, EveryFailureOfTheTaskHasItsDocumentedExitCode)
{
    const juce::String version = "1.5";

    const FailureCase cases[] = {
        // The server or the network
        { M::listDownloadFailed, exitUnavailable },
        { M::listInvalid, exitUnavailable },
        { M::firmwareDownloadFailed (version), exitUnavailable },
        // Not the maker's: refused whatever the network or the file's form
        { M::listNotSigned, exitNotSigned },
        { M::firmwareNotSigned (version), exitNotSigned },
        // Bad data
        { M::firmwareInvalid (version), exitDataError },
        { M::firmwareNewerFormat (version), exitDataError },
        // The device went away or changed since the check: start over
        { M::deviceDisconnected, exitTryAgain },
        { M::deviceChanged, exitTryAgain },
        { M::versionChanged, exitTryAgain },
        { M::deviceRestarted, exitTryAgain },
        { M::invalidVersion, exitTryAgain },
        // ... or once the other program lets go of it, or Windows has set it up
        { M::bootloaderInUse, exitTryAgain },
        { M::bootloaderBeingSetUp, exitTryAgain },
        { M::noDevice, exitNoDevice },
        { M::bootloaderAccessDenied, exitNoPermission },
        // The device itself
        { M::bootloaderNotFound, exitDeviceIo },
        { M::bootloaderCorrupt, exitDeviceIo },
        { M::bootloaderDriverMissing, exitDeviceIo },
        { M::midiCommunicationFailed, exitDeviceIo },
        { M::unknownDevice, exitDeviceIo },
        { M::writeCrcFailed ("page 7"), exitDeviceIo },
        { M::sendCrcFailed ("page 97"), exitDeviceIo },
        { juce::String (M::restartFailedPrefix) + M::deviceDisconnected, exitDeviceIo },
        { M::reconnectFailed, exitDeviceIo },
        { M::wrongVersionAfterRestart, exitDeviceIo },
        { M::bootloaderReconnectFailed, exitDeviceIo },
        { M::notInBootloader, exitDeviceIo },
    };

    for (const auto& c : cases)
        EXPECT_EQ (exitCodeForTaskError (c.error, version), c.code) << c.error;

    // A message names the version it is about: another version's words are
    // not this job's failure class.
    EXPECT_EQ (exitCodeForTaskError (M::firmwareDownloadFailed ("1.3"), version), exitDeviceIo);
    EXPECT_EQ (exitCodeForTaskError (M::firmwareNotSigned ("1.3"), version), exitDeviceIo);
}

TEST (CliFailureClass, ADeviceLostMidExchangeIsStartedOverOnlyBeforeAnythingWasWritten)
{
    struct Case
    {
        const char* name;
        juce::String error;
        ExitCode beforeWriting;
        ExitCode onceWriting;
    };

    const Case cases[] = {
        // Left while the job talked to it: with its firmware whole, starting
        // over is all it takes; half-written, it needs recover.
        { "lost in an exchange", messageForResult (Disconnected, {}), exitTryAgain, exitDeviceIo },
        // Gone before the job began: nothing can have been written.
        { "gone since the check", M::deviceDisconnected, exitTryAgain, exitTryAgain },
        // Other failures on the device keep their class.
        { "timed out", messageForResult (TimedOut, " C=0x37"), exitDeviceIo, exitDeviceIo },
        { "restart failed as it left",
          juce::String (M::restartFailedPrefix) + M::deviceDisconnected,
          exitDeviceIo,
          exitDeviceIo },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (exitCodeForJobError (c.error, "1.5", false), c.beforeWriting) << c.name;
        EXPECT_EQ (exitCodeForJobError (c.error, "1.5", true), c.onceWriting) << c.name;
    }
}

TEST (CliFailureClass, EveryCodeHasOneDocumentedMeaning)
{
    for (const auto& entry : exitCodeDescriptions)
    {
        EXPECT_STREQ (exitCodeMeaning (entry.code), entry.meaning);
        EXPECT_EQ (std::count_if (exitCodeDescriptions.begin(),
                                  exitCodeDescriptions.end(),
                                  [&] (const auto& other) { return other.code == entry.code; }),
                   1);
    }
}

TEST (CliConfirmation, GoesAheadOnYOrYesInAnyCaseAndNothingElse)
{
    for (const auto* answer : { "y", "Y", "yes", "YES", "Yes", "yEs" })
        EXPECT_TRUE (isYes (answer)) << answer;

    for (const auto* answer : { "", "n", "no", "ye", "yess", "yes please", " y", "y y", "ja", "1", "true", "ok" })
        EXPECT_FALSE (isYes (answer)) << answer;
}
} // namespace
} // namespace Larkspur::Testing
