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
#include <sys/stat.h>
#include <unistd.h>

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

/*
 * machine.ini as this target last wrote or read it: kept open, with its
 * inode and size, so that the next input is written over it in place (no
 * file made or emptied anew); a file the machine put in its place is opened
 * by its name again.
 */
struct Kept {
   int fd = -1;
   struct stat st {};
   size_t size = 0;
};

Kept &File() {
   static Kept kept;
   return kept;
}

/* Keeps fd, open on the file now at the path, as the file the next input is written over. */
void Keep(int fd, size_t size) {
   Kept &kept = File();
   if (kept.fd >= 0) {
      FUZZ_CHECK(close(kept.fd) == 0);
   }
   kept.fd = fd;
   FUZZ_CHECK(fstat(fd, &kept.st) == 0);
   kept.size = size;
}

/* Whether the file at the path is the one kept: the machine never replaced it since. */
bool StillKept(struct stat *now) {
   const Kept &kept = File();
   return stat(IniPath().c_str(), now) == 0 && kept.fd >= 0 && now->st_dev == kept.st.st_dev &&
          now->st_ino == kept.st.st_ino;
}

void WriteAll(int fd, const uint8_t *data, size_t size) {
   size_t done = 0;
   while (done < size) {
      ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(wrote > 0);
      done += static_cast<size_t>(wrote);
   }
}

/* Makes the file hold the input's bytes. */
void Write(const uint8_t *data, size_t size) {
   Kept &kept = File();
   if (kept.fd < 0) {
      int fd = open(IniPath().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      FUZZ_CHECK(fd >= 0);
      Keep(fd, 0);
   }
   WriteAll(kept.fd, data, size);
   if (size < kept.size) {
      FUZZ_CHECK(ftruncate(kept.fd, static_cast<off_t>(size)) == 0);
   }
   kept.size = size;
}

/* The bytes from fd, read into a buffer one byte longer than expected: a read that falls short
 * of it has met the end of the file. */
std::string ReadAll(int fd, size_t expected) {
   std::string bytes(expected + 1, '\0');
   size_t have = 0;
   for (;;) {
      ssize_t n = pread(fd, &bytes[have], bytes.size() - have, static_cast<off_t>(have));
      FUZZ_CHECK(n >= 0);
      have += static_cast<size_t>(n);
      if (n == 0 || have < bytes.size()) {
         break;
      }
      bytes.resize(bytes.size() * 2);
   }
   bytes.resize(have);
   return bytes;
}

/* The file at the path, opened by its name (the machine replaces it by another), and kept. */
std::string Read(size_t expected) {
   int fd = open(IniPath().c_str(), O_RDWR | O_CLOEXEC);
   FUZZ_CHECK(fd >= 0);
   std::string bytes = ReadAll(fd, expected);
   Keep(fd, bytes.size());
   return bytes;
}

/* Whether the file at the path holds exactly these bytes. */
bool Holds(const char *data, size_t size) {
   struct stat now;
   std::string bytes = StillKept(&now) && static_cast<size_t>(now.st_size) == size
                           ? ReadAll(File().fd, size)
                           : Read(size);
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
