/*
 * Checks the compat layer over JUCE: message box options, the translation of result codes and the
 * device list connection. The first test is built everywhere, the other two only on Linux with a
 * JUCE that lacks the 7.0.12 API.
 */
#include "common/JuceCompat.h"

#include <gtest/gtest.h>

using namespace Larkspur;

TEST (JuceCompat, MessageBoxFactoriesKeepTheButtonsInOrder)
{
    // The position of a text in the call becomes its button index, and callers tell the buttons
    // apart by that index.
    const auto ok = compat::MessageBoxOptions::makeOptionsOk (juce::MessageBoxIconType::WarningIcon, "T", "M", "Close");
    EXPECT_EQ (ok.getIconType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (ok.getTitle(), "T");
    EXPECT_EQ (ok.getMessage(), "M");
    ASSERT_EQ (ok.getNumButtons(), 1);
    EXPECT_EQ (ok.getButtonText (0), "Close");

    const auto two =
        compat::MessageBoxOptions::makeOptionsOkCancel (juce::MessageBoxIconType::InfoIcon, "T", "M", "See Changelog", "Close");
    ASSERT_EQ (two.getNumButtons(), 2);
    EXPECT_EQ (two.getButtonText (0), "See Changelog");
    EXPECT_EQ (two.getButtonText (1), "Close");

    const auto three = compat::MessageBoxOptions::makeOptionsYesNoCancel (
        juce::MessageBoxIconType::InfoIcon, "T", "M", "Upgrade", "See Changelog", "Close");
    ASSERT_EQ (three.getNumButtons(), 3);
    EXPECT_EQ (three.getButtonText (0), "Upgrade");
    EXPECT_EQ (three.getButtonText (1), "See Changelog");
    EXPECT_EQ (three.getButtonText (2), "Close");

    // Leaving out the button texts gives the defaults.
    const auto defaults = compat::MessageBoxOptions::makeOptionsYesNoCancel (juce::MessageBoxIconType::NoIcon, "T", "M");
    EXPECT_EQ (defaults.getButtonText (0), "Yes");
    EXPECT_EQ (defaults.getButtonText (1), "No");
    EXPECT_EQ (defaults.getButtonText (2), "Cancel");
}

#if ! LARKSPUR_JUCE_HAS_7_0_12_API && JUCE_LINUX
// With several buttons the last one reports 0 and the others count from 1, so code 0 means index
// buttons - 1 and any other code means code - 1. For three buttons, 1, 2, 0 become 0, 1, 2. A
// single button reports 0 and has index 0, which fits the same rule.
TEST (JuceCompat, Linux705ResultCodesBecomeButtonIndices)
{
    // What JUCE 7.0.5's AlertWindow-based boxes hand their callbacks on Linux.
    const std::tuple<int, int, int> cases[] = {
        // numButtons, result code, button index
        { 1, 0, 0 }, { 2, 1, 0 }, { 2, 0, 1 }, { 3, 1, 0 }, { 3, 2, 1 }, { 3, 0, 2 },
    };

    for (auto [buttons, code, index] : cases)
        EXPECT_EQ (compat::NativeMessageBox::buttonIndexFromResult (code, buttons), index)
            << buttons << " buttons, code " << code;
}

TEST (JuceCompat, DeviceListConnectionCanBeDroppedFromAnotherThread)
{
    std::atomic<int> calls{ 0 };
    auto connection = compat::MidiDeviceListConnection::make ([&calls] { ++calls; });

    std::thread other ([&connection] { connection.reset(); });
    // The thread holds the connection by reference, so it must have ended before the connection is
    // assigned again below.
    other.join();

    // The poller was handed to the message thread for deletion, and no
    // callback can come any more.
    EXPECT_EQ (calls.load(), 0);

    connection = compat::MidiDeviceListConnection::make ([&calls] { ++calls; });
    // Assigning an empty connection over a live one has to drop it, as reset() does.
    connection = compat::MidiDeviceListConnection{};
}
#endif
