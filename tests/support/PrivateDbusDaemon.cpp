/*
 * Gives a test its own D-Bus daemon: the constructor writes a configuration into a new folder,
 * starts the daemon on it and waits for the address it prints. An empty address is what marks a
 * failed start.
 */
#include "tests/support/PrivateDbusDaemon.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace Larkspur::Testing
{
namespace
{
constexpr int startupTimeoutMs = 30000;
} // namespace

// Only the name's pointer is kept, so the string must outlive this object.
ScopedEnvironmentVariable::ScopedEnvironmentVariable (const char* variableName, const juce::String& value) : name (variableName)
{
    // Copied, as setenv may invalidate what getenv returned. An unset variable leaves previous
    // empty, so it is later unset again and not set to an empty string.
    if (const auto* old = std::getenv (name))
        previous = old;

    setenv (name, value.toRawUTF8(), 1);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (previous)
        setenv (name, previous->c_str(), 1);
    else
        unsetenv (name);
}

PrivateDbusDaemon::PrivateDbusDaemon (const juce::String& folderPrefix, const juce::String& policyRules)
    : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getNonexistentChildFile (folderPrefix + juce::String (getpid()), {}, false))
{
    folder.createDirectory();
    const auto config = folder.getChildFile ("bus.conf");
    config.replaceWithText (R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" + folder.getChildFile ("bus").getFullPathName() +
                            R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
)" + policyRules + R"(
  </policy>
</busconfig>
)");
    // With --nofork the daemon stays the very process started here, so stopping that process stops
    // the bus.
    daemon = std::make_unique<ToolProcess> (
        executable, juce::StringArray{ "--config-file=" + config.getFullPathName(), "--nofork", "--print-address" });
    address = daemon->readLine (startupTimeoutMs);
}

PrivateDbusDaemon::~PrivateDbusDaemon()
{
    // The daemon has to end before its folder and socket are removed.
    daemon.reset();

    // The folder holds sockets (the bus's, and any a test adds), which
    // juce::File::deleteRecursively does not list and so leaves, folder and all.
    std::error_code ignored;
    std::filesystem::remove_all (folder.getFullPathName().toStdString(), ignored);
}
} // namespace Larkspur::Testing
