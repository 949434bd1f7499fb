#pragma once

#include "tests/alsaseq/ClientFifo.h"
#include "tests/alsaseq/SeqEvent.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Larkspur
{
/** The sequencer core's clients, ports and subscriptions, and how an event
    travels between them (seq_clientmgr.c, seq_ports.c). Not thread-safe: its
    owner serialises every call.

    Kernel clients (the system client, Midi Through, one per MIDI device)
    receive events through a callback on their port; user clients (one per
    open file) through their ClientFifo. */
class SeqClientTable
{
public:
    static constexpr int maxClients = 192;        // SNDRV_SEQ_MAX_CLIENTS
    static constexpr int firstUserClient = 128;   // SNDRV_SEQ_DYNAMIC_CLIENTS_BEGIN
    static constexpr int maxPortsPerClient = 254; // SNDRV_SEQ_MAX_PORTS
    static constexpr int systemClient = 0;
    static constexpr int midiThroughClient = 14;

    /** A kernel port's event_input: 0, or a negative errno. */
    using PortInput = std::function<int (const SeqEvent&)>;

    struct Port
    {
        snd_seq_port_info info{};
        PortInput input;
        /** A MIDI device's port opens its output only while someone is
            subscribed to write to it; events sent otherwise fail (ENODEV). */
        bool outputOpensOnSubscription = false;
        /** Asked when a subscription to read from (true) or write to (false)
            this kernel port is made: 0, or the driver's negative errno. */
        std::function<int (bool reading)> onSubscribe;
    };

    struct Client
    {
        int id = 0;
        snd_seq_client_type_t type = USER_CLIENT;
        std::string name;
        unsigned int filter = 0;
        std::array<unsigned char, 32> eventFilter{};
        int card = -1;
        int pid = -1;
        std::map<int, Port> ports;
        std::unique_ptr<ClientFifo> fifo; // user clients only
    };

    /** With the system client (Timer, Announce) and Midi Through, which
        passes on whatever is sent to it, as on any Linux machine. */
    SeqClientTable();

    /** A new user client at the lowest free number; -1 when all are taken. */
    int openUserClient (int pid);
    void addKernelClient (int id, const std::string& name, int card);
    void addKernelPort (int client, const Port& port);

    /** Removes the client, its ports and every subscription to or from them. */
    void removeClient (int id);

    Client* findClient (int id);
    Port* findPort (int client, int port);
    std::vector<int> clientIds() const;
    int clientCount() const { return static_cast<int> (clients.size()); }

    /** CREATE_PORT for the caller's own client; fills in the port number. */
    int createPort (Client& client, snd_seq_port_info& info);
    int deletePort (Client& client, int port);

    int subscribe (const snd_seq_port_subscribe& subscription);
    int unsubscribe (const snd_seq_port_subscribe& subscription);
    const snd_seq_port_subscribe* findSubscription (const snd_seq_addr& sender, const snd_seq_addr& dest) const;
    const std::vector<snd_seq_port_subscribe>& allSubscriptions() const noexcept { return subscriptions; }

    /** The port's info with its current read_use and write_use. */
    snd_seq_port_info portInfo (const Port& port) const;

    /** write(): events in write layout; the bytes taken or a negative errno. */
    long write (int caller, const uint8_t* buffer, size_t size);

    /** read() of a user client. */
    ClientFifo::ReadResult read (int caller, uint8_t* buffer, size_t size);

    /** A kernel client sends an event from one of its ports, as a driver does
        with snd_seq_kernel_client_dispatch. */
    int dispatch (int client, SeqEvent event);

    bool hasQueuedInput() const;

private:
    int deliver (const SeqEvent& event);
    int deliverToSubscribers (const SeqEvent& event);
    int deliverTo (const SeqEvent& event);
    int countUse (const snd_seq_addr& address, bool asSender) const;

    std::map<int, Client> clients;
    std::vector<snd_seq_port_subscribe> subscriptions;
};

bool operator== (const snd_seq_addr& a, const snd_seq_addr& b);
} // namespace Larkspur
