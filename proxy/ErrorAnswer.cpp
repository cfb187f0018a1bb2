#include "proxy/ErrorAnswer.h"

#include <cstdio>

#include "net/TcpSocket.h"
#include "proxy/SessionLog.h"

namespace {

// After an answer, what the browser still sends is read and dropped until
// it is quiet this long, for at most the limit's time and bytes.
constexpr win32::DWORD DrainQuietMs = 250;
constexpr win32::DWORD DrainLimitMs = 2000;
constexpr int DrainByteLimit = 1024 * 1024;

constexpr const char* PageFormat =
    "<!DOCTYPE html>\n<html><head><title>%d %s</title></head>\n<body><h1>%d %s</h1>\n<p>%s</p></body></html>\n";
constexpr const char* HeadFormat =
    "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n";
constexpr const char* OutOfMemoryDetail =
    "The proxy ran out of memory or threads for this request. Try again in a moment.";

const char* ReasonPhrase(int status)
{
    switch (status) {
    case StatusBadRequest:
        return "Bad Request";
    case StatusForbidden:
        return "Forbidden";
    case StatusUriTooLong:
        return "URI Too Long";
    case StatusHeaderFieldsTooLarge:
        return "Request Header Fields Too Large";
    case StatusNotImplemented:
        return "Not Implemented";
    case StatusBadGateway:
        return "Bad Gateway";
    case StatusGatewayTimeout:
        return "Gateway Timeout";
    case StatusServiceUnavailable:
        return "Service Unavailable";
    case StatusLoopDetected:
        return "Loop Detected";
    default:
        return "Error";
    }
}

// The detail names hosts taken from the request: never markup.
std::string EscapeHtml(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

}  // namespace

std::string ErrorStatusLine(int status)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status);
}

std::string FormatErrorAnswer(int status, const std::string& detail)
{
    const std::string escaped = EscapeHtml(detail);
    // The head and the page's frame take a few hundred bytes.
    std::string answer(escaped.size() + 1024, '\0');
    answer.resize(static_cast<std::size_t>(
        FormatErrorAnswerInto(answer.data(), static_cast<int>(answer.size()), status, escaped.c_str())));
    return answer;
}

int FormatErrorAnswerInto(char* out, int size, int status, const char* detail)
{
    const char* reason = ReasonPhrase(status);
    const int page = std::snprintf(nullptr, 0, PageFormat, status, reason, status, reason, detail);
    if (page < 0) {
        return 0;
    }
    const int head = std::snprintf(out, static_cast<std::size_t>(size), HeadFormat, status, reason, page);
    if (head < 0 || head + page >= size) {
        return 0;
    }
    std::snprintf(out + head, static_cast<std::size_t>(size - head), PageFormat, status, reason, status, reason,
                  detail);
    return head + page;
}

void SendErrorAnswer(TcpSocket& client, const char* answer, int length)
{
    if (client.SendAll(answer, length) == length) {
        DrainBrowser(client);
    }
}

void DrainBrowser(TcpSocket& client)
{
    const win32::DWORD start = win32::GetTickCount();
    int drained = 0;
    char buffer[4096];
    while (drained < DrainByteLimit && win32::GetTickCount() - start < DrainLimitMs &&
           client.WaitReadable(DrainQuietMs) == 1) {
        const int received = client.Recv(buffer, sizeof buffer, 0);
        if (received <= 0) {
            return;
        }
        drained += received;
    }
}

int SendOutOfMemoryAnswer(TcpSocket& client)
{
    char answer[1024];
    const int length = FormatErrorAnswerInto(answer, sizeof answer, StatusServiceUnavailable, OutOfMemoryDetail);
    return client.SendAll(answer, length) == length ? 1 : 0;
}

void EndForWantOfMemory(TcpSocket* client, unsigned number)
{
    if (client != nullptr && SendOutOfMemoryAnswer(*client) != 0) {
        DrainBrowser(*client);
    }
    WriteSwitchedLine(NormalLog,
                      client != nullptr ? "Out of memory: answered 503 Service Unavailable; the session ends."
                                        : "Out of memory: the session ends.",
                      number, 0);
}
