#include "app/CommandLine.h"

#include <cstdio>
#include <cstring>

#include "platform/Win32.h"

CommandLineRequest ReadCommandLine(int count, const char* const* arguments)
{
    CommandLineRequest request;
    for (int i = 0; i < count; ++i) {
        const char* argument = arguments[i];
        if (std::strcmp(argument, "--") == 0)
            break;
        if (argument[0] != '-' || argument[1] == '\0')
            continue;  // an ordinary argument, "-" included
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            request.action = CommandLineAction::Help;
        } else if (std::strcmp(argument, "--version") == 0) {
            request.action = CommandLineAction::Version;
        } else {
            request.action = CommandLineAction::UnknownOption;
            request.option = argument;
        }
        return request;
    }
    return request;
}

std::string UsageText()
{
    return win32::LocalText("Usage: zorvan-proxy [OPTION] [KEEP]\n"
                            "A desktop HTTP/1.1 forwarding proxy with a receive-rate throttle. Set a browser's HTTP\n"
                            "proxy to 127.0.0.1, port 8080; the tray icon's menu chooses the receive rate and shows\n"
                            "the log window. Without an X display the proxy runs headless and writes its log lines\n"
                            "to standard output.\n"
                            "\n"
                            "Without arguments the program works in the directory it is started in and stores it\n"
                            "as \"MainDirectory\"; with any argument (KEEP) it works in the stored directory.\n"
                            "\n"
                            "Options:\n"
                            "  -h, --help     show this help and exit\n"
                            "      --version  show the name and version and exit\n"
                            "\n"
                            "Settings: $XDG_CONFIG_HOME/zorvan/registry.reg (usually ~/.config/zorvan/registry.reg).\n"
                            "SIGHUP re-reads them; Ctrl-C or SIGTERM stops the proxy. See zorvan-proxy(1).\n");
}

std::string VersionText()
{
    return "zorvan-proxy " ZORVAN_VERSION "\n";
}

std::string UnknownOptionText(const std::string& option)
{
    const char* format = win32::LocalText("zorvan-proxy: unknown option '%s'\n");
    const int length = std::snprintf(nullptr, 0, format, option.c_str());
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, format, option.c_str());
    return text;
}
