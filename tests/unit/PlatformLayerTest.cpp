/*
 * Runs the USB and MIDI links over the real back ends and checks how they report that no device is
 * there: opening fails, match counts are zero and output arguments keep their values. Each test
 * skips its device checks when it finds a matching device, because the answers would then differ.
 */
#include "device/BootloaderLink.h"
#include "device/MIDISysExComm.h"
#include "device/platform/JuceMidiPorts.h"
#include "device/platform/LibusbBus.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Larkspur;

// These run the production layers on the real libusb and JUCE. CI machines
// have neither USB nor MIDI hardware: both must say "nothing there" cleanly.

TEST (LibusbBus, AnswersNoDeviceWithoutUsbHardware)
{
    LibusbBus bus;
    BootloaderLink link (bus);
    // Having no device is not an initialisation failure; the later answers mean something only if
    // the library started.
    ASSERT_FALSE (link.hasInitFailed()) << link.getSupportInfo();

    const auto result = link.connect();

    if (result == Ok)
        GTEST_SKIP() << "a bootloader-mode device is connected to this machine";

    EXPECT_EQ (result, Disconnected);
    EXPECT_EQ (link.getMatchCount(), 0);
    EXPECT_FALSE (link.isLinkOpen());

    // A preset value makes it visible that the failed exchange writes nothing.
    uint16_t value = 0x1234;
    EXPECT_EQ (link.exchangeHalfWord (0x10, value), Disconnected);
    EXPECT_EQ (value, 0x1234);
    // The 0x10 is the number passed to the exchange above, which the info text names although the
    // exchange failed.
    EXPECT_EQ (link.getSupportInfo(), " C=0x10");
}

TEST (JuceMidiPorts, ListsAndOpensNothingWithoutMidiHardware)
{
    JuceMidiPorts ports;
    const auto inputs = ports.getInputDevices();
    const auto outputs = ports.getOutputDevices();

    EXPECT_EQ (ports.openOutput ("no such port"), nullptr);
    struct Ignore : juce::MidiInputCallback
    {
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override {}
    } ignore;
    EXPECT_EQ (ports.openInput ("no such port", &ignore), nullptr);

    int notices = 0;
    auto connection = ports.makeDeviceListConnection ([&notices] { ++notices; });
    // Dropped before the links are tried; the count checked at the end must still be 0.
    connection.reset();

    MIDISysExComm link (ports);
    // Looks for a device by the start of its port name before the link is opened, so the skip
    // comes ahead of any message to real hardware.
    const bool deviceConnected = std::any_of (outputs.begin(),
                                              outputs.end(),
                                              [] (const juce::MidiDeviceInfo& port) {
                                                  return port.name.startsWith ("Tempivox") || port.name.startsWith ("Quillo II");
                                              });

    if (deviceConnected)
        GTEST_SKIP() << "a device is connected to this machine";

    EXPECT_FALSE (link.open());
    EXPECT_EQ (link.getMatchingPortCount(), 0);

    uint16_t version = 7;
    int32_t model = 7;
    EXPECT_FALSE (link.queryDeviceInfo (version, model));
    EXPECT_EQ (version, 7);
    EXPECT_EQ (model, 7);
    // The link never opened, so this call has nothing to send to and just has to return.
    link.requestBootloader();
    EXPECT_EQ (notices, 0);
    juce::ignoreUnused (inputs);
}
