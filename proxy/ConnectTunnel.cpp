#include "proxy/ConnectTunnel.h"

#include <cstring>
#include <memory>
#include <string>

#include "foundation/ScopedLock.h"
#include "net/TcpSocket.h"
#include "proxy/ConnectTarget.h"
#include "proxy/DelayLine.h"
#include "proxy/ErrorAnswer.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxySession.h"
#include "proxy/RecvThrottle.h"
#include "proxy/SessionLog.h"

namespace {

constexpr const char* EstablishedLine = "HTTP/1.1 200 Connection established";
constexpr const char* EstablishedAnswer = "HTTP/1.1 200 Connection established\r\n\r\n";

}  // namespace

ConnectTunnel::ConnectTunnel(ProxySession& owner)
    : session(owner),
      number(owner.number),
      closed(win32::TRUE, win32::FALSE),
      idleLimitMs(owner.limits.tunnelIdleMs),
      lastActivity(win32::GetTickCount())
{
}

ConnectTunnel::~ConnectTunnel()
{
    if (IsRunning() != 0) {
        CloseBoth();
    }
    Wait(win32::INFINITE);
}

void ConnectTunnel::Serve(const TextString& requestLine)
{
    if (Open(requestLine) == 0) {
        return;
    }
    if (Start(0) == nullptr) {
        return;
    }
    CopyToOrigin();
    Wait(win32::INFINITE);
}

int ConnectTunnel::Open(const TextString& requestLine)
{
    TextString host;
    int port = 0;
    std::string problem;
    if (ParseConnectTarget(requestLine, host, &port, &problem) == 0) {
        session.Answer(StatusBadRequest,
                       problem.empty() ? "A tunnel needs a target of the form host:port, with a port from 1 to 65535."
                                       : problem);
        return 0;
    }
    TextString allowed;
    GetProxyHost()->GetConnectPorts(allowed);
    if (IsConnectPortAllowed(allowed.data, port) == 0) {
        session.Answer(StatusForbidden,
                       "Port " + std::to_string(port) +
                           " may not be tunnelled; the ConnectPorts setting lists the ports that may.");
        return 0;
    }
    std::unique_ptr<TcpSocket> socket;
    const int opened = session.OpenOrigin(host.data, port, socket);
    if (opened != OriginConnected) {
        session.AnswerOriginFailure(opened, host.data, port);
        return 0;
    }
    {
        // Not free: the session is being destroyed.
        ScopedLock guard(static_cast<MutexLock*>(&session), 0);
        if (guard.held == nullptr) {
            return 0;
        }
        // A previous keep-alive response has been delivered by now.
        session.InstallOrigin(std::move(socket));
        origin = session.origin.get();
        client = session.client.get();
    }
    // On a line the connection is up only a round trip after the browser
    // connected; the browser learns of it then.
    if (session.toBrowser && session.toBrowser->WaitUntilUp() == 0) {
        return 0;
    }
    WriteSwitchedLine(NormalLog, EstablishedLine, number, 0);
    session.answered.store(1);
    const int length = static_cast<int>(std::strlen(EstablishedAnswer));
    return client->SendAll(EstablishedAnswer, length) == length ? 1 : 0;
}

void ConnectTunnel::CloseBoth()
{
    win32::SetEvent(closed.handle);
    client->Close();
    origin->Close();
}

int ConnectTunnel::WaitForBytes(TcpSocket& from)
{
    for (;;) {
        const win32::DWORD idle = win32::GetTickCount() - lastActivity.load();
        if (idle >= idleLimitMs) {
            if (endedIdle.exchange(1) == 0 && LogSwitchOn(NormalLog) == 1) {
                const std::string text =
                    "The tunnel carried nothing either way for " + DurationText(idleLimitMs) + "; it ends.";
                WriteSessionLine(text.c_str(), number, 0, 0);
            }
            CloseBoth();
            return 0;
        }
        const int ready = from.WaitReadable(idleLimitMs - idle);
        if (ready != 2) {
            return ready == 1 ? 1 : 0;
        }
    }
}

void ConnectTunnel::NoteActivity()
{
    lastActivity.store(win32::GetTickCount());
}

void ConnectTunnel::OutOfMemory()
{
    CloseBoth();
    EndForWantOfMemory(nullptr, number);
}

void ConnectTunnel::CopyToOrigin()
{
    // Not cleared: only the bytes received are ever read.
    std::unique_ptr<char[]> buffer(new char[ChunkSize]);
    for (;;) {
        if (WaitForBytes(*client) == 0) {
            CloseBoth();
            return;
        }
        const int received = win32::recv(client->Handle(), buffer.get(), ChunkSize, 0);
        if (received == 0) {
            // The browser has finished sending; the origin may still answer.
            if (DelayLine::ShutdownVia(session.toOrigin.get(), *origin) == 0) {
                CloseBoth();
            }
            return;
        }
        if (received < 0 || session.SendToOrigin(buffer.get(), received) == 0) {
            CloseBoth();
            return;
        }
        NoteActivity();
    }
}

int ConnectTunnel::Init()
{
    return 1;
}

int ConnectTunnel::Exit()
{
    return 0;
}

int ConnectTunnel::Run()
{
    RecvThrottle& throttle = GetProxyHost()->GetThrottle();
    StatisticsLine statistics(number, 0);
    long long total = 0;
    int generation = 0;
    std::unique_ptr<char[]> buffer(new char[ChunkSize]);
    for (;;) {
        if (WaitForBytes(*origin) == 0) {
            break;
        }
        const int granted = throttle.Acquire(ChunkSize, &generation, closed.handle);
        if (granted == 0) {
            break;
        }
        const int received = win32::recv(origin->Handle(), buffer.get(), granted, 0);
        // What was not received goes back to the other downloads, the whole
        // grant when nothing came.
        if (received < granted && generation != 0) {
            throttle.GiveBack(granted - (received > 0 ? received : 0), generation);
        }
        if (received == 0) {
            // The origin has finished sending; the browser may still send.
            if (DelayLine::ShutdownVia(session.toBrowser.get(), *client) == 0) {
                break;
            }
            return 0;
        }
        if (received < 0 || DelayLine::SendVia(session.toBrowser.get(), *client, buffer.get(), received) == 0) {
            break;
        }
        NoteActivity();
        total += received;
        statistics.Update(total, 0);
        if (generation != 0) {
            win32::Sleep(0);
        }
    }
    CloseBoth();
    return 0;
}
