#pragma once

#include "tests/alsaseq/SeqClientTable.h"

namespace Larkspur
{
/** The sequencer's ioctls, answered as the kernel answers them, on the
    caller's behalf: what libasound asks when it opens a client, lists and
    creates ports, subscribes and unsubscribes, and sizes or drops its input.
    Queue and timer ioctls are not modelled (ENOTTY): neither libasound's
    port layer nor JUCE uses them. */
class SeqIoctls
{
public:
    /** The protocol version answered: 1.0.2, the last before MIDI 2.0 (which
        libasound 1.2.8 does not know). */
    static constexpr int protocolVersion = SNDRV_PROTOCOL_VERSION (1, 0, 2);

    explicit SeqIoctls (SeqClientTable& table);

    /** 0 or a negative errno; argument holds _IOC_SIZE (request) bytes, read
        and written in place. */
    int handle (int caller, unsigned long request, void* argument);

    /** A name for traces. */
    static const char* nameOf (unsigned long request);

private:
    int systemInfo (snd_seq_system_info& info);
    int getClientInfo (snd_seq_client_info& info);
    int setClientInfo (SeqClientTable::Client& caller, const snd_seq_client_info& info);
    int queryNextClient (snd_seq_client_info& info);
    int createPort (SeqClientTable::Client& caller, snd_seq_port_info& info);
    int deletePort (SeqClientTable::Client& caller, const snd_seq_port_info& info);
    int getPortInfo (snd_seq_port_info& info);
    int setPortInfo (SeqClientTable::Client& caller, const snd_seq_port_info& info);
    int queryNextPort (snd_seq_port_info& info);
    int subscribePort (const SeqClientTable::Client& caller, const snd_seq_port_subscribe& subscription);
    int unsubscribePort (const SeqClientTable::Client& caller, const snd_seq_port_subscribe& subscription);
    int getSubscription (snd_seq_port_subscribe& subscription);
    int querySubscriptions (snd_seq_query_subs& query);
    int getClientPool (snd_seq_client_pool& pool);
    int setClientPool (SeqClientTable::Client& caller, const snd_seq_client_pool& pool);
    int removeEvents (SeqClientTable::Client& caller, const snd_seq_remove_events& remove);

    void fillClientInfo (const SeqClientTable::Client& client, snd_seq_client_info& info) const;

    SeqClientTable& table;
};
} // namespace Larkspur
