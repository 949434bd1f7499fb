#pragma once

namespace Larkspur
{
/** Turns what asks a process to end from outside (Ctrl-C, SIGTERM, the
    SIGHUP of a closed terminal; on Windows the console's Ctrl-C, Ctrl-Break
    and close) into a request the program answers at its own pace: killed in
    the middle of writing, a device would be left without firmware.

    While not armed, a signal ends the process as it would without these
    handlers: nothing is at stake then, and a prompt must stay interruptible.
    SIGPIPE is ignored for good, so a reader that went away (`| head -1`)
    makes a write fail instead of killing the process. One set per process. */
class StopSignals
{
public:
    /** Installs the handlers; harmless to call again. */
    static void install();

    /** Armed, a signal is only counted. Disarm once the job has ended: on
        Windows a console that is being closed ends the process as soon as
        its handler returns, so the handler waits for that (or for the
        system's own time limit). Any thread. */
    static void setArmed (bool armed);

    /** How many stop signals were counted since the process started. Any
        thread. */
    static int received();

    /** While a job runs, job control must not hold it up halfway: Ctrl-Z
        (SIGTSTP) and a background job's terminal access (SIGTTIN, SIGTTOU)
        are ignored, and Ctrl-\ (SIGQUIT) is counted as a stop signal instead
        of dumping core. Off, the dispositions the process had before come
        back. Call from one thread, on around setArmed (true). No effect on
        Windows, whose console has no job control. */
    static void setJobRunning (bool running);
};
} // namespace Larkspur
