/*
 * Answers the sequencer's ioctls from a SeqClientTable, as the kernel would for an open client.
 * handle() finds the calling client, reads the untyped argument as the struct that belongs to the
 * request, and passes both to one method per request. Those methods check ownership and permission
 * and leave the clients, ports and subscriptions to the table, which holds all the state they
 * share. Results go back in the caller's struct, and the return value is 0 or a negative errno.
 */
#include "tests/alsaseq/SeqIoctls.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

namespace Larkspur
{
namespace
{
/** What SYSTEM_INFO reports besides the client count. */
constexpr int maxQueues = 32;
constexpr int maxChannels = 256;

/** The write pool each client gets (SNDRV_SEQ_DEFAULT_EVENTS); only queued
    events use it, so it stays free here. */
constexpr int outputPoolCells = 500;

// What a port must grant before a client that does not own it may connect it. READ or WRITE alone
// is not enough; the matching SUBS bit must be there too.
constexpr unsigned int readPermission = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned int writePermission = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;

// True only if all wanted bits are set: a port with just READ fails readPermission.
bool has (unsigned int capability, unsigned int wanted) { return (capability & wanted) == wanted; }

// Nothing checks the type: the request number alone tells what argument points to, so each case in
// handle() must name the struct its request is defined with. The pointer must not be null.
template <typename T>
T& as (void* argument)
{
    return *static_cast<T*> (argument);
}
} // namespace

// Works on the caller's table and keeps no copy, so the table must outlive this object.
SeqIoctls::SeqIoctls (SeqClientTable& t) : table (t) {}

// Requests that change something get the caller's own client as well, to compare with the one
// named in the argument. Those that only look something up take their target from the argument, so
// any client may ask about any other.
int SeqIoctls::handle (int caller, unsigned long request, void* argument)
{
    // Looked up on each call, as a client may have been removed since the last one.
    auto* self = table.findClient (caller);

    if (self == nullptr)
        return -ENXIO;

    switch (request)
    {
        case SNDRV_SEQ_IOCTL_PVERSION:
            as<int> (argument) = protocolVersion;
            return 0;
        case SNDRV_SEQ_IOCTL_CLIENT_ID:
            as<int> (argument) = caller;
            return 0;
        // Accepted, but the version is not kept, so it changes no later answer.
        case SNDRV_SEQ_IOCTL_USER_PVERSION:
            return 0;
        case SNDRV_SEQ_IOCTL_RUNNING_MODE:
        {
            // With 8-byte longs, cpu_mode may be 0 to 8, so a 32-bit client is accepted as well;
            // big-endian is refused.
            const auto& info = as<snd_seq_running_info> (argument);
            // This machine's byte order and word size only.
            return info.big_endian == 0 && info.cpu_mode <= sizeof (long) ? 0 : -EINVAL;
        }
        case SNDRV_SEQ_IOCTL_SYSTEM_INFO:
            return systemInfo (as<snd_seq_system_info> (argument));
        case SNDRV_SEQ_IOCTL_GET_CLIENT_INFO:
            return getClientInfo (as<snd_seq_client_info> (argument));
        case SNDRV_SEQ_IOCTL_SET_CLIENT_INFO:
            return setClientInfo (*self, as<snd_seq_client_info> (argument));
        case SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT:
            return queryNextClient (as<snd_seq_client_info> (argument));
        case SNDRV_SEQ_IOCTL_CREATE_PORT:
            return createPort (*self, as<snd_seq_port_info> (argument));
        case SNDRV_SEQ_IOCTL_DELETE_PORT:
            return deletePort (*self, as<snd_seq_port_info> (argument));
        case SNDRV_SEQ_IOCTL_GET_PORT_INFO:
            return getPortInfo (as<snd_seq_port_info> (argument));
        case SNDRV_SEQ_IOCTL_SET_PORT_INFO:
            return setPortInfo (*self, as<snd_seq_port_info> (argument));
        case SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT:
            return queryNextPort (as<snd_seq_port_info> (argument));
        case SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT:
            return subscribePort (*self, as<snd_seq_port_subscribe> (argument));
        case SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT:
            return unsubscribePort (*self, as<snd_seq_port_subscribe> (argument));
        case SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION:
            return getSubscription (as<snd_seq_port_subscribe> (argument));
        case SNDRV_SEQ_IOCTL_QUERY_SUBS:
            return querySubscriptions (as<snd_seq_query_subs> (argument));
        case SNDRV_SEQ_IOCTL_GET_CLIENT_POOL:
            return getClientPool (as<snd_seq_client_pool> (argument));
        case SNDRV_SEQ_IOCTL_SET_CLIENT_POOL:
            return setClientPool (*self, as<snd_seq_client_pool> (argument));
        case SNDRV_SEQ_IOCTL_REMOVE_EVENTS:
            return removeEvents (*self, as<snd_seq_remove_events> (argument));
        // The usual errno for a request that a file does not know.
        default:
            return -ENOTTY;
    }
}

// Fields not set below read as 0. The limits come from the table's own constants, so they agree
// with what it uses.
int SeqIoctls::systemInfo (snd_seq_system_info& info)
{
    std::memset (&info, 0, sizeof (info));
    info.queues = maxQueues;
    info.clients = SeqClientTable::maxClients;
    info.ports = SeqClientTable::maxPortsPerClient;
    info.channels = maxChannels;
    info.cur_clients = table.clientCount();
    return 0;
}

// Clears the struct first, so nothing the caller left there survives. Callers must therefore take
// the wanted client number out of info before this runs.
void SeqIoctls::fillClientInfo (const SeqClientTable::Client& client, snd_seq_client_info& info) const
{
    std::memset (&info, 0, sizeof (info));
    info.client = client.id;
    info.type = client.type;
    // One byte less than the field, so the cleared last byte always ends the name; a longer name
    // is cut.
    std::strncpy (info.name, client.name.c_str(), sizeof (info.name) - 1);
    info.filter = client.filter;
    std::memcpy (info.event_filter, client.eventFilter.data(), sizeof (info.event_filter));
    info.num_ports = static_cast<int> (client.ports.size());
    info.card = client.card;
    info.pid = client.pid;
}

int SeqIoctls::getClientInfo (snd_seq_client_info& info)
{
    const auto* client = table.findClient (info.client);

    if (client == nullptr)
        return -ENOENT;

    fillClientInfo (*client, info);
    return 0;
}

// Both checks come before the first change, so a refused request leaves the client as it was. The
// number and the type can never be changed here.
int SeqIoctls::setClientInfo (SeqClientTable::Client& caller, const snd_seq_client_info& info)
{
    if (info.client != caller.id)
        return -EPERM;

    if (info.type != caller.type)
        return -EINVAL;

    // An empty name keeps the old one. The field may be full with no terminator, so the length is
    // bounded by its size.
    if (info.name[0] != '\0')
        caller.name.assign (info.name, strnlen (info.name, sizeof (info.name)));

    caller.filter = info.filter;
    std::memcpy (caller.eventFilter.data(), info.event_filter, sizeof (info.event_filter));
    return 0;
}

int SeqIoctls::queryNextClient (snd_seq_client_info& info)
{
    // The next client after the one named, from 0 for a negative number.
    const int from = info.client < 0 ? 0 : info.client + 1;

    // Takes the first number not below from, which is the next client only if the table lists its
    // numbers in ascending order. After 20, from is 21, and the answer may be 128.
    for (const int id : table.clientIds())
    {
        if (id < from)
            continue;

        // The number has just come from the table, so the client is there to dereference.
        fillClientInfo (*table.findClient (id), info);
        return 0;
    }

    // The end of the list; info keeps the last client's number.
    return -ENOENT;
}

// A client may add ports only to itself. info is not const because the table writes the new port's
// number into it, which the caller needs for its later requests.
int SeqIoctls::createPort (SeqClientTable::Client& caller, snd_seq_port_info& info)
{
    if (info.addr.client != caller.id)
        return -EPERM;

    // The field is for callbacks inside the kernel, so a user client must leave it null.
    if (caller.type == USER_CLIENT && info.kernel != nullptr)
        return -EINVAL;

    return table.createPort (caller, info);
}

int SeqIoctls::deletePort (SeqClientTable::Client& caller, const snd_seq_port_info& info)
{
    if (info.addr.client != caller.id)
        return -EPERM;

    return table.deletePort (caller, info.addr.port);
}

// Tells a missing client (-ENXIO) from a missing port (-ENOENT).
int SeqIoctls::getPortInfo (snd_seq_port_info& info)
{
    if (table.findClient (info.addr.client) == nullptr)
        return -ENXIO;

    const auto* port = table.findPort (info.addr.client, info.addr.port);

    if (port == nullptr)
        return -ENOENT;

    info = table.portInfo (*port);
    return 0;
}

// Copies only the fields an owner may change, so the address and everything else in the stored
// port stay as they were. An empty name does replace the old one here, unlike in setClientInfo().
// New capabilities count for later subscriptions; those already made are not looked at again.
int SeqIoctls::setPortInfo (SeqClientTable::Client& caller, const snd_seq_port_info& info)
{
    if (info.addr.client != caller.id)
        return -EPERM;

    auto* port = table.findPort (caller.id, info.addr.port);

    if (port == nullptr)
        return -ENOENT;

    std::memcpy (port->info.name, info.name, sizeof (info.name));
    port->info.capability = info.capability;
    port->info.type = info.type;
    port->info.midi_channels = info.midi_channels;
    port->info.midi_voices = info.midi_voices;
    port->info.synth_voices = info.synth_voices;
    return 0;
}

int SeqIoctls::queryNextPort (snd_seq_port_info& info)
{
    auto* client = table.findClient (info.addr.client);

    if (client == nullptr)
        return -ENXIO;

    // The port number is a byte: the -1 libasound starts with is 255, and
    // the kernel's increment wraps it to 0.
    const auto from = static_cast<unsigned char> (info.addr.port + 1);

    // Relies on the ports being kept in ascending order. After port 0, from is 1, so the walk
    // moves on and ends with -ENOENT.
    for (const auto& [number, port] : client->ports)
    {
        if (number < from)
            continue;

        info = table.portInfo (port);
        return 0;
    }

    return -ENOENT;
}

// Checks that both ends exist, then the caller's rights, and only then lets the table connect
// them. For a user connecting the device to its own port, only the device's read permission is
// tested; for the way back, only its write permission.
int SeqIoctls::subscribePort (const SeqClientTable::Client& caller, const snd_seq_port_subscribe& subscription)
{
    const auto* sender = table.findPort (subscription.sender.client, subscription.sender.port);
    const auto* dest = table.findPort (subscription.dest.client, subscription.dest.port);

    if (sender == nullptr || dest == nullptr)
        return -EINVAL;

    // A third client may only connect ports that allow it; a client needs no
    // permission to connect its own port.
    if (caller.id != subscription.sender.client && caller.id != subscription.dest.client &&
        (has (sender->info.capability, SNDRV_SEQ_PORT_CAP_NO_EXPORT) ||
         has (dest->info.capability, SNDRV_SEQ_PORT_CAP_NO_EXPORT)))
        return -EPERM;

    // Events leave the sender, so a caller that does not own it needs the right to read from it.
    if (caller.id != subscription.sender.client && ! has (sender->info.capability, readPermission))
        return -EPERM;

    // The same for the destination, which must let others write to it. A third client has to pass
    // both tests.
    if (caller.id != subscription.dest.client && ! has (dest->info.capability, writePermission))
        return -EPERM;

    // The table can still refuse, for example with -EBUSY for a connection that exists already.
    return table.subscribe (subscription);
}

// Here a missing port answers -ENXIO, where subscribePort() answers -EINVAL.
int SeqIoctls::unsubscribePort (const SeqClientTable::Client& caller, const snd_seq_port_subscribe& subscription)
{
    const auto* sender = table.findPort (subscription.sender.client, subscription.sender.port);
    const auto* dest = table.findPort (subscription.dest.client, subscription.dest.port);

    if (sender == nullptr || dest == nullptr)
        return -ENXIO;

    if (caller.id != subscription.sender.client && caller.id != subscription.dest.client &&
        has (sender->info.capability, SNDRV_SEQ_PORT_CAP_NO_EXPORT))
        return -EPERM;

    return table.unsubscribe (subscription);
}

// The sender and destination in the request are the key; on success the whole struct is replaced
// by the stored subscription, with its flags and queue.
int SeqIoctls::getSubscription (snd_seq_port_subscribe& subscription)
{
    const auto* found = table.findSubscription (subscription.sender, subscription.dest);

    if (found == nullptr)
        return -ENOENT;

    subscription = *found;
    return 0;
}

// Lets a client list a port's subscriptions one at a time by raising index from 0 until -ENOENT.
// Each call also gives the total in num_subs.
int SeqIoctls::querySubscriptions (snd_seq_query_subs& query)
{
    if (table.findPort (query.root.client, query.root.port) == nullptr)
        return -ENXIO;

    // Seen from the root port: reading lists those who receive from it, and any other type lists
    // those who send to it.
    const bool reading = query.type == SNDRV_SEQ_QUERY_SUBS_READ;
    int count = 0;
    bool found = false;

    for (const auto& s : table.allSubscriptions())
    {
        if (! ((reading ? s.sender : s.dest) == query.root))
            continue;

        // count numbers only the matching subscriptions, so index 1 is the second match, wherever
        // it stands in the table's list.
        if (count == query.index)
        {
            query.addr = reading ? s.dest : s.sender;
            query.flags = s.flags;
            query.queue = s.queue;
            found = true;
        }

        // Goes on after the match, because num_subs needs the full count.
        ++count;
    }

    // Set even when index is past the end, so the caller learns the total along with -ENOENT.
    query.num_subs = count;
    return found ? 0 : -ENOENT;
}

// Any client's pool may be read. The client is found before the struct is cleared, since clearing
// wipes the number that was asked for.
int SeqIoctls::getClientPool (snd_seq_client_pool& pool)
{
    const auto* client = table.findClient (pool.client);

    if (client == nullptr)
        return -ENOENT;

    std::memset (&pool, 0, sizeof (pool));
    pool.client = client->id;
    pool.output_pool = outputPoolCells;
    pool.output_room = outputPoolCells / 2;
    pool.output_free = outputPoolCells;

    // A client without a FIFO keeps the 0 that memset gave both input fields.
    if (client->fifo != nullptr)
    {
        pool.input_pool = client->fifo->poolCells();
        pool.input_free = client->fifo->freeCells();
    }

    return 0;
}

// Only the client's own pool can be set, and only its input size has an effect. A size out of
// range is ignored and still answers 0. Asking for the present size leaves the queue alone: going
// from 200 to 200 loses nothing, from 200 to 1 drops everything.
int SeqIoctls::setClientPool (SeqClientTable::Client& caller, const snd_seq_client_pool& pool)
{
    if (pool.client != caller.id)
        return -EINVAL;

    // A new input size takes effect at once and drops what was queued.
    if (caller.fifo != nullptr && pool.input_pool >= 1 && pool.input_pool <= ClientFifo::maxPoolCells &&
        pool.input_pool != caller.fifo->poolCells())
        caller.fifo->resize (pool.input_pool);

    return 0;
}

// The mode is a set of bits, so input is flushed whatever else is asked for. The whole FIFO is
// emptied; the other conditions in the request are not read.
int SeqIoctls::removeEvents (SeqClientTable::Client& caller, const snd_seq_remove_events& remove)
{
    // Only "flush input" is modelled; output removal concerns queues.
    if ((remove.remove_mode & SNDRV_SEQ_REMOVE_INPUT) != 0 && caller.fifo != nullptr)
        caller.fifo->clear();

    return 0;
}

// Gives the request's name without its common prefix. The strings are literals, so the caller need
// not free or copy them. Each request that handle() knows has an entry here, so a new one belongs
// in both switches; otherwise it shows as "?".
const char* SeqIoctls::nameOf (unsigned long request)
{
    switch (request)
    {
        case SNDRV_SEQ_IOCTL_PVERSION:
            return "PVERSION";
        case SNDRV_SEQ_IOCTL_CLIENT_ID:
            return "CLIENT_ID";
        case SNDRV_SEQ_IOCTL_SYSTEM_INFO:
            return "SYSTEM_INFO";
        case SNDRV_SEQ_IOCTL_RUNNING_MODE:
            return "RUNNING_MODE";
        case SNDRV_SEQ_IOCTL_USER_PVERSION:
            return "USER_PVERSION";
        case SNDRV_SEQ_IOCTL_GET_CLIENT_INFO:
            return "GET_CLIENT_INFO";
        case SNDRV_SEQ_IOCTL_SET_CLIENT_INFO:
            return "SET_CLIENT_INFO";
        case SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT:
            return "QUERY_NEXT_CLIENT";
        case SNDRV_SEQ_IOCTL_CREATE_PORT:
            return "CREATE_PORT";
        case SNDRV_SEQ_IOCTL_DELETE_PORT:
            return "DELETE_PORT";
        case SNDRV_SEQ_IOCTL_GET_PORT_INFO:
            return "GET_PORT_INFO";
        case SNDRV_SEQ_IOCTL_SET_PORT_INFO:
            return "SET_PORT_INFO";
        case SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT:
            return "QUERY_NEXT_PORT";
        case SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT:
            return "SUBSCRIBE_PORT";
        case SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT:
            return "UNSUBSCRIBE_PORT";
        case SNDRV_SEQ_IOCTL_GET_SUBSCRIPTION:
            return "GET_SUBSCRIPTION";
        case SNDRV_SEQ_IOCTL_QUERY_SUBS:
            return "QUERY_SUBS";
        case SNDRV_SEQ_IOCTL_GET_CLIENT_POOL:
            return "GET_CLIENT_POOL";
        case SNDRV_SEQ_IOCTL_SET_CLIENT_POOL:
            return "SET_CLIENT_POOL";
        case SNDRV_SEQ_IOCTL_REMOVE_EVENTS:
            return "REMOVE_EVENTS";
        default:
            return "?";
    }
}
} // namespace Larkspur
