#include "proxy/ResponseRelay.h"

#include <climits>
#include <cstring>
#include <memory>

#include "foundation/MemoryStream.h"
#include "foundation/TextString.h"
#include "net/TcpSocket.h"
#include "proxy/HeaderLines.h"
#include "proxy/ProxyHost.h"
#include "proxy/RecvThrottle.h"
#include "proxy/SessionLog.h"

namespace {

constexpr const char* KeepAliveLine = "Proxy-Connection: Keep-Alive";

}  // namespace

ResponseRelay::ResponseRelay(TcpSocket* originSocket, TcpSocket* clientSocket, unsigned sessionNumber, int keep)
    : number(sessionNumber), keepAlive(keep), origin(originSocket), client(clientSocket)
{
    Start(0);
}

ResponseRelay::~ResponseRelay()
{
    origin->Close();
    if (keepAlive == 0) {
        client->Close();
    }
    Wait(win32::INFINITE);
}

int ResponseRelay::Init()
{
    return 1;
}

int ResponseRelay::Exit()
{
    origin->Close();
    if (keepAlive == 0) {
        client->Close();
    }
    return 0;
}

int ResponseRelay::Run()
{
    long long contentLength = 0;
    if (RelayHead(&contentLength) != 0) {
        RelayBody(contentLength);
    }
    return 0;
}

int ResponseRelay::RelayHead(long long* contentLength)
{
    TextString line;
    TextString value;
    if (ReadLine(*origin, line) != LineRead) {
        return 0;
    }
    WriteSwitchedLine(NormalLog, line.data, number, 0);
    MemoryStream head(1024, 1024);
    head.SeekWrite(0);
    if (WriteHeadLine(head, line.data) == 0) {
        return 0;
    }
    for (;;) {
        const int read = ReadLine(*origin, line);
        if (read == LineTooLong) {
            return 0;
        }
        // A failed read ends the block; what came so far is still sent.
        if (read != LineRead || line.Length() == 0) {
            break;
        }
        WriteHeaderLogLine(line.data, number, 0);
        int colon = 0;
        const int headerClass = ClassifyHeader(line, &colon, &value);
        if (headerClass == HeaderConnection) {
            continue;
        }
        if (headerClass == HeaderContentLength) {
            *contentLength = LeadingNumber(value.data, LLONG_MAX / 100);
        }
        if (WriteHeadLine(head, line.data) == 0) {
            return 0;
        }
    }
    if (keepAlive == 1 && WriteHeadLine(head, KeepAliveLine) == 0) {
        return 0;
    }
    if (WriteHeadLine(head, "") == 0) {
        return 0;
    }
    const int length = head.WritePosition();
    return client->SendAll(reinterpret_cast<const char*>(head.buffer), length) == length ? 1 : 0;
}

void ResponseRelay::RelayBody(long long contentLength)
{
    ProxyHost& host = *GetProxyHost();
    RecvThrottle& throttle = host.GetThrottle();
    StatisticsLine statistics(number, 0);
    long long total = 0;
    int generation = 0;
    // Not cleared: only the bytes received are ever read.
    std::unique_ptr<char[]> buffer(new char[ChunkSize]);
    for (;;) {
        if (origin->WaitReadable(win32::INFINITE) != 1) {
            return;
        }
        const int granted = throttle.Acquire(ChunkSize, &generation);
        if (granted == 0) {
            return;
        }
        // The normal end of every response: the origin closes (-1 folds it in).
        const int received = origin->Recv(buffer.get(), granted, 0);
        if (received <= 0) {
            return;
        }
        if (received < granted && generation != 0) {
            throttle.GiveBack(granted - received, generation);
        }
        if (client->SendAll(buffer.get(), received) != received) {
            return;
        }
        total += received;
        statistics.Update(total, contentLength);
        if (generation != 0) {
            win32::Sleep(0);
        }
    }
}
