// The per-user registry on a real file in a temporary XDG config folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Win32.h"
#include "tests/support/Deadline.h"
#include "tests/support/FilePermissions.h"

using namespace win32;

namespace {

constexpr const char* ProgramKey = "SOFTWARE\\Zorvan Teskel\\Http Proxy Server";

class Registry : public ::testing::Test {
public:
    static std::string Read(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

protected:
    void SetUp() override
    {
        std::string buffer = (std::filesystem::temp_directory_path() / "registry-XXXXXX").string();
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        folder = buffer;
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        file = folder / "zorvan" / "registry.reg";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    void WriteFile(const std::string& text)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    std::vector<std::filesystem::path> Siblings()
    {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
            if (entry.path() != file) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    static HKEY Create(const char* path, REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE, access,
                                  nullptr, &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }
    static LONG SetText(HKEY key, const char* name, const std::string& bytes)
    {
        return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                              static_cast<DWORD>(bytes.size()));
    }
    // The value's bytes as the query gives them, with its type.
    static LONG Query(HKEY key, const char* name, std::string& bytes, DWORD* type = nullptr)
    {
        DWORD size = 0;
        LONG status = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        bytes.assign(size, '\x7f');
        status = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes.data()), &size);
        bytes.resize(size);
        return status;
    }

    std::filesystem::path folder;
    std::filesystem::path file;
};

TEST_F(Registry, SettingsGoToAReadableRegedit4File)
{
    DWORD disposition = 0;
    HKEY key = Create(ProgramKey, KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_EQ(SetText(key, "MainDirectory", std::string("/home/u/say \"hi\" \\ there", 25)), ERROR_SUCCESS);
    EXPECT_EQ(SetText(key, "RecvPermitSize", "3"), ERROR_SUCCESS);  // no NUL counted
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    EXPECT_EQ(Read(file),
              "REGEDIT4\n"
              "\n"
              "[HKEY_CURRENT_USER\\SOFTWARE]\n"
              "\n"
              "[HKEY_CURRENT_USER\\SOFTWARE\\Zorvan Teskel]\n"
              "\n"
              "[HKEY_CURRENT_USER\\SOFTWARE\\Zorvan Teskel\\Http Proxy Server]\n"
              "\"MainDirectory\"=\"/home/u/say \\\"hi\\\" \\\\ there\"\n"
              "\"RecvPermitSize\"=\"3\"\n"
              "\n");
    struct stat info { };
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(Siblings().empty()) << "a temporary file was left behind";

    // Opening again finds it, whatever the case of the names.
    key = Create("software\\zorvan teskel\\HTTP PROXY SERVER", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    std::string bytes;
    EXPECT_EQ(Query(key, "recvpermitsize", bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("3", 2));
    RegCloseKey(key);
}

TEST_F(Registry, ValuesReadBackAsTheyWereStored)
{
    struct Case {
        const char* name;
        DWORD type;
        std::string given;  // the data handed to RegSetValueExA
        std::string read;  // what the query gives
        std::string fileLine;  // how it stands in the file
    };
    const std::vector<Case> cases = {
        {"with nul", REG_SZ, std::string("text\0", 5), std::string("text\0", 5), "\"with nul\"=\"text\""},
        {"without nul", REG_SZ, "text", std::string("text\0", 5), "\"without nul\"=\"text\""},
        {"cut at nul", REG_SZ, std::string("ab\0cd", 5), std::string("ab\0", 3), "\"cut at nul\"=\"ab\""},
        {"empty", REG_SZ, "", std::string(1, '\0'), "\"empty\"=\"\""},
        {"japanese", REG_SZ, "終了してよろしいですか？", std::string("終了してよろしいですか？") + '\0',
         "\"japanese\"=\"終了してよろしいですか？\""},
        {"two lines", REG_SZ, "a\nb", std::string("a\nb\0", 4), "\"two lines\"=hex(1):61,0a,62,00"},
        {"number", REG_DWORD, std::string("\x2a\x00\x00\x01", 4), std::string("\x2a\x00\x00\x01", 4),
         "\"number\"=dword:0100002a"},
        {"bytes", REG_BINARY, std::string("\x00\xff\x10", 3), std::string("\x00\xff\x10", 3), "\"bytes\"=hex:00,ff,10"},
        {"expand", REG_EXPAND_SZ, "%HOME%", std::string("%HOME%\0", 7), "\"expand\"=hex(2):25,48,4f,4d,45,25,00"},
        {"", REG_SZ, "default", std::string("default\0", 8), "@=\"default\""},
    };
    HKEY key = Create(ProgramKey);
    for (const Case& c : cases) {
        ASSERT_EQ(RegSetValueExA(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.given.data()),
                                 static_cast<DWORD>(c.given.size())),
                  ERROR_SUCCESS)
            << c.name;
    }
    const std::string text = Read(file);
    for (const Case& c : cases) {
        std::string bytes;
        DWORD type = 0;
        EXPECT_EQ(Query(key, c.name, bytes, &type), ERROR_SUCCESS) << c.name;
        EXPECT_EQ(bytes, c.read) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_NE(text.find("\n" + c.fileLine + "\n"), std::string::npos) << c.fileLine << "\nin\n" << text;
    }
    RegCloseKey(key);
}

TEST_F(Registry, QuerySizesAndErrors)
{
    HKEY key = Create(ProgramKey);
    ASSERT_EQ(SetText(key, "MainDirectory", "/tmp/abc"), ERROR_SUCCESS);

    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "MainDirectory", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 9u);
    BYTE small[8];
    size = sizeof small;  // one byte short: the NUL does not fit
    EXPECT_EQ(RegQueryValueExA(key, "MainDirectory", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Nobody", 0, KEY_ALL_ACCESS, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);

    HKEY reader = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ProgramKey, 0, KEY_READ, &reader), ERROR_SUCCESS);
    EXPECT_EQ(SetText(reader, "MainDirectory", "/elsewhere"), ERROR_ACCESS_DENIED);
    std::string bytes;
    EXPECT_EQ(Query(reader, "MainDirectory", bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("/tmp/abc", 9));

    EXPECT_EQ(RegCloseKey(reader), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(reader), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Query(reader, "MainDirectory", bytes), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetText(reader, "MainDirectory", "x"), ERROR_INVALID_HANDLE);

    HKEY bad = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "a\\\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &bad, nullptr),
              ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
}

TEST_F(Registry, NothingIsWrittenUntilAValueIsSet)
{
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ProgramKey, 0, KEY_ALL_ACCESS, &key), ERROR_FILE_NOT_FOUND);
    std::string bytes;
    EXPECT_EQ(Query(HKEY_CURRENT_USER, "anything", bytes), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

TEST_F(Registry, AHandEditedFileIsRead)
{
    WriteFile("\xEF\xBB\xBFREGEDIT4\r\n"
              "; written by hand\r\n"
              "\r\n"
              "[hkey_current_user\\Software\\Zorvan Teskel\\Http Proxy Server]\r\n"
              "\"MainDirectory\" = \"/srv/with \\\"quotes\\\"\"\r\n"
              "\"RecvPermitSize\"=\"5\"\r\n"
              "\"Gone\"=\"x\"\r\n"
              "\"Gone\"=-\r\n"
              "\"Long\"=hex(2):61,62,\\\r\n"
              "  63,00\r\n"
              "[-HKEY_CURRENT_USER\\Software\\Old]\r\n");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ProgramKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    std::string bytes;
    EXPECT_EQ(Query(key, "MainDirectory", bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("/srv/with \"quotes\"", 19));
    EXPECT_EQ(Query(key, "RecvPermitSize", bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("5", 2));
    EXPECT_EQ(Query(key, "Gone", bytes), ERROR_FILE_NOT_FOUND);
    DWORD type = 0;
    EXPECT_EQ(Query(key, "Long", bytes, &type), ERROR_SUCCESS);
    EXPECT_EQ(bytes, std::string("abc", 4));
    EXPECT_EQ(type, REG_EXPAND_SZ);
    RegCloseKey(key);
    EXPECT_TRUE(Siblings().empty()) << "a file that reads whole is not damaged";
}

TEST_F(Registry, ADamagedFileIsKeptAsideAndWhatCouldBeReadGoesOn)
{
    const std::string good =
        "[HKEY_CURRENT_USER\\SOFTWARE\\Zorvan Teskel\\Http Proxy Server]\n\"RecvPermitSize\"=\"4\"\n";
    const std::vector<std::string> damaged = {
        "REGEDIT4\n\n" + good + "\"MainDirectory\"=\"/cut off\n",  // a line cut short
        good,  // no REGEDIT4 line
        "REGEDIT4\n\"Loose\"=\"x\"\n" + good,  // a value outside any key
        "REGEDIT4\n" + good + "garbage \x01\x02\n",  // a line of no known form
        "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"A\"=\"b\"\n" + good,  // another root
        "REGEDIT4\n" + good + std::string("\"Bin\"=\"\0\0\"\n", 11),  // NUL bytes
    };
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(i);
        std::filesystem::remove_all(file.parent_path());
        WriteFile(damaged[i]);

        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ProgramKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        std::string bytes;
        EXPECT_EQ(Query(key, "RecvPermitSize", bytes), ERROR_SUCCESS);
        EXPECT_EQ(bytes, std::string("4", 2));
        EXPECT_EQ(SetText(key, "RecvPermitSize", "6"), ERROR_SUCCESS);
        RegCloseKey(key);

        const std::vector<std::filesystem::path> aside = Siblings();
        ASSERT_EQ(aside.size(), 1u) << "one copy, made once";
        EXPECT_EQ(aside[0].filename().string().rfind("registry.reg.damaged-", 0), 0u) << aside[0];
        EXPECT_EQ(Read(aside[0]), damaged[i]);
        const std::string now = Read(file);
        EXPECT_EQ(now.rfind("REGEDIT4\n", 0), 0u);
        EXPECT_NE(now.find("\"RecvPermitSize\"=\"6\""), std::string::npos) << now;
    }
}

// "p<process>v<value>", built by appending: GCC 12 at -O3 warns falsely
// about a literal added in front of a temporary string.
std::string ValueName(int process, int value)
{
    std::string name = "p";
    name += std::to_string(process);
    name += 'v';
    name += std::to_string(value);
    return name;
}

TEST_F(Registry, ProcessesWritingAtOnceLoseNoValue)
{
    constexpr int Processes = 4;
    constexpr int ValuesEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < Processes; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HKEY key = nullptr;
            int failures = 0;
            if (RegCreateKeyExA(HKEY_CURRENT_USER, ProgramKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
                ERROR_SUCCESS) {
                _exit(2);
            }
            for (int v = 0; v < ValuesEach; ++v) {
                const std::string name = ValueName(p, v);
                failures += SetText(key, name.c_str(), name) != ERROR_SUCCESS ? 1 : 0;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HKEY key = Create(ProgramKey);
    for (int p = 0; p < Processes; ++p) {
        for (int v = 0; v < ValuesEach; ++v) {
            const std::string name = ValueName(p, v);
            std::string bytes;
            EXPECT_EQ(Query(key, name.c_str(), bytes), ERROR_SUCCESS) << name;
            EXPECT_EQ(bytes, name + '\0');
        }
    }
    RegCloseKey(key);
    EXPECT_TRUE(Siblings().empty());
}

TEST_F(Registry, WithoutXdgConfigHomeTheFileGoesUnderHome)
{
    for (const char* config : {static_cast<const char*>(nullptr), "relative/config"}) {
        SCOPED_TRACE(config != nullptr ? config : "unset");
        std::filesystem::remove_all(folder / "home");
        std::filesystem::create_directories(folder / "home");
        setenv("HOME", (folder / "home").c_str(), 1);
        if (config == nullptr) {
            unsetenv("XDG_CONFIG_HOME");
        } else {
            setenv("XDG_CONFIG_HOME", config, 1);
        }
        HKEY key = Create(ProgramKey);
        EXPECT_EQ(SetText(key, "RecvPermitSize", "1"), ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_TRUE(std::filesystem::exists(folder / "home" / ".config" / "zorvan" / "registry.reg"));
    }
}

// What the registry of a child process did: body runs there with standard
// error going to a file, and whatever it returns comes back in report.
struct ChildRun {
    bool ended = false;  // false: still running at the deadline, and killed
    std::string report;
    std::string err;
};

ChildRun InChild(const std::filesystem::path& errFile, const std::function<std::string()>& body)
{
    ChildRun run;
    int channel[2];
    if (pipe(channel) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        const std::string report = body();
        const ssize_t written = write(channel[1], report.data(), report.size());
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(channel[1]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
    pollfd wait{channel[0], POLLIN, 0};
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        if (poll(&wait, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = read(channel[0], buffer, sizeof buffer);
        if (n <= 0) {
            run.ended = true;
            break;
        }
        run.report.append(buffer, static_cast<std::size_t>(n));
    }
    close(channel[0]);
    if (!run.ended) {
        kill(pid, SIGKILL);
    }
    waitpid(pid, nullptr, 0);
    run.err = Registry::Read(errFile);
    return run;
}

// The status of each call, and the text read, in one line for the parent.
std::string QueryAndSet()
{
    HKEY key = nullptr;
    const LONG open =
        RegCreateKeyExA(HKEY_CURRENT_USER, ProgramKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    char text[64] = "";
    DWORD size = sizeof text - 1;
    const LONG query = RegQueryValueExA(key, "RecvPermitSize", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    const LONG set = RegSetValueExA(key, "RecvPermitSize", 0, REG_SZ, reinterpret_cast<const BYTE*>("6"), 2);
    RegCloseKey(key);
    return "open " + std::to_string(open) + " query " + std::to_string(query) + " \"" +
        (query == ERROR_SUCCESS ? text : "") + "\" set " + std::to_string(set);
}

std::string QueryAndSetTwice()
{
    const std::string first = QueryAndSet();
    return first + "\n" + QueryAndSet();
}

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

const std::string StoredLevel =
    "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Zorvan Teskel\\Http Proxy Server]\n\"RecvPermitSize\"=\"4\"\n";

TEST_F(Registry, AFileOfManyValuesIsReadInLinearTime)
{
    // 30,000 values: reading them one name after the other against every
    // value before took about three seconds a call; in linear time a call
    // takes milliseconds (a second under ThreadSanitizer on a busy machine),
    // so twenty calls stay far inside the bound.
    constexpr int Values = 30000;
    constexpr int Calls = 20;
    constexpr auto Bound = std::chrono::seconds(ZORVAN_SANITIZED ? 150 : 20);
    std::string text = StoredLevel;
    for (int i = 0; i < Values; ++i) {
        text += "\"V" + std::to_string(i) + "\"=\"value " + std::to_string(i) + "\"\n";
    }
    text += "\"V17\"=-\n";
    WriteFile(text);
    const auto start = std::chrono::steady_clock::now();
    HKEY key = Create(ProgramKey);
    for (int i = 0; i < Calls; ++i) {
        std::string name = "V";
        name += std::to_string(i * (Values / Calls) + 1);
        std::string bytes;
        ASSERT_EQ(Query(key, name.c_str(), bytes), ERROR_SUCCESS) << name;
        EXPECT_EQ(bytes, "value " + name.substr(1) + '\0');
    }
    std::string bytes;
    EXPECT_EQ(Query(key, "V17", bytes), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetText(key, "V5", "changed"), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_LT(std::chrono::steady_clock::now() - start, Bound);
    const std::string now = Read(file);
    EXPECT_EQ(Count(now, "\n\"V"), Values - 1);
    EXPECT_NE(now.find("\n\"V5\"=\"changed\"\n\"V6\"="), std::string::npos) << "a value keeps its place";
    EXPECT_TRUE(Siblings().empty());
}

TEST_F(Registry, OnlyARegularFileIsReadAndNothingElseIsOpenedOrReplaced)
{
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        std::filesystem::file_type type;
        const char* told;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         std::filesystem::file_type::fifo, " is a FIFO, not a regular file;"},
        {"symlink to /dev/zero",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
         std::filesystem::file_type::symlink, " is a symbolic link to a device, not a regular file;"},
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
         std::filesystem::file_type::directory, " is a directory, not a regular file;"},
        {"socket", [](const std::filesystem::path& p) { ASSERT_EQ(mknod(p.c_str(), S_IFSOCK | 0600, 0), 0); },
         std::filesystem::file_type::socket, " is a socket, not a regular file;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        c.make(file);
        const ChildRun run = InChild(folder / "err", QueryAndSetTwice);
        ASSERT_TRUE(run.ended) << "a registry call waited on the " << c.what;
        EXPECT_EQ(run.report, "open 1009 query 6 \"\" set 6\nopen 1009 query 6 \"\" set 6");
        EXPECT_EQ(Count(run.err, file.string() + c.told), 1) << run.err;
        EXPECT_EQ(Count(run.err, "the default settings are used and none are stored"), 1) << run.err;
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), c.type);
        EXPECT_TRUE(Siblings().empty());
    }
}

TEST_F(Registry, AFileLargerThanOneMebibyteIsMovedAsideUnreadAndTheDefaultsUsed)
{
    std::string text = StoredLevel;
    text += "\"Filler\"=\"" + std::string((1 << 20) - text.size(), 'x') + "\"\n";
    WriteFile(text);
    struct stat before { };
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    const ChildRun run = InChild(folder / "err", QueryAndSetTwice);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.report, "open 0 query 2 \"\" set 0\nopen 0 query 0 \"6\" set 0");
    const std::vector<std::filesystem::path> aside = Siblings();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].filename().string().rfind("registry.reg.damaged-", 0), 0u);
    struct stat moved { };
    ASSERT_EQ(stat(aside[0].c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, before.st_ino) << "moved, not copied";
    EXPECT_EQ(
        Count(run.err,
              "is larger than 1 MiB; moved aside as " + aside[0].string() + ", going on with the default settings"),
        1)
        << run.err;
    EXPECT_EQ(Count(run.err, "\n"), 1) << run.err;
    EXPECT_NE(Read(file).find("\"RecvPermitSize\"=\"6\""), std::string::npos);
}

TEST_F(Registry, AnUnreadableFileIsNeitherUsedNorReplaced)
{
    WriteFile(StoredLevel);
    std::filesystem::permissions(file, std::filesystem::perms::none);
    const ChildRun run = InChild(folder / "err", [] {
        DropFileOverride();
        return QueryAndSetTwice();
    });
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.report, "open 30 query 6 \"\" set 6\nopen 30 query 6 \"\" set 6");
    EXPECT_EQ(Count(run.err,
                    "the settings file " + file.string() +
                        " cannot be read (Permission denied); going on with the default settings, and none "
                        "are stored\n"),
              1)
        << run.err;
    EXPECT_EQ(Count(run.err, "\n"), 1) << run.err;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    EXPECT_EQ(Read(file), StoredLevel);
    EXPECT_TRUE(Siblings().empty());
}

TEST_F(Registry, AReadOnlyFolderIsReadButNotWritten)
{
    WriteFile(StoredLevel);
    std::filesystem::permissions(file.parent_path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const ChildRun run = InChild(folder / "err", [] {
        DropFileOverride();
        return QueryAndSet();
    });
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.report, "open 0 query 0 \"4\" set 5");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Read(file), StoredLevel);
    EXPECT_TRUE(Siblings().empty()) << "no temporary file left";
}

TEST_F(Registry, ALockHeldElsewhereIsWaitedForTwoSecondsAtMostThenTheWorkGoesOnWithoutIt)
{
    WriteFile(StoredLevel);
    const int holder = open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const ChildRun run = InChild(folder / "err", [] {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        std::string report = QueryAndSet();
        const auto first = Clock::now();
        for (int i = 0; i < 4; ++i) {
            report += '\n';
            report += QueryAndSet();
        }
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        // The first call waits the two seconds; the later ones (each of
        // several calls) only try, so they take far less than another wait.
        return report + "\nwaited " + (ms(first - start) >= 1900 ? "2 s" : std::to_string(ms(first - start))) +
            ", then " + (ms(Clock::now() - first) < 2000 ? "no wait" : std::to_string(ms(Clock::now() - first)));
    });
    close(holder);
    ASSERT_TRUE(run.ended);
    const std::string call = "open 0 query 0 \"4\" set 0";
    const std::string later = "open 0 query 0 \"6\" set 0";
    EXPECT_EQ(run.report,
              call + "\n" + later + "\n" + later + "\n" + later + "\n" + later + "\nwaited 2 s, then no wait");
    EXPECT_EQ(run.err,
              "zorvan: another program has held the lock on the settings folder " + file.parent_path().string() +
                  " for 2 s; going on without it\n");
    EXPECT_NE(Read(file).find("\"RecvPermitSize\"=\"6\""), std::string::npos);
}

}  // namespace
