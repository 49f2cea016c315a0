/*
 * session.cpp --
 *
 *    The machine of this process and the session every operation runs in:
 *    the machine's mutex, the folder's lock, each part brought up to date
 *    from its file before it is used and saved when it changed; the last
 *    error of each thread.
 */

#include <algorithm>
#include <iterator>

#include "machine.h"

namespace winsim {
namespace detail {

namespace {

thread_local win::DWORD lastError = 0;

/* Parses the bytes of one part's file into the state. */
bool ParsePart(Machine &m, Part part, const std::string &bytes, std::string *error) {
   switch (part) {
      case kRegistry: {
         /* An empty file holds no keys, as a missing one. */
         RegKey root;
         if (!bytes.empty() && !ImportRegText(bytes, PartFileName(part), &root, error)) {
            return false;
         }
         m.state.registry = std::move(root);
         return true;
      }
      case kIni: {
         if (!ParseIni(bytes, PartFileName(part), &m.state.ini, error)) {
            return false; /* the state left as it was */
         }
         SetAnsiCodePage(m.state.ini.system.ansiCodePage);
         return true;
      }
      default:
         m.state.processes = ParseLog(bytes);
         return true;
   }
}

/* Brings one part up to date from its file; the caller holds mutex and lock. */
bool LoadPart(Machine &m, Part part, std::string *error) {
   PartFile *file = &m.files[part];
   bool changed = false;
   std::string bytes;
   if (!m.folder.Refresh(file, &changed, &bytes, error)) {
      return false;
   }
   if (changed) {
      file->bad = !ParsePart(m, part, bytes, &file->badError);
   }
   if (file->bad) {
      *error = file->badError;
      return false;
   }
   return true;
}

std::string Serialize(Machine &m, Part part) {
   switch (part) {
      case kRegistry:
         return ExportRegText(m.state.registry);
      case kIni:
         return WriteIni(m.state.ini);
      default:
         return WriteLog(m.state.processes);
   }
}

}  // namespace

Machine::Machine() {
   for (int i = 0; i < kPartCount; i++) {
      files[i].part = static_cast<Part>(i);
   }
}

void State::Clear() {
   registry = RegKey();
   ClearIni(&ini);
   processes = std::vector<std::string>();
}

Machine &TheMachine() {
   static Machine *machine = new Machine;
   return *machine;
}

void Reset(Machine &m) {
   m.folder.Close();
   for (int i = 0; i < kPartCount; i++) {
      m.folder.Forget(&m.files[i]);
      m.files[i] = PartFile();
      m.files[i].part = static_cast<Part>(i);
   }
   m.state.Clear();
   ForgetParsedIni();
   /* The search's places stay: they are kept for the folders, programs and code page they are
    * made of, which a fresh machine has again as often as not. */
   SetAnsiCodePage(kDefaultCodePage);
   m.handles.clear();
   m.nextHandle = 0x100;
   m.nextProcessId = 0x1000;
   m.folderError.clear();
   m.folderMode = false;
}

void SetLastErrorValue(win::DWORD error) {
   lastError = error;
}

Session::Session() {
   Begin();
}

void Session::Begin() {
   TheMachine().mutex.lock();
}

Session::~Session() {
   Machine &m = TheMachine();
   if (locked_) {
      m.folder.Unlock();
   }
   m.mutex.unlock();
}

bool Session::Load(std::initializer_list<Part> parts) {
   Machine &m = TheMachine();
   if (!m.folderMode) {
      return true;
   }
   std::string error;
   if (!locked_) {
      if (!m.folder.Lock(&error)) {
         m.folderError = error;
         return false;
      }
      locked_ = true;
   }
   /* In the parts' order, whatever the order asked for. */
   unsigned wanted = 0;
   for (Part part : parts) {
      wanted |= 1u << part;
   }
   for (int i = 0; i < kPartCount; i++) {
      if ((wanted & (1u << i)) != 0 && !LoadPart(m, static_cast<Part>(i), &error)) {
         m.folderError = error;
         return false;
      }
   }
   loaded_ |= wanted;
   m.folderError.clear();
   return true;
}

bool Session::Commit() {
   Machine &m = TheMachine();
   if (!m.folderMode || changed_ == 0) {
      return true;
   }
   /*
    * Every part is first asked whether it can be saved, so that a refusal
    * (read-only, too large, in the way) saves none of them: a process whose
    * effect cannot be saved is not recorded, and its call fails. Then the
    * log first, as on Windows a process is started before what it does
    * happens: one killed in between leaves the process started and its
    * effect not yet done.
    */
   static const Part order[] = {kLog, kIni, kRegistry};
   std::string serialized[kPartCount];
   bool ok = true;
   for (Part part : order) {
      if ((changed_ & (1u << part)) == 0) {
         continue;
      }
      std::string error;
      mode_t mode;
      bool loaded = (loaded_ & (1u << part)) != 0;
      if (loaded) {
         serialized[part] = Serialize(m, part);
      }
      if (ok &&
          (!loaded || !m.folder.CanSave(m.files[part], serialized[part].size(), &mode, &error))) {
         m.folderError = error.empty() ? std::string(PartFileName(part)) + ": not loaded" : error;
         ok = false;
      }
   }
   for (Part part : order) {
      if ((changed_ & (1u << part)) == 0) {
         continue;
      }
      PartFile *file = &m.files[part];
      std::string error;
      bool loaded = (loaded_ & (1u << part)) != 0;
      const std::string &bytes = serialized[part];
      if (!ok || !loaded || !m.folder.Save(file, bytes, &error)) {
         /* Whatever could not be saved is read again from the file next time. */
         m.folder.Forget(file);
         if (ok) {
            m.folderError =
                error.empty() ? std::string(PartFileName(part)) + ": not loaded" : error;
         }
         ok = false;
      } else if (part == kIni) {
         m.state.ini.text = bytes; /* the next save edits what is now there */
      }
   }
   changed_ = 0;
   return ok;
}

State &Session::state() {
   return TheMachine().state;
}

std::map<uintptr_t, Handle> &Session::handles() {
   return TheMachine().handles;
}

uintptr_t Session::AddHandle(const Handle &handle) {
   return AddHandle(Handle(handle));
}

uintptr_t Session::AddHandle(Handle &&handle) {
   Machine &m = TheMachine();
   uintptr_t value = m.nextHandle;
   m.nextHandle += 4;
   m.handles.emplace(value, std::move(handle));
   return value;
}

win::DWORD Session::NextProcessId() {
   Machine &m = TheMachine();
   win::DWORD id = m.nextProcessId;
   m.nextProcessId += 4;
   return id;
}

win::DWORD LastErrorValue() {
   return lastError;
}

std::string HandleName(const Handle &handle) {
   switch (handle.kind) {
      case Handle::Kind::Key: {
         std::string path = "HKLM";
         for (const std::string &part : handle.path) {
            path += "\\" + part;
         }
         return "key " + Utf8ToAnsi(path);
      }
      case Handle::Kind::Manager:
         return "scmanager";
      case Handle::Kind::Service:
         return "service " + handle.name;
      case Handle::Kind::Process:
         return "process " + handle.name;
      case Handle::Kind::Thread:
         return "thread " + handle.name;
   }
   return std::string();
}

}  // namespace detail
}  // namespace winsim
