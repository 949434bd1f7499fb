#pragma once

#include <glib-object.h>

#include <utility>

namespace Larkspur
{
/** One reference to a GObject, dropped when this goes. adopt() takes over a
    reference the caller already holds (a "transfer full" result); share()
    adds one of its own. */
template <typename T>
class GObjectRef
{
public:
    GObjectRef() = default;

    static GObjectRef adopt (T* object) noexcept { return GObjectRef (object); }

    static GObjectRef share (T* object)
    {
        if (object != nullptr)
            g_object_ref (object);

        return GObjectRef (object);
    }

    GObjectRef (const GObjectRef& other) : GObjectRef (share (other.object)) {}
    GObjectRef (GObjectRef&& other) noexcept : object (std::exchange (other.object, nullptr)) {}

    GObjectRef& operator= (GObjectRef other) noexcept
    {
        std::swap (object, other.object);
        return *this;
    }

    ~GObjectRef() { reset(); }

    void reset()
    {
        if (auto* old = std::exchange (object, nullptr))
            g_object_unref (old);
    }

    T* get() const noexcept { return object; }
    T* operator->() const noexcept { return object; }
    explicit operator bool() const noexcept { return object != nullptr; }

private:
    explicit GObjectRef (T* adopted) noexcept : object (adopted) {}

    T* object = nullptr;
};
} // namespace Larkspur
