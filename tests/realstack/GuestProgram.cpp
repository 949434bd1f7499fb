/*
 * Runs a program with posix_spawn, gathers its two output streams through pipes until both reach
 * their end or the time is up, then reaps it and turns its wait status into an exit code. One poll
 * loop drains both pipes, so a child that fills one of them is not stuck while the other is being
 * read. Failures to create the pipes or to spawn return early, with exitCode still -1 and the
 * reason in err.
 */
#include "tests/realstack/GuestProgram.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Larkspur::RealStack
{
namespace
{
// Inherited entries that extra overrides are dropped before its own are added, so an override
// never leaves two entries of one name: with HOME=/root inherited and HOME=/tmp in extra, only
// HOME=/tmp is passed on.
std::vector<std::string> environmentWith (const std::map<juce::String, juce::String>& extra)
{
    std::vector<std::string> entries;

    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text (*entry);
        const auto name = juce::String (text.substr (0, text.find ('=')));

        if (extra.find (name) == extra.end())
            entries.push_back (text);
    }

    for (const auto& [name, value] : extra)
        entries.push_back ((name + "=" + value).toStdString());

    return entries;
}
} // namespace

GuestProgram
GuestProgram::run (const juce::StringArray& argv, int timeoutMs, const std::map<juce::String, juce::String>& environment)
{
    GuestProgram result;
    std::printf ("$ %s\n", argv.joinIntoString (" ").toRawUTF8());
    std::fflush (stdout);

    int outPipe[2], errPipe[2];

    if (pipe2 (outPipe, O_CLOEXEC) != 0 || pipe2 (errPipe, O_CLOEXEC) != 0)
    {
        result.err = "pipe: " + juce::String (std::strerror (errno));
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, errPipe[1], STDERR_FILENO);

    std::vector<std::string> arguments;

    for (const auto& a : argv)
        arguments.push_back (a.toStdString());

    // These pointers lead into the strings of arguments, so they are taken only once that vector
    // has stopped growing; a reallocation could leave them dangling.
    std::vector<char*> args;

    for (auto& a : arguments)
        args.push_back (a.data());

    args.push_back (nullptr);

    auto envStorage = environmentWith (environment);
    std::vector<char*> env;

    for (auto& e : envStorage)
        env.push_back (e.data());

    env.push_back (nullptr);

    pid_t pid = -1;
    const int spawnError = posix_spawn (&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy (&actions);
    // While this process holds a write end open, read never reports the end of the output, and the
    // loop below would run on to its deadline.
    close (outPipe[1]);
    close (errPipe[1]);

    // posix_spawn returns its error number, so the message is made from that and not from errno.
    if (spawnError != 0)
    {
        close (outPipe[0]);
        close (errPipe[0]);
        result.err = "spawn " + argv[0] + ": " + juce::String (std::strerror (spawnError));
        return result;
    }

    std::string outText, errText;
    pollfd fds[2] = { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 } };
    int open = 2;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (open > 0)
    {
        const auto left = deadline - juce::Time::getMillisecondCounterHiRes();

        if (left <= 0)
        {
            result.timedOut = true;
            kill (pid, SIGKILL);
            break;
        }

        if (poll (fds, 2, static_cast<int> (std::min (left, 1000.0))) < 0 && errno != EINTR)
            break;

        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;

            char buffer[4096];
            const auto n = read (fds[i].fd, buffer, sizeof buffer);

            if (n > 0)
            {
                (i == 0 ? outText : errText).append (buffer, static_cast<size_t> (n));
            }
            else if (n == 0 || errno != EINTR)
            {
                close (fds[i].fd);
                // poll skips entries with a negative descriptor, and the cleanup after the loop
                // relies on the same mark to avoid closing twice.
                fds[i].fd = -1;
                --open;
            }
        }
    }

    for (auto& fd : fds)
        if (fd.fd >= 0)
            close (fd.fd);

    int status = 0;

    while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }

    // Death by a signal is reported as a shell does it: SIGKILL is 9, so a program killed at its
    // deadline gives 137.
    result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    result.out = juce::String::fromUTF8 (outText.data(), static_cast<int> (outText.size()));
    result.err = juce::String::fromUTF8 (errText.data(), static_cast<int> (errText.size()));

    std::printf ("%s%s-> exit %d%s\n",
                 outText.c_str(),
                 errText.c_str(),
                 result.exitCode,
                 result.timedOut ? " (killed: it ran out of time)" : "");
    std::fflush (stdout);
    return result;
}

juce::var GuestProgram::json() const { return juce::JSON::parse (out); }
} // namespace Larkspur::RealStack
