// The program's arguments as main received them, and the message catalogue of
// the user's language (gettext, with the catalogue found relative to the
// program's own file so that an installed copy under any prefix and the copy
// in the build tree each read theirs).
#include <libintl.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <string>

#include "platform/kernel/Crt.h"

namespace win32 {

namespace {

std::atomic<int> argumentCount{0};
std::atomic<char**> argumentList{nullptr};

constexpr const char* TextDomain = ZORVAN_TEXT_DOMAIN;

std::string LocaleDirectory()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = (program.parent_path() / ZORVAN_LOCALE_FROM_BIN).lexically_normal();
        if (std::filesystem::is_directory(beside, error))
            return beside.string();
    }
    return ZORVAN_LOCALEDIR;
}

// Made on the main thread before any other thread runs: by main, or by the
// first text shown while the application object is built before main.
struct Catalogue {
    Catalogue()
    {
        // Only the language of messages: numbers and the rest stay in the C locale the code expects.
        std::setlocale(LC_MESSAGES, "");
        bindtextdomain(TextDomain, LocaleDirectory().c_str());
        // The program's text is UTF-8 whatever the locale's character set.
        bind_textdomain_codeset(TextDomain, "UTF-8");
    }
};

}  // namespace

int GetArgumentCount()
{
    return argumentCount.load();
}

const char* GetArgument(int index)
{
    char** list = argumentList.load();
    return list != nullptr && index >= 0 && index < argumentCount.load() ? list[index] : nullptr;
}

void SetArguments(int count, char** arguments)
{
    argumentList.store(arguments);
    argumentCount.store(arguments != nullptr && count > 0 ? count : 0);
}

void LoadMessageCatalogue()
{
    static const Catalogue catalogue;
}

const char* LocalText(const char* english)
{
    LoadMessageCatalogue();
    return dgettext(TextDomain, english);
}

}  // namespace win32
