/*
 * Starts from the build settings and derives changed environments: each with...() copies the whole
 * object, replaces one field and returns the copy, so calls chain and the original keeps its
 * values. Copies share the same borrowed ports and bus, as only the pointers are copied.
 */
#include "update/UpdaterEnvironment.h"

#include "LarkspurBuildSettings.h"

namespace Larkspur
{
UpdaterEnvironment::UpdaterEnvironment (MidiPorts& midiPorts, UsbBus& usbBus)
    : midi (&midiPorts), usb (&usbBus), firmwareServerUrl (BuildSettings::firmwareServerBaseUrl),
      websiteHost (BuildSettings::websiteHost), firmwarePublicKey (BuildSettings::firmwarePublicKey)
{
}

UpdaterEnvironment UpdaterEnvironment::withFirmwarePublicKey (const juce::String& makerPublicKey) const
{
    auto copy = *this;
    copy.firmwarePublicKey = makerPublicKey;
    return copy;
}

UpdaterEnvironment UpdaterEnvironment::withFirmwareServerUrl (const juce::String& baseUrl) const
{
    auto copy = *this;
    copy.firmwareServerUrl = baseUrl;
    return copy;
}

UpdaterEnvironment UpdaterEnvironment::withWebsiteHost (const juce::String& host) const
{
    auto copy = *this;
    copy.websiteHost = host;
    return copy;
}

UpdaterEnvironment UpdaterEnvironment::withPollIntervalMs (int milliseconds) const
{
    auto copy = *this;
    // Zero and negative steps are raised to 1 ms: 0 or -5 gives 1, 50 stays 50.
    copy.pollIntervalMs = juce::jmax (1, milliseconds);
    return copy;
}

UpdaterEnvironment UpdaterEnvironment::withBootloaderAccessCheck (std::function<bool()> check) const
{
    auto copy = *this;
    // An empty function brings back the default, as mayOpenBootloader() then answers true.
    copy.bootloaderAccessCheck = std::move (check);
    return copy;
}

UpdaterEnvironment UpdaterEnvironment::withKeepAwake (KeepAwakeFactory factory) const
{
    auto copy = *this;
    // With an empty factory, takeKeepAwake() answers nullptr instead of calling it.
    copy.keepAwake = std::move (factory);
    return copy;
}
} // namespace Larkspur
