#pragma once

#include "tests/support/ToolProcess.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <string>

namespace Larkspur::Testing
{
/** An environment variable for this process (and what it starts), put back
    as it was afterwards. */
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* name, const juce::String& value);
    ~ScopedEnvironmentVariable();

    ScopedEnvironmentVariable (const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator= (const ScopedEnvironmentVariable&) = delete;

private:
    const char* name;
    std::optional<std::string> previous;
};

/** A dbus-daemon of the test's own, without service activation, listening on
    a socket in a fresh folder, which is removed with everything in it when
    the daemon ends. Stopped by its process id. */
class PrivateDbusDaemon
{
public:
    static constexpr const char* executable = "/usr/bin/dbus-daemon";

    /** policyRules go inside the configuration's default <policy>; the
        folder's name starts with folderPrefix. */
    PrivateDbusDaemon (const juce::String& folderPrefix, const juce::String& policyRules);
    ~PrivateDbusDaemon();

    static bool isInstalled() { return juce::File (executable).existsAsFile(); }

    bool isRunning() const { return address.isNotEmpty(); }

    /** The address the daemon printed; empty when it did not start. */
    const juce::String& getAddress() const noexcept { return address; }

    juce::File getFolder() const { return folder; }

private:
    juce::File folder;
    std::unique_ptr<ToolProcess> daemon;
    juce::String address;
};
} // namespace Larkspur::Testing
