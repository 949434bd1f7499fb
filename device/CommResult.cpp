/*
 * Turns the codes left by an exchange into a compact support text, and a result value into the
 * user's message, which can carry that text in parentheses.
 */
#include "device/CommResult.h"

#include <libusb.h>

namespace Larkspur
{
juce::String formatSupportInfo (int32_t lastUsbError, uint32_t lastCommand, bool hasResponse, uint32_t lastResponse)
{
    juce::String info;

    // libusb's own English text: it is what support and users search for, and
    // libusb maps every code outside its table to "Other error".
    if (lastUsbError != 0)
        info << " E=" << juce::String (libusb_strerror (lastUsbError));

    // Zero stands for no command sent yet; 0x10 gives " C=0x10".
    if (lastCommand != 0)
        info << " C=0x" << juce::String::toHexString (static_cast<juce::int64> (lastCommand));

    // The flag decides, not the value, so a reply of zero still shows as " R=0x0".
    if (hasResponse)
        info << " R=0x" << juce::String::toHexString (static_cast<juce::int64> (lastResponse));

    return info;
}

juce::String messageForResult (int32_t result, const juce::String& supportInfo)
{
    // Adds only the closing parenthesis, so each text passed in must leave one open.
    auto withSupport = [&supportInfo] (const char* text) { return juce::String (text) + supportInfo + ")"; };

    switch (result)
    {
        case Disconnected:
            return "The device disconnected during communication, please check your USB connection";
        case TimedOut:
            return withSupport ("Timed out while communicating with device, please check your USB connection (support info: ");
        case InternalError:
        case BadReply:
            return withSupport ("An internal error happened (support info: ");
        default:
            // Ok lands here too, since an exchange can succeed and still bring the wrong status
            // word.
            return withSupport ("Unexpected response from the device (support info: ");
    }
}
} // namespace Larkspur
