#include "proxy/ErrorAnswer.h"

namespace {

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
    const std::string title = std::to_string(status) + " " + ReasonPhrase(status);
    const std::string page = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" + title +
        "</h1>\n<p>" + EscapeHtml(detail) + "</p></body></html>\n";
    return ErrorStatusLine(status) +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
        "\r\nConnection: close\r\n\r\n" + page;
}
