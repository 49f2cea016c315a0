/*
 * folder.cpp --
 *
 *    The folder of a folder machine: its lock (waited for a few seconds at
 *    most), the refresh of a part file that another process changed, and
 *    the atomic, durable replacement of a part file (temporary file made
 *    anew, fsync, rename, fsync of the folder), so that a process killed at
 *    any moment leaves every file whole. Only regular files are read or
 *    replaced.
 */

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "machine.h"

namespace winsim {
namespace detail {

namespace {

constexpr char kLockName[] = "machine.lock";

const char *const kPartFileNames[kPartCount] = {"registry.reg", "machine.ini", "processes.log"};

/* A part file larger than this is refused: the machine holds a handful of keys and lines. */
constexpr off_t kMaxPartBytes = 64 * 1024 * 1024;

/* How long an operation waits for another process's lock, and how often it looks again. */
constexpr int kLockWaitSeconds = 5;
constexpr int kLockPollMs = 10;

std::string Describe(const std::string &path, int error) {
   return path + ": " + g_strerror(error);
}

bool SameFile(const struct stat &a, const struct stat &b) {
   return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
          a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
          a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/* What a file that is not a regular one is, for the message refusing it. */
const char *KindOf(mode_t mode) {
   switch (mode & S_IFMT) {
      case S_IFLNK:
         return "a symbolic link";
      case S_IFIFO:
         return "a FIFO";
      case S_IFCHR:
      case S_IFBLK:
         return "a device";
      case S_IFDIR:
         return "a folder";
      case S_IFSOCK:
         return "a socket";
      default:
         return "not a file";
   }
}

std::string NotRegular(const std::string &path, mode_t mode) {
   return path + ": " + KindOf(mode) + ", not a regular file";
}

std::string TooLarge(const std::string &path, off_t size) {
   return path + ": " + std::to_string(static_cast<long long>(size)) + " bytes, more than the " +
          std::to_string(static_cast<long long>(kMaxPartBytes)) + " a part file may hold";
}

/*
 * The lock file of the folder: a regular file, never a link, created
 * private; read only, opened for reading where it exists and never made
 * (-1 with an empty error where it is missing, or private to another user:
 * then the folder is read without it).
 */
int OpenLockFile(int dirFd, std::string *error, const std::string &dir, bool readOnly = false) {
   int flags = readOnly ? O_RDONLY : O_RDWR | O_CREAT;
   int fd = openat(dirFd, kLockName, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
   struct stat st;
   if (fd < 0 && readOnly && (errno == ENOENT || errno == EACCES)) {
      error->clear();
      return -1;
   }
   if (fd < 0) {
      int why = errno;
      std::string path = dir + "/" + kLockName;
      *error = why == ELOOP ? NotRegular(path, S_IFLNK) : Describe(path, why);
      return -1;
   }
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = NotRegular(dir + "/" + kLockName, st.st_mode);
      close(fd);
      return -1;
   }
   return fd;
}

/* The whole lock file, for writing (to take it) or, with type F_UNLCK, to give it back. */
struct flock WholeFile(short type) {
   struct flock lock {};
   lock.l_type = type;
   lock.l_whence = SEEK_SET;
   lock.l_start = 0;
   lock.l_len = 0;
   return lock;
}

}  // namespace

bool (*lockStopCheck)() = nullptr;

const char *PartFileName(Part part) {
   return part >= 0 && part < kPartCount ? kPartFileNames[part] : "?";
}

bool Folder::Open(const std::string &dir, bool readOnly, std::string *error) {
   Close();
   readOnly_ = readOnly;
   if (dir.empty()) {
      *error = "no folder named";
      openError_ = *error;
      return false;
   }
   dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (dirFd_ < 0) {
      *error = Describe(dir, errno);
      openError_ = *error;
      return false;
   }
   dir_ = dir;
   lockFd_ = OpenLockFile(dirFd_, error, dir_, readOnly_);
   if (lockFd_ < 0 && !(readOnly_ && error->empty())) {
      Close();
      openError_ = *error;
      return false;
   }
   ownerPid_ = getpid();
   return true;
}

bool Folder::Create(const std::string &dir, std::string *error) {
   if (dir.empty()) {
      *error = "no folder named";
      return false;
   }
   if (mkdir(dir.c_str(), 0700) != 0) {
      *error = Describe(dir, errno);
      return false;
   }
   return true;
}

void Folder::Close() {
   openError_.clear();
   if (lockFd_ >= 0) {
      close(lockFd_);
   }
   if (dirFd_ >= 0) {
      close(dirFd_);
   }
   lockFd_ = -1;
   dirFd_ = -1;
   dir_.clear();
   readOnly_ = false;
   changedWhileRead_.clear();
   for (FirstSeen &first : firstSeen_) {
      first = FirstSeen();
   }
}

std::string Folder::LockPath() const {
   return dir_ + "/" + kLockName;
}

bool Folder::Lock(std::string *error) {
   if (!IsOpen()) {
      *error = openError_.empty() ? "no machine folder chosen" : openError_;
      return false;
   }
   if (ownerPid_ != getpid() || (readOnly_ && lockFd_ < 0)) {
      /* A forked child: its own descriptor, as a lock is the process's own. Read only: the lock
       * file another process may have made since. */
      if (lockFd_ >= 0) {
         close(lockFd_);
      }
      lockFd_ = OpenLockFile(dirFd_, error, dir_, readOnly_);
      if (lockFd_ < 0 && !(readOnly_ && error->empty())) {
         return false;
      }
      ownerPid_ = getpid();
   }
   if (lockFd_ < 0) {
      return true; /* read only, and no lock file: changes are noticed as they are read */
   }
   gint64 deadline = 0; /* set when the lock is first found held */
   for (;;) {
      struct flock lock = WholeFile(readOnly_ ? F_RDLCK : F_WRLCK);
      if (fcntl(lockFd_, F_SETLK, &lock) == 0) {
         return true;
      }
      if (errno == EINTR) {
         continue;
      }
      if (errno != EACCES && errno != EAGAIN) {
         int why = errno;
         *error = Describe(LockPath(), why);
         return false;
      }
      struct flock holder = WholeFile(F_WRLCK);
      std::string who = fcntl(lockFd_, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK
                            ? "process " + std::to_string(static_cast<long>(holder.l_pid))
                            : "another process";
      if (lockStopCheck != nullptr && lockStopCheck()) {
         *error = LockPath() + ": held by " + who + "; stopped waiting";
         return false;
      }
      if (deadline == 0) {
         deadline = g_get_monotonic_time() + kLockWaitSeconds * G_USEC_PER_SEC;
      } else if (g_get_monotonic_time() >= deadline) {
         *error = LockPath() + ": held by " + who + "; gave up after " +
                  std::to_string(kLockWaitSeconds) + " seconds";
         return false;
      }
      g_usleep(kLockPollMs * 1000);
   }
}

void Folder::Unlock() {
   if (lockFd_ < 0) {
      return;
   }
   struct flock lock = WholeFile(F_UNLCK);
   fcntl(lockFd_, F_SETLK, &lock);
}

void Folder::NoteChange(const PartFile &file, const std::string &path, const struct stat *now) {
   if (!readOnly_) {
      return;
   }
   FirstSeen &first = firstSeen_[file.part];
   if (!first.known) {
      first.known = true;
      first.present = now != nullptr;
      if (now != nullptr) {
         first.st = *now;
      }
      return;
   }
   bool same = first.present == (now != nullptr) && (now == nullptr || SameFile(*now, first.st));
   if (!same && changedWhileRead_.empty()) {
      changedWhileRead_ = path + ": changed by another process while it was read";
   }
}

std::string Folder::Path(const PartFile &file) const {
   return dir_ + "/" + PartFileName(file.part);
}

bool Folder::Refresh(PartFile *file, bool *changed, std::string *bytes, std::string *error) {
   const char *name = PartFileName(file->part);
   struct stat now;
   *changed = false;
   if (fstatat(dirFd_, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
         *error = Describe(Path(*file), errno);
         return false;
      }
      if (readOnly_) {
         NoteChange(*file, Path(*file), nullptr);
      }
      if (file->known && !file->present) {
         return true;
      }
      Forget(file);
      file->known = true;
      *changed = true;
      bytes->clear();
      return true;
   }
   if (readOnly_) {
      NoteChange(*file, Path(*file), &now);
   }
   if (file->known && file->present && SameFile(now, file->st)) {
      return true;
   }
   if (!S_ISREG(now.st_mode)) {
      *error = NotRegular(Path(*file), now.st_mode);
      return false;
   }
   /* Not blocking: a FIFO put there after the look above is refused, not waited on. */
   int fd = openat(dirFd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   struct stat st;
   if (fd < 0 || fstat(fd, &st) != 0) {
      int why = errno;
      *error =
          fd < 0 && why == ELOOP ? NotRegular(Path(*file), S_IFLNK) : Describe(Path(*file), why);
      if (fd >= 0) {
         close(fd);
      }
      return false;
   }
   if (!S_ISREG(st.st_mode) || st.st_size > kMaxPartBytes) {
      *error = !S_ISREG(st.st_mode) ? NotRegular(Path(*file), st.st_mode)
                                    : TooLarge(Path(*file), st.st_size);
      close(fd);
      return false;
   }
   /*
    * Into a buffer one byte longer than the file: a read that falls short of
    * it has met the end, so a file that did not grow takes one read. One that
    * grew since its size was taken is read on, in larger steps.
    */
   std::string content;
   content.resize(static_cast<size_t>(st.st_size) + 1);
   size_t have = 0;
   for (;;) {
      ssize_t n = pread(fd, &content[have], content.size() - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         int why = errno;
         *error = Describe(Path(*file), why);
         close(fd);
         return false;
      }
      have += static_cast<size_t>(n);
      if (have > static_cast<size_t>(kMaxPartBytes)) {
         /* It grew while it was read. */
         *error = TooLarge(Path(*file), static_cast<off_t>(have));
         close(fd);
         return false;
      }
      if (n == 0 || have < content.size()) {
         break;
      }
      content.resize(std::min(content.size() * 2, static_cast<size_t>(kMaxPartBytes) + 1));
   }
   content.resize(have);
   Hold(file, fd, st);
   *changed = true;
   *bytes = std::move(content);
   return true;
}

namespace {

/* The name of a part's temporary file, beside it in the folder: ".NAME.tmp". */
std::string TemporaryName(Part part) {
   return std::string(".") + PartFileName(part) + ".tmp";
}

}  // namespace

bool Folder::Replaceable(const PartFile &file, size_t size, mode_t *mode, std::string *error) {
   if (!ReplacesFile(file, size, mode, error)) {
      return false;
   }
   /* A leftover temporary file is removed by the save; a folder in its way cannot be. */
   std::string temporaryName = TemporaryName(file.part);
   struct stat leftover;
   if (fstatat(dirFd_, temporaryName.c_str(), &leftover, AT_SYMLINK_NOFOLLOW) == 0 &&
       S_ISDIR(leftover.st_mode)) {
      *error = Describe(dir_ + "/" + temporaryName, EISDIR);
      return false;
   }
   return true;
}

bool Folder::ReplacesFile(const PartFile &file, size_t size, mode_t *mode, std::string *error) {
   const char *name = PartFileName(file.part);
   /* Never a file this machine would refuse to read back. */
   if (size > static_cast<size_t>(kMaxPartBytes)) {
      *error = TooLarge(Path(file), static_cast<off_t>(size)) + "; not replaced";
      return false;
   }
   /* The file replaced: only a regular one the operator lets be written, whose mode it keeps. */
   *mode = 0600;
   struct stat old;
   if (fstatat(dirFd_, name, &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(old.st_mode)) {
         *error = NotRegular(Path(file), old.st_mode) + "; not replaced";
         return false;
      }
      if ((old.st_mode & S_IWUSR) == 0) {
         char octal[8];
         snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(old.st_mode & 07777));
         *error = Path(file) + ": read-only (mode " + octal + "); not replaced";
         return false;
      }
      *mode = old.st_mode & 07777;
   } else if (errno != ENOENT) {
      int why = errno;
      *error = Describe(Path(file), why);
      return false;
   }
   return true;
}

bool Folder::CanSave(const PartFile &file, size_t size, mode_t *mode, std::string *error) {
   if (readOnly_) {
      *error = Path(file) + ": the machine folder is open read-only; not replaced";
      return false;
   }
   return Replaceable(file, size, mode, error);
}

bool Folder::Save(PartFile *file, const std::string &bytes, std::string *error) {
   const char *name = PartFileName(file->part);
   std::string temporaryName = TemporaryName(file->part);

   mode_t mode = 0600;
   if (readOnly_) {
      *error = Path(*file) + ": the machine folder is open read-only; not replaced";
      return false;
   }
   if (!ReplacesFile(*file, bytes.size(), &mode, error)) {
      return false;
   }

   /* A temporary file left by a process killed in mid-save is ours to remove (a link, not its
    * target; a folder in its way is not removed, and named); the new one is created here and
    * now, or not at all. */
   if (unlinkat(dirFd_, temporaryName.c_str(), 0) != 0 && errno != ENOENT) {
      int why = errno;
      *error = Describe(dir_ + "/" + temporaryName, why);
      return false;
   }
   int fd = openat(dirFd_, temporaryName.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      int why = errno;
      *error = Describe(dir_ + "/" + temporaryName, why);
      return false;
   }
   size_t done = 0;
   while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         break;
      }
      done += n;
   }
   struct stat st;
   bool ok = done == bytes.size() && fchmod(fd, mode) == 0 && fsync(fd) == 0 &&
             renameat(dirFd_, temporaryName.c_str(), dirFd_, name) == 0;
   if (!ok) {
      int why = errno;
      *error = Describe(Path(*file), why);
      close(fd);
      unlinkat(dirFd_, temporaryName.c_str(), 0);
      return false;
   }
   if (fsync(dirFd_) != 0 || fstat(fd, &st) != 0) {
      int why = errno;
      *error = Describe(dir_, why);
      close(fd);
      Forget(file);
      return false;
   }
   Hold(file, fd, st);
   return true;
}

void Folder::Hold(PartFile *file, int fd, const struct stat &st) {
   Forget(file);
   file->fd = fd;
   file->st = st;
   file->known = true;
   file->present = true;
}

void Folder::Forget(PartFile *file) {
   if (file->fd >= 0) {
      close(file->fd);
   }
   file->fd = -1;
   file->known = false;
   file->present = false;
   file->bad = false;
   file->badError.clear();
}

}  // namespace detail
}  // namespace winsim
