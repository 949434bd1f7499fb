#pragma once

#include "tests/umockdev/GObjectRef.h"

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <optional>

namespace Larkspur
{
/** The URBs of one usbfs node, as the kernel keeps them: submitted ones wait
    until the device finishes them (or they are discarded, or the device
    goes), finished ones wait until the file that submitted them reaps them.

    A URB is the client's struct usbdevfs_urb as umockdev resolved it, with its
    data buffer; finishing one writes status, actual length and (for IN) the
    data into it, and umockdev copies all of it back to the client when the
    reap that hands it over completes. */
class UrbQueue
{
public:
    struct Urb
    {
        GObjectRef<UMockdevIoctlData> block;  // the struct usbdevfs_urb
        GObjectRef<UMockdevIoctlData> buffer; // what its buffer points to
        GObjectRef<UMockdevIoctlClient> client;
        uint8_t endpoint = 0;
        /** The device NAKs it: the host controller keeps retrying, and the
            device has not taken its bytes yet. */
        bool heldOff = false;

        int length() const noexcept;
        uint8_t* data() const noexcept;
        /** The URB's address in the client, which DISCARDURB names. */
        gulong address() const noexcept;
    };

    void submit (Urb urb);

    /** The oldest submitted URB still pending on this endpoint, or null. */
    const Urb* oldestPending (uint8_t endpoint) const;

    /** The oldest pending URB on this endpoint that the device holds off, or
        null. */
    const Urb* oldestHeldOff (uint8_t endpoint) const;

    void setHeldOff (const Urb& urb, bool heldOff);

    void finish (const Urb& urb, int status, int actualLength);

    /** Finishes every pending URB with this status (-ENODEV when the device
        goes). */
    void finishAll (int status);

    /** Finishes every pending URB on this endpoint with this status (-EPIPE
        on a halted endpoint). */
    void finishAll (uint8_t endpoint, int status);

    /** Marks the pending URB at this address cancelled (-ENOENT) and finished;
        false when the client has no such URB pending. */
    bool discard (const UMockdevIoctlClient* client, gulong address);

    std::optional<Urb> takeFinished (const UMockdevIoctlClient* client);

    /** Forgets the URBs of files that were closed, as the kernel kills them. */
    void dropClosedClients();

    bool hasFinished() const noexcept { return ! finished.empty(); }
    int pendingCount() const noexcept { return static_cast<int> (pending.size()); }

private:
    std::deque<Urb> pending;
    std::deque<Urb> finished;
};
} // namespace Larkspur
