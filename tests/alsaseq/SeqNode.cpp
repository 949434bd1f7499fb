/*
 * Answers the calls made on the emulated sequencer node. umockdev's signals reach static
 * callbacks, which pass them to the SeqNode given as user data. Each handler takes the mutex,
 * counts the request, drops clients whose files have closed, finds the caller's number and lets
 * the ioctl layer or the table work out the answer. The FIFO behind poll() is brought up to date
 * under the same lock, and the caller is answered after the lock is released. Clients, counter and
 * table are shared between umockdev's thread and the threads that call the public methods, so they
 * are touched under the mutex.
 */
#include "tests/alsaseq/SeqNode.h"

#include <cerrno>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Larkspur
{
namespace
{
/** The sequencer's device number: major 116 (ALSA), minor 1. */
const char* const deviceDescription = "P: /devices/virtual/sound/seq\n"
                                      "N: snd/seq\n"
                                      "E: DEVNAME=/dev/snd/seq\n"
                                      "E: MAJOR=116\n"
                                      "E: MINOR=1\n"
                                      "E: SUBSYSTEM=sound\n"
                                      "A: dev=116:1\n";

// Requests of another type are not the sequencer's and get ENOTTY.
constexpr int sequencerIoctlType = 'S';

// Splits a kernel-style result into the return value and errno umockdev wants: 28 becomes (28, 0),
// and -EAGAIN becomes (-1, EAGAIN).
void complete (UMockdevIoctlClient* client, long result)
{
    if (result < 0)
        umockdev_ioctl_client_complete (client, -1, static_cast<int> (-result));
    else
        umockdev_ioctl_client_complete (client, result, 0);
}
} // namespace

// The variable is read once, here; being set is enough to turn tracing on, even with an empty
// value.
SeqNode::SeqNode (MockTestbed& bed) : testbed (bed), tracing (std::getenv ("LARKSPUR_SEQ_TRACE") != nullptr) {}

SeqNode::~SeqNode() { detach(); }

bool SeqNode::attach (juce::String& error)
{
    // The device first: umockdev makes a node for it, which the FIFO replaces.
    if (! testbed.addFromString (deviceDescription, error))
        return false;

    if (! readiness.create (testbed.realPath (devNode), error))
        return false;

    handler = GObjectRef<UMockdevIoctlBase>::adopt (UMOCKDEV_IOCTL_BASE (g_object_new (UMOCKDEV_TYPE_IOCTL_BASE, nullptr)));
    // Connected before the handler is attached to the node, so that the first open() is already
    // seen. The user data, this, is also the key by which detach() disconnects all four.
    g_signal_connect (handler.get(), "handle-ioctl", G_CALLBACK (onIoctl), this);
    g_signal_connect (handler.get(), "handle-read", G_CALLBACK (onRead), this);
    g_signal_connect (handler.get(), "handle-write", G_CALLBACK (onWrite), this);
    g_signal_connect (handler.get(), "client-connected", G_CALLBACK (onConnected), this);

    attached = testbed.attachIoctl (devNode, handler.get(), error);
    return attached;
}

// Also run by the destructor; a second call finds attached false and the handler empty and changes
// nothing more.
void SeqNode::detach()
{
    if (attached)
    {
        testbed.detachIoctl (devNode);
        testbed.removeDevice (sysPath);
    }

    attached = false;

    if (handler)
        g_signal_handlers_disconnect_by_data (handler.get(), this);

    handler.reset();
    // Other threads may still call change() or userClientCount(), so the list is emptied under the
    // lock.
    const std::lock_guard lock (mutex);
    files.clear();
}

int SeqNode::requestCount() const
{
    const std::lock_guard lock (mutex);
    return requests;
}

int SeqNode::userClientCount()
{
    const std::lock_guard lock (mutex);
    // Closes are not announced, so without this step files already closed would still be counted.
    dropClosedClients();
    return static_cast<int> (files.size());
}

//==============================================================================
gboolean SeqNode::onIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    // TRUE tells umockdev that the request is taken care of; handleIoctl() completes it itself.
    static_cast<SeqNode*> (self)->handleIoctl (client);
    return TRUE;
}

gboolean SeqNode::onRead (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    static_cast<SeqNode*> (self)->handleRead (client);
    return TRUE;
}

gboolean SeqNode::onWrite (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    static_cast<SeqNode*> (self)->handleWrite (client);
    return TRUE;
}

void SeqNode::onConnected (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto& node = *static_cast<SeqNode*> (self);
    const std::lock_guard lock (node.mutex);
    // Comes before the new client is opened, so that numbers of files closed since the last
    // request are free again.
    node.dropClosedClients();
    const int id = node.table.openUserClient (static_cast<int> (::getpid()));

    // With every client number taken the file stays open but knows no client.
    if (id >= 0)
        node.files.emplace_back (GObjectRef<UMockdevIoctlClient>::share (client), id);

    node.trace ("open -> client " + juce::String (id));
}

void SeqNode::handleIoctl (UMockdevIoctlClient* client)
{
    const auto request = umockdev_ioctl_client_get_request (client);
    const auto size = _IOC_SIZE (request);
    GObjectRef<UMockdevIoctlData> argument;

    if (_IOC_TYPE (request) == sequencerIoctlType && size > 0)
    {
        // The argument is a pointer in the caller's memory. Resolving it gives a local copy of
        // size bytes, and what the ioctl layer writes there goes back to the caller on completion.
        argument = GObjectRef<UMockdevIoctlData>::adopt (
            umockdev_ioctl_data_resolve (umockdev_ioctl_client_get_arg (client), 0, size, nullptr));

        if (! argument)
        {
            // The kernel's answer to a bad pointer. It is given before the lock is taken, so this
            // request is not counted.
            umockdev_ioctl_client_complete (client, -1, EFAULT);
            return;
        }
    }

    // Stays the answer for foreign requests, such as the terminal query isatty() makes.
    long result = -ENOTTY;
    {
        const std::lock_guard lock (mutex);
        ++requests;
        dropClosedClients();
        const int caller = clientFor (client);

        // A file that got no client number at open() has no caller to act for, hence ENXIO.
        // Requests that carry no data pass a null argument.
        if (_IOC_TYPE (request) == sequencerIoctlType)
            result = caller < 0 ? -ENXIO : ioctls.handle (caller, request, argument ? argument->data : nullptr);

        trace ("client " + juce::String (caller) + " " + SeqIoctls::nameOf (request) + " -> " + juce::String (result));
        // Done before the caller is answered, so that a poll() right after the call sees the state
        // this request left behind.
        updateReadiness();
    }

    complete (client, result);
}

void SeqNode::handleRead (UMockdevIoctlClient* client)
{
    // For read and write the argument is the caller's buffer itself, so nothing is resolved as in
    // handleIoctl().
    auto* buffer = umockdev_ioctl_client_get_arg (client);
    long result = 0;
    {
        const std::lock_guard lock (mutex);
        ++requests;
        dropClosedClients();
        const auto read = table.read (clientFor (client), buffer->data, static_cast<size_t> (buffer->data_len));
        result = read.error != 0 ? -read.error : read.bytes;
        trace ("client " + juce::String (clientFor (client)) + " read -> " + juce::String (result));
        updateReadiness();
    }

    complete (client, result);
}

void SeqNode::handleWrite (UMockdevIoctlClient* client)
{
    auto* buffer = umockdev_ioctl_client_get_arg (client);
    long result = 0;
    {
        const std::lock_guard lock (mutex);
        ++requests;
        dropClosedClients();
        // Already a byte count or a negative errno, unlike the pair that table.read() returns.
        result = table.write (clientFor (client), buffer->data, static_cast<size_t> (buffer->data_len));
        trace ("client " + juce::String (clientFor (client)) + " write " + juce::String (buffer->data_len) + " -> " +
               juce::String (result));
        updateReadiness();
    }

    complete (client, result);
}

// Compares addresses, which works because files holds a reference to each client: no new object
// can take the address of one still listed. The mutex must be held.
int SeqNode::clientFor (UMockdevIoctlClient* client) const
{
    for (const auto& [file, id] : files)
        if (file.get() == client)
            return id;

    return -1;
}

// The caller must hold the mutex. erase() returns the next entry, so only the branch that keeps a
// file advances the iterator.
void SeqNode::dropClosedClients()
{
    for (auto it = files.begin(); it != files.end();)
    {
        if (umockdev_ioctl_client_get_connected (it->first.get()) != FALSE)
        {
            ++it;
            continue;
        }

        // Closing the file ends the client: its ports and subscriptions go.
        trace ("client " + juce::String (it->second) + " closed");
        table.removeClient (it->second);
        it = files.erase (it);
    }
}

// Sets a level, not an event: the node stays readable until no client has input left. The mutex
// must be held, so that the FIFO and the table agree.
void SeqNode::updateReadiness() { readiness.setReady (table.hasQueuedInput()); }

void SeqNode::trace (const juce::String& text) const
{
    if (tracing)
        std::fprintf (stderr, "[seq] %s\n", text.toRawUTF8());
}
} // namespace Larkspur
