// larkspur-update stopped from outside while it updates: Ctrl-C, SIGTERM and
// a closed terminal's SIGHUP, and a reader that goes away.

#include "cli/ExitCode.h"
#include "cli/Session.h"
#include "tests/cli/CliRun.h"

#include <gtest/gtest.h>

#include <csignal>

namespace Larkspur::Testing
{
namespace
{
using namespace Cli;

/** How much later the simulated flash answers each page's CRC check and
    write: a verification pass then lasts about 1.5 s and a programming pass
    3 s, so a signal sent when a pass's status line shows lands inside it. */
constexpr int slowFlashMs = 60;

/** A state file with the demo's Tempivox 1.4, made by a first run, then
    given a slow flash. */
void writeSlowDevice (const SimulationStateFile& state)
{
    ASSERT_EQ (CliRun::run ({ state.option(), "status" }).exitCode, exitOk);
    auto root = juce::JSON::parse (state.path().loadFileAsString());
    auto device = root["devices"][0];
    ASSERT_NE (device.getDynamicObject(), nullptr);
    device.getDynamicObject()->setProperty ("slowFlashMs", slowFlashMs);
    ASSERT_TRUE (state.path().replaceWithText (juce::JSON::toString (root)));
}

struct SignalCase
{
    friend std::ostream& operator<< (std::ostream& os, const SignalCase& c) { return os << c.name; }

    const char* name;
    int signalNumber;
    const char* sendAtLine; ///< the stdout line that starts the phase
    bool written;           ///< the phase writes the device
};

class CliStopSignals : public ::testing::TestWithParam<SignalCase>
{
};

TEST_P (CliStopSignals, StopBeforeWritingOrFinishTheFirmware)
{
    const auto& c = GetParam();
    SimulationStateFile state;
    writeSlowDevice (state);
    const auto pagesBefore = state.writtenPages();
    bool sent = false;

    const auto run = CliRun::run ({ state.option(), "--yes", "update" },
                                  [&] (const juce::String& line, int pid)
                                  {
                                      if (! sent && line.startsWith (c.sendAtLine))
                                      {
                                          kill (pid, c.signalNumber);
                                          sent = true;
                                      }

                                      return true;
                                  });

    ASSERT_TRUE (sent) << run.out;
    EXPECT_FALSE (run.signalled) << "the program handles the signal itself";

    if (c.written)
    {
        EXPECT_EQ (run.exitCode, exitOk) << run.err;
        EXPECT_TRUE (run.err.contains (Session::stoppingAfterWritingNote)) << run.err;
        EXPECT_TRUE (run.out.contains ("Firmware update successful")) << run.out;
        EXPECT_EQ (state.version(), "1.5") << "the firmware was written to its end";
    }
    else
    {
        EXPECT_EQ (run.exitCode, exitStopped) << run.err;
        EXPECT_TRUE (run.err.contains (Session::stoppingNote)) << run.err;
        EXPECT_EQ (state.version(), "1.4") << "the version is untouched";
        EXPECT_EQ (state.writtenPages(), pagesBefore) << "the flash is untouched";
    }

    EXPECT_EQ (state.mode(), "normal") << "the device is back in its firmware";
}

INSTANTIATE_TEST_SUITE_P (,
                          CliStopSignals,
                          ::testing::Values (SignalCase{ "InterruptWhileVerifying", SIGINT, "Verifying firmware", false },
                                             SignalCase{ "TerminateWhileVerifying", SIGTERM, "Verifying firmware", false },
                                             SignalCase{ "HangUpWhileVerifying", SIGHUP, "Verifying firmware", false },
                                             SignalCase{ "InterruptWhileWriting", SIGINT, "Updating device firmware", true },
                                             SignalCase{ "TerminateWhileWriting", SIGTERM, "Updating device firmware", true },
                                             SignalCase{ "HangUpWhileWriting", SIGHUP, "Updating device firmware", true }),
                          [] (const auto& row) { return std::string (row.param.name); });

TEST (CliBrokenPipe, AReaderThatGoesAwayDoesNotStopTheUpdate)
{
    SimulationStateFile state;

    // `update --yes | head -1`: the reader is gone after the first line.
    const auto run = CliRun::run ({ state.option(), "--yes", "update" }, [] (const juce::String&, int) { return false; });

    EXPECT_FALSE (run.signalled);
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    EXPECT_EQ (state.version(), "1.5");
    EXPECT_EQ (state.mode(), "normal");
}

} // namespace
} // namespace Larkspur::Testing
