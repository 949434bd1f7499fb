/*
 * Pins down the exact user-facing text for failed device communication. One function builds a
 * support fragment from a USB error, a command word and an optional response word; the other wraps
 * such a fragment in a sentence chosen by the result code. Each piece of a fragment brings its own
 * leading space, and the sentence takes the fragment unchanged, so spacing is part of what is
 * compared.
 */
#include "device/CommResult.h"

#include <gtest/gtest.h>
#include <libusb.h>

using namespace Larkspur;

TEST (SupportInfo, PiecesAppearOnlyWhenTheyCarrySomething)
{
    struct Case
    {
        int32_t usbError;
        uint32_t command;
        bool hasResponse;
        uint32_t response;
        const char* expected;
    };

    // Pieces come in the order E, C, R, with lower-case hex. Zero means absent for the error and
    // the command but not for the response: with hasResponse set, a response of 0 still gives
    // R=0x0.
    const Case cases[] = {
        { 0, 0, false, 0, "" },
        { 0, 0, false, 0xC0, "" }, // a response word without hasResponse is not shown
        { 0, 0, true, 0, " R=0x0" },
        { 0, 0x0A, false, 0, " C=0xa" },
        { 0, 0x37, true, 0xC1, " C=0x37 R=0xc1" },
        { LIBUSB_ERROR_TIMEOUT, 0x37, false, 0, " E=Operation timed out C=0x37" },
        { LIBUSB_ERROR_NO_DEVICE, 0x10, false, 0, " E=No such device (it may have been disconnected) C=0x10" },
        { LIBUSB_ERROR_OTHER, 0, false, 0, " E=Other error" },
        { 7, 0, false, 0, " E=Other error" }, // positive codes are outside libusb's table
        { -1000, 0, false, 0, " E=Other error" },
        { 0, 0x81, true, 0xFFFFFFFF, " C=0x81 R=0xffffffff" },
        { LIBUSB_ERROR_IO, 0xFFFFFFFF, true, 0x0001FFFE, " E=Input/Output Error C=0xffffffff R=0x1fffe" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (formatSupportInfo (c.usbError, c.command, c.hasResponse, c.response), c.expected)
            << c.usbError << " " << c.command << " " << c.hasResponse << " " << c.response;
}

// Counts from LIBUSB_ERROR_OTHER (-99) up to -1, so the unassigned codes between the named errors
// are compared too.
TEST (SupportInfo, UsesTheRealLibusbTextForEveryErrorCode)
{
    // The texts are whatever the installed libusb says: support compares them
    // with libusb's documentation, so they must never be rewritten here.
    for (int code = LIBUSB_ERROR_OTHER; code < 0; ++code)
        EXPECT_EQ (formatSupportInfo (code, 0, false, 0), " E=" + juce::String (libusb_strerror (code))) << code;
}

TEST (MessageForResult, EveryResultValue)
{
    const juce::String support = " E=Operation timed out C=0x37";

    // A disconnect is the one result here whose message drops the support text.
    EXPECT_EQ (messageForResult (Disconnected, support),
               "The device disconnected during communication, please check your USB connection");
    // The double space after the colon is the sentence's own space followed by the fragment's
    // leading one.
    EXPECT_EQ (messageForResult (TimedOut, support),
               "Timed out while communicating with device, please check your USB connection (support info:  E=Operation timed "
               "out C=0x37)");
    EXPECT_EQ (messageForResult (InternalError, support),
               "An internal error happened (support info:  E=Operation timed out C=0x37)");
    EXPECT_EQ (messageForResult (BadReply, " C=0x10 R=0x1"), "An internal error happened (support info:  C=0x10 R=0x1)");

    for (int32_t other : { 0, 5, 7, -1, 192 })
        EXPECT_EQ (messageForResult (other, " C=0x37 R=0xc1"),
                   "Unexpected response from the device (support info:  C=0x37 R=0xc1)")
            << other;

    EXPECT_EQ (messageForResult (TimedOut, formatSupportInfo (0, 0, false, 0)),
               "Timed out while communicating with device, please check your USB connection (support info: )");
}
