// larkspur-update stopped from outside while it updates: Ctrl-C, Ctrl-\,
// SIGTERM and a closed terminal's SIGHUP, job control, and a reader that goes
// away; and the same signals while no job runs.

#include "cli/ExitCode.h"
#include "cli/Session.h"
#include "tests/cli/CliRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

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

/** The state letter /proc gives the process ('T' stopped, 'Z' ended and
    not yet reaped), or 0 once it is gone. */
char processState (int pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    // The name in parentheses may hold spaces; the state follows it.
    const auto afterName = stat.fromLastOccurrenceOf (") ", false, false);
    return afterName.isEmpty() ? 0 : static_cast<char> (afterName[0]);
}

/** Watches a process from the moment a signal was sent until it ends: if it
    is ever stopped, says so and lets it go on, so that the run still ends. */
class SuspensionWatch
{
public:
    void start (int pid)
    {
        watcher = std::thread (
            [this, pid]
            {
                for (auto state = processState (pid); state != 0 && state != 'Z'; state = processState (pid))
                {
                    if (state == 'T')
                    {
                        suspended = true;
                        kill (pid, SIGCONT);
                    }

                    std::this_thread::sleep_for (std::chrono::milliseconds (pollMs));
                }
            });
    }

    ~SuspensionWatch()
    {
        if (watcher.joinable())
            watcher.join();
    }

    /** Call once the run has ended. */
    bool wasSuspended()
    {
        if (watcher.joinable())
            watcher.join();

        return suspended;
    }

private:
    static constexpr int pollMs = 5;
    std::thread watcher;
    std::atomic<bool> suspended{ false };
};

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
                                             SignalCase{ "HangUpWhileWriting", SIGHUP, "Updating device firmware", true },
                                             SignalCase{ "QuitWhileVerifying", SIGQUIT, "Verifying firmware", false },
                                             SignalCase{ "QuitWhileWriting", SIGQUIT, "Updating device firmware", true }),
                          [] (const auto& row) { return std::string (row.param.name); });

/** Ctrl-Z, and a background job that touches its terminal, while the
    firmware is written: a stopped program would leave the device half
    written for as long as nobody resumes it. */
class CliJobControlWhileWriting : public ::testing::TestWithParam<SignalCase>
{
};

TEST_P (CliJobControlWhileWriting, IsIgnoredAndTheUpdateFinishes)
{
    const auto& c = GetParam();
    SimulationStateFile state;
    writeSlowDevice (state);
    SuspensionWatch watch;
    bool sent = false;

    const auto run = CliRun::run ({ state.option(), "--yes", "update" },
                                  [&] (const juce::String& line, int pid)
                                  {
                                      if (! sent && line.startsWith (c.sendAtLine))
                                      {
                                          kill (pid, c.signalNumber);
                                          watch.start (pid);
                                          sent = true;
                                      }

                                      return true;
                                  });

    ASSERT_TRUE (sent) << run.out;
    EXPECT_FALSE (watch.wasSuspended()) << "the program was stopped while writing";
    EXPECT_FALSE (run.signalled);
    EXPECT_EQ (run.exitCode, exitOk) << run.err;
    EXPECT_FALSE (run.err.contains (Session::stoppingAfterWritingNote)) << "no stop was asked for: " << run.err;
    EXPECT_TRUE (run.out.contains ("Firmware update successful")) << run.out;
    EXPECT_EQ (state.version(), "1.5");
    EXPECT_EQ (state.mode(), "normal");
}

INSTANTIATE_TEST_SUITE_P (,
                          CliJobControlWhileWriting,
                          ::testing::Values (SignalCase{ "SuspendFromTheTerminal", SIGTSTP, "Updating device firmware", true },
                                             SignalCase{ "BackgroundRead", SIGTTIN, "Updating device firmware", true },
                                             SignalCase{ "BackgroundWrite", SIGTTOU, "Updating device firmware", true }),
                          [] (const auto& row) { return std::string (row.param.name); });

/** A terminal the test holds; the program gets its other end as stdin and
    finds nothing typed there. */
class HeldTerminal
{
public:
    HeldTerminal()
    {
        master = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);

        if (master >= 0 && grantpt (master) == 0 && unlockpt (master) == 0)
            slave = open (ptsname (master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }

    ~HeldTerminal()
    {
        hangUp();

        if (slave >= 0)
            close (slave);
    }

    bool isOpen() const { return slave >= 0; }
    int programsEnd() const { return slave; }

    /** A program still reading then finds the end of its input. */
    void hangUp()
    {
        if (master >= 0)
            close (master);

        master = -1;
    }

private:
    int master = -1;
    int slave = -1;
};

/** Waits, within a bound, for the process to end (not to be reaped). */
bool waitUntilEnded (int pid)
{
    constexpr auto bound = std::chrono::seconds (20);
    const auto giveUp = std::chrono::steady_clock::now() + bound;

    for (auto state = processState (pid); state != 0 && state != 'Z'; state = processState (pid))
    {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return true;
}

/** Signals while no job runs: nothing is at stake, so the program ends as
    the signal's default ends it, and its parent sees the signal. */
class CliSignalsWithoutJob : public ::testing::TestWithParam<SignalCase>
{
};

TEST_P (CliSignalsWithoutJob, EndTheProgramByTheSignal)
{
    const auto& c = GetParam();
    SimulationStateFile state;
    ASSERT_EQ (CliRun::run ({ state.option(), "status" }).exitCode, exitOk);
    HeldTerminal terminal;
    ASSERT_TRUE (terminal.isOpen());
    bool sent = false;
    bool ended = false;

    // No --yes: the program asks on the terminal and waits for an answer.
    const auto run = CliRun::runReadingFrom (terminal.programsEnd(),
                                             { state.option(), "update" },
                                             [&] (const juce::String& line, int pid)
                                             {
                                                 if (! sent && line.startsWith (c.sendAtLine))
                                                 {
                                                     kill (pid, c.signalNumber);
                                                     sent = true;
                                                     ended = waitUntilEnded (pid);
                                                     // One that survived the signal ends on its own.
                                                     terminal.hangUp();
                                                 }

                                                 return true;
                                             });

    ASSERT_TRUE (sent) << run.out;
    EXPECT_TRUE (ended) << "the program went on after the signal";
    EXPECT_TRUE (run.signalled) << "exit " << run.exitCode << "\n" << run.err;
    EXPECT_EQ (run.exitCode, 128 + c.signalNumber);
    EXPECT_FALSE (run.err.contains (Session::stoppingNote)) << run.err;
    EXPECT_EQ (state.version(), "1.4");
    EXPECT_EQ (state.mode(), "normal");
}

INSTANTIATE_TEST_SUITE_P (,
                          CliSignalsWithoutJob,
                          ::testing::Values (SignalCase{ "InterruptAfterTheCheck", SIGINT, "Device: ", false },
                                             SignalCase{ "TerminateAfterTheCheck", SIGTERM, "Device: ", false },
                                             SignalCase{ "InterruptAtTheQuestion", SIGINT, "Tempivox: FW 1.4 -> FW 1.5", false },
                                             SignalCase{ "TerminateAtTheQuestion", SIGTERM, "Tempivox: FW 1.4 -> FW 1.5", false },
                                             SignalCase{ "HangUpAtTheQuestion", SIGHUP, "Tempivox: FW 1.4 -> FW 1.5", false }),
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
