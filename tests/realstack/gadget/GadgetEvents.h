#pragma once

/** The words the bootloader gadget starts its events with, so that a case can
    find in the event log that a fault it planned really happened, and when.
    An event is "<word>: key=value key=value ... free text"; the values of
    request, command, planned and after are numbers (command in hex). */
namespace Larkspur::RealStack::GadgetEvent
{
/** A request the device read from its request endpoint. request= its
    exchange number, command= its command byte. */
inline constexpr const char* requestTaken = "request taken";

/** The device's reply to request= read by the host, after= milliseconds
    after that request was taken, planned= the delay the device was to
    answer it with. */
inline constexpr const char* replyRead = "reply read";

/** The endpoint is halted: the host's next transfer on it stalls. */
inline constexpr const char* requestEndpointHalted = "request endpoint halted";
inline constexpr const char* responseEndpointHalted = "response endpoint halted";

/** A halt the device was to make did not happen: the fault planned on it
    never struck. */
inline constexpr const char* haltFailed = "halt failed";

/** The byte that keeps dummy_hcd's IN FIFO full could not be parked: a reply
    written now would count as read before the host read it. Whatever the
    case checks, its timing is not the real link's. */
inline constexpr const char* parkingFailed = "parking failed";

/** A busy device (one that reads no request while its reply to request=
    is unread) saw the host's OUT transfer on the request endpoint pending
    on the host controller, after= milliseconds busy: it is NAKed until the
    reply is read. */
inline constexpr const char* requestNaked = "request NAKed while a reply is unread";

/** After a NAKed request, the device reads its request endpoint again,
    after= milliseconds busy. */
inline constexpr const char* busyEnded = "busy over";

/** The cable was pulled while the host's OUT transfer on the request
    endpoint was pending (seen on the host controller). */
inline constexpr const char* unpluggedWithRequestPending = "unplugged with a request pending";

/** The device was to pull the cable with a request pending, and no request
    came. */
inline constexpr const char* pendingUnplugFailed = "unplug with a request pending failed";

/** The restart command was carried out and the device reset before its
    reply to request= was written. */
inline constexpr const char* resetBeforeReply = "reset before its reply";
} // namespace Larkspur::RealStack::GadgetEvent
