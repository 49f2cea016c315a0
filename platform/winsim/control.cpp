/*
 * control.cpp --
 *
 *    The control API of the simulated machine (winsim.h): choosing the
 *    machine, reading and changing it as tests and tools do, and its open
 *    handles. Built apart from the
 *    machine, which the plug-in's logic links, so that the logic cannot
 *    reach it.
 */

#include <algorithm>
#include <iterator>
#include <mutex>

#include "machine.h"
#include "win/machine.h"
#include "winsim/winsim.h"

namespace winsim {

using namespace detail;

// Goes back to an empty machine in memory. The mutex is taken directly, not through a Session, so
// nothing is loaded from a folder that is about to be left.
void UseMemory() {
   Machine &m = TheMachine();
   std::lock_guard<std::mutex> guard(m.mutex);
   Reset(m);
}

// Makes the folder only; the machine in use is not touched, so no lock is taken. Folder::Create
// uses mkdir, so a folder that already exists, or a missing parent, is a failure.
bool CreateFolder(const std::string &dir, std::string *error) {
   std::string why;
   if (!Folder::Create(dir, &why)) {
      if (error != nullptr) {
         *error = why;
      }
      return false;
   }
   return true;
}

bool UseFolder(const std::string &dir, std::string *error, bool readOnly) {
   Machine &m = TheMachine();
   {
      // The guard ends with this block, before the Session below is made. The functions here rely
      // on a Session for the machine's mutex, and a std::mutex cannot be locked twice by one
      // thread.
      std::lock_guard<std::mutex> guard(m.mutex);
      Reset(m);
      // Set before Open is tried: when the folder cannot be opened the machine stays in folder
      // mode with its error kept, so later calls fail with that reason instead of quietly working
      // on an empty machine in memory.
      m.folderMode = true;
      std::string openError;
      if (!m.folder.Open(dir, readOnly, &openError)) {
         m.folderError = openError;
         if (error != nullptr) {
            *error = openError;
         }
         return false;
      }
   }
   /* Every file is read, so that every one that cannot be parsed is named; the lock taken once. */
   std::string errors;
   Session session;
   for (Part part : {kRegistry, kIni, kLog}) {
      if (!session.Load({part})) {
         // One line per part that failed. If registry.reg and machine.ini are both bad, errors
         // holds two messages with a line break between them, in the order of the loop.
         errors += (errors.empty() ? "" : "\n") + m.folderError;
         // Folder::Lock begins its messages with the path of the lock file, as in
         // "/m/machine.lock: held by process 42; gave up after 5 seconds" for the folder /m. The
         // colon and the test for position 0 keep a part file's message from matching.
         if (m.folderError.find(std::string(m.folder.Dir()) + "/machine.lock:") == 0) {
            break; /* the lock, not a file: once is enough */
         }
      }
   }
   // Replaces the message of the last failed part by all of them, or by an empty string when every
   // part was loaded.
   m.folderError = errors;
   // Written on success too, so that an old text in the caller's string does not look like a
   // failure.
   if (error != nullptr) {
      *error = errors;
   }
   return errors.empty();
}

// Folder::Lock calls the function each time it finds the lock held by another process; once it
// returns true, the wait ends with an error before the five seconds are over. nullptr turns the
// check off.
void SetStopCheck(bool (*stopping)()) {
   Session session;
   lockStopCheck = stopping;
}

std::string FolderError() {
   Session session;
   return TheMachine().folderError;
}

// Folder notes such a change only while it is open read-only, and keeps the first one noticed.
// Choosing a machine folder again clears it.
std::string FolderChangedWhileRead() {
   Session session;
   return TheMachine().folder.ChangedWhileRead();
}

namespace {

/* A change that could not be made: why, for the caller that asks. */
bool Refused(std::string *error, const std::string &why) {
   // The result is false in every case, so callers can write "return Refused(...)" or "done ||
   // Refused(...)". A caller that does not want the reason passes nullptr.
   if (error != nullptr) {
      *error = why;
   }
   return false;
}

/* Brings the part up to date; false with the reason when it cannot. */
bool Loaded(Session &session, Part part, std::string *error) {
   return session.Load({part}) || Refused(error, TheMachine().folderError);
}

/* Saves what the session changed; false with the reason when it cannot. */
bool Save(Session &session, Part part, std::string *error) {
   // The part has to be marked before Commit, which takes no argument to say what was changed.
   session.Changed(part);
   return session.Commit() || Refused(error, TheMachine().folderError);
}

// True means too deep, with the reason already stored: Refused gives false, which is turned round
// here. A path of exactly kMaxKeyDepth parts is still allowed.
bool Deeper(const KeyPath &path, std::string *error) {
   return path.size() > kMaxKeyDepth &&
          !Refused(error, "key deeper than " + std::to_string(kMaxKeyDepth) + " levels");
}

/*
 * A tool path or value name as converted in one code page: its UTF-8 parts
 * and their folds. Tests and tools name the same few again and again, so
 * the last ones are kept (the caller holds the machine's mutex).
 */
struct ToolName {
   // Part of what an entry is looked up by, since the same bytes can convert to other characters
   // after the code page changes.
   win::UINT codePage = 0;
   std::string ansi;
   KeyPath parts; /* a path's parts; a name's UTF-8 as the only one */
   std::vector<std::string> folded;
};

// Kept for paths and for value names separately, so up to 64 conversions in all.
constexpr size_t kKeptToolNames = 32;

// Looks the text up among the kept conversions and converts it only when it is not there. The
// reference points into the table, so it holds until its slot is used again, after 32 further new
// conversions of the same kind; callers use it within one operation and do not store it.
const ToolName &Converted(const std::string &ansi, bool path) {
   // Two tables, because the same text is split into parts as a path but stays whole as a name. It
   // also lets SetValue use a path and a name together without one pushing out the other.
   static ToolName *kept[2][kKeptToolNames];
   static size_t next[2];
   win::UINT codePage = AnsiCodePage();
   ToolName **names = kept[path ? 1 : 0];
   // Slots are filled from 0 upwards and never emptied, so the first nullptr ends the search.
   for (size_t i = 0; i < kKeptToolNames && names[i] != nullptr; i++) {
      if (names[i]->codePage == codePage && names[i]->ansi == ansi) {
         return *names[i];
      }
   }
   size_t &slot = next[path ? 1 : 0];
   if (names[slot] == nullptr) {
      names[slot] = new ToolName;
   }
   ToolName &name = *names[slot];
   // The oldest entry is the next to be replaced: after slot 31 comes slot 0 again.
   slot = (slot + 1) % kKeptToolNames;
   name.codePage = codePage;
   name.ansi = ansi;
   if (path) {
      name.parts = SplitToolPath(ansi);
   } else {
      name.parts.assign(1, AnsiToUtf8(ansi));
   }
   // A reused slot still has the folds of its former text. After the loop, folded[i] is the fold
   // of parts[i].
   name.folded.clear();
   for (const std::string &part : name.parts) {
      name.folded.push_back(Fold(part));
   }
   return name;
}

/* A tool path's parts, as SplitToolPath makes them, with their folds. */
const ToolName &ToolPath(const std::string &ansiPath) {
   return Converted(ansiPath, true);
}

/* A value name's fold (folded[0]) and UTF-8 (parts[0]). */
const ToolName &ValueName(const std::string &ansi) {
   return Converted(ansi, false);
}

/* The key of a tool path, or nullptr, as FindKey finds it. */
RegKey *ToolKey(RegKey *root, const ToolName &path) {
   return FindFoldedKey(root, path.folded);
}

}  // namespace

bool ImportReg(const std::string &text, std::string *error) {
   Session session;
   if (!Loaded(session, kRegistry, error)) {
      return false;
   }
   std::string parseError;
   // The registry is loaded first, so the text is imported on top of its present content. A text
   // that does not parse is refused before Save is reached.
   if (!ImportRegText(text, "import", &session.state().registry, &parseError)) {
      return Refused(error, parseError);
   }
   return Save(session, kRegistry, error);
}

std::string ExportReg() {
   Session session;
   // A failed load gives an empty string; the reason is left for FolderError.
   if (!session.Load({kRegistry})) {
      return std::string();
   }
   return ExportRegText(session.state().registry);
}

namespace {

// Lists a key's values first, then each subkey followed at once by its own content. An entry
// without a name stands for the key itself. For a root holding A, with a value v and a subkey B,
// the entries are A, then v in A, then A\B. The root has an empty path and gets no entry of its
// own.
void ListKey(const RegKey &key, const std::string &path, std::vector<RegistryEntry> *entries) {
   for (const auto &value : key.values) {
      entries->push_back(RegistryEntry{path, value.second.name, value.second.value});
   }
   for (const auto &sub : key.subkeys) {
      std::string subPath = path.empty() ? sub.second->name : path + "\\" + sub.second->name;
      entries->push_back(RegistryEntry{subPath, std::nullopt, Value()});
      ListKey(*sub.second, subPath, entries);
   }
}

}  // namespace

std::vector<RegistryEntry> Registry() {
   Session session;
   std::vector<RegistryEntry> entries;
   // A registry that cannot be loaded gives the same empty list as one without keys.
   if (session.Load({kRegistry})) {
      ListKey(session.state().registry, std::string(), &entries);
   }
   return entries;
}

// What a RegistrySnapshot points to: a tree of its own from SnapshotRegistry, or the member of a
// MachineCopy from RegistryOf.
struct RegistryTree {
   RegKey root;
};

namespace {

// Copies the whole tree by recursion, since the subkeys are held by unique pointers and cannot
// simply be assigned. The target must have no subkeys yet: emplace_hint leaves an entry that is
// already there as it is.
void CopyKey(const RegKey &from, RegKey *to) {
   to->name = from.name;
   to->values = from.values;
   for (const auto &sub : from.subkeys) {
      auto copy = std::make_unique<RegKey>();
      CopyKey(*sub.second, copy.get());
      // The source is walked in the map's order, so each subkey belongs at the end and the hint
      // saves the search for its place.
      to->subkeys.emplace_hint(to->subkeys.end(), sub.first, std::move(copy));
   }
}

// Compares names as written as well as their folds, so two trees that differ only in the spelling
// of a key or value name are not the same.
bool SameKey(const RegKey &a, const RegKey &b) {
   if (a.name != b.name || a.values.size() != b.values.size() ||
       a.subkeys.size() != b.subkeys.size()) {
      return false;
   }
   // Only i is tested against its end; j cannot run past its own because the sizes were found
   // equal above. The walk over the subkeys relies on the same check.
   for (auto i = a.values.begin(), j = b.values.begin(); i != a.values.end(); ++i, ++j) {
      if (i->first != j->first || i->second.name != j->second.name ||
          i->second.value != j->second.value) {
         return false;
      }
   }
   for (auto i = a.subkeys.begin(), j = b.subkeys.begin(); i != a.subkeys.end(); ++i, ++j) {
      if (i->first != j->first || !SameKey(*i->second, *j->second)) {
         return false;
      }
   }
   return true;
}

}  // namespace

RegistrySnapshot SnapshotRegistry() {
   Session session;
   auto tree = std::make_shared<RegistryTree>();
   // When the load fails, the snapshot is an empty tree, not nullptr, so it can still be handed to
   // RegistryIs.
   if (session.Load({kRegistry})) {
      CopyKey(session.state().registry, &tree->root);
   }
   return tree;
}

// The snapshot must not be nullptr, which RegistryOf returns for a missing machine snapshot. A
// registry that cannot be loaded counts as empty, in keeping with SnapshotRegistry.
bool RegistryIs(const RegistrySnapshot &snapshot) {
   Session session;
   RegKey empty;
   return SameKey(session.Load({kRegistry}) ? session.state().registry : empty, snapshot->root);
}

// The state of a machine in memory. The two counters belong to it so that a restored machine gives
// out the same handle and process numbers as it did after the snapshot.
struct MachineCopy {
   RegistryTree registry;
   MachineIni ini;
   std::vector<std::string> processes;
   uintptr_t nextHandle = 0;
   win::DWORD nextProcessId = 0;
};

MachineSnapshot SnapshotMachine() {
   Session session;
   Machine &m = TheMachine();
   // A folder machine has its state in files, so it gets no snapshot. Open handles do not matter
   // here; they prevent only the way back, in Restorable.
   if (m.folderMode) {
      return nullptr;
   }
   auto copy = std::make_shared<MachineCopy>();
   CopyKey(m.state.registry, &copy->registry.root);
   copy->ini = m.state.ini;
   copy->processes = m.state.processes;
   copy->nextHandle = m.nextHandle;
   copy->nextProcessId = m.nextProcessId;
   return copy;
}

namespace {

/* Whether the machine can be made a snapshot's: in memory, with no handle open. */
bool Restorable(const Machine &m, const MachineSnapshot &snapshot) {
   // An open handle would outlive the state it was opened on, and its number could be given out a
   // second time once nextHandle is set back.
   return !m.folderMode && snapshot != nullptr && m.handles.empty();
}

/* Makes the machine in memory the copy's, copied; its code page follows. */
void PutCopy(Machine &m, const MachineCopy &copy) {
   // CopyKey needs an empty target, so the tree is built apart and then moved over the old one.
   RegKey registry;
   CopyKey(copy.registry.root, &registry);
   m.state.registry = std::move(registry);
   m.state.ini = copy.ini;
   m.state.processes = copy.processes;
   m.nextHandle = copy.nextHandle;
   m.nextProcessId = copy.nextProcessId;
   // The conversions use the code page set by this call, not the one in the ini state, so the two
   // must be brought together.
   SetAnsiCodePage(m.state.ini.system.ansiCodePage);
}

}  // namespace

// The snapshot is copied, not used up, so it can be restored again and again. On false the machine
// is as it was.
bool RestoreMachine(const MachineSnapshot &snapshot) {
   Session session;
   Machine &m = TheMachine();
   if (!Restorable(m, snapshot)) {
      return false;
   }
   PutCopy(m, *snapshot);
   return true;
}

// Puts the snapshot in place and returns the state that was there, saving copies where it can. A
// caller that moves in its only reference lets the tree be moved instead of copied. When refused,
// the result is nullptr and the machine is unchanged.
MachineSnapshot ExchangeMachine(MachineSnapshot snapshot) {
   Session session;
   Machine &m = TheMachine();
   if (!Restorable(m, snapshot)) {
      return nullptr;
   }
   auto before = std::make_shared<MachineCopy>();
   // The moves leave the machine's state without defined content; both branches below assign every
   // part of it again.
   before->registry.root = std::move(m.state.registry);
   before->ini = std::move(m.state.ini);
   before->processes = std::move(m.state.processes);
   before->nextHandle = m.nextHandle;
   before->nextProcessId = m.nextProcessId;
   // A RegistrySnapshot made by RegistryOf shares this count. While one is held the count is at
   // least 2, and the snapshot is copied so that the tree it points to stays whole.
   if (snapshot.use_count() == 1) {
      /* Made by SnapshotMachine or here, not const itself, and no one else's now. */
      MachineCopy &taken = const_cast<MachineCopy &>(*snapshot);
      m.state.registry = std::move(taken.registry.root);
      m.state.ini = std::move(taken.ini);
      m.state.processes = std::move(taken.processes);
      m.nextHandle = taken.nextHandle;
      m.nextProcessId = taken.nextProcessId;
      SetAnsiCodePage(m.state.ini.system.ansiCodePage);
   } else {
      PutCopy(m, *snapshot);
   }
   return before;
}

RegistrySnapshot RegistryOf(const MachineSnapshot &snapshot) {
   // Points to the registry inside the snapshot but shares ownership of the whole MachineCopy, so
   // nothing is copied and the machine's copy lives as long as the result does.
   return snapshot != nullptr ? RegistrySnapshot(snapshot, &snapshot->registry) : nullptr;
}

bool KeyExists(const std::string &path) {
   Session session;
   return session.Load({kRegistry}) &&
          ToolKey(&session.state().registry, ToolPath(path)) != nullptr;
}

namespace {

/* The key of a tool path, made when missing; nullptr with the reason when it cannot be. */
RegKey *MadeKey(Session &session, const std::string &path, bool *created, std::string *error) {
   // The returned key belongs to the session's registry, so it may be used only while the caller's
   // Session lasts. Saving is left to the caller, which learns from created whether a key was
   // made.
   const ToolName &parts = ToolPath(path);
   *created = false;
   // The depth is checked first, so a path that is too deep is refused without loading anything.
   if (Deeper(parts.parts, error) || !Loaded(session, kRegistry, error)) {
      return nullptr;
   }
   return CreateFoldedKeyPath(&session.state().registry, parts.parts, parts.folded, created);
}

}  // namespace

bool CreateKey(const std::string &path, std::string *error) {
   Session session;
   bool created = false;
   // A key that was already there is a success without a save, so the file is not rewritten for
   // nothing.
   return MadeKey(session, path, &created, error) != nullptr &&
          (!created || Save(session, kRegistry, error));
}

bool DeleteKey(const std::string &path, std::string *error) {
   Session session;
   if (!Loaded(session, kRegistry, error)) {
      return false;
   }
   const ToolName &parts = ToolPath(path);
   // A missing key is already the result wanted: success, and no save.
   if (ToolKey(&session.state().registry, parts) == nullptr) {
      return true;
   }
   DeleteKeyPath(&session.state().registry, parts.parts);
   return Save(session, kRegistry, error);
}

std::optional<Value> GetValue(const std::string &path, const std::string &name) {
   Session session;
   if (!session.Load({kRegistry})) {
      return std::nullopt;
   }
   // The lookup makes no key. A registry that cannot be loaded, a missing key and a missing value
   // all give nullopt.
   RegKey *key = ToolKey(&session.state().registry, ToolPath(path));
   if (key == nullptr) {
      return std::nullopt;
   }
   // Values are stored under the fold of their name. folded[0] exists even for an empty name, as a
   // name is converted to exactly one part.
   auto it = key->values.find(ValueName(name).folded[0]);
   if (it == key->values.end()) {
      return std::nullopt;
   }
   return it->second.value;
}

bool SetValue(const std::string &path, const std::string &name, const Value &value,
              std::string *error) {
   Session session;
   bool created = false;
   // What created says is not needed here, because the value is saved whether the key is new or
   // not.
   RegKey *key = MadeKey(session, path, &created, error);
   if (key == nullptr) {
      return false;
   }
   const ToolName &converted = ValueName(name);
   NamedValue &slot = key->values[converted.folded[0]];
   // Only a value just made has no name yet. Setting it later under another spelling with the same
   // fold changes its data but keeps the first spelling.
   if (slot.name.empty()) {
      slot.name = converted.parts[0];
   }
   slot.value = value;
   return Save(session, kRegistry, error);
}

bool DeleteValue(const std::string &path, const std::string &name, std::string *error) {
   Session session;
   if (!Loaded(session, kRegistry, error)) {
      return false;
   }
   RegKey *key = ToolKey(&session.state().registry, ToolPath(path));
   // The erase is done within the condition. When it removes nothing, the call succeeds without a
   // save.
   if (key == nullptr || key->values.erase(ValueName(name).folded[0]) == 0) {
      return true;
   }
   return Save(session, kRegistry, error);
}

Value StringValue(const std::string &ansi, win::DWORD type) {
   Value value;
   value.type = type;
   // The length takes in the terminating zero that c_str guarantees: "ab" is passed as 3 bytes. A
   // zero inside the string does not cut it short.
   value.data = AnsiToUtf16(ansi.c_str(), ansi.size() + 1);
   return value;
}

Value DwordValue(uint32_t v) {
   Value value;
   value.type = win::REG_DWORD;
   for (int i = 0; i < 4; i++) {
      // Lowest byte first, as REG_DWORD data is laid out: 0x12345678 becomes 78 56 34 12.
      value.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
   }
   return value;
}

// The type is not looked at: the data is read as UTF-16 whatever it says, so the caller has to
// check the type first.
std::string AnsiOf(const Value &value) {
   return Utf16ToAnsi(value.data);
}

namespace {

// The wording for messages only; IniKeyAllowed does the checking, so a change of the rule has to
// be made in both.
const char kKeyRule[] =
    "(not empty; no '=', '[', ']' or line break; no leading '#'; no outer blank)";

// The article is part of what: "a device" and the name "x=y" give "'x=y' cannot be a device name",
// followed by the rule.
bool NameRefused(const char *what, const std::string &name, std::string *error) {
   return Refused(error, std::string("'") + name + "' cannot be " + what + " name " + kKeyRule);
}

/* Takes the entry of key (as folded) out of one group of machine.ini. */
template <typename Group>
bool RemoveFromIni(Group MachineIni::*group, const std::string &key, std::string *error) {
   Session session;
   if (!Loaded(session, kIni, error)) {
      return false;
   }
   // The member pointer picks the map of devices, services or programs. An entry that is not there
   // counts as removed, and nothing is saved.
   return (session.state().ini.*group).erase(key) == 0 || Save(session, kIni, error);
}

}  // namespace

bool SetDevice(const std::string &name, const std::vector<std::string> &targets,
               std::string *error) {
   // A device without targets is no device, so an empty list removes it.
   if (targets.empty()) {
      return RemoveDevice(name, error);
   }
   if (!IniKeyAllowed(name)) {
      return NameRefused("a device", name, error);
   }
   // All targets are checked before the session begins, so one bad target leaves the device as it
   // was.
   for (const std::string &target : targets) {
      if (target.empty() || target.find_first_of(";\r\n") != std::string::npos) {
         return Refused(
             error,
             "'" + target + "' cannot be a device's target (not empty; no ';' or line break)");
      }
   }
   Session session;
   if (!Loaded(session, kIni, error)) {
      return false;
   }
   Device &device = session.state().ini.devices[FoldAnsi(name)];
   // The latest spelling of the name is kept, unlike in SetService, where the first one stays.
   device.name = name;
   device.targets = targets;
   return Save(session, kIni, error);
}

bool RemoveDevice(const std::string &name, std::string *error) {
   return RemoveFromIni(&MachineIni::devices, FoldAnsi(name), error);
}

bool SetService(const std::string &name, win::DWORD state, std::string *error) {
   if (!IniKeyAllowed(name)) {
      return NameRefused("a service", name, error);
   }
   if (StateName(state) == nullptr) {
      return Refused(error, "no service state " + std::to_string(state));
   }
   Session session;
   if (!Loaded(session, kIni, error)) {
      return false;
   }
   // Makes the service when it is missing. One that exists keeps its name as first written and its
   // disabled setting.
   Service &service = session.state().ini.services[FoldAnsi(name)];
   if (service.name.empty()) {
      service.name = name;
   }
   service.state = state;
   // A time kept from before belongs to the old state and is dropped with it.
   service.runningAt.reset();
   return Save(session, kIni, error);
}

bool SetServiceDisabled(const std::string &name, bool disabled, std::string *error) {
   Session session;
   if (!Loaded(session, kIni, error)) {
      return false;
   }
   auto found = session.state().ini.services.find(FoldAnsi(name));
   // A missing service is an error here, not a success as in RemoveService: there is nothing to
   // hold the setting, and none is made for it.
   if (found == session.state().ini.services.end()) {
      return Refused(error, "no service " + name);
   }
   found->second.disabled = disabled;
   return Save(session, kIni, error);
}

bool RemoveService(const std::string &name, std::string *error) {
   return RemoveFromIni(&MachineIni::services, FoldAnsi(name), error);
}

// Gives nullptr for a number that is no service state, which SetService uses as its check.
const char *ServiceStateName(win::DWORD state) {
   return StateName(state);
}

std::optional<win::DWORD> ServiceStateByName(const std::string &name) {
   return StateOfName(name);
}

std::optional<win::DWORD> ServiceState(const std::string &name) {
   Session session;
   if (!session.Load({kIni})) {
      return std::nullopt;
   }
   auto it = session.state().ini.services.find(FoldAnsi(name));
   if (it == session.state().ini.services.end()) {
      return std::nullopt;
   }
   // StateNow works out the state at this moment, which need not be the stored one; nothing is
   // saved here.
   return StateNow(it->second);
}

bool AddProgram(const std::string &fullPath, std::string *error) {
   // The normalized path is what is checked, folded and stored. RemoveProgram normalizes in the
   // same way, so both find the same entry.
   std::string path = NormalizePath(fullPath, std::string());
   if (!IniKeyAllowed(path)) {
      return NameRefused("a program's", path, error);
   }
   Session session;
   if (!Loaded(session, kIni, error)) {
      return false;
   }
   session.state().ini.programs[FoldAnsi(path)] = path;
   return Save(session, kIni, error);
}

bool RemoveProgram(const std::string &fullPath, std::string *error) {
   return RemoveFromIni(&MachineIni::programs, FoldAnsi(NormalizePath(fullPath, std::string())),
                        error);
}

// A failed load gives a default System, which the result alone does not tell apart from a loaded
// one.
System GetSystem() {
   Session session;
   if (!session.Load({kIni})) {
      return System();
   }
   return session.state().ini.system;
}

bool SetSystem(const System &system, std::string *error) {
   Session session;
   if (!Loaded(session, kIni, error)) {
      return false;
   }
   if (!KnownCodePage(system.ansiCodePage)) {
      if (error != nullptr) {
         *error = "unknown code page " + std::to_string(system.ansiCodePage) +
                  " (known: " + KnownCodePages() + ")";
      }
      return false;
   }
   // The whole record is replaced, so a caller that wants to change one field starts from
   // GetSystem.
   session.state().ini.system = system;
   SetAnsiCodePage(system.ansiCodePage);
   return Save(session, kIni, error);
}

namespace {

/* Whether the folder could replace part's file with size bytes now; false with why. */
bool CanReplace(Part part, size_t size, std::string *error) {
   Machine &m = TheMachine();
   mode_t mode = 0;
   std::string why;
   // Replaceable looks at the file, the size and a folder in the way of the temporary file, not at
   // whether the machine folder was opened read-only. The mode it finds is not needed here.
   return m.folder.Replaceable(m.files[part], size, &mode, &why) || Refused(error, why);
}

}  // namespace

bool CanSaveRegistry(size_t growth, std::string *error) {
   Session session;
   if (!TheMachine().folderMode) {
      return true;
   }
   // Growth is the number of bytes the caller expects to add: an export of 1000 bytes with a
   // growth of 200 is checked as 1200. The answer holds for this moment only, as the file can
   // change afterwards.
   return Loaded(session, kRegistry, error) &&
          CanReplace(kRegistry, ExportRegText(session.state().registry).size() + growth, error);
}

bool CanSaveProcess(const std::string &commandLine, const std::string &service,
                    std::string *error) {
   Session session;
   if (!TheMachine().folderMode) {
      return true;
   }
   if (!Loaded(session, kIni, error) || !Loaded(session, kLog, error)) {
      return false;
   }
   // A copy, so that trying out the longer log does not change the session's state.
   std::vector<std::string> processes = session.state().processes;
   processes.push_back(commandLine);
   if (!CanReplace(kLog, WriteLog(processes).size(), error)) {
      return false;
   }
   MachineIni ini = session.state().ini;
   auto it = ini.services.find(FoldAnsi(service));
   // An empty or unknown service leaves machine.ini as it is, so the log was the only file to
   // check.
   if (service.empty() || it == ini.services.end()) {
      return true;
   }
   // Applies the start to the copied ini, which the iterator points into, so that the size checked
   // below is that of the file with the service started.
   StartByNet(ini.system, &it->second);
   return CanReplace(kIni, WriteIni(ini).size(), error);
}

std::vector<std::string> Processes() {
   Session session;
   if (!session.Load({kLog})) {
      return {};
   }
   return session.state().processes;
}

std::string ProcessLogLine(const std::string &commandLine) {
   return EncodeLogLine(commandLine);
}

win::LONG ProgramFor(const char *application, const char *commandLine, std::string *program) {
   // Checked before the Session is made, so a call without either name fails alike whether or not
   // the folder can be read.
   if (application == nullptr && commandLine == nullptr) {
      return win::ERROR_INVALID_PARAMETER;
   }
   Session session;
   if (!session.Load({kIni})) {
      return win::ERROR_INVALID_DATA;
   }
   // A missing command line is replaced by the application; a missing application is passed on as
   // nullptr.
   return ProgramOf(SearchOf(session.state().ini), application,
                    commandLine != nullptr ? commandLine : application, program);
}

std::vector<std::string> OpenHandles() {
   Session session;
   std::vector<std::string> described;
   // The handles belong to this process and are not in the folder, so no part is loaded and the
   // list works even when the folder cannot be read.
   for (const auto &entry : session.handles()) {
      described.push_back(HandleName(entry.second));
   }
   return described;
}

}  // namespace winsim

namespace win {

bool MachineByFolder() {
   return true;
}

// The folder name must not be nullptr, as it is made into a std::string for UseFolder.
bool UseMachineFolder(const char *dir, std::string *error, bool readOnly) {
   return winsim::UseFolder(dir, error, readOnly);
}

std::string MachineChangedWhileRead() {
   return winsim::FolderChangedWhileRead();
}

}  // namespace win
