/*
 * Checks the address rule against tables of good and bad text, then the reading of an address from
 * the process's real environment. The environment cases create a ScopedServerVariable before the
 * call, and its destructor restores the old state so that one case does not leak into the next.
 * The table cases leave the environment alone.
 */
#include "tests/loopback/LoopbackServerUrl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using Larkspur::Testing::isLoopbackServerUrl;
using Larkspur::Testing::loopbackServerUrl;
using Larkspur::Testing::serverUrlVariable;

namespace
{
// Includes both ends of the port range, 1 and 65535.
const char* const acceptedUrls[] = {
    "http://127.0.0.1:1/",
    "http://127.0.0.1:8080/",
    "http://127.0.0.1:65535/",
};

// A test build must never be pointed off this machine, nor at anything but
// the server's root over plain HTTP on a real port.
const char* const rejectedUrls[] = {
    "",
    "http://127.0.0.1/",
    "http://127.0.0.1:/",
    "http://127.0.0.1:0/",
    "http://127.0.0.1:65536/",
    "http://127.0.0.1:99999/",
    "http://127.0.0.1:100000/",
    "http://127.0.0.1:8080",
    "http://127.0.0.1:8080/firmware/",
    "http://127.0.0.1:8080//",
    "http://127.0.0.1:-80/",
    "http://127.0.0.1:+80/",
    "http://127.0.0.1: 80/",
    "http://127.0.0.1:80 /",
    "http://127.0.0.1:8o/",
    " http://127.0.0.1:8080/",
    "https://127.0.0.1:8080/",
    "HTTP://127.0.0.1:8080/",
    "http://localhost:8080/",
    "http://127.0.0.10:8080/",
    "http://127.0.0.1.example:8080/",
    "http://127.0.0.1@firmware.example:8080/",
    "http://[::1]:8080/",
    "http://firmware.larkspur.example:8080/",
};

/** Sets the variable for one test and puts back what was there. */
class ScopedServerVariable
{
public:
    explicit ScopedServerVariable (const char* value)
    {
        // Copied into a string at once, because the setenv or unsetenv below may invalidate the
        // pointer that getenv returned.
        if (const auto* old = std::getenv (serverUrlVariable))
            previous = old;

        if (value != nullptr)
            setenv (serverUrlVariable, value, 1);
        else
            unsetenv (serverUrlVariable);
    }

    ~ScopedServerVariable()
    {
        if (previous)
            setenv (serverUrlVariable, previous->c_str(), 1);
        else
            unsetenv (serverUrlVariable);
    }

private:
    // Empty when the variable was not set at all, which the destructor must tell apart from one
    // set to an empty value.
    std::optional<std::string> previous;
};
} // namespace

TEST (LoopbackServerUrl, AcceptsOnlyPlainHttpToThisMachinesLoopbackWithAPort)
{
    for (const auto* url : acceptedUrls)
        EXPECT_TRUE (isLoopbackServerUrl (url)) << url;

    // Both limits on the port are met here: 65536 has five digits and fails the range check, while
    // 100000 is turned away for its length before it is converted.
    for (const auto* url : rejectedUrls)
        EXPECT_FALSE (isLoopbackServerUrl (url)) << url;
}

TEST (LoopbackServerUrl, IsReadFromTheEnvironmentAsGiven)
{
    ScopedServerVariable set ("http://127.0.0.1:43117/");
    juce::String problem;
    EXPECT_EQ (loopbackServerUrl (problem), "http://127.0.0.1:43117/");
    EXPECT_TRUE (problem.isEmpty()) << problem;
}

TEST (LoopbackServerUrl, UnsetNamesTheVariable)
{
    ScopedServerVariable unset (nullptr);
    juce::String problem;
    EXPECT_TRUE (loopbackServerUrl (problem).isEmpty());
    EXPECT_EQ (problem, juce::String (serverUrlVariable) + " is not set");
}

TEST (LoopbackServerUrl, AnotherAddressIsRefusedAndQuoted)
{
    // Fails on the fixed prefix; the message must show the accepted form as well as the value
    // found.
    ScopedServerVariable set ("https://firmware.larkspur.example/");
    juce::String problem;
    EXPECT_TRUE (loopbackServerUrl (problem).isEmpty());
    EXPECT_TRUE (problem.startsWith (serverUrlVariable)) << problem;
    EXPECT_TRUE (problem.contains ("http://127.0.0.1:PORT/")) << problem;
    EXPECT_TRUE (problem.contains ("\"https://firmware.larkspur.example/\"")) << problem;
}
