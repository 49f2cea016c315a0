/*
 * scribant.cpp --
 *
 *    The Scribant printing plug-in's logic. Every entry comes on the
 *    container's main-loop thread; the module globals need no lock.
 */

#include "scribant.h"

#include <stdlib.h>
#include <string.h>

using namespace win;

DWORD registryView = 0;
bool registryViewKnown = false;
GSource *pollTimer = nullptr;

namespace {

/*
 * The C locale's classes, whatever the process's locale, for ANSI bytes and
 * UTF-16 code units alike: bytes above 127 and units above 127 are neither.
 */
template <typename Char>
bool IsAsciiDigit(Char c) {
   return c >= '0' && c <= '9';
}

template <typename Char>
bool IsAsciiSpace(Char c) {
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* A new copy of text for free(), or NULL when memory is exhausted. */
char *CopyString(const char *text) {
   size_t size = strlen(text) + 1;
   char *copy = static_cast<char *>(malloc(size));
   if (copy != nullptr) {
      memcpy(copy, text, size);
   }
   return copy;
}

/*
 * Closes a registry key on every path out of a scope. The logic is built
 * without exception support: leaving a scope is a return, and the destructor
 * needs no unwinding code nor the C++ runtime's terminate handler.
 */
class KeyGuard {
 public:
   explicit KeyGuard(HKEY key) : key_(key) {}
   ~KeyGuard() {
      RegCloseKey(key_);
   }
   KeyGuard(const KeyGuard &) = delete;
   KeyGuard &operator=(const KeyGuard &) = delete;

 private:
   HKEY key_;
};

/* Starts commandLine without a window and without waiting for it: CreateProcessA or W. */
template <typename StartupInfo, typename Char, typename Create>
bool LaunchDetachedWith(Create create, const Char *application, Char *commandLine) {
   StartupInfo startupInfo;
   memset(&startupInfo, 0, sizeof startupInfo);
   startupInfo.cb = sizeof startupInfo;
   PROCESS_INFORMATION processInfo;
   memset(&processInfo, 0, sizeof processInfo);

   if (!create(application, commandLine, nullptr, nullptr, 0, CREATE_NO_WINDOW, nullptr, nullptr,
               &startupInfo, &processInfo)) {
      return false;
   }
   CloseHandle(processInfo.hThread);
   CloseHandle(processInfo.hProcess);
   return true;
}

bool LaunchDetached(const char *application, char *commandLine) {
   return LaunchDetachedWith<STARTUPINFOA>(CreateProcessA, application, commandLine);
}

bool LaunchDetachedWide(WCHAR *commandLine) {
   return LaunchDetachedWith<STARTUPINFOW>(CreateProcessW, static_cast<const WCHAR *>(nullptr),
                                           commandLine);
}

/*
 * Text outside the ANSI code page. The command values are read with the
 * ANSI call, whose byte counts set the size limits, and then once more as
 * the registry stores them (UTF-16). The ANSI text serves as long as it
 * converts back to the stored text; otherwise the ANSI call has replaced
 * some character with '?' or a look-alike ("best fit"), and the value is
 * patched and run in its stored form, so that no character is lost. The
 * log shows the ANSI form either way.
 */

/* Reads name as stored into wide, terminated at its length; the registry's code, or 0. */
LONG QueryWide(HKEY key, const WCHAR *name, DWORD *type, WCHAR (&wide)[SCRIBANT_COMMAND_SIZE]) {
   DWORD size = sizeof wide;
   LONG rc = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE *>(wide), &size);
   if (rc != ERROR_SUCCESS) {
      return rc;
   }
   size_t units = size / sizeof wide[0];
   if (units >= SCRIBANT_COMMAND_SIZE) {
      return ERROR_MORE_DATA; /* grown since the ANSI read */
   }
   wide[units] = 0;
   return ERROR_SUCCESS;
}

/* Whether the ANSI text converts back to wide, unit for unit up to its NUL. */
bool AnsiHoldsWhole(const char *text, const WCHAR *wide) {
   WCHAR back[SCRIBANT_COMMAND_SIZE];
   int units = MultiByteToWideChar(CP_ACP, 0, text, -1, back, SCRIBANT_COMMAND_SIZE);
   if (units <= 0) {
      return false;
   }
   for (int i = 0; i < units; i++) {
      if (back[i] != wide[i]) {
         return false;
      }
      if (wide[i] == 0) {
         return true;
      }
   }
   return false;
}

/* The ANSI form of wide for the log, within size bytes; empty when it cannot be made. */
const char *AnsiForLog(const WCHAR *wide, char *text, int size) {
   if (WideCharToMultiByte(CP_ACP, 0, wide, -1, text, size, nullptr, nullptr) <= 0) {
      text[0] = '\0';
   }
   text[size - 1] = '\0';
   return text;
}

size_t WideLength(const WCHAR *wide) {
   size_t length = 0;
   while (wide[length] != 0) {
      length++;
   }
   return length;
}

/* What the first "COM" of a command line is followed by. */
enum class ComDigit { Missing, Bad, Patchable };

/*
 * The lead bytes of the ANSI code page, asked for when a text first holds a
 * byte above 127: on a double-byte code page (Japanese, Chinese, Korean) the
 * second byte of a character may be a letter, "C" among them, and so never
 * starts a match. None on a single-byte code page, or when it cannot be
 * asked (the text is then walked byte by byte).
 */
struct LeadBytes {
   bool asked = false;
   CPINFO info;

   bool Leads(unsigned char byte) {
      if (!asked) {
         asked = true;
         memset(&info, 0, sizeof info);
         if (!GetCPInfo(CP_ACP, &info) || info.MaxCharSize < 2) {
            info.LeadByte[0] = 0;
         }
      }
      for (int i = 0; i < 12 && info.LeadByte[i] != 0; i += 2) {
         if (byte >= info.LeadByte[i] && byte <= info.LeadByte[i + 1]) {
            return true;
         }
      }
      return false;
   }
};

/* The length of the character at p: ANSI bytes, or UTF-16 code units (one each). */
int CharLength(const char *p, LeadBytes *leads) {
   unsigned char byte = static_cast<unsigned char>(*p);
   return byte >= 0x80 && p[1] != '\0' && leads->Leads(byte) ? 2 : 1;
}

int CharLength(const WCHAR *, LeadBytes *) {
   return 1;
}

/* The first "COM" of text, and the position of its digit in *digit (also when not patchable). */
template <typename Char>
ComDigit LocateComDigit(Char *text, int32_t comPort, Char **digit) {
   LeadBytes leads;
   for (Char *p = text; *p != 0; p += CharLength(p, &leads)) {
      if (p[0] == 'C' && p[1] == 'O' && p[2] == 'M') {
         *digit = p + 3;
         Char *d = *digit;
         if (!IsAsciiDigit(d[0]) || !(d[1] == 0 || IsAsciiSpace(d[1])) || comPort >= 10) {
            return ComDigit::Bad;
         }
         return ComDigit::Patchable;
      }
   }
   return ComDigit::Missing;
}

/*
 * Whether a patched command of length characters (bytes in the ANSI form)
 * is written back with its NUL. It is, but for one of 1023 that was stored
 * without it: with the NUL it would fill the 1024 bytes that the session
 * road reads it into, which refuses it then, where it ran before. Without
 * the NUL it keeps the length that road reads. Windows also counts a NUL
 * that follows a count which left it out: the character after the text is
 * then made a blank, which is not written.
 */
bool WrittenWithNul(size_t length) {
   return length + 1 < SCRIBANT_COMMAND_SIZE;
}

}  // namespace

bool ScanPrefixedInt(const char *text, const char *prefix, int32_t *number) {
   size_t prefixLength = strlen(prefix);
   if (strncmp(text, prefix, prefixLength) != 0) {
      return false;
   }
   const char *p = text + prefixLength;
   while (IsAsciiSpace(*p)) {
      p++;
   }
   bool negative = false;
   if (*p == '+' || *p == '-') {
      negative = *p == '-';
      p++;
   }
   if (!IsAsciiDigit(*p)) {
      return false;
   }
   /* Magnitude up to 2^31 (for -2147483648); anything larger is no match. */
   const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
   int64_t magnitude = 0;
   for (; IsAsciiDigit(*p); p++) {
      magnitude = magnitude * 10 + (*p - '0');
      if (magnitude > limit) {
         return false;
      }
   }
   *number = static_cast<int32_t>(negative ? -magnitude : magnitude);
   return true;
}

/*
 * Backend discovery
 */

int32_t VPrintGetSerialBackend(void) {
   char *value = RpcMonx_ConfigGetString(nullptr, SCRIBANT_BACKEND_KEY);
   int32_t result = -1;

   if (value == nullptr || value[0] == '\0') {
      Debug("VPrint: No backend configured.\n");
   } else {
      Debug("VPrint: Configured backend: %s\n", value);
      int32_t number;
      if (!ScanPrefixedInt(value, "serial", &number) || static_cast<uint32_t>(number) > 3) {
         Debug("VPrint: Backend not recognized as serial.\n");
      } else {
         Debug("VPrint: Backend matches serial port %d\n", number);
         result = number;
      }
   }
   free(value);
   return result;
}

int32_t VPrintFindComPort(int32_t serialIndex) {
   char deviceName[SCRIBANT_COM_NAME_SIZE];
   char target[SCRIBANT_TARGET_SIZE];

   for (int32_t k = 1; k <= 9; k++) {
      Str_Sprintf(deviceName, sizeof deviceName, "COM%d", k);
      if (QueryDosDeviceA(deviceName, target, sizeof target) == 0) {
         continue;
      }
      target[sizeof target - 1] = '\0';
      int32_t number;
      if (ScanPrefixedInt(target, "\\Device\\Serial", &number) && number == serialIndex) {
         Debug("VPrint: Found matching COM port %d: %s\n", k, deviceName);
         return k;
      }
   }
   Debug("VPrint: Guest OS has no matching COM port.\n");
   return 0;
}

/*
 * Registry view
 */

DWORD RegistryRedirectFlag(void) {
   if (registryViewKnown) {
      return registryView;
   }
   HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
   Debug("Registry redirect: found kernel32 %p\n", static_cast<void *>(kernel32));
   if (kernel32 != nullptr) {
      IsWow64ProcessFn isWow64Process =
          ProcAs<IsWow64ProcessFn>(GetProcAddress(kernel32, "IsWow64Process"));
      Debug("Registry redirect: found IsWow64Process %p\n",
            reinterpret_cast<void *>(isWow64Process));
      BOOL wow64 = 0;
      if (isWow64Process != nullptr && isWow64Process(GetCurrentProcess(), &wow64) && wow64) {
         registryView = KEY_WOW64_64KEY;
      }
      Debug("Registry redirect: using 0x%08x\n", static_cast<unsigned>(registryView));
   }
   registryViewKnown = true;
   return registryView;
}

/*
 * Language
 */

namespace {

/* The two-letter name of a primary language, as a new string, or NULL. */
char *PrimaryLanguageName(unsigned primaryLanguage) {
   switch (primaryLanguage) {
      case 0x07:
         return CopyString("de");
      case 0x11:
         return CopyString("ja");
      default:
         return nullptr;
   }
}

LANGID UserInterfaceLanguage(void) {
   if ((GetVersion() & 0xFF) <= 4) {
      return GetUserDefaultLangID();
   }
   HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
   if (kernel32 == nullptr) {
      return 0;
   }
   GetUserDefaultUILanguageFn getUiLanguage =
       ProcAs<GetUserDefaultUILanguageFn>(GetProcAddress(kernel32, "GetUserDefaultUILanguage"));
   return getUiLanguage != nullptr ? getUiLanguage() : 0;
}

}  // namespace

void SBSetLanguage(void) {
   HKEY key;
   LONG ret = RegOpenKeyExA(LocalMachine(), SCRIBANT_LANG_KEY, 0,
                            KEY_WRITE | RegistryRedirectFlag(), &key);
   if (ret != ERROR_SUCCESS) {
      Debug("Could not open registry path: %s, ret = %d\n", SCRIBANT_LANG_KEY, ret);
      return;
   }
   KeyGuard keyGuard(key);

   char *name = PrimaryLanguageName(UserInterfaceLanguage() & 0x3FF);
   const char *code = "ENU";
   if (name != nullptr && g_ascii_strcasecmp(name, "ja") == 0) {
      code = "JPN";
   } else if (name != nullptr && g_ascii_strcasecmp(name, "de") == 0) {
      code = "DEU";
   }
   if (RegSetValueExA(key, "Lang", 0, REG_SZ, reinterpret_cast<const BYTE *>(code),
                      static_cast<DWORD>(strlen(code) + 1)) != ERROR_SUCCESS) {
      Debug("Could not set the language registry entry for Scribant.\n");
   }
   free(name);
}

/*
 * Port monitor entry and the session-create command
 */

bool SBPatchComDigit(char *text, int32_t comPort) {
   char *digit = nullptr;
   switch (LocateComDigit(text, comPort, &digit)) {
      case ComDigit::Missing:
         Debug("Did not find COM in '%s'\n", text);
         return false;
      case ComDigit::Bad:
         Debug("Bad COM value at %s\n", digit);
         return false;
      case ComDigit::Patchable:
         break;
   }
   digit[0] = static_cast<char>('0' + comPort);
   return true;
}

namespace {

/*
 * The patch of a command line the ANSI code page cannot hold: made on its
 * stored text, written back with RegSetValueExW (its NUL counted when
 * withNul, every other unit as read); the log shows the ANSI form, made in
 * shown. The registry's code of the write, or 0 when nothing is written.
 */
LONG PatchWide(HKEY key, WCHAR *wide, int32_t comPort, bool withNul,
               char (&shown)[SCRIBANT_COMMAND_SIZE]) {
   WCHAR *digit = nullptr;
   switch (LocateComDigit(wide, comPort, &digit)) {
      case ComDigit::Missing:
         Debug("Did not find COM in '%s'\n", AnsiForLog(wide, shown, sizeof shown));
         return ERROR_SUCCESS;
      case ComDigit::Bad:
         Debug("Bad COM value at %s\n", AnsiForLog(digit, shown, sizeof shown));
         return ERROR_SUCCESS;
      case ComDigit::Patchable:
         break;
   }
   digit[0] = static_cast<WCHAR>('0' + comPort);
   Debug("Writing '%s' to '%s':'%s'\n", AnsiForLog(wide, shown, sizeof shown),
         SCRIBANT_AUTOCONN_KEY, "ListenToWTSCreatCmd");
   size_t units = WideLength(wide);
   if (!withNul) {
      wide[units] = ' ';
   }
   return RegSetValueExW(key, u"ListenToWTSCreatCmd", 0, REG_SZ, reinterpret_cast<BYTE *>(wide),
                         static_cast<DWORD>((units + (withNul ? 1 : 0)) * sizeof wide[0]));
}

}  // namespace

bool SBConfigurePort(int32_t comPort) {
   bool result = true;
   char comName[SCRIBANT_COM_NAME_SIZE];
   Str_Sprintf(comName, sizeof comName, "COM%d", comPort);

   HKEY portKey;
   LONG ret =
       RegCreateKeyExA(LocalMachine(), SCRIBANT_PORT_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_WRITE | RegistryRedirectFlag(), nullptr, &portKey, nullptr);
   if (ret == ERROR_SUCCESS) {
      Debug("Writing '%s' to '%s':'%s'\n", comName, SCRIBANT_PORT_KEY, "Host");
      ret = RegSetValueExA(portKey, "Host", 0, REG_SZ, reinterpret_cast<const BYTE *>(comName),
                           static_cast<DWORD>(strlen(comName) + 1));
      RegCloseKey(portKey);
   }
   if (ret != ERROR_SUCCESS) {
      Debug("Error writing COM%d to Scribant port monitor regkey\n", comPort);
      result = false;
   }

   HKEY key;
   if (RegOpenKeyExA(LocalMachine(), SCRIBANT_AUTOCONN_KEY, 0,
                     KEY_READ | KEY_WRITE | RegistryRedirectFlag(), &key) != ERROR_SUCCESS) {
      Debug("Error writing COM%d to Scribant autoconnect command\n", comPort);
      return false;
   }

   char buffer[SCRIBANT_COMMAND_SIZE];
   WCHAR wide[SCRIBANT_COMMAND_SIZE];
   DWORD size = sizeof buffer;
   DWORD type = REG_NONE;
   LONG rc = RegQueryValueExA(key, "ListenToWTSCreatCmd", nullptr, &type,
                              reinterpret_cast<BYTE *>(buffer), &size);
   if (rc == ERROR_SUCCESS && type == REG_SZ && size < sizeof buffer) {
      rc = QueryWide(key, u"ListenToWTSCreatCmd", &type, wide);
   }
   if (rc != ERROR_SUCCESS || type != REG_SZ || size >= sizeof buffer) {
      Debug("Failed to query autoconn value: err %d, type %d, len %d\n", rc, static_cast<int>(type),
            static_cast<int>(size));
   } else {
      /* Written, not tested: the query need not have written the byte past its data. */
      buffer[size] = '\0';
      size_t length = strlen(buffer);
      if (!AnsiHoldsWhole(buffer, wide)) {
         rc = PatchWide(key, wide, comPort, WrittenWithNul(length), buffer);
      } else if (SBPatchComDigit(buffer, comPort)) {
         Debug("Writing '%s' to '%s':'%s'\n", buffer, SCRIBANT_AUTOCONN_KEY, "ListenToWTSCreatCmd");
         bool withNul = WrittenWithNul(length);
         if (!withNul) {
            buffer[length] = ' ';
         }
         rc = RegSetValueExA(key, "ListenToWTSCreatCmd", 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(buffer),
                             static_cast<DWORD>(length + (withNul ? 1 : 0)));
      }
   }
   RegCloseKey(key);

   if (rc != ERROR_SUCCESS) {
      Debug("Error writing COM%d to Scribant autoconnect command\n", comPort);
      return false;
   }
   return result;
}

/*
 * The autoconnect service
 */

bool SBServiceRunning(void) {
   SC_HANDLE manager = OpenSCManagerA(nullptr, "ServicesActive", GENERIC_READ);
   if (manager == nullptr) {
      Debug("Service Manager open failed: %d\n", static_cast<int>(GetLastError()));
      return false;
   }

   bool running = false;
   SC_HANDLE service = OpenServiceA(manager, SCRIBANT_SERVICE_NAME, SERVICE_QUERY_STATUS);
   if (service == nullptr) {
      Debug("Service '%s' open failed: %d\n", SCRIBANT_SERVICE_NAME,
            static_cast<int>(GetLastError()));
   } else {
      SERVICE_STATUS status;
      memset(&status, 0, sizeof status);
      if (!QueryServiceStatus(service, &status)) {
         Debug("Could not query service status: 0x%08x", static_cast<unsigned>(GetLastError()));
      } else {
         running = status.dwCurrentState == SERVICE_RUNNING;
      }
      CloseServiceHandle(service);
   }
   CloseServiceHandle(manager);
   return running;
}

bool SBStartService(const char *serviceName) {
   char *commandLine = Str_Asprintf(nullptr, "net start %s", serviceName);
   if (commandLine == nullptr) {
      Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
   }

   /*
    * net is named by its full path: searched for by name, it would first be
    * looked for in the host program's folder and the current directory, and
    * a file planted there would run with this container's rights.
    */
   bool started = false;
   char systemDirectory[MAX_PATH];
   UINT length = GetSystemDirectoryA(systemDirectory, sizeof systemDirectory);
   if (length == 0 || length >= sizeof systemDirectory) {
      DWORD error = length == 0 ? GetLastError() : static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
      Debug("Could not create process for starting Scribant. error = %d\n",
            static_cast<int>(error));
   } else {
      char *application = Str_Asprintf(nullptr, "%s\\net.exe", systemDirectory);
      if (application == nullptr) {
         Panic("MEM_ALLOC %s:%d\n", __FILE__, __LINE__);
      }
      started = LaunchDetached(application, commandLine);
      if (!started) {
         Debug("Could not create process for starting Scribant. error = %d\n",
               static_cast<int>(GetLastError()));
      }
      free(application);
   }
   free(commandLine);
   return started;
}

/*
 * The autoconnect component's mode and session commands
 */

bool SBIsAuto(void) {
   HKEY key;
   if (RegOpenKeyExA(LocalMachine(), SCRIBANT_AUTOCONN_KEY, 0, KEY_READ | RegistryRedirectFlag(),
                     &key) == ERROR_SUCCESS) {
      DWORD value = 0;
      DWORD type = REG_NONE;
      DWORD size = sizeof value;
      LONG rc = RegQueryValueExA(key, "ListenToWTS", nullptr, &type,
                                 reinterpret_cast<BYTE *>(&value), &size);
      if (rc == ERROR_SUCCESS && type == REG_DWORD) {
         Debug("SBIsAuto: Read %s: %d\n", "ListenToWTS", static_cast<int>(value));
         RegCloseKey(key);
         return value != 0;
      }
      RegCloseKey(key);
   }
   Debug("SBIsAuto: failed to read\n");
   return false;
}

bool SBSync(bool create) {
   const char *valueName = create ? "ListenToWTSCreatCmd" : "ListenToWTSDeleteCmd";
   const WCHAR *wideName = create ? u"ListenToWTSCreatCmd" : u"ListenToWTSDeleteCmd";

   HKEY key;
   if (RegOpenKeyExA(LocalMachine(), SCRIBANT_AUTOCONN_KEY, 0, KEY_READ | RegistryRedirectFlag(),
                     &key) == ERROR_SUCCESS) {
      char buffer[SCRIBANT_COMMAND_SIZE];
      WCHAR wide[SCRIBANT_COMMAND_SIZE];
      DWORD size = sizeof buffer;
      DWORD type = REG_NONE;
      LONG rc =
          RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size);
      if (rc == ERROR_SUCCESS && type == REG_SZ && size < sizeof buffer) {
         rc = QueryWide(key, wideName, &type, wide);
      }
      RegCloseKey(key);
      if (rc == ERROR_SUCCESS && type == REG_SZ && size < sizeof buffer) {
         /* Written, not tested: the query need not have written the byte past its data. */
         buffer[size] = '\0';
         Debug("SBSync: invoking '%s'\n", buffer);
         if (AnsiHoldsWhole(buffer, wide) ? LaunchDetached(nullptr, buffer)
                                          : LaunchDetachedWide(wide)) {
            return true;
         }
      }
   }
   Debug("Failed to invoke autoconnect helper\n");
   return false;
}

/*
 * Session scheduling and shutdown
 */

bool SBSessionConnect(HostAppContext *ctx) {
   if (SBServiceRunning()) {
      SBSync(true);
      return true;
   }
   if (pollTimer == nullptr) {
      pollTimer = g_timeout_source_new(5000);
      g_source_set_callback(pollTimer, SBConnectTimerFired, ctx, nullptr);
      g_source_attach(pollTimer, g_main_loop_get_context(ctx->mainLoop));
   }
   return false;
}

gboolean SBConnectTimerFired(gpointer clientData) {
   HostAppContext *ctx = static_cast<HostAppContext *>(clientData);
   if (!SBSessionConnect(ctx)) {
      return TRUE;
   }
   g_source_unref(pollTimer);
   pollTimer = nullptr;
   return FALSE;
}

void SBOnShutdown(gpointer source, HostAppContext *ctx, gpointer clientData) {
   (void)source;
   (void)clientData;
   if (pollTimer != nullptr) {
      /* Detached as well as released, so that no tick can run after shutdown. */
      g_source_destroy(pollTimer);
      g_source_unref(pollTimer);
      pollTimer = nullptr;
   }
   if (strcmp(ctx->name, SCRIBANT_USER_CONTAINER) == 0 && SBServiceRunning()) {
      SBSync(false);
   }
}

void SBResetModuleState(void) {
   if (pollTimer != nullptr) {
      g_source_destroy(pollTimer);
      g_source_unref(pollTimer);
      pollTimer = nullptr;
   }
   registryView = 0;
   registryViewKnown = false;
}
