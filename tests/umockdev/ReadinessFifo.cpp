#include "tests/umockdev/ReadinessFifo.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Larkspur
{
namespace
{
/** The smallest pipe buffer Linux allows, so that filling it is cheap. */
constexpr int pipeBufferBytes = 4096;
constexpr mode_t nodeMode = 0666;
} // namespace

ReadinessFifo::~ReadinessFifo()
{
    if (fd >= 0)
        ::close (fd);
}

bool ReadinessFifo::create (const juce::File& path, juce::String& error)
{
    file = path;
    const auto name = path.getFullPathName();

    if (const auto made = path.getParentDirectory().createDirectory(); made.failed())
    {
        error = "cannot make " + path.getParentDirectory().getFullPathName() + ": " + made.getErrorMessage();
        return false;
    }

    if (::unlink (name.toRawUTF8()) != 0 && errno != ENOENT)
    {
        error = "cannot remove " + name + ": " + juce::String (std::strerror (errno));
        return false;
    }

    if (::mkfifo (name.toRawUTF8(), nodeMode) != 0)
    {
        error = "cannot make a FIFO at " + name + ": " + juce::String (std::strerror (errno));
        return false;
    }

    // Read-write, so that opening it never waits for the other end.
    fd = ::open (name.toRawUTF8(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
    {
        error = "cannot open " + name + ": " + juce::String (std::strerror (errno));
        return false;
    }

    ::fcntl (fd, F_SETPIPE_SZ, pipeBufferBytes);
    setReady (false);
    return true;
}

void ReadinessFifo::remove()
{
    if (file != juce::File())
        ::unlink (file.getFullPathName().toRawUTF8());
}

void ReadinessFifo::setReady (bool ready)
{
    if (fd < 0 || ready == isReady)
        return;

    if (signal == Signal::readable && ready)
        raise();
    else if (signal == Signal::readable || ready)
        drain();
    else
        fill();

    isReady = ready;
}

void ReadinessFifo::fill()
{
    static const std::array<char, pipeBufferBytes> zeros{};

    // A pipe has room left until its last page is used, byte by byte.
    while (::write (fd, zeros.data(), zeros.size()) > 0)
    {
    }

    while (::write (fd, zeros.data(), 1) > 0)
    {
    }
}

void ReadinessFifo::raise()
{
    // One byte wakes a poll for POLLIN; an empty pipe always takes it.
    static const char token = 0;
    [[maybe_unused]] const auto written = ::write (fd, &token, 1);
}

void ReadinessFifo::drain()
{
    std::array<char, pipeBufferBytes> sink{};

    while (::read (fd, sink.data(), sink.size()) > 0)
    {
    }
}
} // namespace Larkspur
