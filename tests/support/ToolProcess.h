#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace Larkspur::Testing
{
/** A command-line tool run as a child process with its stdout on a pipe
    (stderr goes to the test's own). Stopped by its process id only. */
class ToolProcess
{
public:
    ToolProcess (const juce::String& executable, const juce::StringArray& arguments);

    /** Kills the child (SIGKILL) if it still runs, and reaps it. */
    ~ToolProcess();

    ToolProcess (const ToolProcess&) = delete;
    ToolProcess& operator= (const ToolProcess&) = delete;

    bool isStarted() const noexcept { return pid > 0; }

    /** Next line of stdout without its line break; empty at end of output or
        when nothing arrives within timeoutMs. */
    juce::String readLine (int timeoutMs);

    /** Everything the child writes to stdout until it closes it. */
    juce::String readAll();

    /** Sends a signal to the child. */
    void signal (int signalNumber);

    /** Waits for the child to end; its exit code, or 128 + signal number. */
    int waitForExit();

    /** Runs a tool to completion; its exit code and stdout. */
    static int run (const juce::String& executable, const juce::StringArray& arguments, juce::String& output);

private:
    pid_t pid = -1;
    int outputFd = -1;
    std::string pending;
    bool reaped = false;
    int exitCode = -1;
};
} // namespace Larkspur::Testing
