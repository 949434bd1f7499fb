// Windows console programs only, linked with -Wl,--wrap=CreateDXGIFactory
// (cli/CMakeLists.txt).
//
// The engine's progress window, which a console program never shows, is
// still a native window. JUCE 7.0.5 destroys one through its v-blank
// dispatcher, made on first use, which asks DXGI for the display adapters
// without checking that it got a factory (VBlankDispatcher::
// reconfigureDisplays). Where CreateDXGIFactory fails, as under Wine without
// an X display, the program would crash on its way out, after its work. Here
// a failed call answers a factory with no adapters instead: a computer
// without a display adapter, which JUCE handles.

#include <windows.h>

#include <dxgi.h>

#include <atomic>

extern "C" HRESULT WINAPI __real_CreateDXGIFactory (REFIID riid, void** factory);
extern "C" HRESULT WINAPI __wrap_CreateDXGIFactory (REFIID riid, void** factory);

namespace
{
// A COM interface has no virtual destructor: Release() deletes the object as
// its own type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

/** An IDXGIFactory that lists no adapter and makes nothing. */
class FactoryWithoutAdapters final : public IDXGIFactory
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface (REFIID riid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;

        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) || riid == __uuidof(IDXGIFactory))
        {
            *object = static_cast<IDXGIFactory*> (this);
            AddRef();
            return S_OK;
        }

        *object = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }

    ULONG STDMETHODCALLTYPE Release() override
    {
        const auto left = --references;

        if (left == 0)
            delete this;

        return left;
    }

    HRESULT STDMETHODCALLTYPE SetPrivateData (REFGUID, UINT, const void*) override { return DXGI_ERROR_UNSUPPORTED; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface (REFGUID, const IUnknown*) override { return DXGI_ERROR_UNSUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetPrivateData (REFGUID, UINT*, void*) override { return DXGI_ERROR_NOT_FOUND; }

    HRESULT STDMETHODCALLTYPE GetParent (REFIID, void** parent) override
    {
        if (parent != nullptr)
            *parent = nullptr;

        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE EnumAdapters (UINT, IDXGIAdapter** adapter) override
    {
        if (adapter != nullptr)
            *adapter = nullptr;

        return DXGI_ERROR_NOT_FOUND;
    }

    HRESULT STDMETHODCALLTYPE MakeWindowAssociation (HWND, UINT) override { return DXGI_ERROR_UNSUPPORTED; }

    HRESULT STDMETHODCALLTYPE GetWindowAssociation (HWND* window) override
    {
        if (window != nullptr)
            *window = nullptr;

        return DXGI_ERROR_UNSUPPORTED;
    }

    HRESULT STDMETHODCALLTYPE CreateSwapChain (IUnknown*, DXGI_SWAP_CHAIN_DESC*, IDXGISwapChain** swapChain) override
    {
        if (swapChain != nullptr)
            *swapChain = nullptr;

        return DXGI_ERROR_UNSUPPORTED;
    }

    HRESULT STDMETHODCALLTYPE CreateSoftwareAdapter (HMODULE, IDXGIAdapter** adapter) override
    {
        if (adapter != nullptr)
            *adapter = nullptr;

        return DXGI_ERROR_UNSUPPORTED;
    }

private:
    ~FactoryWithoutAdapters() = default;

    std::atomic<ULONG> references{ 1 };
};

#pragma GCC diagnostic pop
} // namespace

extern "C" HRESULT WINAPI __wrap_CreateDXGIFactory (REFIID riid, void** factory)
{
    const auto result = __real_CreateDXGIFactory (riid, factory);

    if (SUCCEEDED (result) || factory == nullptr || riid != __uuidof(IDXGIFactory))
        return result;

    *factory = static_cast<IDXGIFactory*> (new FactoryWithoutAdapters());
    return S_OK;
}
