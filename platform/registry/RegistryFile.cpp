// Reading and replacing the registry file. Every process of the user takes
// an exclusive flock on the settings directory around its whole read, change
// and write, and threads of one process queue on a mutex first (flock
// serialises open files, not threads). The file is replaced by writing a
// temporary file beside it, syncing it and renaming it over the old one, so
// a reader sees the old file or the new one, never half of one.
#include "platform/registry/RegistryFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/kernel/Kernel.h"
#include "platform/registry/Registry.h"

namespace win32::registry {

namespace {

constexpr const char* FileName = "registry.reg";
constexpr mode_t FileMode = 0600;
constexpr mode_t DirectoryMode = 0700;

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

// 0 when the file was read (a missing file reads as empty), else an errno.
int ReadFile(const std::string& path, std::string& out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : errno;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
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

// Keeps the damaged bytes as registry.reg.damaged-<local time>[-n]; the
// copy's path, or empty when no copy could be made.
std::string KeepAside(const std::string& path, const std::string& bytes)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + ".damaged-" + stamp;
    for (int n = 0; n < 100; ++n) {
        const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
        const int error = WriteNewFile(aside, bytes);
        if (error == 0) {
            return aside;
        }
        if (error != EEXIST) {
            return std::string();
        }
    }
    return std::string();
}

// Holds an exclusive flock on a directory while it lives.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& directory)
        : fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd < 0) {
            return;
        }
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                fd = -1;
                return;
            }
        }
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

private:
    int fd;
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

LONG WithHiveInDirectory(const std::string& directory, const Work& work)
{
    const std::string path = directory + "/" + FileName;
    DirectoryLock lock(directory);
    if (!lock.Held()) {
        return ERROR_ACCESS_DENIED;
    }
    std::string text;
    if (const int error = ReadFile(path, text); error != 0) {
        return ErrorFromErrno(error, ERROR_READ_FAULT);
    }
    RegistryHive hive;
    bool canWrite = true;
    if (!hive.Parse(text)) {
        const std::string aside = KeepAside(path, text);
        if (aside.empty()) {
            // Rewriting would lose the part that could not be read.
            std::fprintf(stderr,
                         "zorvan: the settings file %s is damaged and no copy of it could be made; it is left as it "
                         "is and not written\n",
                         path.c_str());
            canWrite = false;
        } else {
            std::fprintf(stderr,
                         "zorvan: the settings file %s is damaged; kept as %s, going on with what could be read\n",
                         path.c_str(), aside.c_str());
            canWrite = ReplaceFile(directory, path, hive.Format()) == 0;
        }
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
