/*
 * orvokit.h --
 *
 *    The guest-agent host's records and its utility library "Orvokit", as the
 *    plug-ins see them: the context the host hands to a plug-in's entry point,
 *    the registration record a plug-in hands back, logging, formatting and the
 *    query of the virtual machine's configuration.
 */

#ifndef ORVOKIT_ORVOKIT_H
#define ORVOKIT_ORVOKIT_H

#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(ORVOKIT_BUILDING)
#define ORVOKIT_API __declspec(dllexport)
#else
#define ORVOKIT_API __declspec(dllimport)
#endif
#define ORVOKIT_PLUGIN_EXPORT __declspec(dllexport)
#else
#define ORVOKIT_API __attribute__((visibility("default")))
#define ORVOKIT_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* Name of the entry point every plug-in module exports. */
#define ORVOKIT_ENTRY_POINT "OrvoOnLoad"

/* Signal emitted on the main-loop thread when a container shuts down. */
#define ORVOKIT_SIG_SHUTDOWN "orv_shutdown"

/* Owned by the host, valid for the life of the container. */
typedef struct HostAppContext {
   const char *name;         /* "gxsvc" (system service) or "gxusr" (user session) */
   int32_t inVirtualMachine; /* nonzero inside a virtual machine */
   GMainLoop *mainLoop;      /* the container's main loop */
} HostAppContext;

typedef enum AppRegType {
   APP_REG_SIGNALS = 2,
} AppRegType;

/* One entry of a plug-in's registration list. */
typedef struct AppRegistration {
   uint32_t type; /* AppRegType */
   GArray *data;  /* for APP_REG_SIGNALS: SignalRegistration entries */
} AppRegistration;

typedef void (*SignalCallback)(gpointer source, HostAppContext *ctx, gpointer clientData);

typedef struct SignalRegistration {
   const char *signame;
   SignalCallback callback;
   gpointer clientData;
} SignalRegistration;

/* Returned by a plug-in's entry point; owned by the plug-in. */
typedef struct PluginRegistration {
   const char *name;
   GArray *regs; /* AppRegistration entries, taken over by the host */
} PluginRegistration;

typedef PluginRegistration *(*OrvoOnLoadFunc)(HostAppContext *ctx);

/* One debug log record, under the name of the module that made the call. */
ORVOKIT_API void Debug(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

/* Logs the message and ends the process with a non-zero status. */
ORVOKIT_API void Panic(const char *fmt, ...) G_GNUC_PRINTF(1, 2) G_GNUC_NORETURN;

/*
 * Formats into buf, never writing more than size bytes, always NUL-terminated
 * (size > 0). Answers the length of the text, or -1 when it had to be cut.
 */
ORVOKIT_API int32_t Str_Sprintf(char *buf, size_t size, const char *fmt, ...) G_GNUC_PRINTF(3, 4);

/*
 * Formats into a new string released with free(). Answers NULL when memory
 * runs out. When length is not NULL it receives the text's length.
 */
ORVOKIT_API char *Str_Asprintf(size_t *length, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

/*
 * The value of key in the virtual machine's configuration, as a new string
 * released with free(), or NULL when the key is not set. The first argument
 * names the channel to the hypervisor; NULL is the default one.
 */
ORVOKIT_API char *RpcMonx_ConfigGetString(void *channel, const char *key);

/* A new GArray holding a copy of count elements of elemSize bytes. */
ORVOKIT_API GArray *Orvokit_WrapArray(const void *data, size_t elemSize, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* ORVOKIT_ORVOKIT_H */
