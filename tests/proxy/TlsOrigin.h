// A real TLS origin on 127.0.0.1 for the tunnel tests: tls_origin.py serving
// a folder over HTTPS with a certificate for 127.0.0.1 that openssl makes
// for the test. The server runs as a child process and stops when this
// object is destroyed (or when the test process ends, as its input closes).
#pragma once

#include <sys/types.h>

#include <string>

class TlsOrigin {
public:
    // Makes the certificate and the served folder under directory, starts the
    // server; Started() tells whether it listens.
    explicit TlsOrigin(const std::string& directory);
    ~TlsOrigin();
    TlsOrigin(const TlsOrigin&) = delete;
    TlsOrigin& operator=(const TlsOrigin&) = delete;

    bool Started() const { return port != 0; }
    unsigned short Port() const { return port; }
    // The certificate, for the client to trust (curl --cacert).
    const std::string& Certificate() const { return certificate; }
    // Writes a file that the server then serves as /name.
    void Serve(const std::string& name, const std::string& content);
    // Why the start failed, when it did.
    const std::string& Failure() const { return failure; }

private:
    void Stop();

    std::string root;
    std::string certificate;
    std::string failure;
    pid_t child = -1;
    int input = -1;  // the server's standard input; closing it stops the server
    unsigned short port = 0;
};
