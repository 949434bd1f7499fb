#pragma once

#include "tests/alsaseq/SeqClientTable.h"
#include "tests/alsaseq/SeqIoctls.h"
#include "tests/umockdev/GObjectRef.h"
#include "tests/umockdev/MockTestbed.h"
#include "tests/umockdev/ReadinessFifo.h"

#include <umockdev.h>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace Larkspur
{
/** /dev/snd/seq in a umockdev testbed: every open() of the node is a new
    user client of the sequencer, and its ioctl(), read() and write() are
    answered live, on umockdev's thread, from a SeqClientTable.

    poll() cannot be answered by a handler: the node is a FIFO that holds a
    byte while any client has input queued (umockdev's own node for a sound
    device would be a terminal). With one client reading per process, as
    JUCE has, that is exact; with two, one's input would wake the other's
    poll() for nothing.

    A blocking read() cannot be modelled (the handler does not see
    O_NONBLOCK): every read() without input answers EAGAIN. libasound in
    JUCE is non-blocking.

    umockdev tells of a close() only by a client no longer being connected;
    closed clients are removed at the next request or change, so client
    numbers are reused a little later than the kernel reuses them. */
class SeqNode
{
public:
    static constexpr const char* devNode = "/dev/snd/seq";
    static constexpr const char* sysPath = "/sys/devices/virtual/sound/seq";

    explicit SeqNode (MockTestbed& testbed);
    ~SeqNode();

    /** Adds the device to the testbed, makes its node and attaches the
        handler. */
    bool attach (juce::String& error);
    void detach();

    /** Runs a change on the table under the node's lock (kernel clients come
        and go, drivers send events), then updates readiness. */
    template <typename Change>
    auto change (Change&& changeFunction)
    {
        const std::lock_guard lock (mutex);
        dropClosedClients();
        struct Readiness
        {
            SeqNode& node;
            ~Readiness() { node.updateReadiness(); }
        } readinessAfter{ *this };
        return changeFunction (table);
    }

    /** Requests served (ioctl, read and write), for measurements. */
    int requestCount() const;

    /** User clients whose file is still open. */
    int userClientCount();

private:
    static gboolean onIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean onRead (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean onWrite (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void onConnected (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

    void handleIoctl (UMockdevIoctlClient* client);
    void handleRead (UMockdevIoctlClient* client);
    void handleWrite (UMockdevIoctlClient* client);

    /** The sequencer client of an open file; -1 for one not known. */
    int clientFor (UMockdevIoctlClient* client) const;
    void dropClosedClients();
    void updateReadiness();
    void trace (const juce::String& text) const;

    MockTestbed& testbed;
    mutable std::mutex mutex;
    SeqClientTable table;
    SeqIoctls ioctls{ table };
    GObjectRef<UMockdevIoctlBase> handler;
    ReadinessFifo readiness{ ReadinessFifo::Signal::readable };
    std::vector<std::pair<GObjectRef<UMockdevIoctlClient>, int>> files;
    bool attached = false;
    bool tracing = false;
    int requests = 0;

    JUCE_DECLARE_NON_COPYABLE (SeqNode)
};
} // namespace Larkspur
