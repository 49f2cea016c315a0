/*
 * overlay.cpp --
 *
 *    The overlay's calls: reads forwarded to the machine below, writes
 *    kept here. Keys are known by their path on the machine below
 *    HKEY_LOCAL_MACHINE, compared without regard to case: after the view
 *    (SOFTWARE of the 32-bit one is SOFTWARE\WOW6432Node), its parts
 *    joined by one backslash, as the registry finds a key. Values are held as the registry stores
 * them, strings in UTF-16, so that the ANSI and the wide calls see one value, converted by the
 *    machine's own code-page calls: a value set here answers queries as the
 *    machine answers for a value set by the same call, with the same codes,
 *    byte counts and NUL.
 *
 *    Every handle the overlay answers is its own record; a record of a key
 *    or service that exists on the machine holds the machine's handle, which
 *    is closed with it.
 */

#include "overlay.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <set>

#include "checkPlatform.h"
#include "win/keyAccess.h"
#include "win/netStart.h"
#include "win/upcase.h"
#include "win/value.h"

namespace {

using namespace win;
using overlay::Wide;

/* The machine below the overlay: every read goes there. */
win::Calls below{};

constexpr REGSAM kViewBits = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

struct AsciiFolding {
   char16_t units[0x80];
};
/* Made when the program starts: a function's own static would be guarded, and the guard
 * brings the runtime's exception machinery into the lean build. */
const AsciiFolding kAsciiFolding = [] {
   AsciiFolding table{};
   for (char16_t u = 0; u < 0x80; u++) {
      table.units[u] = Upcase(u);
   }
   return table;
}();

/*
 * A unit as Windows folds it (win/upcase.h): the ASCII units, which most
 * names are made of, from a table of the same folding made once.
 */
char16_t FoldUnit(char16_t unit) {
   return unit < 0x80 ? kAsciiFolding.units[unit] : Upcase(unit);
}

/* A name as Windows folds it: registry and service names compare so. */
Wide Fold(const Wide &text) {
   Wide folded = text;
   for (char16_t &c : folded) {
      c = FoldUnit(c);
   }
   return folded;
}

/*
 * Whether text is ASCII, which every ANSI code page holds as the same units
 * (no lead byte is below 0x80): converted without asking the machine.
 */
template <typename Char>
bool IsAscii(const Char *text, size_t length) {
   for (size_t i = 0; i < length; i++) {
      if (static_cast<uint32_t>(text[i]) >= 0x80) {
         return false;
      }
   }
   return true;
}

Wide WideOf(const char *ansi, size_t length) {
   if (length == 0) {
      return Wide();
   }
   if (IsAscii(reinterpret_cast<const unsigned char *>(ansi), length)) {
      return Wide(ansi, ansi + length);
   }
   int units = below.MultiByteToWideChar(CP_ACP, 0, ansi, static_cast<int>(length), nullptr, 0);
   Wide wide(units > 0 ? static_cast<size_t>(units) : 0, u'\0');
   if (units > 0) {
      below.MultiByteToWideChar(CP_ACP, 0, ansi, static_cast<int>(length), &wide[0], units);
   }
   return wide;
}

/*
 * ANSI text as the registry's ANSI calls store it: as MultiByteToWideChar
 * converts it, but that a lead byte takes a NUL after it as its trail byte
 * (the pair is the default character, as a lead byte alone is).
 */
Wide RegistryWideOf(const char *ansi, size_t length) {
   CPINFO info{};
   if (IsAscii(reinterpret_cast<const unsigned char *>(ansi), length) ||
       !below.GetCPInfo(CP_ACP, &info) || info.MaxCharSize < 2) {
      return WideOf(ansi, length);
   }
   auto lead = [&info](unsigned char byte) {
      for (size_t r = 0; r + 1 < sizeof info.LeadByte && info.LeadByte[r] != 0; r += 2) {
         if (byte >= info.LeadByte[r] && byte <= info.LeadByte[r + 1]) {
            return true;
         }
      }
      return false;
   };
   Wide wide;
   size_t start = 0;
   for (size_t i = 0; i + 1 < length; i++) {
      if (!lead(static_cast<unsigned char>(ansi[i]))) {
         continue;
      }
      if (ansi[i + 1] == '\0') {
         wide += WideOf(ansi + start, i + 1 - start); /* ending in the lead byte alone */
         start = i + 2;
      }
      i++;
   }
   return wide + WideOf(ansi + start, length - start);
}

Wide WideOf(const char *ansi) {
   return ansi != nullptr ? WideOf(ansi, strlen(ansi)) : Wide();
}

/* Whether two names are the same as Windows folds them. */
bool SameFolded(const Wide &a, const Wide &b) {
   if (a.size() != b.size()) {
      return false;
   }
   for (size_t i = 0; i < a.size(); i++) {
      if (a[i] != b[i] && FoldUnit(a[i]) != FoldUnit(b[i])) {
         return false;
      }
   }
   return true;
}

/* Whether the units of text from start to end fold to name (upper case). */
bool FoldedIs(const Wide &text, size_t start, size_t end, const char16_t *name) {
   size_t i = start;
   for (; i < end && *name != u'\0'; i++, name++) {
      if (FoldUnit(text[i]) != *name) {
         return false;
      }
   }
   return i == end && *name == u'\0';
}

Wide WideOf(const WCHAR *wide) {
   return wide != nullptr ? Wide(wide) : Wide();
}

/* An ANSI name folded, in UTF-16. */
Wide Fold(const std::string &ansi) {
   return Fold(WideOf(ansi.data(), ansi.size()));
}

std::string AnsiOf(const WCHAR *wide, size_t units) {
   if (units == 0) {
      return std::string();
   }
   if (IsAscii(wide, units)) {
      return std::string(wide, wide + units);
   }
   int bytes = below.WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(units), nullptr, 0,
                                         nullptr, nullptr);
   std::string ansi(bytes > 0 ? static_cast<size_t>(bytes) : 0, '\0');
   if (bytes > 0) {
      below.WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(units), &ansi[0], bytes, nullptr,
                                nullptr);
   }
   return ansi;
}

/* UTF-16LE bytes of text, and back (a trailing odd byte is no unit). */
std::string BytesOf(const Wide &text) {
   std::string bytes;
   for (char16_t unit : text) {
      bytes.push_back(static_cast<char>(unit & 0xFF));
      bytes.push_back(static_cast<char>(unit >> 8));
   }
   return bytes;
}

Wide UnitsOf(const std::string &bytes) {
   Wide units;
   for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            static_cast<unsigned char>(bytes[i + 1]) << 8));
   }
   return units;
}

/* Where a value lives: the key's path on the machine, folded. */
struct KeyId {
   Wide path;
   bool operator<(const KeyId &other) const {
      return path < other.path;
   }
};

struct KeyRecord {
   HKEY machine = nullptr; /* the machine's key, or null for a key only the overlay has */
   std::string path;       /* below HKEY_LOCAL_MACHINE, as named */
   Wide stored;            /* the key's path on the machine (see StoredPath) */
   REGSAM access = 0;      /* the rights held (win/keyAccess.h) */
   REGSAM view = 0;        /* the view bits (KEY_WOW64_*) it was named with, or its base's */
   KeyId id;               /* stored, folded: where its values are held */
};

struct ServiceRecord {
   SC_HANDLE machine = nullptr;
   bool manager = false;
   std::string name;
};

/* A process or thread handle of a process the overlay created. */
struct ProcessRecord {
   DWORD id = 0;
};

struct HeldValue {
   Wide name;
   overlay::Value value;
};

/* One value the current road wrote, in the order first written. */
struct Written {
   KeyId id;
   std::string key; /* path as named */
   REGSAM view;     /* the view bits the key was named with */
   Wide name;       /* as named */
   std::optional<overlay::Value> before;
};

std::set<KeyId> createdKeys;
std::map<KeyId, std::map<Wide, HeldValue>> values; /* by folded value name */
std::set<Wide> startedServices;                    /* folded names */
std::vector<Written> written;
std::vector<overlay::Process> processes;
std::vector<std::string> services;
std::vector<std::string> refused;
std::optional<std::string> netStartMet;
/* What the writes held would add to the machine's registry file, at most (see RegistryGrowth). */
size_t registryGrowth = 0;
DWORD processIds = 0x1000;

/*
 * The records of one kind that are open: few at a time, so a plain list
 * (looked through, the last moved into a closed one's place) that keeps
 * its room from road to road.
 */
class HandleSet {
 public:
   size_t count(const void *handle) const {
      return std::find(items_.begin(), items_.end(), handle) != items_.end() ? 1 : 0;
   }
   void insert(void *handle) {
      if (count(handle) == 0) {
         items_.push_back(handle);
      }
   }
   void erase(const void *handle) {
      auto at = std::find(items_.begin(), items_.end(), handle);
      if (at != items_.end()) {
         *at = items_.back();
         items_.pop_back();
      }
   }
   size_t size() const {
      return items_.size();
   }

 private:
   std::vector<void *> items_;
};

/* Kinds are told apart by the set each record was made in. */
HandleSet keyHandles, serviceHandles, processHandles;

/* How a service that the overlay started shows: running, or on its way where that takes time. */
DWORD StartedState() {
   return CheckServiceStartsLater() ? SERVICE_START_PENDING : SERVICE_RUNNING;
}

/* A failure of the overlay's own: the error set as the machine's last error. */
template <typename T>
T Fail(DWORD error, T value) {
   below.SetLastError(error);
   return value;
}

KeyId IdOf(const Wide &stored) {
   return KeyId{Fold(stored)};
}

/* The registry views of the machine: none (32-bit Windows), or those of a 64-bit system, seen
 * from a 64-bit process (native) or a 32-bit one (WOW64). */
enum class Views { None, Native, Wow64 };

/* The machine's views, once looked at (forgotten by Reset). */
std::optional<Views> views;

Views MachineViews() {
   if (views) {
      return *views;
   }
   switch (CheckRegistryViews()) {
      case CheckViews::None:
         return *(views = Views::None);
      case CheckViews::Native:
         return *(views = Views::Native);
      case CheckViews::Wow64:
         return *(views = Views::Wow64);
      case CheckViews::Ask:
         break;
   }
   DWORD error = below.GetLastError();
   HMODULE kernel = below.GetModuleHandleA("kernel32.dll");
   FARPROC proc = kernel != nullptr ? below.GetProcAddress(kernel, "IsWow64Process") : nullptr;
   BOOL wow64 = 0;
   if (proc != nullptr && !ProcAs<IsWow64ProcessFn>(proc)(below.GetCurrentProcess(), &wow64)) {
      wow64 = 0;
   }
   below.SetLastError(error); /* a registry call leaves the last error alone */
   views = proc == nullptr ? Views::None : wow64 ? Views::Wow64 : Views::Native;
   return *views;
}

/*
 * The path on the machine of subKey below base (none: the predefined key),
 * as the registry finds the key: a leading backslash is a bad path name,
 * empty parts are passed over, and from the predefined key the 32-bit view
 * sees SOFTWARE as SOFTWARE\WOW6432Node (asking for both views is an
 * invalid parameter where there are views).
 */
LONG StoredPath(const KeyRecord *base, const char *subKey, REGSAM access, Wide *stored) {
   Wide sub = WideOf(subKey);
   if (!sub.empty() && sub[0] == u'\\') {
      return ERROR_BAD_PATHNAME;
   }
   Views seen = MachineViews();
   if (seen != Views::None && (access & kViewBits) == kViewBits) {
      return ERROR_INVALID_PARAMETER;
   }
   /* The base's path has no empty part already: the sub key's parts follow it. */
   *stored = base != nullptr ? base->stored : Wide();
   for (size_t start = 0; start <= sub.size();) {
      size_t end = sub.find(u'\\', start);
      end = end == Wide::npos ? sub.size() : end;
      if (end > start) {
         if (!stored->empty()) {
            *stored += u'\\';
         }
         stored->append(sub, start, end - start);
      }
      start = end + 1;
   }
   bool view32 = seen == Views::Wow64    ? (access & KEY_WOW64_64KEY) == 0
                 : seen == Views::Native ? (access & KEY_WOW64_32KEY) != 0
                                         : false;
   bool fromRoot = base == nullptr || base->stored.empty();
   if (view32 && fromRoot) {
      size_t first = std::min(stored->find(u'\\'), stored->size());
      size_t second = std::min(stored->find(u'\\', first + 1), stored->size());
      if (FoldedIs(*stored, 0, first, u"SOFTWARE") &&
          !(first < stored->size() && FoldedIs(*stored, first + 1, second, u"WOW6432NODE"))) {
         stored->insert(first, u"\\WOW6432Node");
      }
   }
   return ERROR_SUCCESS;
}

template <typename Record>
Record *Lookup(const HandleSet &kind, const void *handle) {
   void *h = const_cast<void *>(handle);
   return kind.count(h) != 0 ? static_cast<Record *>(h) : nullptr;
}

/* The path of subKey below the key a call starts from; false when key is no key. */
bool PathBelow(HKEY key, const char *subKey, std::string *path, KeyRecord **base) {
   *base = nullptr;
   std::string sub = subKey != nullptr ? subKey : "";
   if (key == LocalMachine()) {
      *path = sub;
      return true;
   }
   KeyRecord *record = Lookup<KeyRecord>(keyHandles, key);
   if (record == nullptr) {
      return false;
   }
   *base = record;
   *path = sub.empty() ? record->path : record->path.empty() ? sub : record->path + "\\" + sub;
   return true;
}

bool Created(const KeyId &id) {
   return createdKeys.count(id) != 0;
}

/* The value on the machine as stored, read through a key of its own; absent when there is none. */
std::optional<overlay::Value> MachineValue(const Wide &stored, const Wide &name) {
   HKEY key = nullptr;
   /* The path is the key's on the machine: in the 64-bit view, which leaves every path as it is. */
   std::string path = AnsiOf(stored.data(), stored.size());
   if (below.RegOpenKeyExA(LocalMachine(), path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                           &key) != ERROR_SUCCESS) {
      return std::nullopt;
   }
   std::optional<overlay::Value> found;
   std::string data(256, '\0');
   for (;;) {
      DWORD type = REG_NONE;
      DWORD size = static_cast<DWORD>(data.size());
      LONG rc = below.RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE *>(&data[0]), &size);
      if (rc == ERROR_MORE_DATA && size > data.size()) {
         data.resize(size);
         continue;
      }
      if (rc == ERROR_SUCCESS) {
         found = overlay::Value{type, data.substr(0, size)};
      }
      break;
   }
   below.RegCloseKey(key);
   return found;
}

const HeldValue *HeldIn(const KeyId &id, const Wide &name) {
   auto key = values.find(id);
   if (key == values.end()) {
      return nullptr;
   }
   auto value = key->second.find(Fold(name));
   return value == key->second.end() ? nullptr : &value->second;
}

/* The service that program and commandLine name: "net start NAME" with the system's net. */
std::optional<std::string> NetStartOf(const Wide &program, const Wide &commandLine) {
   char systemDirectory[MAX_PATH];
   UINT length = below.GetSystemDirectoryA(systemDirectory, sizeof systemDirectory);
   if (length == 0 || length >= sizeof systemDirectory) {
      return std::nullopt;
   }
   Wide net = WideOf(systemDirectory);
   net += u"\\net.exe";
   if (!SameFolded(program, net)) {
      return std::nullopt;
   }
   std::optional<Wide> service = NetStartService(commandLine);
   if (!service) {
      return std::nullopt;
   }
   return AnsiOf(service->c_str(), service->size());
}

}  // namespace

namespace overlay {

ServiceOutlook LookAtService(const std::string &name) {
   ServiceOutlook outlook;
   if (!startedServices.empty() && startedServices.count(Fold(name)) != 0) {
      outlook.state = StartedState();
      return outlook;
   }
   SC_HANDLE manager = below.OpenSCManagerA(nullptr, "ServicesActive", GENERIC_READ);
   if (manager == nullptr) {
      outlook.error = below.GetLastError();
      outlook.why =
          "the service manager cannot be opened (error " + std::to_string(outlook.error) + ")";
      return outlook;
   }
   SC_HANDLE service = below.OpenServiceA(manager, name.c_str(), SERVICE_QUERY_STATUS);
   if (service == nullptr) {
      outlook.error = below.GetLastError();
      outlook.installed = outlook.error != static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST);
      outlook.why = outlook.installed ? "the service " + name + " cannot be opened (error " +
                                            std::to_string(outlook.error) + ")"
                                      : "the service " + name + " is not installed";
      below.CloseServiceHandle(manager);
      return outlook;
   }
   SERVICE_STATUS status{};
   /* The record and its texts: a display name of up to 256 characters, and little else. */
   alignas(QUERY_SERVICE_CONFIGA) char config[sizeof(QUERY_SERVICE_CONFIGA) + 4096];
   DWORD needed = 0;
   if (!below.QueryServiceStatus(service, &status)) {
      outlook.error = below.GetLastError();
      outlook.why = "the state of the service " + name + " cannot be queried (error " +
                    std::to_string(outlook.error) + ")";
   } else {
      outlook.state = status.dwCurrentState;
      /* Asked apart: an account may see the state of a service but not its configuration. */
      SC_HANDLE configured = below.OpenServiceA(manager, name.c_str(), SERVICE_QUERY_CONFIG);
      auto *start = reinterpret_cast<QUERY_SERVICE_CONFIGA *>(config);
      bool disabled = configured != nullptr &&
                      below.QueryServiceConfigA(configured, start, sizeof config, &needed) &&
                      start->dwStartType == SERVICE_DISABLED;
      if (configured != nullptr) {
         below.CloseServiceHandle(configured);
      }
      if (disabled) {
         outlook.disabled = true;
         outlook.error = ERROR_SERVICE_DISABLED;
         if (outlook.state != SERVICE_RUNNING) {
            outlook.why = "the service " + name + " is disabled";
         }
      }
   }
   below.CloseServiceHandle(service);
   below.CloseServiceHandle(manager);
   return outlook;
}

}  // namespace overlay

namespace {

/*
 * What "net start NAME" would meet: why it would not start the service,
 * or none when it would (a stopped service) or need not (one running or
 * starting already).
 */
std::optional<std::string> NetStartMeets(const std::string &name, bool *starts) {
   overlay::ServiceOutlook outlook = overlay::LookAtService(name);
   *starts = false;
   if (!outlook.why.empty()) {
      return outlook.why;
   }
   switch (outlook.state) {
      case SERVICE_STOPPED:
         *starts = true;
         return std::nullopt;
      case SERVICE_RUNNING:
      case SERVICE_START_PENDING:
      case SERVICE_CONTINUE_PENDING:
         return std::nullopt; /* it runs, or is on its way to running, without this start */
      default:
         return "the service " + name + " is " + overlay::StateText(outlook.state) +
                ", not stopped";
   }
}

/* A refusal of the machine's: remembered for the plan, its code answered. */
LONG Refuse(LONG rc, const std::string &why) {
   refused.push_back(why);
   return rc;
}

/*
 * The most that a value or key adds to the machine's registry file: its
 * line, its name and path, and each data byte as regedit's hex at most.
 */
size_t RegistryGrowth(size_t nameUnits, size_t dataBytes) {
   return 32 + nameUnits * 6 + dataBytes * 4;
}

/* The value a road writes, its first write remembered with the value before it. */
LONG SetHeld(KeyRecord *record, const Wide &name, const overlay::Value &value) {
   std::string why;
   size_t growth = RegistryGrowth(name.size(), value.data.size());
   LONG refusal = CheckRegistrySave(registryGrowth + growth, &why);
   if (refusal != ERROR_SUCCESS) {
      return Refuse(refusal, why);
   }
   registryGrowth += growth;
   const KeyId &id = record->id;
   bool seen = false;
   for (const Written &w : written) {
      seen = seen || (w.id.path == id.path && SameFolded(w.name, name));
   }
   if (!seen) {
      const HeldValue *held = HeldIn(id, name);
      std::optional<overlay::Value> before;
      if (held != nullptr) {
         before = held->value;
      } else if (record->machine != nullptr) {
         before = MachineValue(record->stored, name);
      }
      written.push_back(Written{id, record->path, record->view, name, before});
   }
   HeldValue &slot = values[id][Fold(name)];
   if (slot.name.empty()) {
      slot.name = name;
   }
   slot.value = value;
   return ERROR_SUCCESS;
}

/* The predefined key, which holds values of its own, with every right. */
KeyRecord rootKey{LocalMachine(), std::string(), Wide(), ~static_cast<REGSAM>(0), 0, KeyId()};

/* The key of a value call, with the access it needs. */
LONG ValueKey(HKEY key, REGSAM needed, KeyRecord **record) {
   *record = key == LocalMachine() ? &rootKey : Lookup<KeyRecord>(keyHandles, key);
   if (*record == nullptr) {
      return ERROR_INVALID_HANDLE;
   }
   return ((*record)->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

/*
 * A held value as RegQueryValueExA (wide false) or W answers it: strings
 * converted to ANSI for the first; both append a NUL that the stored string
 * lacks where the buffer has room, without counting it.
 */
LONG AnswerHeld(const overlay::Value &value, bool wide, DWORD *type, BYTE *data, DWORD *size) {
   bool text = IsStringType(value.type);
   std::string bytes = value.data;
   if (text && !wide) {
      Wide units = UnitsOf(value.data);
      bytes = AnsiOf(units.data(), units.size());
   }
   return AnswerValue(value.type, reinterpret_cast<const uint8_t *>(bytes.data()),
                      static_cast<DWORD>(bytes.size()), wide, type, data, size);
}

/* Records a process the road would create; false with the error CreateProcessW would set. */
BOOL Plan(const std::optional<Wide> &application, const Wide &commandLine, const void *startupInfo,
          PROCESS_INFORMATION *processInfo) {
   if (startupInfo == nullptr || processInfo == nullptr) {
      return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
   }
   Wide program;
   LONG rc = CheckFindProgram(application ? application->c_str() : nullptr, commandLine.c_str(),
                              &program);
   if (rc != ERROR_SUCCESS) {
      return Fail<BOOL>(static_cast<DWORD>(rc), 0);
   }
   std::optional<std::string> service = NetStartOf(program, commandLine);
   bool starts = false;
   std::optional<std::string> met;
   if (service) {
      met = NetStartMeets(*service, &starts);
   }
   std::string why;
   rc = CheckProcessSave(AnsiOf(commandLine.c_str(), commandLine.size()), starts ? *service : "",
                         &why);
   if (rc != ERROR_SUCCESS) {
      return Fail<BOOL>(static_cast<DWORD>(Refuse(rc, why)), 0);
   }
   processes.push_back(overlay::Process{application, commandLine});
   if (service && met) {
      netStartMet = "net start " + *service + ": " + *met;
   }
   if (starts) {
      startedServices.insert(Fold(*service));
      services.push_back(*service);
   }
   ProcessRecord *process = new ProcessRecord{processIds++};
   ProcessRecord *thread = new ProcessRecord{processIds++};
   processHandles.insert(process);
   processHandles.insert(thread);
   processInfo->hProcess = process;
   processInfo->hThread = thread;
   processInfo->dwProcessId = process->id;
   processInfo->dwThreadId = thread->id;
   return 1;
}

}  // namespace

/* --- The records of a road ----------------------------------------------- */

namespace overlay {

Wide WideOfAnsi(const std::string &ansi) {
   return WideOf(ansi.data(), ansi.size());
}

std::string AnsiOfWide(const Wide &wide) {
   return AnsiOf(wide.data(), wide.size());
}

void BeginPlan() {
   written.clear();
   processes.clear();
   services.clear();
   refused.clear();
   netStartMet.reset();
}

std::string StateText(DWORD state) {
   static const char *const names[] = {"stopped", "start-pending",    "stop-pending",
                                       "running", "continue-pending", "pause-pending",
                                       "paused"};
   return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED ? names[state - 1]
                                                              : "in state " + std::to_string(state);
}

Plan CurrentPlan() {
   Plan plan;
   for (const Written &w : written) {
      const HeldValue *held = HeldIn(w.id, w.name);
      if (held == nullptr) {
         continue;
      }
      bool same =
          w.before && w.before->type == held->value.type && w.before->data == held->value.data;
      if (!same) {
         plan.registry.push_back(RegistryChange{"HKEY_LOCAL_MACHINE\\" + w.key, held->name,
                                                w.before, held->value, w.view});
      }
   }
   plan.processes = processes;
   plan.services = services;
   plan.refused = refused;
   plan.netStartMet = netStartMet;
   return plan;
}

void Reset() {
   BeginPlan();
   views.reset();
   createdKeys.clear();
   values.clear();
   startedServices.clear();
   registryGrowth = 0;
}

size_t OpenHandles() {
   return keyHandles.size() + serviceHandles.size() + processHandles.size();
}

}  // namespace overlay

/* --- The overlay's calls --------------------------------------------------- */

namespace win {
namespace overlaid {

namespace {

/* Opens (create false) or creates a key of the overlay or of the machine. */
LONG OpenOrCreate(HKEY key, const char *subKey, REGSAM access, bool create, HKEY *result,
                  DWORD *disposition) {
   std::string path;
   KeyRecord *baseRecord = nullptr;
   if (!PathBelow(key, subKey, &path, &baseRecord)) {
      return ERROR_INVALID_HANDLE;
   }
   Wide stored;
   LONG rc = StoredPath(baseRecord, subKey, access, &stored);
   if (rc != ERROR_SUCCESS) {
      return rc;
   }

   /* A key of the machine: opened there, with the access asked for. */
   rc = ERROR_FILE_NOT_FOUND;
   HKEY machine = nullptr;
   if (baseRecord == nullptr || baseRecord->machine != nullptr) {
      HKEY from = baseRecord != nullptr ? baseRecord->machine : LocalMachine();
      rc = below.RegOpenKeyExA(from, subKey, 0, access, &machine);
   }
   bool onMachine = rc == ERROR_SUCCESS;
   if (!onMachine && rc != ERROR_FILE_NOT_FOUND) {
      return rc;
   }
   KeyId id = IdOf(stored);
   bool exists = onMachine || Created(id);
   if (!exists) {
      if (!create) {
         return ERROR_FILE_NOT_FOUND;
      }
      if (baseRecord != nullptr && (baseRecord->access & KEY_CREATE_SUB_KEY) == 0) {
         return ERROR_ACCESS_DENIED;
      }
      /*
       * The keys that creating it would add: up to the nearest key that
       * exists, which must let a subkey be created (looked for by its path
       * on the machine, in the 64-bit view, which leaves every path as it is).
       */
      std::vector<Wide> missing{stored};
      Wide parent = stored;
      for (;;) {
         size_t slash = parent.rfind(u'\\');
         if (slash == Wide::npos) {
            break;
         }
         parent.resize(slash);
         if (Created(IdOf(parent))) {
            break;
         }
         HKEY probe = nullptr;
         LONG probeRc =
             below.RegOpenKeyExA(LocalMachine(), AnsiOf(parent.data(), parent.size()).c_str(), 0,
                                 KEY_CREATE_SUB_KEY | KEY_WOW64_64KEY, &probe);
         if (probeRc == ERROR_SUCCESS) {
            below.RegCloseKey(probe);
            break;
         }
         if (probeRc != ERROR_FILE_NOT_FOUND) {
            return probeRc;
         }
         missing.push_back(parent);
      }
      size_t growth = 0;
      for (const Wide &part : missing) {
         growth += RegistryGrowth(part.size(), 0);
      }
      std::string why;
      LONG refusal = CheckRegistrySave(registryGrowth + growth, &why);
      if (refusal != ERROR_SUCCESS) {
         return Refuse(refusal, why);
      }
      registryGrowth += growth;
      for (const Wide &part : missing) {
         createdKeys.insert(IdOf(part));
      }
   }
   REGSAM view = access & (KEY_WOW64_64KEY | KEY_WOW64_32KEY);
   if (view == 0 && baseRecord != nullptr) {
      view = baseRecord->view;
   }
   KeyRecord *record = new KeyRecord{
       machine, std::move(path), std::move(stored), MapKeyAccess(access), view, std::move(id)};
   keyHandles.insert(record);
   *result = reinterpret_cast<HKEY>(record);
   if (disposition != nullptr) {
      *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
   }
   return ERROR_SUCCESS;
}

/* RegQueryValueExA (wide false) and W: a held value, or the machine's. */
template <typename Char, typename Forward>
LONG QueryValue(HKEY key, const Char *name, bool wide, Forward forward, DWORD *reserved,
                DWORD *type, BYTE *data, DWORD *size) {
   if (reserved != nullptr || (data != nullptr && size == nullptr)) {
      return ERROR_INVALID_PARAMETER;
   }
   KeyRecord *record = nullptr;
   LONG rc = ValueKey(key, KEY_QUERY_VALUE, &record);
   if (rc != ERROR_SUCCESS) {
      return rc;
   }
   const HeldValue *held = HeldIn(record->id, WideOf(name));
   if (held != nullptr) {
      return AnswerHeld(held->value, wide, type, data, size);
   }
   if (record->machine == nullptr) {
      return ERROR_FILE_NOT_FOUND;
   }
   return forward(record->machine, name, reserved, type, data, size);
}

/* CreateProcessA and W: the process planned, not created. */
template <typename Char>
BOOL PlanProcess(const Char *application, const Char *commandLine, const void *startupInfo,
                 PROCESS_INFORMATION *processInfo) {
   if (application == nullptr && commandLine == nullptr) {
      return Fail<BOOL>(ERROR_INVALID_PARAMETER, 0);
   }
   std::optional<Wide> wideApplication;
   if (application != nullptr) {
      wideApplication = WideOf(application);
   }
   return Plan(wideApplication, WideOf(commandLine != nullptr ? commandLine : application),
               startupInfo, processInfo);
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM access, HKEY *result) {
   (void)options;
   if (result == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   *result = nullptr;
   return OpenOrCreate(key, subKey, access, false, result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *keyClass, DWORD options,
                     REGSAM access, void *security, HKEY *result, DWORD *disposition) {
   (void)keyClass;
   (void)options;
   (void)security;
   if (result == nullptr || reserved != 0) {
      return ERROR_INVALID_PARAMETER;
   }
   *result = nullptr;
   return OpenOrCreate(key, subKey, access, true, result, disposition);
}

LONG RegQueryValueExA(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   return QueryValue(key, name, false, below.RegQueryValueExA, reserved, type, data, size);
}

LONG RegQueryValueExW(HKEY key, const WCHAR *name, DWORD *reserved, DWORD *type, BYTE *data,
                      DWORD *size) {
   return QueryValue(key, name, true, below.RegQueryValueExW, reserved, type, data, size);
}

LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   (void)reserved;
   if (data == nullptr && size != 0) {
      return ERROR_NOACCESS; /* before the key is looked at */
   }
   KeyRecord *record = nullptr;
   LONG rc = ValueKey(key, KEY_SET_VALUE, &record);
   if (rc != ERROR_SUCCESS) {
      return rc;
   }
   overlay::Value value{type, std::string(reinterpret_cast<const char *>(data), size)};
   /*
    * Stored as counted: Windows would also count a NUL that follows a count
    * which left it out, reading past the data it is given; the overlay, like
    * the simulated machine, reads none (the plug-in counts its NULs).
    */
   if (IsStringType(type) && size > 0) {
      value.data = BytesOf(RegistryWideOf(reinterpret_cast<const char *>(data), size));
   }
   return SetHeld(record, WideOf(name), value);
}

LONG RegSetValueExW(HKEY key, const WCHAR *name, DWORD reserved, DWORD type, const BYTE *data,
                    DWORD size) {
   (void)reserved;
   if (data == nullptr && size != 0) {
      return ERROR_NOACCESS; /* before the key is looked at */
   }
   KeyRecord *record = nullptr;
   LONG rc = ValueKey(key, KEY_SET_VALUE, &record);
   if (rc != ERROR_SUCCESS) {
      return rc;
   }
   /* Stored as counted, as for RegSetValueExA. */
   overlay::Value value{type, std::string(reinterpret_cast<const char *>(data), size)};
   return SetHeld(record, WideOf(name), value);
}

BOOL CloseHandle(HANDLE handle);

LONG RegCloseKey(HKEY key) {
   if (key == LocalMachine()) {
      return ERROR_SUCCESS;
   }
   /* A kernel handle of any kind: Windows closes it as NtClose does (a process's too). */
   if (Lookup<ProcessRecord>(processHandles, key) != nullptr) {
      return overlaid::CloseHandle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
   }
   KeyRecord *record = Lookup<KeyRecord>(keyHandles, key);
   if (record == nullptr) {
      return ERROR_INVALID_HANDLE;
   }
   if (record->machine != nullptr) {
      below.RegCloseKey(record->machine);
   }
   keyHandles.erase(record);
   delete record;
   return ERROR_SUCCESS;
}

SC_HANDLE OpenSCManagerA(const char *machine, const char *database, DWORD access) {
   SC_HANDLE manager = below.OpenSCManagerA(machine, database, access);
   if (manager == nullptr) {
      return nullptr;
   }
   ServiceRecord *record = new ServiceRecord{manager, true, std::string()};
   serviceHandles.insert(record);
   return reinterpret_cast<SC_HANDLE>(record);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *name, DWORD access) {
   ServiceRecord *record = Lookup<ServiceRecord>(serviceHandles, manager);
   if (record == nullptr || !record->manager) {
      return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
   }
   SC_HANDLE service = below.OpenServiceA(record->machine, name, access);
   if (service == nullptr) {
      return nullptr;
   }
   ServiceRecord *opened = new ServiceRecord{service, false, name};
   serviceHandles.insert(opened);
   return reinterpret_cast<SC_HANDLE>(opened);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status) {
   ServiceRecord *record = Lookup<ServiceRecord>(serviceHandles, service);
   if (record == nullptr || record->manager) {
      return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
   }
   BOOL ok = below.QueryServiceStatus(record->machine, status);
   if (ok && status != nullptr && status->dwCurrentState == SERVICE_STOPPED &&
       !startedServices.empty() && startedServices.count(Fold(record->name)) != 0) {
      /*
       * As once net start has come back: no exit code; a start still under
       * way shows its progress as the simulated machine's pending states do.
       */
      status->dwCurrentState = StartedState();
      bool pending = status->dwCurrentState != SERVICE_RUNNING;
      status->dwWin32ExitCode = 0;
      status->dwCheckPoint = pending ? 1 : 0;
      status->dwWaitHint = pending ? 2000 : 0;
   }
   return ok;
}

BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA *config, DWORD size,
                         DWORD *needed) {
   ServiceRecord *record = Lookup<ServiceRecord>(serviceHandles, service);
   if (record == nullptr || record->manager) {
      return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
   }
   return below.QueryServiceConfigA(record->machine, config, size, needed);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
   ServiceRecord *record = Lookup<ServiceRecord>(serviceHandles, handle);
   if (record == nullptr) {
      return Fail<BOOL>(ERROR_INVALID_HANDLE, 0);
   }
   BOOL ok = below.CloseServiceHandle(record->machine);
   serviceHandles.erase(record);
   delete record;
   return ok;
}

/* The logic starts its programs in the default folder and environment: those are not looked at. */
BOOL CreateProcessA(const char *application, char *commandLine, void * /*processAttributes*/,
                    void * /*threadAttributes*/, BOOL /*inheritHandles*/, DWORD /*flags*/,
                    void * /*environment*/, const char * /*directory*/, STARTUPINFOA *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   return PlanProcess(application, commandLine, startupInfo, processInfo);
}

BOOL CreateProcessW(const WCHAR *application, WCHAR *commandLine, void * /*processAttributes*/,
                    void * /*threadAttributes*/, BOOL /*inheritHandles*/, DWORD /*flags*/,
                    void * /*environment*/, const WCHAR * /*directory*/, STARTUPINFOW *startupInfo,
                    PROCESS_INFORMATION *processInfo) {
   return PlanProcess(application, commandLine, startupInfo, processInfo);
}

BOOL CloseHandle(HANDLE handle) {
   ProcessRecord *record = Lookup<ProcessRecord>(processHandles, handle);
   if (record == nullptr) {
      /* A key is a kernel handle too; a service's is not. */
      if (Lookup<KeyRecord>(keyHandles, handle) != nullptr) {
         return overlaid::RegCloseKey(static_cast<HKEY>(handle)) == ERROR_SUCCESS;
      }
      return below.CloseHandle(handle);
   }
   processHandles.erase(record);
   delete record;
   return 1;
}

}  // namespace overlaid
}  // namespace win

namespace overlay {

/* The machine's calls but those that write or see what the overlay holds. */
const win::Calls &Over(const win::Calls &machine) {
   static win::Calls calls;
   calls = machine;
   calls.RegOpenKeyExA = win::overlaid::RegOpenKeyExA;
   calls.RegCreateKeyExA = win::overlaid::RegCreateKeyExA;
   calls.RegQueryValueExA = win::overlaid::RegQueryValueExA;
   calls.RegSetValueExA = win::overlaid::RegSetValueExA;
   calls.RegCloseKey = win::overlaid::RegCloseKey;
   calls.RegQueryValueExW = win::overlaid::RegQueryValueExW;
   calls.RegSetValueExW = win::overlaid::RegSetValueExW;
   calls.OpenSCManagerA = win::overlaid::OpenSCManagerA;
   calls.OpenServiceA = win::overlaid::OpenServiceA;
   calls.QueryServiceStatus = win::overlaid::QueryServiceStatus;
   calls.QueryServiceConfigA = win::overlaid::QueryServiceConfigA;
   calls.CloseServiceHandle = win::overlaid::CloseServiceHandle;
   calls.CreateProcessA = win::overlaid::CreateProcessA;
   calls.CreateProcessW = win::overlaid::CreateProcessW;
   calls.CloseHandle = win::overlaid::CloseHandle;
   below = machine;
   views.reset();
   return calls;
}

}  // namespace overlay
