// Reading and replacing the registry file. Every process of the user takes
// an exclusive flock on the settings directory around its whole read, change
// and write, and threads of one process queue on a mutex first (flock
// serialises open files, not threads). The file is replaced by writing a
// temporary file beside it, syncing it and renaming it over the old one, so
// a reader sees the old file or the new one, never half of one.
//
// Nothing found there may hold up the program: a lock no one uses is waited
// for at most LockWaitMs (then the work goes on without it), only a regular file
// of at most MaxFileSize bytes is read, and anything else is never opened.
// Each problem is told once on standard error, with what is done instead.
#include "platform/registry/RegistryFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/kernel/Kernel.h"
#include "platform/registry/Registry.h"

namespace win32::registry {

namespace {

constexpr const char* FileName = "registry.reg";
constexpr mode_t FileMode = 0600;
constexpr mode_t DirectoryMode = 0700;
constexpr off_t MaxFileSize = 1 << 20;
constexpr int LockWaitMs = 2000;
constexpr int LockPollMs = 5;

// Guarded by ProcessLock: the last problem told, so that the many calls of
// one start tell it once; and whether the last wait for the lock ran out,
// after which calls only try the lock until they get it again.
std::string* lastReport = nullptr;
bool lockMissing = false;

std::mutex& ProcessLock()
{
    static std::mutex* lock = new std::mutex;  // never destroyed: used by static destructors too
    return *lock;
}

LONG ErrorFromErrno(int error, LONG otherwise)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    default:
        return otherwise;
    }
}

// mkdir -p with DirectoryMode for the parts it makes.
bool MakeDirectories(const std::string& path)
{
    for (std::size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
        const std::string part = path.substr(0, cut);
        if (::mkdir(part.c_str(), DirectoryMode) != 0 && errno != EEXIST) {
            return false;
        }
        if (cut == std::string::npos) {
            return true;
        }
    }
}

bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line on standard error, unless it is the problem told last.
void Report(const std::string& line)
{
    if (lastReport == nullptr) {
        lastReport = new std::string;  // never destroyed: static destructors may still write settings
    }
    if (*lastReport == line) {
        return;
    }
    *lastReport = line;
    std::fprintf(stderr, "zorvan: %s\n", line.c_str());
}

void ProblemGone()
{
    if (lastReport != nullptr) {
        lastReport->clear();
    }
}

const char* KindOf(mode_t mode)
{
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    return "something else";
}

// What reading the settings file found.
struct Found {
    enum Kind { Text, Missing, NotRegular, TooLarge, Unreadable };
    Kind kind = Text;
    int error = 0;  // Unreadable: the errno
    mode_t mode = 0;  // NotRegular: what is there instead
};

// The file's bytes into out when it is a regular file of at most
// MaxFileSize bytes. Anything else is not opened: opening a FIFO waits for
// a writer, and opening a device can act on it.
Found ReadFile(const std::string& path, std::string& out)
{
    out.clear();
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? Found{Found::Missing} : Found{Found::Unreadable, errno};
    }
    if (!S_ISREG(info.st_mode)) {
        return Found{Found::NotRegular, 0, info.st_mode};
    }
    if (info.st_size > MaxFileSize) {
        return Found{Found::TooLarge};
    }
    // Should the name be swapped for a FIFO after the stat, O_NONBLOCK keeps
    // the open from waiting; the fstat then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? Found{Found::Missing} : Found{Found::Unreadable, errno};
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Found{Found::NotRegular, 0, info.st_mode};
    }
    out.resize(static_cast<std::size_t>(MaxFileSize) + 1);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            out.clear();
            return Found{Found::Unreadable, error};
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    if (done > static_cast<std::size_t>(MaxFileSize)) {  // it grew after the stat
        out.clear();
        return Found{Found::TooLarge};
    }
    return Found{};
}

void SyncDirectory(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes bytes to a new file at path (which must not exist); 0 or an errno.
int WriteNewFile(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FileMode);
    if (fd < 0) {
        return errno;
    }
    if (!WriteAll(fd, bytes) || ::fsync(fd) != 0) {
        const int error = errno != 0 ? errno : EIO;
        ::close(fd);
        ::unlink(path.c_str());
        return error;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return error;
    }
    return 0;
}

int ReplaceFile(const std::string& directory, const std::string& path, const std::string& bytes)
{
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());  // left by a process of this id that died mid-write
    if (const int error = WriteNewFile(temporary, bytes); error != 0) {
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    SyncDirectory(directory);
    return 0;
}

// Calls keep(name) with registry.reg.damaged-<local time>[-n] until it
// gives something other than EEXIST; the name kept, or empty.
template <typename Keep> std::string AsideName(const std::string& path, Keep keep)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + ".damaged-" + stamp;
    for (int n = 0; n < 100; ++n) {
        const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
        const int error = keep(aside);
        if (error == 0) {
            return aside;
        }
        if (error != EEXIST) {
            return std::string();
        }
    }
    return std::string();
}

// Keeps the damaged bytes as a copy; the copy's path, or empty.
std::string KeepAside(const std::string& path, const std::string& bytes)
{
    return AsideName(path, [&](const std::string& aside) { return WriteNewFile(aside, bytes); });
}

// Moves a file too large to be read aside, without copying it; the new
// path, or empty (errno tells why).
std::string MoveAside(const std::string& path)
{
    return AsideName(path, [&](const std::string& aside) {
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return errno;
        }
        // A file system that cannot rename without replacing: a second name, then the first one gone.
        if (::link(path.c_str(), aside.c_str()) != 0) {
            return errno;
        }
        return ::unlink(path.c_str()) == 0 ? 0 : errno;
    });
}

// Holds an exclusive flock on a directory while it lives. It waits for
// another process to give the lock up until waitMs pass in which the
// directory did not change, then holds nothing: processes that take turns
// writing change it at each write, so only a holder that does nothing with
// the lock runs the wait out, however long the queue of writers.
class DirectoryLock {
public:
    DirectoryLock(const std::string& directory, int waitMs)
        : fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd < 0) {
            return;
        }
        timespec seen = Changed();
        for (int still = 0;; still += LockPollMs) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                return;
            }
            error = errno;
            if (error != EWOULDBLOCK && error != EINTR) {
                break;
            }
            if (const timespec now = Changed(); now.tv_sec != seen.tv_sec || now.tv_nsec != seen.tv_nsec) {
                seen = now;
                still = 0;
            }
            if (still >= waitMs) {
                break;
            }
            ::usleep(LockPollMs * 1000);
        }
        ::close(fd);
        fd = -1;
    }
    ~DirectoryLock()
    {
        if (fd >= 0) {
            ::close(fd);  // releases the lock
        }
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

    bool Held() const { return fd >= 0; }
    // Why the directory was opened but not locked (EWOULDBLOCK: another
    // process held it for the whole wait); 0 when it could not be opened.
    int Error() const { return error; }

private:
    timespec Changed() const
    {
        struct stat info { };
        return ::fstat(fd, &info) == 0 ? info.st_mtim : timespec{};
    }

    int fd;
    int error = 0;
};

}  // namespace

std::string SettingsDirectory()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return std::string(config) + "/zorvan";
    }
    // A relative XDG_CONFIG_HOME is not to be used, by the XDG rules.
    std::string home;
    if (const char* fromEnvironment = std::getenv("HOME"); fromEnvironment != nullptr && fromEnvironment[0] == '/') {
        home = fromEnvironment;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
    }
    if (home.empty()) {
        return std::string();
    }
    return home + "/.config/zorvan";
}

std::string RegistryFilePath()
{
    const std::string directory = SettingsDirectory();
    return directory.empty() ? std::string() : directory + "/" + FileName;
}

namespace {

using Work = std::function<LONG(RegistryHive& hive, bool* changed)>;

// Takes the lock, or tells why the work goes on without it. False when the
// settings directory cannot be opened at all.
bool Lock(DirectoryLock& lock, const std::string& directory)
{
    if (lock.Held()) {
        lockMissing = false;
        return true;
    }
    if (lock.Error() == 0) {
        return false;
    }
    if (!lockMissing) {
        lockMissing = true;
        Report(lock.Error() == EWOULDBLOCK ? "another program has held the lock on the settings folder " + directory +
                       " for " + std::to_string(LockWaitMs / 1000) + " s; going on without it"
                                           : "the settings folder " + directory + " cannot be locked (" +
                       std::strerror(lock.Error()) + "); going on without the lock");
    }
    return true;
}

// Tells what keeps the file from being used; ERROR_SUCCESS when the work
// can go on with text (empty for a file that was not there or was moved
// aside).
LONG CheckFound(const Found& found, const std::string& path)
{
    switch (found.kind) {
    case Found::Text:
    case Found::Missing:
        return ERROR_SUCCESS;
    case Found::Unreadable:
        Report("the settings file " + path + " cannot be read (" + std::strerror(found.error) +
               "); going on with the default settings, and none are stored");
        return ERROR_READ_FAULT;
    case Found::NotRegular: {
        struct stat link { };
        const bool linked = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        Report("the settings file " + path + " is " + (linked ? "a symbolic link to " : "") + KindOf(found.mode) +
               ", not a regular file; it is left as it is, the default settings are used and none are stored");
        return ERROR_BADDB;
    }
    case Found::TooLarge: {
        const std::string limit = std::to_string(MaxFileSize >> 20) + " MiB";
        const std::string aside = MoveAside(path);
        if (aside.empty()) {
            Report("the settings file " + path + " is larger than " + limit + " and could not be moved aside (" +
                   std::strerror(errno) + "); it is left as it is, the default settings are used and none are stored");
            return ERROR_BADDB;
        }
        Report("the settings file " + path + " is larger than " + limit + "; moved aside as " + aside +
               ", going on with the default settings");
        return ERROR_SUCCESS;
    }
    }
    return ERROR_BADDB;
}

LONG WithHiveInDirectory(const std::string& directory, const Work& work)
{
    const std::string path = directory + "/" + FileName;
    DirectoryLock lock(directory, lockMissing ? 0 : LockWaitMs);
    if (!Lock(lock, directory)) {
        return ERROR_ACCESS_DENIED;
    }
    std::string text;
    if (const LONG status = CheckFound(ReadFile(path, text), path); status != ERROR_SUCCESS) {
        return status;
    }
    RegistryHive hive;
    bool canWrite = true;
    if (!hive.Parse(text)) {
        const std::string aside = KeepAside(path, text);
        if (aside.empty()) {
            // Rewriting would lose the part that could not be read.
            Report("the settings file " + path +
                   " is damaged and no copy of it could be made; it is left as it is and not written");
            canWrite = false;
        } else {
            Report("the settings file " + path + " is damaged; kept as " + aside +
                   ", going on with what could be read");
            canWrite = ReplaceFile(directory, path, hive.Format()) == 0;
        }
    } else {
        ProblemGone();
    }
    bool changed = false;
    const LONG result = work(hive, &changed);
    if (!changed) {
        return result;
    }
    if (!canWrite) {
        return ERROR_WRITE_FAULT;
    }
    if (const int error = ReplaceFile(directory, path, hive.Format()); error != 0) {
        return ErrorFromErrno(error, ERROR_WRITE_FAULT);
    }
    return result;
}

}  // namespace

LONG WithHive(const Work& work)
{
    std::lock_guard<std::mutex> threads(ProcessLock());
    const std::string directory = SettingsDirectory();
    if (directory.empty()) {
        return ERROR_PATH_NOT_FOUND;
    }
    struct stat info { };
    if (::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return WithHiveInDirectory(directory, work);
    }
    // No directory, so no file yet: an empty hive. The directory is made
    // only when something is to be written, and then the work is done again
    // under the lock, as another process may have made the file meanwhile.
    RegistryHive hive;
    bool changed = false;
    const LONG result = work(hive, &changed);
    if (!changed) {
        return result;
    }
    if (!MakeDirectories(directory)) {
        return ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    }
    return WithHiveInDirectory(directory, work);
}

}  // namespace win32::registry
