/*
 * orvokit.cpp --
 *
 *    The host's utility library: debug logging through one sink, the
 *    formatting helpers, the virtual machine's configuration as the host
 *    learned it, the registration arrays and Panic.
 *
 *    Log records name the module that wrote them, found from the caller's
 *    return address (callerPosix.cpp, callerWin32.cpp). Every record goes to
 *    the sink under one lock, so records of different threads never mix.
 */

#include "orvokit/orvokitHost.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "orvokitCaller.h"

namespace {

constexpr int kPanicExitStatus = 70;
constexpr size_t kModuleNameSize = 260;
constexpr size_t kModulePathSize = 1024;
constexpr size_t kContainerNameSize = 64;
constexpr size_t kTimestampSize = 40;
const char kUnknownModule[] = "unknown";
const char kNoContainer[] = "-";
/* The largest configuration file read: far above any real one, small enough to hold. */
constexpr size_t kMaxConfigSize = 1024 * 1024;
const char kUtf8Bom[] = "\xEF\xBB\xBF";

/* The sink and what it writes; guarded by logLock. */
std::mutex logLock;
OrvokitLogSink logSink = nullptr;
void *logSinkData = nullptr;
FILE *logFile = nullptr; /* nullptr: standard error */
OrvokitLogFormat logFormat = ORVOKIT_LOG_TEXT;
char containerName[kContainerNameSize] = "-";
OrvokitLogErrorHandler logErrorHandler = nullptr;
bool logErrorReported = false; /* for the current logFile */
OrvokitLogTextConverter textConverter = nullptr;

/* The virtual machine's configuration and the fault injection; guarded by stateLock. */
std::mutex stateLock;
std::map<std::string, std::string> vmConfig;
unsigned asprintfFailCountdown = 0;
OrvokitPanicHandler panicHandler = nullptr;
char *panicMessage = nullptr; /* the last Panic's text, kept for its handler */

/*
 * The module name of a file path: the file name without its folder, without
 * a leading "lib" and without anything from its first dot on, so that
 * "/opt/agent/plugins/libscribant.so" and "C:\Agent\scribant.dll" are both
 * "scribant".
 */
void ModuleNameOfPath(const char *path, char *name, size_t size) {
   const char *base = path;
   for (const char *p = path; *p != '\0'; p++) {
      if (*p == '/' || *p == '\\') {
         base = p + 1;
      }
   }
   if (strncmp(base, "lib", 3) == 0 && base[3] != '\0' && base[3] != '.') {
      base += 3;
   }
   size_t length = strcspn(base, ".");
   if (length == 0) {
      g_strlcpy(name, kUnknownModule, size);
      return;
   }
   if (length >= size) {
      length = size - 1;
   }
   memcpy(name, base, length);
   name[length] = '\0';
}

void ModuleNameOfAddress(const void *address, char *name, size_t size) {
   char path[kModulePathSize];
   if (!OrvokitModulePathOf(address, path, sizeof path)) {
      g_strlcpy(name, kUnknownModule, size);
      return;
   }
   ModuleNameOfPath(path, name, size);
}

/* Now in UTC, e.g. "2026-12-22T16:12:03.123Z". */
void FormatTimestamp(char *buf, size_t size) {
   gint64 now = g_get_real_time();
   GDateTime *time = g_date_time_new_from_unix_utc(now / G_USEC_PER_SEC);
   gchar *seconds = time != nullptr ? g_date_time_format(time, "%Y-%m-%dT%H:%M:%S") : nullptr;
   snprintf(buf, size, "%s.%03dZ", seconds != nullptr ? seconds : "0000-00-00T00:00:00",
            static_cast<int>((now / 1000) % 1000));
   g_free(seconds);
   if (time != nullptr) {
      g_date_time_unref(time);
   }
}

/* A C0 or C1 control character, or DEL, at text[i] of a text record; its length in *size. */
bool IsControlAt(const std::string &text, size_t i, bool utf8, size_t *size) {
   unsigned char c = static_cast<unsigned char>(text[i]);
   *size = 1;
   if (c < 0x20 || c == 0x7F) {
      return true;
   }
   if (!utf8) {
      return c >= 0x80; /* written \xNN like a control character */
   }
   if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
         *size = 2;
         return true;
      }
   }
   return false;
}

/* Two lower-case hex digits at text[i], as an escape "\xNN" writes them. */
bool IsHexByteAt(const std::string &text, size_t i) {
   auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
   return i + 1 < text.size() && hex(text[i]) && hex(text[i + 1]);
}

/*
 * The message as one line of a text record, without its final newline:
 * control characters escaped, and each backslash doubled that would
 * otherwise read as the start of an escape. In UTF-8 a C1 control
 * character U+0080 to U+009F is written "\xNN" with its code; in text that
 * is not UTF-8 each byte from 0x80 up is.
 */
std::string OneLine(std::string text) {
   if (!text.empty() && text.back() == '\n') {
      text.pop_back();
   }
   bool utf8 = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
   std::string line;
   line.reserve(text.size());
   for (size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      size_t size = 1;
      if (!IsControlAt(text, i, utf8, &size)) {
         line += static_cast<char>(c);
         if (c == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            size_t nextSize;
            if (next == '\\' || next == 'n' || next == 'r' || next == 't' ||
                (next == 'x' && IsHexByteAt(text, i + 2)) ||
                IsControlAt(text, i + 1, utf8, &nextSize)) {
               line += '\\';
            }
         }
      } else if (c == '\n') {
         line += "\\n";
      } else if (c == '\r') {
         line += "\\r";
      } else if (c == '\t') {
         line += "\\t";
      } else {
         unsigned code = size == 2 ? static_cast<unsigned char>(text[i + 1]) : c;
         char escaped[5];
         snprintf(escaped, sizeof escaped, "\\x%02x", code);
         line += escaped;
      }
      i += size;
   }
   return line;
}

/* Writes one record and flushes it; answers 0 or the errno of the failure. Called under logLock. */
int WriteRecord(FILE *file, OrvokitLogFormat format, const char *module, const char *message,
                bool hostRecord) {
   int written = 0;
   if (format == ORVOKIT_LOG_RAW) {
      if (hostRecord) {
         return 0;
      }
      written = fputs(message, file);
   } else {
      char timestamp[kTimestampSize];
      FormatTimestamp(timestamp, sizeof timestamp);
      std::string text = message;
      if (!hostRecord && textConverter != nullptr) {
         char *converted = textConverter(message);
         if (converted != nullptr) {
            text = converted;
            g_free(converted);
         }
      }
      written = fprintf(file, "%s %s %s: %s\n", timestamp, containerName, module,
                        OneLine(std::move(text)).c_str());
   }
   int error = written < 0 ? errno : 0;
   if (fflush(file) != 0 && error == 0) {
      error = errno;
   }
   if (error == 0 && ferror(file)) {
      error = EIO;
   }
   if (error != 0) {
      clearerr(file); /* later records are still tried */
   }
   return error;
}

void Emit(const char *module, const char *message, bool hostRecord) {
   std::lock_guard<std::mutex> guard(logLock);
   if (logSink != nullptr) {
      logSink(module, message, logSinkData);
   } else if (logFile != nullptr) {
      int error = WriteRecord(logFile, logFormat, module, message, hostRecord);
      if (error != 0 && !logErrorReported) {
         logErrorReported = true;
         if (logErrorHandler != nullptr) {
            logErrorHandler(error);
         }
      }
   } else {
      WriteRecord(stderr, ORVOKIT_LOG_TEXT, module, message, hostRecord);
   }
}

/*
 * Formats one record of the module that holds caller (a return address:
 * Debug and Panic take it in their own frame) and emits it. Answers the
 * message, for g_free().
 */
char *EmitFrom(const void *caller, const char *fmt, va_list args) {
   char *message = g_strdup_vprintf(fmt, args);
   char module[kModuleNameSize];
   ModuleNameOfAddress(caller, module, sizeof module);
   Emit(module, message, false);
   return message;
}

bool AsprintfShouldFail(void) {
   std::lock_guard<std::mutex> guard(stateLock);
   if (asprintfFailCountdown == 0) {
      return false;
   }
   asprintfFailCountdown--;
   return asprintfFailCountdown == 0;
}

/* --- Configuration file -------------------------------------------------- */

bool IsBlank(char c) {
   return c == ' ' || c == '\t';
}

bool IsKeyChar(char c) {
   return c != '\0' && !IsBlank(c) && c != '=' && c != '"' && c != '#';
}

/*
 * Parses one line (without its end). Answers true with *isEntry set when the
 * line is an entry or blank/comment; false with *problem set when malformed.
 */
bool ParseConfigLine(const std::string &line, bool *isEntry, std::string *key, std::string *value,
                     const char **problem) {
   *isEntry = false;
   if (line.find('\0') != std::string::npos) {
      *problem = "NUL character in line";
      return false;
   }
   const char *p = line.c_str();
   while (IsBlank(*p)) {
      p++;
   }
   if (*p == '\0' || *p == '#') {
      return true;
   }
   const char *keyStart = p;
   while (IsKeyChar(*p)) {
      p++;
   }
   if (p == keyStart) {
      *problem = *p == '=' ? "missing key before '='" : "expected a key";
      return false;
   }
   key->assign(keyStart, p - keyStart);
   while (IsBlank(*p)) {
      p++;
   }
   if (*p != '=') {
      *problem = "expected '=' after the key";
      return false;
   }
   p++;
   while (IsBlank(*p)) {
      p++;
   }
   if (*p != '"') {
      *problem = "value must be in double quotes";
      return false;
   }
   p++;
   value->clear();
   for (;;) {
      if (*p == '\0') {
         *problem = "missing closing quote";
         return false;
      }
      if (*p == '"') {
         p++;
         break;
      }
      if (*p == '\\') {
         if (p[1] != '"' && p[1] != '\\') {
            *problem = "unknown escape (only \\\" and \\\\)";
            return false;
         }
         p++;
      }
      value->push_back(*p);
      p++;
   }
   while (IsBlank(*p)) {
      p++;
   }
   if (*p != '\0' && *p != '#') {
      *problem = "unexpected text after the value";
      return false;
   }
   *isEntry = true;
   return true;
}

/*
 * Reads a configuration file whole. Asked first whether it is a regular
 * file, so that a FIFO (whose open would wait for a writer) or a device
 * such as /dev/zero is never read; the size is checked again while reading.
 */
bool ReadWholeFile(const char *path, std::string *content, std::string *error) {
   GStatBuf st;
   if (g_stat(path, &st) != 0) {
      *error = std::string(path) + ": cannot open: " + strerror(errno);
      return false;
   }
   if (!S_ISREG(st.st_mode)) {
      *error = std::string(path) + ": not a regular file";
      return false;
   }
   if (static_cast<unsigned long long>(st.st_size) > kMaxConfigSize) {
      *error = std::string(path) + ": larger than 1 MiB";
      return false;
   }
   /* The path is UTF-8, as GLib takes it on every platform. */
   FILE *file = g_fopen(path, "rb");
   if (file == nullptr) {
      *error = std::string(path) + ": cannot open: " + strerror(errno);
      return false;
   }
   char chunk[4096];
   size_t got;
   while (content->size() <= kMaxConfigSize && (got = fread(chunk, 1, sizeof chunk, file)) > 0) {
      content->append(chunk, got);
   }
   bool failed = ferror(file) != 0;
   fclose(file);
   if (failed) {
      *error = std::string(path) + ": cannot read";
      return false;
   }
   if (content->size() > kMaxConfigSize) {
      *error = std::string(path) + ": larger than 1 MiB";
      return false;
   }
   if (content->compare(0, 3, kUtf8Bom) == 0) {
      content->erase(0, 3);
   }
   return true;
}

/* Parses the whole text; a key given twice keeps its last value. */
bool ParseConfig(const char *path, const std::string &content,
                 std::map<std::string, std::string> *config, std::string *error) {
   size_t start = 0;
   unsigned lineNumber = 0;
   while (start < content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) {
         end = content.size();
      }
      std::string line = content.substr(start, end - start);
      start = end + 1;
      lineNumber++;
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }
      bool isEntry;
      std::string key;
      std::string value;
      const char *problem = nullptr;
      if (!ParseConfigLine(line, &isEntry, &key, &value, &problem)) {
         *error = std::string(path) + ":" + std::to_string(lineNumber) + ": " + problem;
         return false;
      }
      if (isEntry) {
         (*config)[key] = value;
      }
   }
   return true;
}

}  // namespace

/* --- Logging ------------------------------------------------------------- */

void Orvokit_SetLogSink(OrvokitLogSink sink, void *data) {
   std::lock_guard<std::mutex> guard(logLock);
   logSink = sink;
   logSinkData = sink != nullptr ? data : nullptr;
   logFile = nullptr;
}

void Orvokit_SetLogFile(FILE *file, OrvokitLogFormat format) {
   std::lock_guard<std::mutex> guard(logLock);
   logSink = nullptr;
   logSinkData = nullptr;
   logFile = file;
   logFormat = file != nullptr ? format : ORVOKIT_LOG_TEXT;
   logErrorReported = false;
}

void Orvokit_SetLogErrorHandler(OrvokitLogErrorHandler handler) {
   std::lock_guard<std::mutex> guard(logLock);
   logErrorHandler = handler;
}

void Orvokit_SetLogTextConverter(OrvokitLogTextConverter converter) {
   std::lock_guard<std::mutex> guard(logLock);
   textConverter = converter;
}

void Orvokit_SetContainerName(const char *name) {
   std::lock_guard<std::mutex> guard(logLock);
   g_strlcpy(containerName, name != nullptr && name[0] != '\0' ? name : kNoContainer,
             sizeof containerName);
}

void Debug(const char *fmt, ...) {
   const void *caller = __builtin_return_address(0);
   va_list args;
   va_start(args, fmt);
   g_free(EmitFrom(caller, fmt, args));
   va_end(args);
}

void Orvokit_HostLog(const char *module, const char *fmt, ...) {
   va_list args;
   va_start(args, fmt);
   char *message = g_strdup_vprintf(fmt, args);
   va_end(args);
   Emit(module != nullptr ? module : kUnknownModule, message, true);
   g_free(message);
}

void Panic(const char *fmt, ...) {
   const void *caller = __builtin_return_address(0);
   va_list args;
   va_start(args, fmt);
   char *message = EmitFrom(caller, fmt, args);
   va_end(args);

   OrvokitPanicHandler handler;
   {
      std::lock_guard<std::mutex> guard(stateLock);
      g_free(panicMessage);
      panicMessage = message;
      handler = panicHandler;
   }
   if (handler != nullptr) {
      handler(message);
   }
   exit(kPanicExitStatus);
}

void Orvokit_SetPanicHandler(OrvokitPanicHandler handler) {
   std::lock_guard<std::mutex> guard(stateLock);
   panicHandler = handler;
}

/* --- Formatting ---------------------------------------------------------- */

int32_t Str_Sprintf(char *buf, size_t size, const char *fmt, ...) {
   if (buf == nullptr || size == 0) {
      return -1;
   }
   va_list args;
   va_start(args, fmt);
   int length = vsnprintf(buf, size, fmt, args);
   va_end(args);
   if (length < 0) {
      buf[0] = '\0';
      return -1;
   }
   if (static_cast<size_t>(length) >= size) {
      buf[size - 1] = '\0';
      return -1;
   }
   return length;
}

char *Str_Asprintf(size_t *length, const char *fmt, ...) {
   if (AsprintfShouldFail()) {
      return nullptr;
   }
   va_list args;
   va_list again;
   va_start(args, fmt);
   va_copy(again, args);
   int needed = vsnprintf(nullptr, 0, fmt, args);
   va_end(args);
   char *text = nullptr;
   if (needed >= 0) {
      text = static_cast<char *>(malloc(static_cast<size_t>(needed) + 1));
   }
   if (text != nullptr) {
      vsnprintf(text, static_cast<size_t>(needed) + 1, fmt, again);
      if (length != nullptr) {
         *length = static_cast<size_t>(needed);
      }
   }
   va_end(again);
   return text;
}

void Orvokit_FailAsprintfAt(unsigned nth) {
   std::lock_guard<std::mutex> guard(stateLock);
   asprintfFailCountdown = nth;
}

/* --- Virtual machine configuration --------------------------------------- */

/*
 * There is one channel to the hypervisor, the default one. The copy comes
 * from this library's malloc, which the plug-in's free() releases; GLib's
 * allocator is not used for it, since on Windows GLib may be linked against
 * another C runtime than the plug-in.
 */
char *RpcMonx_ConfigGetString(void *channel, const char *key) {
   if (channel != nullptr || key == nullptr) {
      return nullptr;
   }
   std::lock_guard<std::mutex> guard(stateLock);
   auto found = vmConfig.find(key);
   if (found == vmConfig.end()) {
      return nullptr;
   }
   size_t size = found->second.size() + 1;
   char *copy = static_cast<char *>(malloc(size));
   if (copy != nullptr) {
      memcpy(copy, found->second.c_str(), size);
   }
   return copy;
}

gboolean Orvokit_LoadVmConfig(const char *path, char *error, size_t errorSize) {
   std::string content;
   std::string problem;
   std::map<std::string, std::string> loaded;
   bool ok =
       ReadWholeFile(path, &content, &problem) && ParseConfig(path, content, &loaded, &problem);
   {
      std::lock_guard<std::mutex> guard(stateLock);
      vmConfig.clear();
      if (ok) {
         vmConfig.swap(loaded);
      }
   }
   if (!ok && error != nullptr && errorSize > 0) {
      g_strlcpy(error, problem.c_str(), errorSize);
   }
   return ok ? TRUE : FALSE;
}

void Orvokit_SetVmConfig(const char *key, const char *value) {
   if (key == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> guard(stateLock);
   if (value != nullptr) {
      vmConfig[key] = value;
   } else {
      vmConfig.erase(key);
   }
}

void Orvokit_ClearVmConfig(void) {
   std::lock_guard<std::mutex> guard(stateLock);
   vmConfig.clear();
}

/* --- Registration arrays ------------------------------------------------- */

GArray *Orvokit_WrapArray(const void *data, size_t elemSize, size_t count) {
   GArray *array =
       g_array_sized_new(FALSE, FALSE, static_cast<guint>(elemSize), static_cast<guint>(count));
   if (count > 0) {
      g_array_append_vals(array, data, static_cast<guint>(count));
   }
   return array;
}

void Orvokit_EmitSignal(PluginRegistration *registration, const char *signame,
                        HostAppContext *ctx) {
   if (registration == nullptr || registration->regs == nullptr) {
      return;
   }
   GArray *regs = registration->regs;
   for (guint i = 0; i < regs->len; i++) {
      const AppRegistration &reg = g_array_index(regs, AppRegistration, i);
      if (reg.type != APP_REG_SIGNALS || reg.data == nullptr) {
         continue;
      }
      for (guint j = 0; j < reg.data->len; j++) {
         const SignalRegistration &signal = g_array_index(reg.data, SignalRegistration, j);
         if (signal.signame != nullptr && signal.callback != nullptr &&
             strcmp(signal.signame, signame) == 0) {
            signal.callback(nullptr, ctx, signal.clientData);
         }
      }
   }
}

void Orvokit_ReleaseRegistration(PluginRegistration *registration) {
   if (registration == nullptr || registration->regs == nullptr) {
      return;
   }
   GArray *regs = registration->regs;
   for (guint i = 0; i < regs->len; i++) {
      GArray *data = g_array_index(regs, AppRegistration, i).data;
      if (data != nullptr) {
         g_array_free(data, TRUE);
      }
   }
   g_array_free(regs, TRUE);
   registration->regs = nullptr;
}
