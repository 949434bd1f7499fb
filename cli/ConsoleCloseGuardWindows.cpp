#include "cli/ConsoleCloseGuard.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <thread>

namespace Larkspur::Cli
{
static_assert (ConsoleSessionApi::closeCommand == SC_CLOSE);
static_assert (ConsoleSessionApi::byCommand == MF_BYCOMMAND);
static_assert (ConsoleSessionApi::grayed == MF_GRAYED);

namespace
{
/** A console program that loads user32 (JUCE does) is treated as a windowed
    one: its console handler never hears of a logoff or a shutdown, and it is
    ended then anyway unless one of its top-level windows refuses
    WM_QUERYENDSESSION. So it keeps a hidden one, on its own thread with its
    own message loop, which refuses while a job writes.
    ShutdownBlockReasonCreate must be called on the thread that made the
    window, so the main thread asks for it with a message. */
class HiddenSessionWindow final : public ConsoleSessionApi
{
public:
    HiddenSessionWindow()
    {
        const auto created = CreateEventW (nullptr, TRUE, FALSE, nullptr);
        thread = std::thread ([this, created] { run (created); });
        WaitForSingleObject (created, INFINITE);
        CloseHandle (created);
    }

    ~HiddenSessionWindow() override
    {
        if (window != nullptr)
            PostMessageW (window, destroyMessage, 0, 0);
        else
            PostThreadMessageW (threadId, WM_QUIT, 0, 0);

        thread.join();
    }

    void* consoleWindow() override { return GetConsoleWindow(); }
    void* systemMenu (void* console) override { return GetSystemMenu (static_cast<HWND> (console), FALSE); }

    int enableMenuItem (void* menu, uint32_t item, uint32_t flags) override
    {
        return static_cast<int> (EnableMenuItem (static_cast<HMENU> (menu), item, flags));
    }

    void refuseSessionEnd (const juce::String& reason) override
    {
        if (window != nullptr)
            SendMessageW (window, refuseMessage, 0, reinterpret_cast<LPARAM> (reason.toWideCharPointer()));
    }

    void allowSessionEnd() override
    {
        if (window != nullptr)
            SendMessageW (window, allowMessage, 0, 0);
    }

private:
    static constexpr UINT refuseMessage = WM_APP + 1;
    static constexpr UINT allowMessage = WM_APP + 2;
    static constexpr UINT destroyMessage = WM_APP + 3;

    void run (HANDLE created)
    {
        threadId = GetCurrentThreadId();
        const auto instance = GetModuleHandleW (nullptr);

        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = sessionWindowClass;
        RegisterClassW (&windowClass);

        // Top-level (no parent, not a message-only window): only those are
        // asked whether the session may end. Never shown.
        window = CreateWindowExW (
            0, sessionWindowClass, L"larkspur-update", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this);
        SetEvent (created);

        if (window == nullptr)
            return;

        MSG message;

        while (GetMessageW (&message, nullptr, 0, 0) > 0)
        {
            TranslateMessage (&message);
            DispatchMessageW (&message);
        }
    }

    static LRESULT CALLBACK windowProc (HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE)
        {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*> (lParam);
            SetWindowLongPtrW (handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR> (create->lpCreateParams));
        }

        auto* self = reinterpret_cast<HiddenSessionWindow*> (GetWindowLongPtrW (handle, GWLP_USERDATA));

        switch (message)
        {
            case WM_QUERYENDSESSION:
                return self != nullptr && self->refusing ? FALSE : TRUE;

            case refuseMessage:
                if (self != nullptr)
                    self->refusing = true;

                // Without it Windows still waits, and shows the program without
                // a reason (Wine has no such list).
                ShutdownBlockReasonCreate (handle, reinterpret_cast<LPCWSTR> (lParam));
                return 0;

            case allowMessage:
                ShutdownBlockReasonDestroy (handle);

                if (self != nullptr)
                    self->refusing = false;

                return 0;

            // Another program's polite close (taskkill without /F) would end
            // the refusal halfway; only the owner destroys the window.
            case WM_CLOSE:
                return 0;

            case destroyMessage:
                DestroyWindow (handle);
                return 0;

            case WM_DESTROY:
                PostQuitMessage (0);
                return 0;

            default:
                return DefWindowProcW (handle, message, wParam, lParam);
        }
    }

    std::thread thread;
    std::atomic<DWORD> threadId{ 0 };
    std::atomic<HWND> window{ nullptr };
    std::atomic<bool> refusing{ false };
};
} // namespace

std::unique_ptr<ConsoleSessionApi> makeConsoleSessionApi() { return std::make_unique<HiddenSessionWindow>(); }
} // namespace Larkspur::Cli
