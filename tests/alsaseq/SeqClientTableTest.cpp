/*
 * Exercises SeqClientTable directly and through SeqIoctls, with no kernel sequencer involved. The
 * fixture puts a device port and a user port into one table; the ioctls work on that same table,
 * so a subscription made by ioctl shows at once in dispatch(), write() and read(). Events from the
 * device go through dispatch() into the user's FIFO, while events the user writes end in the
 * port's input callback, which collects them in received. A test has to subscribe before it
 * expects delivery, since the fixture connects nothing. Ioctl, write and subscribe failures are
 * negative errno values, but read() reports a positive one in its error field.
 */
#include "tests/alsaseq/SeqClientTable.h"
#include "tests/alsaseq/SeqIoctls.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Larkspur;

namespace
{
// Card 1 under the 16 + 4N numbering: 16 + 4 * 1 = 20.
constexpr int deviceClient = 20;

// Both numbers are bytes in a sequencer address, so a port of -1 would become 255.
snd_seq_addr address (int client, int port) { return { static_cast<unsigned char> (client), static_cast<unsigned char> (port) }; }

// The value-initialised struct leaves flags and queue at 0, a plain subscription with no options.
snd_seq_port_subscribe subscription (snd_seq_addr sender, snd_seq_addr dest)
{
    snd_seq_port_subscribe s{};
    s.sender = sender;
    s.dest = dest;
    return s;
}

/** A table with a device port (as the USB-MIDI driver makes it) and a user
    client with one port, as JUCE opens its input. */
struct AlsaSeqRouting : ::testing::Test
{
    // The device client has to exist before its port is added, and the user client before
    // CREATE_PORT, because handle() answers -ENXIO to an unknown caller.
    void SetUp() override
    {
        table.addKernelClient (deviceClient, "Tempivox", 1);
        SeqClientTable::Port port;
        port.info.addr = address (deviceClient, 0);
        port.info.capability =
            SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;
        // Makes direct writes depend on a subscription: without a writer subscribed, they fail
        // with -ENODEV.
        port.outputOpensOnSubscription = true;
        // The callback captures the fixture, which owns the table as well, so the two go away
        // together.
        port.input = [this] (const SeqEvent& event)
        {
            received.push_back (event);
            return 0;
        };
        table.addKernelPort (deviceClient, port);

        user = table.openUserClient (1234);
        snd_seq_port_info info{};
        info.addr.client = static_cast<unsigned char> (user);
        // Without the SUBS bits only the owner may connect this port; the permission test relies
        // on that.
        info.capability = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_READ;
        ASSERT_EQ (ioctls.handle (user, SNDRV_SEQ_IOCTL_CREATE_PORT, &info), 0);
        // CREATE_PORT writes the number it chose back into the same struct.
        userPort = info.addr.port;
    }

    // Goes through the ioctl and not table.subscribe(), so that the caller's permissions are
    // checked.
    int subscribe (int caller, snd_seq_addr sender, snd_seq_addr dest)
    {
        auto s = subscription (sender, dest);
        return ioctls.handle (caller, SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT, &s);
    }

    // A three-byte SysEx from the device's port 0 to its subscribers. It takes two pool cells, one
    // for the record and one for the data, and so reads back as 56 bytes.
    SeqEvent reply()
    {
        const uint8_t bytes[] = { 0xf0, 0x01, 0xf7 };
        auto event = SeqEvent::sysex (bytes, sizeof (bytes));
        event.record.source = address (deviceClient, 0);
        event.record.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
        return event;
    }

    // Builds the write() layout by hand: the 28-byte record, then the data unpadded, 31 bytes in
    // all. The source client stays 0, as write() fills in the real one. Returns the bytes taken or
    // a negative errno.
    long writeToSubscribers (int caller, int port)
    {
        const uint8_t bytes[] = { 0xf0, 0x02, 0xf7 };
        auto event = SeqEvent::sysex (bytes, sizeof (bytes));
        event.record.source.port = static_cast<unsigned char> (port);
        event.record.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
        event.record.queue = SNDRV_SEQ_QUEUE_DIRECT;
        std::vector<uint8_t> buffer (28 + sizeof (bytes));
        std::memcpy (buffer.data(), &event.record, 28);
        std::memcpy (buffer.data() + 28, bytes, sizeof (bytes));
        return table.write (caller, buffer.data(), buffer.size());
    }

    // Must stay ahead of ioctls, which is built from it: members are initialised in the order they
    // are declared.
    SeqClientTable table;
    SeqIoctls ioctls{ table };
    std::vector<SeqEvent> received;
    int user = -1;
    int userPort = -1;
};
} // namespace

// Removing 128 frees the number that user holds, and the next open takes it again, so the queries
// below still come from a valid caller.
TEST_F (AlsaSeqRouting, ListsTheSystemClientsAndNumbersUserClientsFrom128)
{
    EXPECT_EQ (user, 128);
    EXPECT_EQ (table.openUserClient (1), 129);
    table.removeClient (128);
    EXPECT_EQ (table.openUserClient (1), 128) << "the lowest free number";

    snd_seq_client_info info{};
    // A negative number starts the walk at client 0. Each answer overwrites info, whose client
    // number is then the place to go on from.
    info.client = -1;
    std::vector<std::string> names;

    while (ioctls.handle (user, SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT, &info) == 0)
        names.push_back (info.name);

    // The order is by client number, not by when they were opened: the device is 20, the user
    // clients 128 and 129.
    EXPECT_EQ (names, (std::vector<std::string>{ "System", "Midi Through", "Tempivox", "Client-128", "Client-129" }));

    snd_seq_port_info port{};
    port.addr = address (deviceClient, 0);
    port.addr.port = 255; // libasound starts from -1
    EXPECT_EQ (ioctls.handle (user, SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT, &port), 0);
    EXPECT_EQ (port.addr.port, 0);
    // The last answer was port 0, so the search goes on from 1 and finds nothing.
    EXPECT_EQ (ioctls.handle (user, SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT, &port), -ENOENT);
}

// The result of dispatch() is the number of subscribers the event was handed to.
TEST_F (AlsaSeqRouting, RepliesReachOnlySubscribersAndWaitInTheirFifo)
{
    EXPECT_EQ (table.dispatch (deviceClient, reply()), 0) << "nobody reads: the reply goes nowhere";
    EXPECT_FALSE (table.hasQueuedInput());

    ASSERT_EQ (subscribe (user, address (deviceClient, 0), address (user, userPort)), 0);
    EXPECT_EQ (table.dispatch (deviceClient, reply()), 1);
    EXPECT_EQ (table.dispatch (deviceClient, reply()), 1);
    EXPECT_TRUE (table.hasQueuedInput()) << "queued until read";

    // Large enough for both replies, so one read empties the FIFO.
    std::vector<uint8_t> buffer (14000);
    const auto read = table.read (user, buffer.data(), buffer.size());
    EXPECT_EQ (read.bytes, 2 * 56);
    snd_seq_event record;
    std::memcpy (&record, buffer.data(), sizeof (record));
    EXPECT_EQ (record.source.client, deviceClient);
    // The reply was addressed to "subscribers"; the delivered copy names the port it reached.
    EXPECT_EQ (record.dest.client, user);
    EXPECT_EQ (record.dest.port, userPort);
    EXPECT_FALSE (table.hasQueuedInput());

    table.removeClient (deviceClient);
    EXPECT_TRUE (table.allSubscriptions().empty()) << "a device that leaves takes its subscriptions along";
}

// Compares the two ways to the device: direct() names its port as the destination,
// writeToSubscribers() follows the subscriptions.
TEST_F (AlsaSeqRouting, WritesReachTheDeviceOnlyThroughAWriteSubscription)
{
    auto direct = [&]
    {
        const uint8_t bytes[] = { 0xf0, 0x03, 0xf7 };
        auto event = SeqEvent::sysex (bytes, sizeof (bytes));
        event.record.source.port = static_cast<unsigned char> (userPort);
        event.record.dest = address (deviceClient, 0);
        event.record.queue = SNDRV_SEQ_QUEUE_DIRECT;
        std::vector<uint8_t> buffer (28 + sizeof (bytes));
        std::memcpy (buffer.data(), &event.record, 28);
        std::memcpy (buffer.data() + 28, bytes, sizeof (bytes));
        return table.write (user, buffer.data(), buffer.size());
    };

    EXPECT_EQ (direct(), -ENODEV) << "the device's output is not open without a writer";
    EXPECT_EQ (writeToSubscribers (user, userPort), 31) << "no subscribers: taken, delivered to none";
    EXPECT_EQ (writeToSubscribers (user, userPort + 1), -EINVAL) << "from a port the writer does not have";

    ASSERT_EQ (subscribe (user, address (user, userPort), address (deviceClient, 0)), 0);
    // The same sender and destination again is refused and not counted twice.
    EXPECT_EQ (subscribe (user, address (user, userPort), address (deviceClient, 0)), -EBUSY);
    EXPECT_EQ (writeToSubscribers (user, userPort), 31);
    EXPECT_EQ (direct(), 31);
    // Only the two writes after the subscription arrived; the earlier ones left nothing behind to
    // be delivered late.
    ASSERT_EQ (received.size(), 2u);
    EXPECT_EQ (received[0].data, (std::vector<uint8_t>{ 0xf0, 0x02, 0xf7 }));
    // The written record carried client 0 as its source.
    EXPECT_EQ (received[0].record.source.client, user) << "the kernel stamps the sender";
}

// A caller needs no permission for its own end, so each refusal below comes from the other end of
// the connection.
TEST_F (AlsaSeqRouting, SubscriptionsNeedThePortsPermission)
{
    const int other = table.openUserClient (1);
    snd_seq_port_info info{};
    info.addr.client = static_cast<unsigned char> (other);
    info.capability = SNDRV_SEQ_PORT_CAP_READ; // not for others to subscribe to
    ASSERT_EQ (ioctls.handle (other, SNDRV_SEQ_IOCTL_CREATE_PORT, &info), 0);

    // The user owns the destination, so only the sender counts, and it has READ without SUBS_READ.
    EXPECT_EQ (subscribe (user, address (other, info.addr.port), address (user, userPort)), -EPERM);
    EXPECT_EQ (subscribe (other, address (other, info.addr.port), address (user, userPort)), -EPERM)
        << "the user's port does not allow others to write";
    // The device has no port 5, and a missing port is found before permissions are looked at.
    EXPECT_EQ (subscribe (user, address (deviceClient, 5), address (user, userPort)), -EINVAL);

    snd_seq_client_info rename{};
    rename.client = other;
    // The type has to match the client's own, or the answer is -EINVAL even for the owner.
    rename.type = USER_CLIENT;
    std::strcpy (rename.name, "JUCE");
    EXPECT_EQ (ioctls.handle (user, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, &rename), -EPERM) << "only its own name";
    EXPECT_EQ (ioctls.handle (other, SNDRV_SEQ_IOCTL_SET_CLIENT_INFO, &rename), 0);
    EXPECT_EQ (table.findClient (other)->name, "JUCE");
}

TEST_F (AlsaSeqRouting, PoolSizeAndFlushAreTheCallersOwn)
{
    ASSERT_EQ (subscribe (user, address (deviceClient, 0), address (user, userPort)), 0);
    table.dispatch (deviceClient, reply());

    snd_seq_client_pool pool{};
    pool.client = user;
    ASSERT_EQ (ioctls.handle (user, SNDRV_SEQ_IOCTL_GET_CLIENT_POOL, &pool), 0);
    EXPECT_EQ (pool.input_pool, 200);
    // The queued reply holds two of the 200 cells.
    EXPECT_EQ (pool.input_free, 198);

    snd_seq_remove_events remove{};
    remove.remove_mode = SNDRV_SEQ_REMOVE_INPUT;
    EXPECT_EQ (ioctls.handle (user, SNDRV_SEQ_IOCTL_REMOVE_EVENTS, &remove), 0);
    EXPECT_FALSE (table.hasQueuedInput());

    // One cell: the reply's data alone needs all of it (ENOMEM).
    pool.input_pool = 1;
    // The resize also empties the FIFO. pool.client is still the user's number, since
    // GET_CLIENT_POOL fills it in again.
    EXPECT_EQ (ioctls.handle (user, SNDRV_SEQ_IOCTL_SET_CLIENT_POOL, &pool), 0);
    // One cell of data is as much as the whole pool has, so nothing is queued, yet the subscriber
    // still counts as reached.
    EXPECT_EQ (table.dispatch (deviceClient, reply()), 1) << "refused by the small pool: the driver is not told";
    EXPECT_TRUE (table.findClient (user)->fifo->isOverrun());

    std::vector<uint8_t> buffer (14000);
    // The overrun is reported by the next read, which is how the client learns that input was
    // lost.
    EXPECT_EQ (table.read (user, buffer.data(), buffer.size()).error, ENOSPC);
}
