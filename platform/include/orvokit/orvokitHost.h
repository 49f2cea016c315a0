/*
 * orvokitHost.h --
 *
 *    The host's side of the Orvokit library: what the host program (and the
 *    tests that stand in for it) sets up before plug-ins run. Plug-ins never
 *    call these.
 */

#ifndef ORVOKIT_ORVOKITHOST_H
#define ORVOKIT_ORVOKITHOST_H

#include <stdio.h>

#include "orvokit/orvokit.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Receives every log record: module is the name of the module that logged
 * (the plug-in's file name without "lib" and extension, or the program's),
 * message the text exactly as formatted. The default sink writes text
 * records to standard error; a NULL sink restores it. The sink is called
 * under the library's log lock, one record at a time, and must not log.
 */
typedef void (*OrvokitLogSink)(const char *module, const char *message, void *data);

ORVOKIT_API void Orvokit_SetLogSink(OrvokitLogSink sink, void *data);

/* Container name shown in text log records. */
ORVOKIT_API void Orvokit_SetContainerName(const char *name);

typedef enum OrvokitLogFormat {
   ORVOKIT_LOG_TEXT = 0, /* "<UTC ISO 8601 ms> <container> <module>: <message>" one record a line */
   ORVOKIT_LOG_RAW = 1,  /* each message exactly as formatted */
} OrvokitLogFormat;

/*
 * Sends records to an open file in the given format (replaces the sink);
 * the caller keeps the file and closes it after setting another sink. A NULL
 * file restores the default sink. Each record is flushed before the logging
 * call returns. A text record is one line of UTF-8: a plug-in's message is
 * first converted with the text converter (see below); then its control
 * characters (U+0000 to U+001F and U+007F to U+009F) other than a final
 * newline are written escaped, "\n", "\r", "\t" or "\xNN", and a backslash
 * that would otherwise read as the start of an escape (one followed by a
 * backslash, "n", "r", "t", "x" and two lower-case hex digits, or a
 * control character) is written "\\",
 * so that no message can start a record of its own and every record reads
 * back as one message; a message that lacks a final newline gets one. A raw
 * record is the message's bytes, unchanged.
 */
ORVOKIT_API void Orvokit_SetLogFile(FILE *file, OrvokitLogFormat format);

/*
 * Turns a plug-in's message, in the bytes it was formatted in (on Windows
 * the machine's ANSI code page), into UTF-8 for text records: answers a
 * g_malloc'd string, or NULL when the message cannot be converted. Called
 * under the log lock: it must not log. With no converter (NULL, the
 * default), and for a message it cannot convert, a message that is not
 * UTF-8 has each byte from 0x80 up written "\xNN". The host's own records
 * are UTF-8 already and are never converted.
 */
typedef char *(*OrvokitLogTextConverter)(const char *message);
ORVOKIT_API void Orvokit_SetLogTextConverter(OrvokitLogTextConverter converter);

/*
 * Called when a record cannot be written to the log file (or flushed), with
 * the errno of the failure: once for each file set with Orvokit_SetLogFile,
 * at its first failure. Called under the log lock: it must not log. NULL: no
 * handler.
 */
typedef void (*OrvokitLogErrorHandler)(int error);
ORVOKIT_API void Orvokit_SetLogErrorHandler(OrvokitLogErrorHandler handler);

/*
 * One record of the host program's own, under module (e.g. "gxhost"). A sink
 * set with Orvokit_SetLogSink and a text log receive it like any other
 * record; a raw log leaves it out, so that it holds the plug-ins' messages
 * alone.
 */
ORVOKIT_API void Orvokit_HostLog(const char *module, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

/*
 * Frees the arrays of a registration that a plug-in's entry point answered
 * (they are the host's once handed over) and sets its regs to NULL. A
 * registration without arrays is left as it is.
 */
ORVOKIT_API void Orvokit_ReleaseRegistration(PluginRegistration *registration);

/*
 * Calls every handler of signame in a registration that a plug-in's entry
 * point answered, in the order registered, as callback(NULL, ctx, client
 * data): the host has no source object for its own signals. A registration
 * that is NULL or has no arrays has no handlers.
 */
ORVOKIT_API void Orvokit_EmitSignal(PluginRegistration *registration, const char *signame,
                                    HostAppContext *ctx);

/*
 * Loads the virtual machine's configuration from a file (path in UTF-8, as
 * GLib names files on every platform) of lines `key = "value"`, blank lines and '#' comments,
 * replacing what was loaded before; a UTF-8 byte-order mark may start it, and a key given twice
 * keeps its last value. The file must be a regular file of at most 1 MiB. On failure answers FALSE
 * with a one-line message in error ("FILE:LINE: what is wrong", or "FILE: what is wrong") and
 * leaves the configuration empty.
 */
ORVOKIT_API gboolean Orvokit_LoadVmConfig(const char *path, char *error, size_t errorSize);

/* Sets (value non-NULL) or removes (NULL) one configuration key. */
ORVOKIT_API void Orvokit_SetVmConfig(const char *key, const char *value);

/* Forgets the whole configuration. */
ORVOKIT_API void Orvokit_ClearVmConfig(void);

/*
 * Fault injection: the nth call of Str_Asprintf from now on (1 = the next)
 * answers NULL as if memory had run out; 0 switches it off.
 */
ORVOKIT_API void Orvokit_FailAsprintfAt(unsigned nth);

/*
 * Replaces what Panic does after logging (default: exit status 70). The
 * handler must not return; tests use it to longjmp or throw across.
 */
typedef void (*OrvokitPanicHandler)(const char *message);
ORVOKIT_API void Orvokit_SetPanicHandler(OrvokitPanicHandler handler);

#ifdef __cplusplus
}
#endif

#endif /* ORVOKIT_ORVOKITHOST_H */
