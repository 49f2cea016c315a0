/*
 * machineIniFuzz.cpp --
 *
 *    machine.ini with any bytes, read by the folder machine: it is either
 *    refused with a message naming the file, and never overwritten, or
 *    read; what was read is written back by the machine's next change, and
 *    that text reads again to the same machine and writes the same text.
 */

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

#include "fuzzSupport.h"
#include "runSupport.h"

namespace {

const std::string &Dir() {
   static std::string dir = fuzz::TemporaryFolder("scribant-fuzz-ini-XXXXXX");
   return dir;
}

const std::string &IniPath() {
   static std::string path = Dir() + "/machine.ini";
   return path;
}

/* Replaces the file's bytes in place: nothing else reads it between two inputs. */
void Write(const uint8_t *data, size_t size) {
   int fd = open(IniPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   FUZZ_CHECK(fd >= 0);
   size_t done = 0;
   while (done < size) {
      ssize_t wrote = write(fd, data + done, size - done);
      FUZZ_CHECK(wrote > 0);
      done += static_cast<size_t>(wrote);
   }
   FUZZ_CHECK(close(fd) == 0);
}

/*
 * The whole file, read into a buffer one byte longer than expected bytes: a
 * read that falls short of it has met the end of the file.
 */
std::string Read(size_t expected) {
   int fd = open(IniPath().c_str(), O_RDONLY | O_CLOEXEC);
   FUZZ_CHECK(fd >= 0);
   std::string bytes(expected + 1, '\0');
   size_t have = 0;
   for (;;) {
      ssize_t n = read(fd, &bytes[have], bytes.size() - have);
      FUZZ_CHECK(n >= 0);
      have += static_cast<size_t>(n);
      if (n == 0 || have < bytes.size()) {
         break;
      }
      bytes.resize(bytes.size() * 2);
   }
   FUZZ_CHECK(close(fd) == 0);
   bytes.resize(have);
   return bytes;
}

/* Whether the file holds exactly these bytes. */
bool Holds(const char *data, size_t size) {
   std::string bytes = Read(size);
   return bytes.size() == size && bytes.compare(0, size, data, size) == 0;
}

/* Makes the machine write machine.ini again: a change that leaves [system] as it is. */
void Rewrite() {
   winsim::SetSystem(winsim::GetSystem());
}

}  // namespace

/* The machine is chosen anew by each input; Input's end leaves it in memory, empty. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::Input scope;
   Write(data, size);

   std::string error;
   if (!winsim::UseFolder(Dir(), &error)) {
      FUZZ_CHECK(error.find("machine.ini") != std::string::npos);
      /* Nothing that needs the file works, and the file is left as it was. */
      char target[SCRIBANT_TARGET_SIZE];
      FUZZ_CHECK(win::QueryDosDeviceA("COM1", target, sizeof target) == 0);
      FUZZ_CHECK(win::GetLastError() == static_cast<win::DWORD>(win::ERROR_INVALID_DATA));
      Rewrite();
      FUZZ_CHECK(Holds(reinterpret_cast<const char *>(data), size));
      return 0;
   }
   /* What the plug-in asks of the machine answers without trouble. */
   char target[SCRIBANT_TARGET_SIZE];
   for (const char *name : {"COM1", "COM2", "COM9"}) {
      win::QueryDosDeviceA(name, target, sizeof target);
   }
   SBServiceRunning();
   RegistryRedirectFlag();
   FUZZ_CHECK(winsim::OpenHandles().empty());

   Rewrite();
   std::string first = Read(size);
   FUZZ_CHECK(winsim::UseFolder(Dir(), &error));
   Rewrite();
   FUZZ_CHECK(Holds(first.data(), first.size()));
   return 0;
}
