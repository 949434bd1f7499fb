/*
 * Moves each URB from the pending queue to the finished queue and then out to the client that
 * reaps it, writing the result into the client's own structure on the way. Every completion,
 * including a discard, goes through finish(). Nothing here takes a lock, so the owner must
 * serialise the calls.
 */
#include "tests/umockdev/UrbQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/usbdevice_fs.h>

namespace Larkspur
{
namespace
{
template <typename Field>
Field readField (const UMockdevIoctlData* block, size_t offset)
{
    Field value{};
    std::memcpy (&value, block->data + offset, sizeof (value));
    return value;
}

// The block is raw bytes, so memcpy avoids any demand on alignment. The offset must leave room for
// the whole field.
template <typename Field>
void writeField (UMockdevIoctlData* block, size_t offset, Field value)
{
    std::memcpy (block->data + offset, &value, sizeof (value));
}

bool isClosed (const UrbQueue::Urb& urb) { return umockdev_ioctl_client_get_connected (urb.client.get()) == FALSE; }
} // namespace

// A URB without a data buffer counts as zero bytes long.
int UrbQueue::Urb::length() const noexcept { return buffer ? buffer->data_len : 0; }

uint8_t* UrbQueue::Urb::data() const noexcept { return buffer ? buffer->data : nullptr; }

gulong UrbQueue::Urb::address() const noexcept { return block.get()->client_addr; }

void UrbQueue::submit (Urb urb)
{
    // Marks the URB as in flight; finish() overwrites both fields.
    writeField<int> (urb.block.get(), offsetof (usbdevfs_urb, status), -EINPROGRESS);
    writeField<int> (urb.block.get(), offsetof (usbdevfs_urb, actual_length), 0);
    pending.push_back (std::move (urb));
}

const UrbQueue::Urb* UrbQueue::oldestPending (uint8_t endpoint) const
{
    // New URBs join at the back, so the first match is the oldest. The pointer leads into the
    // queue and must not be kept once a URB is finished or dropped.
    const auto it = std::find_if (pending.begin(), pending.end(), [endpoint] (const Urb& u) { return u.endpoint == endpoint; });
    return it != pending.end() ? &*it : nullptr;
}

const UrbQueue::Urb* UrbQueue::oldestHeldOff (uint8_t endpoint) const
{
    const auto it =
        std::find_if (pending.begin(), pending.end(), [endpoint] (const Urb& u) { return u.endpoint == endpoint && u.heldOff; });
    return it != pending.end() ? &*it : nullptr;
}

void UrbQueue::setHeldOff (const Urb& urb, bool heldOff)
{
    for (auto& u : pending)
        if (u.block.get() == urb.block.get())
            u.heldOff = heldOff;
}

void UrbQueue::finish (const Urb& urb, int status, int actualLength)
{
    const auto it =
        std::find_if (pending.begin(), pending.end(), [&] (const Urb& u) { return u.block.get() == urb.block.get(); });

    // A URB that is no longer pending is left alone, so its first result stands.
    if (it == pending.end())
        return;

    writeField<int> (it->block.get(), offsetof (usbdevfs_urb, status), status);
    writeField<int> (it->block.get(), offsetof (usbdevfs_urb, actual_length), actualLength);
    // The parameter may refer to this very element, as when finishAll() passes pending.front(), so
    // it must not be read after the move.
    finished.push_back (std::move (*it));
    pending.erase (it);
}

void UrbQueue::finishAll (int status)
{
    while (! pending.empty())
        finish (pending.front(), status, 0);
}

void UrbQueue::finishAll (uint8_t endpoint, int status)
{
    // Each finish() removes the URB just found, so the loop ends once the endpoint has none left.
    while (const auto* urb = oldestPending (endpoint))
        finish (*urb, status, 0);
}

bool UrbQueue::discard (const UMockdevIoctlClient* client, gulong address)
{
    // The address alone is not enough, since two clients may use the same one for different URBs.
    const auto it = std::find_if (
        pending.begin(), pending.end(), [&] (const Urb& u) { return u.client.get() == client && u.address() == address; });

    if (it == pending.end())
        return false;

    finish (*it, -ENOENT, 0);
    return true;
}

std::optional<UrbQueue::Urb> UrbQueue::takeFinished (const UMockdevIoctlClient* client)
{
    // Hands URBs back in the order they finished, which can differ from the order of submission
    // across endpoints.
    const auto it = std::find_if (finished.begin(), finished.end(), [client] (const Urb& u) { return u.client.get() == client; });

    if (it == finished.end())
        return std::nullopt;

    auto urb = std::move (*it);
    finished.erase (it);
    return urb;
}

void UrbQueue::dropClosedClients()
{
    pending.erase (std::remove_if (pending.begin(), pending.end(), isClosed), pending.end());
    // Nobody will reap these any more, and keeping them would leave hasFinished() true.
    finished.erase (std::remove_if (finished.begin(), finished.end(), isClosed), finished.end());
}
} // namespace Larkspur
