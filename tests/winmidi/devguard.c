/* Preloaded into the Windows program's Wine process ahead of umockdev's
 * preload, for the tests that reach the emulated sequencer through Wine.
 *
 * umockdev 0.17.16 keeps a slot of a fixed 50-entry table for every open()
 * of a /dev/ path, a failed one included, and never frees it; at the 51st it
 * aborts ("fd_map_add(): overflow"). libasound's card scan, which Wine's
 * audio driver runs at start-up, tries /dev/snd/controlC0..31 and
 * /dev/aloadC0..31: every Wine process would die. So a /dev/ path that exists
 * neither in the testbed nor on this machine is answered ENOENT here, before
 * umockdev sees it. access() goes through umockdev's own wrapper, which looks
 * in the testbed first.
 *
 * Wine also crashes at the exit of a process that listed MIDI devices; the
 * tests judge a run by its output and the program's trace, not its exit
 * status. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int is_missing_device (const char *path)
{
    if (path == NULL || strncmp (path, "/dev/", 5) != 0)
        return 0;

    const int saved = errno;
    const int missing = access (path, F_OK) != 0 && errno == ENOENT;
    errno = saved;
    return missing;
}

/* True, with errno set, when an open of path may be answered here. */
static int refused_as_missing (const char *path, int flags)
{
    if ((flags & O_CREAT) != 0 || ! is_missing_device (path))
        return 0;

    errno = ENOENT;
    return 1;
}

static mode_t mode_argument (int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg (args, mode_t) : 0;
}

#define LARKSPUR_OPEN(name)                                                        \
    int name (const char *path, int flags, ...)                                    \
    {                                                                              \
        static int (*real) (const char *, int, ...);                               \
        va_list args;                                                              \
        va_start (args, flags);                                                    \
        const mode_t mode = mode_argument (flags, args);                           \
        va_end (args);                                                             \
        if (refused_as_missing (path, flags))                                      \
            return -1;                                                             \
        if (real == NULL)                                                          \
            real = (int (*) (const char *, int, ...)) dlsym (RTLD_NEXT, #name);    \
        return real (path, flags, mode);                                           \
    }

#define LARKSPUR_OPENAT(name)                                                      \
    int name (int dir, const char *path, int flags, ...)                           \
    {                                                                              \
        static int (*real) (int, const char *, int, ...);                          \
        va_list args;                                                              \
        va_start (args, flags);                                                    \
        const mode_t mode = mode_argument (flags, args);                           \
        va_end (args);                                                             \
        if (refused_as_missing (path, flags))                                      \
            return -1;                                                             \
        if (real == NULL)                                                          \
            real = (int (*) (int, const char *, int, ...)) dlsym (RTLD_NEXT, #name); \
        return real (dir, path, flags, mode);                                      \
    }

#define LARKSPUR_OPEN_2(name)                                                      \
    int name (const char *path, int flags)                                         \
    {                                                                              \
        static int (*real) (const char *, int);                                    \
        if (refused_as_missing (path, flags))                                      \
            return -1;                                                             \
        if (real == NULL)                                                          \
            real = (int (*) (const char *, int)) dlsym (RTLD_NEXT, #name);         \
        return real (path, flags);                                                 \
    }

#define LARKSPUR_FOPEN(name)                                                       \
    FILE *name (const char *path, const char *mode)                                \
    {                                                                              \
        static FILE *(*real) (const char *, const char *);                         \
        if (mode != NULL && mode[0] == 'r' && is_missing_device (path))            \
        {                                                                          \
            errno = ENOENT;                                                        \
            return NULL;                                                           \
        }                                                                          \
        if (real == NULL)                                                          \
            real = (FILE * (*) (const char *, const char *)) dlsym (RTLD_NEXT, #name); \
        return real (path, mode);                                                  \
    }

LARKSPUR_OPEN (open)
LARKSPUR_OPEN (open64)
LARKSPUR_OPENAT (openat)
LARKSPUR_OPENAT (openat64)
LARKSPUR_OPEN_2 (__open_2)
LARKSPUR_OPEN_2 (__open64_2)
LARKSPUR_FOPEN (fopen)
LARKSPUR_FOPEN (fopen64)
