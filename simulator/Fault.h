#pragma once

#include <cstdint>

namespace Larkspur
{
/** How often a planned fault strikes. Any positive count is allowed:
    static_cast<Times> (5), or timesCount (5). */
enum class Times : int
{
    always = -1,
    once = 1,
    twice = 2,
};

constexpr Times timesCount (int n) noexcept { return static_cast<Times> (n); }

/** What goes wrong with one request to a device in bootloader mode.

    Request-side faults (the command is not carried out):
    - timeout: the request is swallowed and never answered; the response read
      runs into its time-out.
    - requestTimeout: the device does not take the request; the request
      transfer itself times out.
    - disconnect: the device drops off the bus as the request arrives; the
      request transfer fails with LIBUSB_ERROR_NO_DEVICE.
    - shortRequest: the device takes only half of the request bytes.
    - usbError (code): the request transfer fails with that libusb code.
      LIBUSB_ERROR_PIPE (stallOnRequest) is the device stalling its request
      endpoint: it stays halted, failing every later request the same way,
      until the host clears the halt or sets the configuration again.
    - garbledRequest: the request arrives with its header mark byte flipped;
      the bootloader finds it malformed and answers its own error status
      (SimulatedBootloader::malformedRequest) without carrying it out, as it
      does for any request it cannot read.

    Reply-side faults (the command is carried out, the reply goes wrong):
    - disconnectBeforeReply: the device drops off the bus before it answers;
      the response read fails with LIBUSB_ERROR_NO_DEVICE.
    - shortReply: only two of the four reply bytes arrive.
    - badReply: the reply word's high half is inverted, so a half-word reply
      fails its complement test and a status word is unexpected.
    - reply (word): the reply is exactly word.
    - stallOnReply: the device halts its response endpoint instead of
      answering; the reply is lost, and every read fails with
      LIBUSB_ERROR_PIPE until the host clears the halt or sets the
      configuration again.
    - lateReply (ms): the reply leaves the device ms after the request, as a
      slow erase or page write answers; beyond the read's time-out (1000 ms)
      it waits to be read by whatever reads next.
    - replyAtTheTimeOut: the reply arrives just as the read's time-out
      fires; libusb answers LIBUSB_ERROR_TIMEOUT with all four bytes
      transferred.
    - replyWithTheNextRequest: the reply leaves the device only when the
      next request arrives, as one more than two seconds late does: after
      the read's time-out and the host's wait for a late reply, so the
      retry's read gets it. */
struct Fault
{
    enum class Kind
    {
        timeout,
        requestTimeout,
        disconnect,
        shortRequest,
        usbError,
        garbledRequest,
        disconnectBeforeReply,
        shortReply,
        badReply,
        replyWord,
        stallReply,
        lateReply,
        replyAtTheTimeOut,
        replyWithTheNextRequest,
    };

    Kind kind = Kind::timeout;
    uint32_t word = 0;
    int usbErrorCode = 0;
    int delayMs = 0;

    static const Fault timeout;
    static const Fault requestTimeout;
    static const Fault disconnect;
    static const Fault shortRequest;
    static const Fault garbledRequest;
    static const Fault disconnectBeforeReply;
    static const Fault shortReply;
    static const Fault badReply;
    static const Fault stallOnRequest;
    static const Fault stallOnReply;
    static const Fault replyAtTheTimeOut;
    static const Fault replyWithTheNextRequest;

    static Fault reply (uint32_t word) noexcept;
    static Fault usbError (int libusbCode) noexcept;
    static Fault lateReply (int milliseconds) noexcept;

    /** The device does not carry out the command. */
    bool dropsRequest() const noexcept;
};

/** How a bootloader can carry out "restart to normal firmware" without its
    reply ever reaching the host, as real ones do:
    - resetsAtOnce: it resets before the reply is read; the read fails as the
      device leaves the bus.
    - staysSilent: it sends no reply and resets resetAfterMs after the
      request, once the read has given up.
    - stalls: it halts its response endpoint and resets resetAfterMs after
      the request.
    - repliesLate: its reply leaves replyDelayMs after the request (on the
      bus's clock, as Fault::lateReply), and it resets resetAfterMs after the
      request.
    Between the request and the reset it takes no further request. The
    delays of the last three are the device's own time (not scaled by the
    bus), so a test on a scaled bus scales them itself. */
struct LostRestartReply
{
    enum class Form
    {
        resetsAtOnce,
        staysSilent,
        stalls,
        repliesLate,
    };

    Form form = Form::resetsAtOnce;
    int resetAfterMs = 0;
    int replyDelayMs = 0;
};
} // namespace Larkspur
