#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace Larkspur::Testing
{
/** larkspur-update run to its end as a script would run it: stdin from
    /dev/null (no terminal to ask on), stdout and stderr captured apart. It
    runs in a process group of its own, as a shell runs a job: the kernel
    drops a job-control signal whose default would stop a process in an
    orphaned group, so only there does Ctrl-Z's SIGTSTP show what it does. */
struct CliRun
{
    int exitCode = -1;
    juce::String out;
    juce::String err;

    static CliRun run (const juce::StringArray& arguments);

    /** Called with every complete line the program writes to stdout and its
        process id, while it runs; answering false closes the reading end at
        once, as `| head -1` does. */
    using LineWatcher = std::function<bool (const juce::String& line, int pid)>;
    static CliRun run (const juce::StringArray& arguments, const LineWatcher& watchStdout);

    /** Whether the program ended by a signal (exitCode is then 128 + it). */
    bool signalled = false;

    /** stdout parsed as the --json object. Every object a test reads is
        checked against the documented schema on the way, so each command
        and outcome the tests reach holds to it; a mismatch fails the test. */
    juce::var json() const;

    /** Runs with a terminal on stdin that has the line answer typed in
        already: the program asks its question and reads the answer. */
    static CliRun runAnswering (const juce::StringArray& arguments, const juce::String& answer);

    /** Runs with this descriptor (a terminal the test holds, say) as
        stdin. */
    static CliRun runReadingFrom (int stdinFd, const juce::StringArray& arguments, const LineWatcher& watchStdout);

    /** What the documented schema finds wrong with stdout as a --json
        object, one problem a line; empty when it fits. */
    juce::String schemaProblems() const;
};

/** Whether the pieces appear in text in this order. */
bool containsInOrder (const juce::String& text, const juce::StringArray& pieces);

/** The simulated world's state file, as the program writes it. */
class SimulationStateFile
{
public:
    SimulationStateFile();

    juce::String option() const { return "--simulate=" + file.getFile().getFullPathName(); }
    juce::File path() const { return file.getFile(); }
    bool exists() const { return file.getFile().existsAsFile(); }

    juce::var device (int index) const;
    juce::String version (int index = 0) const { return device (index)["version"].toString(); }
    juce::String mode (int index = 0) const { return device (index)["mode"].toString(); }

    /** Makes the world trust this maker's key (its base64 line; empty:
        none), starting from the demo's Tempivox 1.4 when the file does not
        exist yet. False when the file cannot be written. */
    bool trust (const juce::String& publicKey) const;

    /** The page's 1024 bytes, or an empty block for a blank page. */
    juce::MemoryBlock page (int number, int index = 0) const;
    juce::Array<int> writtenPages (int index = 0) const;

private:
    juce::TemporaryFile file{ ".json" };
};
} // namespace Larkspur::Testing
