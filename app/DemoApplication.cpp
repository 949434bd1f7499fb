/*
 * Runs the ordinary application against a simulated world, which is built before the base class
 * opens a window and released after the base class has closed it.
 */
#include "app/DemoApplication.h"

#include "app/MainComponent.h"
#include "app/UiProbe.h"

namespace Larkspur
{
DemoApplication::~DemoApplication()
{
    destroyMainWindow();
    world.reset();
}

const juce::String DemoApplication::getApplicationName() { return "Larkspur Firmware Update Demo"; }

void DemoApplication::initialise (const juce::String& commandLine)
{
    // A soft restart calls initialise again; the world made the first time is kept, so the new
    // window borrows the same one.
    if (world == nullptr)
    {
        world = std::make_unique<DemoWorld>();

        if (! world->isReady())
        {
            juce::Logger::writeToLog (world->getProblem());
            setApplicationReturnValue (1);
            quit();
            return;
        }

        UiProbe::note ("demo server=" + world->getServerUrl());
    }

    FirmwareUpdateApplication::initialise (commandLine);
}

void DemoApplication::shutdown()
{
    FirmwareUpdateApplication::shutdown();
    world.reset();
}

std::unique_ptr<MainComponent> DemoApplication::createMainComponent()
{
    return std::make_unique<MainComponent> (world->environment());
}
} // namespace Larkspur
