// The window program as shipped, but with its firmware server on 127.0.0.1
// at a port given at run time (see LoopbackServerUrl.h) and the build's demo
// key as the maker's, whatever key the build settings give: the test build
// driven under Wine against the device host, and on Linux against real
// devices. Everything else is the program's own: the system's MIDI ports and
// USB bus, its dialogs, its soft restart.

#include "app/FirmwareUpdateApplication.h"
#include "app/MainComponent.h"
#include "app/UiProbe.h"
#include "tests/loopback/LoopbackServerUrl.h"
#include "update/SystemEnvironment.h"

#include <LarkspurDemoSigningKey.h>

namespace Larkspur
{
class LoopbackApplication final : public FirmwareUpdateApplication
{
public:
    LoopbackApplication() = default;

    ~LoopbackApplication() override
    {
        destroyMainWindow();
        system.reset();
    }

    void initialise (const juce::String& commandLine) override
    {
        if (system == nullptr)
        {
            juce::String problem;
            serverUrl = Testing::loopbackServerUrl (problem);

            if (serverUrl.isEmpty())
            {
                UiProbe::note ("loopback-problem " + problem.quoted());
                setApplicationReturnValue (2);
                quit();
                return;
            }

            system = std::make_unique<SystemEnvironment>();
            UiProbe::note ("loopback server=" + serverUrl);
        }

        FirmwareUpdateApplication::initialise (commandLine);
    }

    void shutdown() override
    {
        FirmwareUpdateApplication::shutdown();
        system.reset();
    }

protected:
    std::unique_ptr<MainComponent> createMainComponent() override
    {
        return std::make_unique<MainComponent> (
            system->environment().withFirmwareServerUrl (serverUrl).withFirmwarePublicKey (DemoSigningKey::publicKey));
    }

private:
    // Outlives every window: each window's task borrows its ports and bus.
    std::unique_ptr<SystemEnvironment> system;
    juce::String serverUrl;
};
} // namespace Larkspur

START_JUCE_APPLICATION (Larkspur::LoopbackApplication)
