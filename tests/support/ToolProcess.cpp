/*
 * Starts a child process with its stdout on a pipe, reads that pipe by line or to its end, and
 * collects the exit status. Bytes that were read but not yet handed out wait in pending, which
 * readLine and readAll share, so the two can be mixed. Once waitForExit has reaped the child, its
 * process id is not signalled or waited for again.
 */
#include "tests/support/ToolProcess.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace Larkspur::Testing
{
ToolProcess::ToolProcess (const juce::String& executable, const juce::StringArray& arguments)
{
    int fds[2];

    // Close-on-exec keeps both ends out of other children: a write end held elsewhere would keep
    // readAll from seeing the end.
    if (pipe2 (fds, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The duplicate on stdout does not inherit close-on-exec, so it survives into the tool.
    posix_spawn_file_actions_adddup2 (&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose (&actions, fds[0]);
    posix_spawn_file_actions_addclose (&actions, fds[1]);

    std::vector<std::string> storage{ executable.toStdString() };

    for (const auto& a : arguments)
        storage.push_back (a.toStdString());

    // These pointers lead into storage, so they are taken only once it has stopped growing.
    std::vector<char*> argv;

    for (auto& s : storage)
        argv.push_back (s.data());

    argv.push_back (nullptr);

    if (posix_spawn (&pid, storage[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;

    posix_spawn_file_actions_destroy (&actions);
    // With the parent's write end open, read would never report the end of output.
    close (fds[1]);
    outputFd = fds[0];
}

ToolProcess::~ToolProcess()
{
    if (pid > 0 && ! reaped)
    {
        kill (pid, SIGKILL);
        waitForExit();
    }

    if (outputFd >= 0)
        close (outputFd);
}

juce::String ToolProcess::readLine (int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);

    for (;;)
    {
        // Buffered lines go first, without touching the pipe. If one read brings "a\nb\nc", this
        // call answers "a", the next "b", and "c" stays in pending until its line break arrives,
        // even across a time-out.
        if (const auto end = pending.find ('\n'); end != std::string::npos)
        {
            const auto line = pending.substr (0, end);
            pending.erase (0, end + 1);
            return juce::String::fromUTF8 (line.c_str());
        }

        const auto now = juce::Time::getMillisecondCounter();

        if (outputFd < 0 || now >= deadline)
            return {};

        pollfd p{ outputFd, POLLIN, 0 };

        if (poll (&p, 1, static_cast<int> (deadline - now)) <= 0)
            return {};

        char buffer[4096];
        const auto n = read (outputFd, buffer, sizeof (buffer));

        if (n <= 0)
            return {};

        pending.append (buffer, static_cast<size_t> (n));
    }
}

juce::String ToolProcess::readAll()
{
    char buffer[4096];

    for (ssize_t n; outputFd >= 0 && (n = read (outputFd, buffer, sizeof (buffer))) > 0;)
        pending.append (buffer, static_cast<size_t> (n));

    auto all = juce::String::fromUTF8 (pending.c_str());
    pending.clear();
    return all;
}

void ToolProcess::signal (int signalNumber)
{
    if (pid > 0 && ! reaped)
        kill (pid, signalNumber);
}

int ToolProcess::waitForExit()
{
    if (pid <= 0)
        return -1;

    if (! reaped)
    {
        int status = 0;

        while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }

        reaped = true;
        // A child ended by SIGKILL (9) gives 137.
        exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }

    return exitCode;
}

int ToolProcess::run (const juce::String& executable, const juce::StringArray& arguments, juce::String& output)
{
    ToolProcess process (executable, arguments);
    // Reading comes before waiting: a child that fills the pipe blocks in its write and would
    // never exit.
    output = process.readAll();
    return process.waitForExit();
}
} // namespace Larkspur::Testing
