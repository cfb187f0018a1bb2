// The program as it is installed. The install rules go into a temporary
// DESTDIR once: exactly the program's files, the icons at every size with the
// pictures' own colours, the desktop entry, metainfo and manual page passing
// their validators, and the installed program reading its catalogue beside
// it. The Debian package is built, checked with lintian, installed into this
// machine with apt-get, run from /usr/bin as its menu entry says, and removed.
#include "tests/proxy/TestNet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/gui/x11/X11Session.h"

namespace {

namespace fs = std::filesystem;

const std::vector<int> IconSizes = {16, 22, 24, 32, 48, 64, 128, 256};
const std::vector<std::string> IconNames = {"zorvan-proxy", "zorvan-proxy-busy", "zorvan-proxy-stopped"};
constexpr const char* DesktopEntry = "share/applications/org.zorvan.proxy.desktop";
constexpr const char* Metainfo = "share/metainfo/org.zorvan.proxy.metainfo.xml";
constexpr const char* ManualPage = "share/man/man1/zorvan-proxy.1.gz";

std::string IconPath(int size, const std::string& name)
{
    const std::string edge = std::to_string(size);
    return "share/icons/hicolor/" + edge + "x" + edge + "/apps/" + name + ".png";
}

std::set<std::string> ProgramFiles()
{
    std::set<std::string> files = {"bin/zorvan-proxy", DesktopEntry, Metainfo, ManualPage,
                                   "share/locale/ja/LC_MESSAGES/zorvan-proxy.mo"};
    for (int size : IconSizes) {
        for (const std::string& name : IconNames) {
            files.insert(IconPath(size, name));
        }
    }
    return files;
}

// Every file under root (symbolic links too), relative to it.
std::set<std::string> FilesUnder(const fs::path& root)
{
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files.insert(fs::relative(entry.path(), root).string());
        }
    }
    return files;
}

int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::string Quoted(const std::string& text)
{
    return "'" + text + "'";
}

// Width, height and colour type of a PNG file from its header; false for another file.
bool PngHeader(const std::string& bytes, int* width, int* height, int* colourType)
{
    if (bytes.size() < 26 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
        return false;
    }
    const auto word = [&bytes](std::size_t at) {
        return static_cast<int>(
            (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16) |
            (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]));
    };
    *width = word(16);
    *height = word(20);
    *colourType = static_cast<unsigned char>(bytes[25]);
    return true;
}

// The distinct colours of a picture, alpha included (ImageMagick).
std::set<std::string> Colours(const std::string& png)
{
    int status = 0;
    std::istringstream lines(RunCommand("convert " + Quoted(png) + " -unique-colors txt:- 2>/dev/null", &status));
    std::set<std::string> colours;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t hash = line.find('#');
        if (line.rfind("#", 0) != 0 && hash != std::string::npos) {
            colours.insert(line.substr(hash, 9));
        }
    }
    return colours;
}

class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string buffer = (fs::temp_directory_path() / "installed-XXXXXX").string();
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        destdir = buffer;
        int status = 0;
        installLog = RunCommand("DESTDIR=" + Quoted(destdir.string()) + " " + Quoted(ZORVAN_CMAKE) + " --install " +
                                    Quoted(ZORVAN_BUILD_DIR) + " --prefix /usr 2>&1",
                                &status);
        installStatus = status;
    }
    static void TearDownTestSuite() { fs::remove_all(destdir); }
    void SetUp() override { ASSERT_EQ(installStatus, 0) << installLog; }

    static fs::path Root() { return destdir / "usr"; }
    static std::string At(const std::string& relative) { return (Root() / relative).string(); }

    static fs::path destdir;
    static std::string installLog;
    static int installStatus;
};

fs::path Installed::destdir;
std::string Installed::installLog;
int Installed::installStatus = -1;

TEST_F(Installed, ExactlyTheProgramsFilesAndTheIconsAtEverySizeInThePicturesOwnColours)
{
    EXPECT_EQ(FilesUnder(destdir), [] {
        std::set<std::string> underUsr;
        for (const std::string& file : ProgramFiles()) {
            underUsr.insert("usr/" + file);
        }
        return underUsr;
    }());
    EXPECT_EQ(fs::status(At("bin/zorvan-proxy")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    for (const std::string& name : IconNames) {
        const std::set<std::string> original = Colours(At(IconPath(32, name)));
        ASSERT_GE(original.size(), 3u) << name;
        EXPECT_EQ(original.count("#00000000"), 1u) << name << ": the transparent background";
        for (int size : IconSizes) {
            SCOPED_TRACE(IconPath(size, name));
            int width = 0;
            int height = 0;
            int colourType = 0;
            ASSERT_TRUE(PngHeader(ReadWholeFile(At(IconPath(size, name))), &width, &height, &colourType));
            EXPECT_EQ(width, size);
            EXPECT_EQ(height, size);
            EXPECT_EQ(colourType, 6) << "RGBA";
            // Nearest-neighbour scaling makes no new colours, and enlarging keeps every one.
            const std::set<std::string> colours = Colours(At(IconPath(size, name)));
            EXPECT_TRUE(std::includes(original.begin(), original.end(), colours.begin(), colours.end()));
            if (size >= 32) {
                EXPECT_EQ(colours, original);
            }
        }
    }
}

TEST_F(Installed, TheDesktopEntryMetainfoAndManualPagePassTheirValidators)
{
    int status = 0;
    const std::string desktop = RunCommand("desktop-file-validate " + Quoted(At(DesktopEntry)) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << desktop;
    EXPECT_EQ(desktop.find("error"), std::string::npos) << desktop;
    const std::string entry = ReadWholeFile(At(DesktopEntry));
    EXPECT_EQ(zorvan::x11test::DesktopEntryValue(entry, "Type"), "Application");
    EXPECT_EQ(zorvan::x11test::DesktopEntryValue(entry, "Exec"), "zorvan-proxy");
    EXPECT_EQ(zorvan::x11test::DesktopEntryValue(entry, "StartupNotify"), "false");
    EXPECT_EQ(zorvan::x11test::DesktopEntryValue(entry, "Categories"), "Network;Development;");
    EXPECT_EQ(zorvan::x11test::DesktopEntryValue(entry, "StartupWMClass"), "Zorvan-proxy")
        << "the log window's WM_CLASS";
    EXPECT_TRUE(fs::exists(At(IconPath(48, zorvan::x11test::DesktopEntryValue(entry, "Icon")))));
    for (const char* key : {"Name", "GenericName", "Comment", "Keywords"}) {
        EXPECT_FALSE(zorvan::x11test::DesktopEntryValue(entry, key).empty()) << key;
    }

    const std::string metainfo =
        RunCommand("appstreamcli validate --no-net " + Quoted(At(Metainfo)) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << metainfo;
    EXPECT_NE(ReadWholeFile(At(Metainfo)).find("<launchable type=\"desktop-id\">org.zorvan.proxy.desktop</launchable>"),
              std::string::npos);
    EXPECT_NE(ReadWholeFile(At(Metainfo)).find("<release version=\"" ZORVAN_VERSION "\""), std::string::npos);

    const std::string page = RunCommand("MANWIDTH=80 man -l " + Quoted(At(ManualPage)) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << page;
    for (const char* part : {"ZORVAN-PROXY(1)", "SYNOPSIS", "OPTIONS", "--version", "SETTINGS", "\"RecvPermitSize\"",
                             "SIGNALS", "SIGHUP", "FILES", "EXIT STATUS", "HTTPS", "Firefox"}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    const std::string warnings =
        RunCommand("zcat " + Quoted(At(ManualPage)) + " | groff -man -ww -z -Tutf8 2>&1", &status);
    EXPECT_EQ(warnings, "");
}

TEST_F(Installed, TheInstalledProgramReadsTheCatalogueBesideIt)
{
    PortHolder holder;
    ASSERT_TRUE(holder.listening);
    const std::string config = (destdir / "config").string();
    struct Case {
        const char* language;
        const char* text;
    };
    for (const Case c : {Case{"ja_JP.UTF-8", "Http Proxy Server の起動に失敗しました。"},
                         Case{"C.UTF-8", "Http Proxy Server could not start."}}) {
        SCOPED_TRACE(c.language);
        int status = 0;
        const std::string out = RunCommand(
            "env -u DISPLAY -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG=" + std::string(c.language) +
                " XDG_CONFIG_HOME=" + Quoted(config) + " timeout 30 " + Quoted(At("bin/zorvan-proxy")) + " 2>&1",
            &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

// The package goes into this machine: only where that was asked for
// (ZORVAN_PACKAGE_TEST=1, as on a throwaway CI machine), as root, and never
// over a copy of the package that is already installed.
std::string PackageTestRefusal()
{
    const char* asked = std::getenv("ZORVAN_PACKAGE_TEST");
    if (asked == nullptr || std::string(asked) != "1") {
        return "set ZORVAN_PACKAGE_TEST=1 to install the package into this machine";
    }
    if (ZORVAN_SANITIZED) {
        return "a sanitizer build is not packaged";
    }
    if (::geteuid() != 0 || ::access("/var/lib/dpkg/status", W_OK) != 0) {
        return "installing a package needs root";
    }
    if (CommandSucceeds("dpkg-query -W -f='${Status}' zorvan-proxy 2>/dev/null | grep -q 'ok installed'")) {
        return "zorvan-proxy is installed on this machine already; it is left alone";
    }
    return "";
}

class Package : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (installed) {
            RunCommand(
                "timeout 300 apt-get -o DPkg::Lock::Timeout=120 remove --purge -y -qq zorvan-proxy >/dev/null 2>&1",
                &status);
        }
        if (!folder.empty()) {
            fs::remove_all(folder);
        }
    }
    fs::path folder;
    bool installed = false;
    int status = 0;
};

TEST_F(Package, BuildsInstallsWithAptRunsFromItsMenuEntryAndRemovesWithoutATrace)
{
    const std::string refusal = PackageTestRefusal();
    if (!refusal.empty()) {
        GTEST_SKIP() << refusal;
    }
    std::string buffer = (fs::temp_directory_path() / "package-XXXXXX").string();
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    folder = buffer;
    const std::string built = RunCommand("cd " + Quoted(ZORVAN_BUILD_DIR) + " && timeout 300 " + Quoted(ZORVAN_CPACK) +
                                             " -G DEB -B " + Quoted(folder.string()) + " 2>&1",
                                         &status);
    ASSERT_EQ(status, 0) << built;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".deb") {
            deb = entry.path();
        }
    }
    ASSERT_FALSE(deb.empty()) << built;
    EXPECT_EQ(deb.filename().string().rfind("zorvan-proxy_" ZORVAN_VERSION "_", 0), 0u) << deb;

    const std::string depends = RunCommand("dpkg-deb -f " + Quoted(deb.string()) + " Depends", &status);
    for (const char* library : {"libc6", "libx11-6", "libfreetype6", "libfontconfig1", "libstdc++6"}) {
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
    }
    const std::string lint = RunCommand("timeout 300 lintian " + Quoted(deb.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << lint;
    EXPECT_EQ(lint.find("\nE: "), std::string::npos) << lint;
    EXPECT_NE(lint.rfind("E: ", 0), 0u) << lint;

    // What Depends names is on this machine already (the set-up installs it), so apt-get has nothing to
    // download: the simulation says so first. (Its --no-download refuses a package given by path.)
    const std::string plan = RunCommand("apt-get install -s " + Quoted(deb.string()) + " 2>&1", &status);
    ASSERT_EQ(status, 0) << plan;
    ASSERT_EQ(Count(plan, "\nInst "), 1) << "only the package itself: " << plan;
    const std::string install =
        RunCommand("timeout 300 apt-get -o DPkg::Lock::Timeout=120 -o Acquire::Retries=0 install -y -qq " +
                       Quoted(deb.string()) + " 2>&1",
                   &status);
    installed = CommandSucceeds("dpkg-query -W -f='${Status}' zorvan-proxy | grep -q 'ok installed'");
    ASSERT_TRUE(installed) << install;
    std::vector<std::string> files;
    {
        std::istringstream listed(RunCommand("dpkg -L zorvan-proxy", &status));
        for (std::string path; std::getline(listed, path);) {
            if (fs::is_regular_file(path)) {
                files.push_back(path);
            }
        }
    }
    EXPECT_EQ(files.size(), ProgramFiles().size() + 2) << "the program's files, the copyright and the changelog";
    EXPECT_TRUE(fs::exists("/usr/share/doc/zorvan-proxy/copyright"));

    // The applications menu starts the program by its entry's Exec, from the PATH.
    const std::string exec =
        zorvan::x11test::DesktopEntryValue(ReadWholeFile("/usr/share/applications/org.zorvan.proxy.desktop"), "Exec");
    EXPECT_EQ(exec, "zorvan-proxy");
    OriginServer origin(OriginServer::Respond(HttpResponse("from the installed program")));
    {
        zorvan::x11test::Child program(
            {exec},
            {"PATH=/usr/bin:/bin", "DISPLAY=", "LANG=C.UTF-8", "XDG_CONFIG_HOME=" + (folder / "config").string()},
            true);
        std::string line;
        ASSERT_TRUE(program.WaitLine("zorvan-proxy: no display", 20000, &line));
        EXPECT_NE(line.find("listens on 127.0.0.1:8080"), std::string::npos) << line;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program.pid()) + "/exe"), "/usr/bin/zorvan-proxy");
        EXPECT_EQ(RunCommand(
                      "curl -s --max-time 10 -x 127.0.0.1:8080 http://127.0.0.1:" + std::to_string(origin.Port()) + "/",
                      &status),
                  "from the installed program");
        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.Wait(EndToEndMs), 0);
    }

    const std::string removal =
        RunCommand("timeout 300 apt-get -o DPkg::Lock::Timeout=120 remove --purge -y -qq zorvan-proxy 2>&1", &status);
    EXPECT_EQ(status, 0) << removal;
    installed = CommandSucceeds("dpkg-query -W -f='${Status}' zorvan-proxy 2>/dev/null | grep -q 'ok installed'");
    EXPECT_FALSE(installed) << removal;
    for (const std::string& file : files) {
        EXPECT_FALSE(fs::exists(file)) << file << " stayed";
    }
    EXPECT_FALSE(fs::exists("/usr/share/doc/zorvan-proxy"));
}

}  // namespace
