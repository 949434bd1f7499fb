/*
 * Starts larkspur-update as a child process, gathers its exit code, stdout and stderr, and gives
 * tests access to the simulated world's state file. The run functions differ in what they put on
 * stdin and whether they watch stdout; they meet in runWithStdin, which spawns the program, drains
 * both pipes and then waits for its end. json() has an external validator check stdout before
 * parsing it. SimulationStateFile holds only a path: its readers load the file again on each call,
 * so they see what the last run wrote.
 */
#include "tests/cli/CliRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace Larkspur::Testing
{
namespace
{
CliRun runWithStdin (const juce::StringArray& arguments, const CliRun::LineWatcher& watchStdout, int stdinFd);
} // namespace

CliRun CliRun::run (const juce::StringArray& arguments) { return run (arguments, nullptr); }

CliRun CliRun::run (const juce::StringArray& arguments, const LineWatcher& watchStdout)
{
    // A descriptor of -1 stands for no stdin of the caller's, and the program gets /dev/null.
    return runWithStdin (arguments, watchStdout, -1);
}

CliRun CliRun::runReadingFrom (int stdinFd, const juce::StringArray& arguments, const LineWatcher& watchStdout)
{
    return runWithStdin (arguments, watchStdout, stdinFd);
}

CliRun CliRun::runAnswering (const juce::StringArray& arguments, const juce::String& answer)
{
    // Returned when the terminal can't be set up; its exitCode of -1 matches no real exit.
    CliRun failed;
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal, and O_CLOEXEC
    // keeps this end out of the child.
    const auto master = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);

    if (master < 0 || grantpt (master) != 0 || unlockpt (master) != 0)
        return failed;

    const auto slave = open (ptsname (master), O_RDWR | O_NOCTTY | O_CLOEXEC);

    // The terminal keeps the typed line until the program reads it.
    const auto line = answer.toStdString() + "\n";
    // The newline in line completes the input; without it the program's read would go on waiting.
    // A partial write counts as a failure.
    auto result = slave >= 0 && write (master, line.data(), line.size()) == static_cast<ssize_t> (line.size())
                      ? runWithStdin (arguments, nullptr, slave)
                      : failed;

    if (slave >= 0)
        close (slave);

    // Closed only after the run, because closing the master hangs up the terminal the program
    // reads from.
    close (master);
    return result;
}

juce::var CliRun::json() const
{
    const auto problems = schemaProblems();
    // Doesn't stop the test: the output is parsed anyway, and if it is no JSON the caller gets a
    // void var.
    EXPECT_TRUE (problems.isEmpty()) << problems << out;
    return juce::JSON::parse (out);
}

juce::String CliRun::schemaProblems() const
{
    juce::TemporaryFile file (".json");

    if (! file.getFile().replaceWithText (out))
        return "the output could not be saved";

    juce::ChildProcess validator;

    if (! validator.start (juce::StringArray{
            LARKSPUR_SYSTEM_PYTHON, LARKSPUR_JSON_VALIDATOR, LARKSPUR_JSON_SCHEMA, file.getFile().getFullPathName() }))
        return "the validator did not start";

    const auto problems = validator.readAllProcessOutput();
    // The exit code decides. With 0 the validator's output is dropped; with 1, say, it is returned
    // with "(exit 1)" behind it.
    return validator.getExitCode() == 0 ? juce::String() : problems + "(exit " + juce::String (validator.getExitCode()) + ")";
}

namespace
{
CliRun runWithStdin (const juce::StringArray& arguments, const CliRun::LineWatcher& watchStdout, int stdinFd)
{
    CliRun result;
    int outPipe[2], errPipe[2];

    // Close-on-exec leaves the child only the copies made by dup2 below. If it inherited the
    // reading end of stdout, closing ours would not break the pipe for it.
    if (pipe2 (outPipe, O_CLOEXEC) != 0 || pipe2 (errPipe, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);

    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2 (&actions, stdinFd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, errPipe[1], STDERR_FILENO);

    std::vector<std::string> storage{ LARKSPUR_UPDATE_PATH };

    // storage is filled completely before argv takes pointers into it, since a growing vector
    // moves its strings.
    for (const auto& a : arguments)
        storage.push_back (a.toStdString());

    std::vector<char*> argv;

    for (auto& s : storage)
        argv.push_back (s.data());

    argv.push_back (nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group with the child's own id, so the pid given to the watcher names the
    // group too.
    posix_spawnattr_setpgroup (&attributes, 0);

    pid_t pid = -1;
    const auto spawned = posix_spawn (&pid, storage[0].c_str(), &actions, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    // While the parent held the writing ends, the reads below would never see the end of the
    // output.
    close (outPipe[1]);
    close (errPipe[1]);

    std::string out, err;
    pollfd fds[2] = { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 } };
    std::string* sinks[2] = { &out, &err };
    int open = 2;
    size_t lineStart = 0; // of the next stdout line not yet watched

    // Both pipes are served together, so the program can't block on a full stderr while the test
    // waits for stdout.
    while (spawned && open > 0)
    {
        if (poll (fds, 2, -1) < 0)
            break;

        for (int i = 0; i < 2; ++i)
        {
            // A hang-up counts as an event as well: the read then returns 0, which closes this
            // stream.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;

            char buffer[4096];
            const auto n = read (fds[i].fd, buffer, sizeof (buffer));

            auto keepReading = n > 0;

            if (n > 0)
            {
                sinks[i]->append (buffer, static_cast<size_t> (n));

                // Only complete lines of stdout are passed on. After "ab\ncd" the watcher gets
                // "ab" and lineStart becomes 3; "cd" waits for its newline.
                for (auto end = out.find ('\n', lineStart); i == 0 && watchStdout && keepReading && end != std::string::npos;
                     end = out.find ('\n', lineStart))
                {
                    keepReading = watchStdout (juce::String::fromUTF8 (out.substr (lineStart, end - lineStart).c_str()), pid);
                    lineStart = end + 1;
                }
            }

            if (! keepReading)
            {
                close (fds[i].fd);
                // poll skips negative descriptors, and the clean-up loop won't close this one
                // twice.
                fds[i].fd = -1;
                --open;
            }
        }
    }

    for (const auto& entry : fds)
        if (entry.fd >= 0)
            close (entry.fd);

    if (spawned)
    {
        int status = 0;

        while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }

        result.signalled = WIFSIGNALED (status);
        // Follows the shell's convention: an end by SIGTERM, signal 15, gives 143.
        result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }

    // Decoded only now, so a UTF-8 character split between two reads is whole again.
    result.out = juce::String::fromUTF8 (out.c_str());
    result.err = juce::String::fromUTF8 (err.c_str());
    return result;
}
} // namespace

bool containsInOrder (const juce::String& text, const juce::StringArray& pieces)
{
    int from = 0;

    for (const auto& piece : pieces)
    {
        const auto at = text.indexOf (from, piece);

        if (at < 0)
            return false;

        // Pieces can't overlap: "abab" holds "ab" twice, but not three times. An empty list is
        // always found.
        from = at + piece.length();
    }

    return true;
}

// The program must find no file at the path, so that it starts a new world.
SimulationStateFile::SimulationStateFile() { file.getFile().deleteFile(); }

juce::var SimulationStateFile::device (int index) const
{
    const auto state = juce::JSON::parse (file.getFile().loadFileAsString());

    if (const auto* devices = state["devices"].getArray(); devices != nullptr && index < devices->size())
        return (*devices)[index];

    // A missing file, unreadable JSON and an index past the end all give a void var, which
    // version() and mode() turn into "".
    return {};
}

bool SimulationStateFile::trust (const juce::String& publicKey) const
{
    auto state = juce::JSON::parse (file.getFile().loadFileAsString());

    if (! exists())
        state = juce::JSON::parse (R"({ "devices": [ { "model": 1, "mode": "normal", "versionCode": 132 } ] })");

    auto* root = state.getDynamicObject();

    // The file exists but holds no JSON object; it is left as it is.
    if (root == nullptr)
        return false;

    // root points into state, so the key joins the properties already there and the devices are
    // kept.
    root->setProperty ("firmwarePublicKey", publicKey);
    return file.getFile().replaceWithText (juce::JSON::toString (state));
}

juce::MemoryBlock SimulationStateFile::page (int number, int index) const
{
    juce::MemoryOutputStream decoded;
    // Pages are stored as base64 text under their decimal number, page 3 under "3".
    const auto text = device (index)["pages"][juce::Identifier (juce::String (number))].toString();

    if (text.isEmpty() || ! juce::Base64::convertFromBase64 (decoded, text))
        return {};

    return decoded.getMemoryBlock();
}

juce::Array<int> SimulationStateFile::writtenPages (int index) const
{
    juce::Array<int> pages;

    // Kept alive while its properties are read.
    const auto pagesObject = device (index)["pages"];

    if (auto* object = pagesObject.getDynamicObject())
        for (const auto& property : object->getProperties())
            pages.add (property.name.toString().getIntValue());

    // Sorted as numbers, so page 9 comes before page 10 whatever the order in the file.
    pages.sort();
    return pages;
}
} // namespace Larkspur::Testing
