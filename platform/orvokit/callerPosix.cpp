/*
 * callerPosix.cpp --
 *
 *    The module holding an address, from the dynamic linker's records.
 *
 *    A log record asks it for its caller's return address, and dladdr
 *    searches the module's symbols on every call. So each thread keeps
 *    the answers for a few addresses, taken as long as no module was
 *    loaded or unloaded since (the linker counts both): until then every
 *    address lies in the module it lay in, and the module's name stays.
 */

#include <dlfcn.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "orvokitCaller.h"

namespace {

/* How many modules were loaded and unloaded so far. */
struct Loads {
   unsigned long long adds = 0;
   unsigned long long subs = 0;
   bool known = false;
};

int ReadLoads(struct dl_phdr_info *info, size_t size, void *data) {
   Loads *loads = static_cast<Loads *>(data);
   if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
      loads->adds = info->dlpi_adds;
      loads->subs = info->dlpi_subs;
      loads->known = true;
   }
   return 1; /* the first module tells it */
}

struct Answer {
   const void *address = nullptr;
   unsigned long long adds = 0;
   unsigned long long subs = 0;
   const char *path = nullptr; /* the linker's own name of the module; nullptr for none */
   bool valid = false;
};

/* The answers of this thread, the oldest replaced first. */
constexpr size_t kAnswers = 32;
thread_local Answer answers[kAnswers];
thread_local size_t nextAnswer = 0;

}  // namespace

bool OrvokitModulePathOf(const void *address, char *path, size_t size) {
   Loads loads;
   dl_iterate_phdr(&ReadLoads, &loads);
   Answer *answer = nullptr;
   for (size_t i = 0; loads.known && i < kAnswers && answer == nullptr; i++) {
      if (answers[i].valid && answers[i].address == address && answers[i].adds == loads.adds &&
          answers[i].subs == loads.subs) {
         answer = &answers[i];
      }
   }
   if (answer == nullptr) {
      Dl_info info;
      bool found =
          dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0';
      answer = &answers[nextAnswer];
      nextAnswer = (nextAnswer + 1) % kAnswers;
      answer->address = address;
      answer->adds = loads.adds;
      answer->subs = loads.subs;
      answer->path = found ? info.dli_fname : nullptr;
      answer->valid = loads.known;
   }
   if (answer->path == nullptr) {
      return false;
   }
   g_strlcpy(path, answer->path, size);
   return true;
}
