/*
 * Holds the sequencer's clients, ports and subscriptions and moves events between them within the
 * calling thread. An event enters through write() from a user client or dispatch() from a kernel
 * client; both stamp the sender's client number and call deliver(), which sends one copy per
 * matching subscription or goes straight to deliverTo(). There it ends in a user client's FIFO,
 * for read() to fetch, or in a kernel port's callback, which may dispatch again. Subscriptions
 * refer to ports by address only, so removing a client or port must drop them too.
 */
#include "tests/alsaseq/SeqClientTable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Larkspur
{
namespace
{
constexpr int timerPort = 0;
constexpr int announcePort = 1;
constexpr int throughPort = 0;
constexpr int midiChannels = 16;
constexpr int filterBitsPerByte = 8;

snd_seq_port_info makePortInfo (int client, int port, const char* name, unsigned int capability, unsigned int type)
{
    // The zeroed struct and the - 1 below keep the name terminated when it is cut.
    snd_seq_port_info info{};
    info.addr.client = static_cast<unsigned char> (client);
    info.addr.port = static_cast<unsigned char> (port);
    std::strncpy (info.name, name, sizeof (info.name) - 1);
    info.capability = capability;
    info.type = type;
    info.midi_channels = midiChannels;
    return info;
}

bool isDirect (const SeqEvent& event) { return event.record.queue == SNDRV_SEQ_QUEUE_DIRECT; }
} // namespace

bool operator== (const snd_seq_addr& a, const snd_seq_addr& b) { return a.client == b.client && a.port == b.port; }

SeqClientTable::SeqClientTable()
{
    addKernelClient (systemClient, "System", -1);
    Port timer;
    timer.info = makePortInfo (systemClient,
                               timerPort,
                               "Timer",
                               SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
                                   SNDRV_SEQ_PORT_CAP_SUBS_WRITE,
                               0);
    // Accepts and discards: without a callback deliverTo() would answer -ENOENT. Announce below
    // needs none, as it lacks the write capability and is refused with -EPERM first.
    timer.input = [] (const SeqEvent&) { return 0; };
    addKernelPort (systemClient, timer);

    Port announce;
    announce.info =
        makePortInfo (systemClient, announcePort, "Announce", SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ, 0);
    addKernelPort (systemClient, announce);

    addKernelClient (midiThroughClient, "Midi Through", -1);
    Port through;
    through.info = makePortInfo (midiThroughClient,
                                 throughPort,
                                 "Midi Through Port-0",
                                 SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_READ |
                                     SNDRV_SEQ_PORT_CAP_SUBS_WRITE,
                                 SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_SOFTWARE | SNDRV_SEQ_PORT_TYPE_PORT);
    // What arrives goes out again to the port's own subscribers.
    through.input = [this] (const SeqEvent& event)
    {
        // The port that received becomes the sender; dispatch() sets the client. The callback
        // holds the table's address, so the table must not be moved after construction.
        auto copy = event;
        copy.record.source.port = event.record.dest.port;
        copy.record.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
        return dispatch (midiThroughClient, copy);
    };
    addKernelPort (midiThroughClient, through);
}

int SeqClientTable::openUserClient (int pid)
{
    // Ids 128 to 191 are tried, so at most 64 user clients get a number at once. The FIFO made
    // here is what deliverTo() relies on for a USER_CLIENT.
    for (int id = firstUserClient; id < maxClients; ++id)
    {
        if (clients.count (id) != 0)
            continue;

        auto& client = clients[id];
        client.id = id;
        client.type = USER_CLIENT;
        client.name = "Client-" + std::to_string (id);
        client.pid = pid;
        client.fifo = std::make_unique<ClientFifo>();
        return id;
    }

    return -1;
}

void SeqClientTable::addKernelClient (int id, const std::string& name, int card)
{
    auto& client = clients[id];
    client.id = id;
    client.type = KERNEL_CLIENT;
    client.name = name;
    client.card = card;
}

// The port's number comes from its info. An unknown client is ignored, so the client has to be
// added first; a port with the same number is replaced.
void SeqClientTable::addKernelPort (int client, const Port& port)
{
    if (auto* owner = findClient (client))
        owner->ports[port.info.addr.port] = port;
}

void SeqClientTable::removeClient (int id)
{
    // A freed id can go to the next openUserClient(), which would otherwise inherit the old
    // subscriptions.
    subscriptions.erase (std::remove_if (subscriptions.begin(),
                                         subscriptions.end(),
                                         [id] (const snd_seq_port_subscribe& s)
                                         { return s.sender.client == id || s.dest.client == id; }),
                         subscriptions.end());
    clients.erase (id);
}

// Entries of a std::map stay in place, so the pointer holds until this client is removed, whatever
// happens to the others.
SeqClientTable::Client* SeqClientTable::findClient (int id)
{
    const auto found = clients.find (id);
    return found != clients.end() ? &found->second : nullptr;
}

SeqClientTable::Port* SeqClientTable::findPort (int client, int port)
{
    auto* owner = findClient (client);

    if (owner == nullptr)
        return nullptr;

    const auto found = owner->ports.find (port);
    return found != owner->ports.end() ? &found->second : nullptr;
}

std::vector<int> SeqClientTable::clientIds() const
{
    std::vector<int> ids;

    for (const auto& entry : clients)
        ids.push_back (entry.first);

    return ids;
}

int SeqClientTable::createPort (Client& client, snd_seq_port_info& info)
{
    if (static_cast<int> (client.ports.size()) >= maxPortsPerClient)
        return -ENOMEM;

    // With ports 0, 1 and 3 taken the search below gives 2. Fewer than 254 ports exist at this
    // point, so it ends at 253 at the latest and fits the address byte.
    int number = 0;

    if ((info.flags & SNDRV_SEQ_PORT_FLG_GIVEN_PORT) != 0)
    {
        number = info.addr.port;

        if (client.ports.count (number) != 0)
            return -EBUSY;
    }
    else
    {
        // The lowest number not in use.
        while (client.ports.count (number) != 0)
            ++number;
    }

    info.addr.port = static_cast<unsigned char> (number);
    info.kernel = nullptr;

    Port port;
    port.info = info;
    client.ports[number] = port;
    return 0;
}

int SeqClientTable::deletePort (Client& client, int port)
{
    if (client.ports.count (port) == 0)
        return -ENOENT;

    const snd_seq_addr address{ static_cast<unsigned char> (client.id), static_cast<unsigned char> (port) };
    // Without this, a later port given the same number would be connected already.
    subscriptions.erase (std::remove_if (subscriptions.begin(),
                                         subscriptions.end(),
                                         [&] (const snd_seq_port_subscribe& s)
                                         { return s.sender == address || s.dest == address; }),
                         subscriptions.end());
    client.ports.erase (port);
    return 0;
}

int SeqClientTable::subscribe (const snd_seq_port_subscribe& subscription)
{
    if (findSubscription (subscription.sender, subscription.dest) != nullptr)
        return -EBUSY;

    // A driver opens its device when the first reader or writer connects.
    for (const bool reading : { true, false })
    {
        // The sender's port is asked first, with true, then the destination's with false; an error
        // from either keeps the subscription out of the list.
        const auto& address = reading ? subscription.sender : subscription.dest;
        const auto* port = findPort (address.client, address.port);

        if (port != nullptr && port->onSubscribe)
            if (const int error = port->onSubscribe (reading); error < 0)
                return error;
    }

    subscriptions.push_back (subscription);
    return 0;
}

int SeqClientTable::unsubscribe (const snd_seq_port_subscribe& subscription)
{
    const auto found = std::find_if (subscriptions.begin(),
                                     subscriptions.end(),
                                     [&] (const snd_seq_port_subscribe& s)
                                     { return s.sender == subscription.sender && s.dest == subscription.dest; });

    if (found == subscriptions.end())
        return -ENOENT;

    subscriptions.erase (found);
    return 0;
}

// The result points into the vector, so it is good only until the next change to the
// subscriptions.
const snd_seq_port_subscribe* SeqClientTable::findSubscription (const snd_seq_addr& sender, const snd_seq_addr& dest) const
{
    for (const auto& s : subscriptions)
        if (s.sender == sender && s.dest == dest)
            return &s;

    return nullptr;
}

int SeqClientTable::countUse (const snd_seq_addr& address, bool asSender) const
{
    return static_cast<int> (std::count_if (subscriptions.begin(),
                                            subscriptions.end(),
                                            [&] (const snd_seq_port_subscribe& s)
                                            { return (asSender ? s.sender : s.dest) == address; }));
}

// Counted anew on each call: read_use is how many subscriptions have the port as sender, write_use
// how many have it as destination.
snd_seq_port_info SeqClientTable::portInfo (const Port& port) const
{
    auto info = port.info;
    info.read_use = countUse (info.addr, true);
    info.write_use = countUse (info.addr, false);
    info.kernel = nullptr;
    return info;
}

//==============================================================================
long SeqClientTable::write (int caller, const uint8_t* buffer, size_t size)
{
    if (findClient (caller) == nullptr)
        return -ENXIO;

    size_t written = 0;
    int error = 0;

    // Fewer bytes left than one record end the loop; they are not counted as taken.
    while (size - written >= SeqEvent::recordSize)
    {
        auto parsed = SeqEvent::parseWritten (buffer + written, size - written);

        if (! parsed.event.has_value())
        {
            error = -parsed.error;
            break;
        }

        auto& event = *parsed.event;
        event.record.source.client = static_cast<unsigned char> (caller);

        if (event.record.type != SNDRV_SEQ_EVENT_NONE)
        {
            // The queue field can ask for the subscribers too; the event is made direct so that
            // the check below lets it pass.
            if (event.record.queue == SNDRV_SEQ_ADDRESS_SUBSCRIBERS)
            {
                event.record.dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
                event.record.queue = SNDRV_SEQ_QUEUE_DIRECT;
            }

            // No queues here: only direct events can go anywhere.
            error = isDirect (event) ? deliver (event) : -EINVAL;

            if (error < 0)
                break;
        }

        written += parsed.bytes;
        error = 0;
    }

    // Events before a failing one are delivered already, so their size is returned instead of the
    // error: a good event and then a bad one give the first one's bytes. The error itself comes
    // out only when the first event fails.
    return written > 0 ? static_cast<long> (written) : error;
}

ClientFifo::ReadResult SeqClientTable::read (int caller, uint8_t* buffer, size_t size)
{
    auto* client = findClient (caller);

    // Kernel clients have no FIFO. The errno is positive here, as in ClientFifo's own results.
    if (client == nullptr || client->fifo == nullptr)
        return { 0, ENXIO };

    return client->fifo->read (buffer, size);
}

// The caller sets the source port; the client number is overwritten in this copy. For an event to
// subscribers, a result above 0 is the number reached.
int SeqClientTable::dispatch (int client, SeqEvent event)
{
    if (findClient (client) == nullptr)
        return -EINVAL;

    event.record.source.client = static_cast<unsigned char> (client);
    return deliver (event);
}

bool SeqClientTable::hasQueuedInput() const
{
    return std::any_of (clients.begin(),
                        clients.end(),
                        [] (const auto& entry) { return entry.second.fifo != nullptr && ! entry.second.fifo->isEmpty(); });
}

int SeqClientTable::deliver (const SeqEvent& event)
{
    if (event.record.dest.client == SNDRV_SEQ_ADDRESS_SUBSCRIBERS)
        return deliverToSubscribers (event);

    // Broadcasts are not modelled: nothing here listens for them.
    if (event.record.dest.client == SNDRV_SEQ_ADDRESS_BROADCAST)
        return -EINVAL;

    return deliverTo (event);
}

int SeqClientTable::deliverToSubscribers (const SeqEvent& event)
{
    if (findPort (event.record.source.client, event.record.source.port) == nullptr)
        return -EINVAL;

    // A copy of the list: a delivery may change subscriptions (Midi Through
    // does not, but a kernel port's callback could).
    const auto all = subscriptions;
    int firstError = 0;
    int delivered = 0;

    for (const auto& s : all)
    {
        if (! (s.sender == event.record.source))
            continue;

        auto copy = event;
        copy.record.dest = s.dest;
        const int result = deliverTo (copy);

        // One failure does not stop the rest: with three subscribers and the second one's FIFO
        // full, a direct event reaches the other two and the result is -EAGAIN. No subscribers at
        // all gives 0.
        if (result < 0)
        {
            if (firstError == 0)
                firstError = result;

            continue;
        }

        ++delivered;
    }

    return firstError < 0 ? firstError : delivered;
}

int SeqClientTable::deliverTo (const SeqEvent& event)
{
    // Errors of events that were not sent directly would be bounced back to
    // a sender that asked for it; none here does, so they are dropped.
    const auto result = [&] (int error) { return isDirect (event) ? error : 0; };
    auto* dest = findClient (event.record.dest.client);

    if (dest == nullptr)
        return result (-ENOENT);

    // With the filter on, a set bit lets a type through: type 36 is bit 4 of byte 4. The 32 bytes
    // cover all 256 values of the type.
    if ((dest->filter & SNDRV_SEQ_FILTER_USE_EVENT) != 0 &&
        (dest->eventFilter[event.record.type / filterBitsPerByte] & (1u << (event.record.type % filterBitsPerByte))) == 0)
        return result (-ENOENT);

    auto* port = findPort (dest->id, event.record.dest.port);

    if (port == nullptr)
        return result (-ENOENT);

    if ((port->info.capability & SNDRV_SEQ_PORT_CAP_WRITE) == 0)
        return result (-EPERM);

    // push() gives a positive errno, so a dropped direct event comes out as -ENOMEM or -EAGAIN.
    if (dest->type == USER_CLIENT)
        return result (-dest->fifo->push (event));

    if (! port->input)
        return result (-ENOENT);

    // One subscription that writes to this port is enough, whoever made it, so a direct event from
    // another client passes too.
    if (port->outputOpensOnSubscription && countUse (port->info.addr, false) == 0)
        return result (-ENODEV);

    return result (port->input (event));
}
} // namespace Larkspur
