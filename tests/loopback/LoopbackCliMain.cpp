// larkspur-update as shipped, but with its firmware server on 127.0.0.1 at
// a port given at run time (see LoopbackServerUrl.h) and the build's demo
// key as the maker's: the test build run under Wine against the device host,
// and on Linux against real devices, both serving catalogues signed with it.

#include "cli/CommandLine.h"
#include "common/StopSignals.h"
#include "tests/loopback/LoopbackServerUrl.h"

#include <LarkspurDemoSigningKey.h>
#include <juce_events/juce_events.h>

#include <cstdio>

namespace
{
/** The computer's own devices, with the loopback server. */
class LoopbackSource final : public Larkspur::Cli::EnvironmentSource
{
public:
    explicit LoopbackSource (juce::String url)
        : system (Larkspur::Cli::makeSystemEnvironmentSource()), serverUrl (std::move (url))
    {
    }

    Larkspur::UpdaterEnvironment environment() override
    {
        return system->environment().withFirmwareServerUrl (serverUrl).withFirmwarePublicKey (
            Larkspur::DemoSigningKey::publicKey);
    }

    bool close (juce::String& problem) override { return system->close (problem); }

private:
    std::unique_ptr<Larkspur::Cli::EnvironmentSource> system;
    juce::String serverUrl;
};
} // namespace

int main (int argc, char* argv[])
{
    Larkspur::StopSignals::install();
    juce::ScopedJuceInitialiser_GUI juce;

    juce::String problem;
    const auto url = Larkspur::Testing::loopbackServerUrl (problem);

    if (url.isEmpty())
    {
        std::fprintf (stderr, "%s\n", problem.toRawUTF8());
        return 2;
    }

    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    return Larkspur::Cli::runCommandLine (arguments, {}, [url] { return std::make_unique<LoopbackSource> (url); });
}
