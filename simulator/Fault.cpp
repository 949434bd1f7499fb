/*
 * Defines the ready-made faults and the factories for those that carry a value, and sorts the
 * kinds by whether the device still carries out the command.
 */
#include "simulator/Fault.h"

#include <libusb.h>

namespace Larkspur
{
const Fault Fault::timeout{ Kind::timeout };
const Fault Fault::requestTimeout{ Kind::requestTimeout };
const Fault Fault::disconnect{ Kind::disconnect };
const Fault Fault::shortRequest{ Kind::shortRequest };
const Fault Fault::garbledRequest{ Kind::garbledRequest };
const Fault Fault::disconnectBeforeReply{ Kind::disconnectBeforeReply };
const Fault Fault::shortReply{ Kind::shortReply };
const Fault Fault::badReply{ Kind::badReply };
// A stalled request is an ordinary usbError with the PIPE code, while a stalled reply has its own
// kind: dropsRequest() looks at the kind alone, and the two must differ there.
const Fault Fault::stallOnRequest{ Kind::usbError, 0, LIBUSB_ERROR_PIPE };
const Fault Fault::stallOnReply{ Kind::stallReply };
const Fault Fault::replyAtTheTimeOut{ Kind::replyAtTheTimeOut };
const Fault Fault::replyWithTheNextRequest{ Kind::replyWithTheNextRequest };

Fault Fault::reply (uint32_t w) noexcept { return { Kind::replyWord, w, 0 }; }

Fault Fault::usbError (int libusbCode) noexcept { return { Kind::usbError, 0, libusbCode }; }

// The two zeros fill word and usbErrorCode so that the time lands in delayMs.
Fault Fault::lateReply (int milliseconds) noexcept { return { Kind::lateReply, 0, 0, milliseconds }; }

bool Fault::dropsRequest() const noexcept
{
    switch (kind)
    {
        case Kind::timeout:
        case Kind::requestTimeout:
        case Kind::disconnect:
        case Kind::shortRequest:
        case Kind::usbError:
            return true;
        case Kind::garbledRequest: // the bootloader reads it, and refuses it
        case Kind::disconnectBeforeReply:
        case Kind::shortReply:
        case Kind::badReply:
        case Kind::replyWord:
        case Kind::stallReply:
        case Kind::lateReply:
        case Kind::replyAtTheTimeOut:
        case Kind::replyWithTheNextRequest:
            return false;
    }

    // Reached only for a value outside the enumerators, since the switch names each of them.
    return true;
}
} // namespace Larkspur
