#pragma once

#include "app/FirmwareUpdateApplication.h"
#include "demo/DemoWorld.h"

#include <memory>

namespace Larkspur
{
/** The program itself, same window and code, with its device and firmware
    server simulated in-process, so that anyone can watch a whole update
    without hardware. */
class DemoApplication : public FirmwareUpdateApplication
{
public:
    DemoApplication() = default;
    ~DemoApplication() override;

    const juce::String getApplicationName() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;

protected:
    std::unique_ptr<MainComponent> createMainComponent() override;

private:
    // Made before the first window and destroyed after the last: the
    // window's update task borrows its ports, bus and server.
    std::unique_ptr<DemoWorld> world;
};
} // namespace Larkspur
